"""Brenvik 字幕自動生成ツール — the check before a run.

    python setup_check.py

Tells the application, within a few seconds, whether the tool chain that
the four steps need is in place, as seen by the python that runs them:
this Python's version; whether WhisperX can be found, its version and
whether its command line takes --hotwords (found without importing it,
which would load its heavy modules); ffmpeg and ffprobe found and started,
with their versions; the filters the render uses (subtitles, needed;
zscale and tonemap, for HDR video); the subtitle font beside the scripts;
whether a Gemini key is set and which model answers. Never the key itself,
and nothing goes over the network.

The answer is one JSON object on one line of standard output:

    {"format": 1, "scripts_version": "1.2.0",
     "python": {"version": "3.12.1", "executable": "C:\\\\Python312\\\\python.exe"},
     "whisperx": {"found": true, "version": "3.7.5", "hotwords": true},
     "ffmpeg": {"found": true, "started": true, "version": "7.1", "path": "..."},
     "ffprobe": {"found": true, "started": true, "version": "7.1", "path": "..."},
     "filters": {"subtitles": true, "zscale": true, "tonemap": true},
     "font": {"found": true, "file": "MochiyPopOne-Regular.ttf", "fallback": null},
     "gemini": {"model": "gemini-3.5-flash-lite",
                "key": {"srt_correct.py": true, "srt_make.py": true}}}

null stands for what could not be learnt. "format" changes only when a
field changes its meaning; new fields keep it.
"""

SCRIPTS_VERSION = "1.2.0"

import ast
import importlib.metadata
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

try:
    from brenvik import require
except ImportError:
    sys.stderr.buffer.write("エラー: brenvik フォルダが見つかりません。setup_check.py と同じフォルダに置いてください\n".encode())
    sys.exit(1)
require(SCRIPTS_VERSION)

from brenvik import gemini  # noqa: E402

ANSWER_FORMAT = 1
# ffmpeg and ffprobe answer -version at once; one that does not is not usable.
TOOL_TIMEOUT_S = 5
KEY_SCRIPTS = ("srt_correct.py", "srt_make.py")
HOTWORDS_OPTION = re.compile(r"""["']--hotwords["']""")


def script_folder() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def python_facts() -> dict:
    v = sys.version_info
    return {"version": f"{v.major}.{v.minor}.{v.micro}", "executable": sys.executable}


def _module_sources(found) -> list[str]:
    """The source files behind `found`, what importlib found: a package's modules beside
    its __init__ (its __main__ among them), or the module's own file."""
    if found.submodule_search_locations:
        files = []
        for folder in found.submodule_search_locations:
            try:
                names = sorted(os.listdir(folder))
            except OSError:
                continue
            files += [os.path.join(folder, n) for n in names if n.endswith(".py")]
        return files
    if found.origin and found.origin.endswith(".py"):
        return [found.origin]
    return []


def takes_hotwords(module) -> bool | None:
    """Whether WhisperX's command line declares --hotwords, read from the text
    of its modules; None when none of them could be read."""
    read_any = False
    for path in _module_sources(module):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        read_any = True
        if HOTWORDS_OPTION.search(text):
            return True
    return False if read_any else None


def whisperx_facts() -> dict:
    try:
        # For a top-level name this looks, it does not import.
        module = importlib.util.find_spec("whisperx")
    except (ImportError, ValueError):
        module = None
    if module is None:
        return {"found": False, "version": None, "hotwords": None}
    try:
        version = importlib.metadata.version("whisperx")
    except importlib.metadata.PackageNotFoundError:
        version = None
    return {"found": True, "version": version, "hotwords": takes_hotwords(module)}


def tool_facts(name: str) -> dict:
    """`name` as the render finds it on the search path, started once with -version."""
    path = shutil.which(name)
    facts = {"found": path is not None, "started": False, "version": None, "path": path}
    if path is None:
        return facts
    try:
        r = subprocess.run([path, "-hide_banner", "-version"], capture_output=True, stdin=subprocess.DEVNULL,
                           timeout=TOOL_TIMEOUT_S)
    except (OSError, subprocess.TimeoutExpired):
        return facts
    facts["started"] = r.returncode == 0
    m = re.match(rf"{re.escape(name)} version (\S+)", r.stdout.decode("utf-8", "replace"))
    facts["version"] = m.group(1) if m else None
    return facts


def render_module():
    """video_render.py beside this script, whose own rules say which filters
    and which font the render uses; None when it cannot be loaded."""
    try:
        import video_render
    except BaseException:  # noqa: BLE001 - its own guard ends with SystemExit
        return None
    return video_render


FILTERS = ("subtitles", "zscale", "tonemap")


def filter_facts(have: set[str] | None, ffmpeg_started: bool) -> dict:
    if have is None or not ffmpeg_started:
        return {n: None for n in FILTERS}
    return {n: n in have for n in FILTERS}


def font_facts(render) -> dict:
    if render is None:
        return {"found": None, "file": None, "fallback": None}
    family, path = render.choose_font(script_folder())
    return {"found": path is not None, "file": render.FONT_FILE, "fallback": None if path else family}


def pasted_key(script: str) -> str:
    """The value of the top-level `API_KEY = "…"` line of a script, read as
    text (the script is not run); "" when there is none."""
    try:
        with open(script, encoding="utf-8-sig") as f:
            tree = ast.parse(f.read(), filename=os.path.basename(script))
    except (OSError, SyntaxError, ValueError, UnicodeDecodeError):
        return ""
    for node in tree.body:
        if (isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "API_KEY" for t in node.targets)
                and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str)):
            return node.value.value
    return ""


def gemini_facts() -> dict:
    keys = {name: gemini.resolve_api_key(pasted_key(os.path.join(script_folder(), name))) is not None
            for name in KEY_SCRIPTS}
    return {"model": gemini.model_name(), "key": keys}


def check() -> dict:
    render = render_module()
    # The three starts of ffmpeg and ffprobe at once: each takes a good part
    # of a second on a cold disk.
    with ThreadPoolExecutor(max_workers=3) as pool:
        ffmpeg_asked = pool.submit(tool_facts, "ffmpeg")
        ffprobe_asked = pool.submit(tool_facts, "ffprobe")
        filters = pool.submit(render.available_filters) if render is not None else None
        ffmpeg, ffprobe = ffmpeg_asked.result(), ffprobe_asked.result()
        have = filters.result() if filters is not None else None
    return {
        "format": ANSWER_FORMAT,
        "scripts_version": SCRIPTS_VERSION,
        "python": python_facts(),
        "whisperx": whisperx_facts(),
        "ffmpeg": ffmpeg,
        "ffprobe": ffprobe,
        "filters": filter_facts(have, ffmpeg["started"]),
        "font": font_facts(render),
        "gemini": gemini_facts(),
    }


def main() -> int:
    try:
        answer = check()
    except Exception as e:  # noqa: BLE001
        # One line, no traceback: a traceback could quote a script's key line.
        sys.stderr.buffer.write(f"エラー: 確認の途中で予期しない例外が起きました（{type(e).__name__}）\n".encode())
        return 1
    sys.stdout.write(json.dumps(answer, ensure_ascii=True) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
