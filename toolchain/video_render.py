"""Brenvik 字幕自動生成ツール — step 4 (字幕付き動画生成).

    python video_render.py {video} {stem}_raw_corrected.srt

Burns the subtitles into {stem}_subtitled.mp4 beside the video with ffmpeg
(found on the search path): H.264 video, the audio copied.
"""

import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass, field

try:
    import brenvik_common as bc
except ImportError:
    sys.stderr.write("エラー: brenvik_common.py が見つかりません。video_render.py と同じフォルダに置いてください\n")
    sys.exit(1)

FONT_FILE = "MochiyPopOne-Regular.ttf"
FONT_FILE_FAMILY = "Mochiy Pop One"

# H.264 at CRF 20 with the "veryfast" preset: visually close to the source for
# water, grass and fast pans, and several times faster than the default preset
# at a modest size cost (see README).
VIDEO_CODEC_ARGS = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"]
# Audio formats an MP4 file can hold as they are; anything else becomes AAC.
MP4_AUDIO = {"aac", "mp3", "alac", "ac3", "eac3", "opus", "flac"}
AAC_ARGS = ["-c:a", "aac", "-b:a", "192k"]

# Style in the subtitle renderer's units, where the picture is 288 high: the
# size is about 5.6 % of the video's height at any resolution, with a black
# outline and a soft shadow, raised off the bottom edge.
STYLE = {
    "PrimaryColour": "&H00FFFFFF",
    "OutlineColour": "&H00000000",
    "BackColour": "&H80000000",
    "BorderStyle": "1",
    "Outline": "1.6",
    "Shadow": "0.8",
    "MarginV": "18",
    "Alignment": "2",
}

FONT_SIZE = 16.0
LINE_CHARS = bc.LINE_WIDTH + 2  # a full line and some room on either side


def font_size(width: int | None, height: int | None) -> float:
    """FONT_SIZE, made smaller when a line of LINE_CHARS would not fit the
    width (portrait video from a phone)."""
    if not width or not height:
        return FONT_SIZE
    fits = width / LINE_CHARS * 288 / height
    return round(min(FONT_SIZE, fits), 1)


TAIL_LINES = 4  # ffmpeg's last lines shown on failure; with our reason, five


def script_folder() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def choose_font(folder: str, platform: str = sys.platform, windir: str | None = None) -> tuple[str, str | None]:
    """(font family, font file to hand to the renderer or None). The font
    shipped beside the scripts first; else the system's Japanese font."""
    path = os.path.join(folder, FONT_FILE)
    if os.path.isfile(path):
        return FONT_FILE_FAMILY, path
    if platform.startswith("win"):
        fonts = os.path.join(windir or os.environ.get("WINDIR", r"C:\Windows"), "Fonts")
        try:
            names = {n.lower() for n in os.listdir(fonts)}
        except OSError:
            names = set()
        if any(n.startswith("yugoth") for n in names):
            return "Yu Gothic UI", None
        return "Meiryo", None
    return "Noto Sans CJK JP", None


def subtitles_filter(font_family: str, with_fonts_dir: bool, size: float = FONT_SIZE) -> str:
    """The filter for a subtitle file named subs.srt in the working folder.
    Every value here is a fixed word of ours, so nothing needs escaping: the
    user's paths never enter the filter text."""
    style = ",".join(f"{k}={v}" for k, v in {"FontName": font_family, "FontSize": f"{size:g}", **STYLE}.items())
    parts = ["subtitles=filename=subs.srt", "charenc=UTF-8"]
    if with_fonts_dir:
        parts.append("fontsdir=fonts")
    parts.append(f"force_style='{style}'")
    return ":".join(parts)


def ffmpeg_input(path: str) -> str:
    """A path ffmpeg takes as a plain file whatever its name: the file:
    protocol stops "name:with:colons" or "-x.mp4" being read as something else."""
    return "file:" + os.path.abspath(path)


@dataclass
class Probe:
    duration: float | None = None
    width: int | None = None
    height: int | None = None
    audio: list = field(default_factory=list)  # codec names of the audio streams


def probe(video: str) -> Probe:
    """What ffprobe tells of the video; fields stay empty when it cannot."""
    cmd = ["ffprobe", "-v", "error", "-show_entries",
           "format=duration:stream=codec_type,codec_name,width,height",
           "-of", "json", ffmpeg_input(video)]
    try:
        out = subprocess.run(cmd, capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return Probe()
    if out.returncode != 0:
        return Probe()
    try:
        info = json.loads(out.stdout.decode("utf-8", "replace"))
    except ValueError:
        return Probe()
    p = Probe()
    try:
        p.duration = float(info.get("format", {}).get("duration"))
    except (TypeError, ValueError):
        pass
    streams = info.get("streams", [])
    video_streams = [s for s in streams if s.get("codec_type") == "video"]
    if video_streams:
        p.width, p.height = video_streams[0].get("width"), video_streams[0].get("height")
    p.audio = [s.get("codec_name", "") for s in streams if s.get("codec_type") == "audio"]
    return p


def audio_args(codecs: list[str]) -> list[str]:
    if codecs and all(c in MP4_AUDIO for c in codecs):
        return ["-c:a", "copy"]
    return AAC_ARGS if codecs else []


def build_command(video: str, output: str, font_family: str | None, with_fonts_dir: bool,
                  audio: list[str], size: float = FONT_SIZE) -> list[str]:
    """The ffmpeg argument vector; `font_family` None renders no subtitles."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1",
           "-nostats", "-i", ffmpeg_input(video), "-map", "0:v:0", "-map", "0:a?"]
    if font_family is not None:
        cmd += ["-vf", subtitles_filter(font_family, with_fonts_dir, size)]
    cmd += VIDEO_CODEC_ARGS + audio_args(audio) + ["-movflags", "+faststart", "-f", "mp4", "file:" + output]
    return cmd


def progress_line(done_s: float, duration: float | None) -> str:
    if duration:
        return f"進捗: {done_s:.1f} / {duration:.1f} 秒 ({min(100, int(done_s * 100 / duration))}%)"
    return f"進捗: {done_s:.1f} 秒"


def run_ffmpeg(cmd: list[str], cwd: str, duration: float | None) -> tuple[int, list[str]]:
    """Runs ffmpeg, printing a progress line at every tenth of the video.
    Returns its exit status and the last lines of its error output."""
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    tail = collections.deque(maxlen=20)

    def read_errors():
        for raw in proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip()
            if line:
                tail.append(line)

    reader = threading.Thread(target=read_errors, daemon=True)
    reader.start()
    next_step = 0
    for raw in proc.stdout:
        key, _, value = raw.decode("ascii", "replace").strip().partition("=")
        if key == "out_time_us" and value.strip().lstrip("-").isdigit():
            done = max(0, int(value)) / 1e6
            step = int(done * 10 / duration) if duration else 0
            if step >= next_step and duration:
                print(progress_line(done, duration), flush=True)
                next_step = step + 1
    status = proc.wait()
    reader.join()
    return status, list(tail)


def output_path(video: str) -> str:
    return bc.sibling_path(video, "_subtitled.mp4")


def render(video: str, srt: str, folder: str | None = None) -> str:
    """Renders `video` with `srt` burned in; returns the output path. Raises
    ChainError (with ffmpeg's last lines in its message) on failure, leaving
    no output file."""
    if not os.path.isfile(video):
        raise bc.ChainError(f"動画が見つかりません: {video}")
    cues = bc.read_srt_file(srt)
    if shutil.which("ffmpeg") is None:
        raise bc.ChainError("ffmpeg が見つかりません（PATH に ffmpeg を追加してください）")
    target = output_path(video)
    info = probe(video)
    family, font_file = choose_font(folder or script_folder())
    with tempfile.TemporaryDirectory(prefix="brenvik-render-") as work:
        # The subtitles and the font go under plain names in a folder of our
        # own, so that the filter never sees the user's paths.
        shutil.copyfile(srt, os.path.join(work, "subs.srt"))
        if font_file:
            os.mkdir(os.path.join(work, "fonts"))
            shutil.copyfile(font_file, os.path.join(work, "fonts", FONT_FILE))
        fd, partial = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(target)),
                                       prefix=".brenvik-render-", suffix=".mp4")
        os.close(fd)
        try:
            if not cues:
                print("字幕がありません（音声なし）: 字幕なしで動画を出力します", flush=True)
            cmd = build_command(video, partial, family if cues else None, font_file is not None,
                                info.audio, font_size(info.width, info.height))
            status, tail = run_ffmpeg(cmd, work, info.duration)
            if status != 0:
                raise bc.ChainError("\n".join(tail[-TAIL_LINES:] + [f"ffmpeg が失敗しました（終了コード {status}）"]))
            bc.make_public(partial)
            os.replace(partial, target)
        finally:
            if os.path.exists(partial):
                os.unlink(partial)
    return target


def main(argv: list[str]) -> int:
    bc.use_utf8_console()
    if len(argv) != 3:
        return bc.fail("使い方: python video_render.py {video} {stem}_raw_corrected.srt")
    try:
        target = render(argv[1], argv[2])
    except bc.ChainError as e:
        lines = str(e).split("\n")
        for line in lines[:-1]:
            print(line, file=sys.stderr)
        return bc.fail(lines[-1])
    except OSError as e:
        return bc.fail(f"{e.filename or ''}: {e.strerror or e}")
    print(f"出力: {os.path.basename(target)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
