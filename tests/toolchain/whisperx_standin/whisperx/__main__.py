"""Stand-in for `python -m whisperx`, put on PYTHONPATH by the end-to-end test
only. It checks the options the application passes and writes a result file
shaped like WhisperX's: segments with text and per-word times."""

import json
import os
import sys

args = sys.argv[1:]
video = args[0]
options = dict(zip(args[1::2], args[2::2]))
if options.get("--language") != "ja" or len(options.get("--hotwords", "").split(" ")) != 85:
    sys.exit("stand-in whisperx: unexpected options")
if not os.path.isfile(video):
    sys.exit(f"stand-in whisperx: no such video: {video}")

words = [("しーばす", 0.3, 0.9), ("が", 0.9, 1.0), ("釣れた", 1.0, 1.6)]
result = {
    "segments": [
        {"start": 0.3, "end": 1.6, "text": "しーばすが釣れた",
         "words": [{"word": w, "start": s, "end": e, "score": 0.9} for w, s, e in words]},
    ],
    "language": "ja",
}
stem = os.path.splitext(os.path.basename(video))[0]
out = os.path.join(options["--output_dir"], stem + ".json")
with open(out, "w", encoding="utf-8") as f:
    json.dump(result, f, ensure_ascii=False)
print(f"stand-in whisperx: {stem}.json")
