"""Stand-in for WhisperX in the end-to-end test (see __main__.py)."""
