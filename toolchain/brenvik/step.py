"""How a step script's run ends: the error that stops it (ChainError), the
one line "エラー: …" on standard error with the key scrubbed out, the exit
status, and a UTF-8 console. run() is the skeleton every main() shares."""

from __future__ import annotations

import io
import sys
import urllib.parse
from typing import Callable, Iterable


class ChainError(Exception):
    """A failure that ends the script with a one-line reason (its message).
    `context`: lines said before that reason, each as it is (ffmpeg's last
    lines, say); they travel apart from the reason, so that a reason never
    has to be split out of them again."""

    def __init__(self, reason: str, context: Iterable[str] = ()) -> None:
        super().__init__(reason)
        self.context = list(context)


def scrub(text: str, secret: str | None) -> str:
    """Removes the key (and its URL-quoted form) from a text."""
    if secret:
        for form in {secret, urllib.parse.quote(secret, safe="")}:
            text = text.replace(form, "***")
    return text


def fail(message: str, secret: str | None = None) -> int:
    """Prints the reason on standard error (one line, key removed); returns 1."""
    line = " ".join(str(message).split())
    print("エラー: " + scrub(line, secret), file=sys.stderr, flush=True)
    return 1


def use_utf8_console() -> None:
    """Standard output and error as UTF-8: the application decodes them so,
    whatever the console's code page on Windows."""
    for stream in (sys.stdout, sys.stderr):
        # None under pythonw, and a test's capture is no text file: both are
        # left as they are.
        if not isinstance(stream, io.TextIOWrapper):
            continue
        try:
            stream.reconfigure(encoding="utf-8", errors="replace")
        except ValueError:
            pass


def cannot_write(e: OSError) -> str:
    return f"書き込めません: {e.filename or ''} ({e.strerror or e})"


def run(argv: list[str], usage: str, body: Callable[[list[str]], None], *,
        secret: str | None = None, os_error: Callable[[OSError], str] = cannot_write) -> int:
    """Runs a step: `body(argv)` with the console set up, when argv has as
    many words as `usage` after the script's name. Returns the exit status:
    0 when the body returns, 1 with one "エラー: " line when it raises
    ChainError (its context lines above it) or OSError (`os_error` words
    the latter)."""
    use_utf8_console()
    if len(argv) != len(usage.split()) - 1:
        return fail(f"使い方: {usage}")
    try:
        body(argv)
    except ChainError as e:
        for line in e.context:
            print(scrub(line, secret), file=sys.stderr)
        return fail(str(e), secret)
    except OSError as e:
        return fail(os_error(e), secret)
    return 0
