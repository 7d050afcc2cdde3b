"""Brenvik 字幕自動生成ツール — step 4 (字幕付き動画生成).

    python video_render.py {video} {stem}_raw_corrected.srt

Burns the subtitles into {stem}_subtitled.mp4 beside the video with ffmpeg
and ffprobe (found on the search path): H.264 video in SDR BT.709 with the
source's own frame timing, the audio copied. Without cues the video is copied
as it is.
"""

SCRIPTS_VERSION = "1.2.0"

import collections
import errno
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

try:
    from brenvik import require
except ImportError:
    sys.stderr.buffer.write("エラー: brenvik フォルダが見つかりません。video_render.py と同じフォルダに置いてください\n".encode())
    sys.exit(1)
require(SCRIPTS_VERSION)

from brenvik import common as bc  # noqa: E402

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


# ---------------------------------------------------------------------------
# What the video is

# Transfer functions of HDR video as ffprobe names them. Phones record HLG
# (iPhone by default); PQ comes from HDR10 cameras and edits.
HDR_TRANSFERS = {"arib-std-b67": "HLG", "smpte2084": "PQ"}
# Video formats an MP4 file can hold as they are (a copy without subtitles).
MP4_VIDEO = {"h264", "hevc", "av1", "vp9", "mpeg4"}


@dataclass
class Probe:
    duration: float | None = None  # of the streams the render keeps
    width: int | None = None  # as shown: the rotation applied
    height: int | None = None
    audio: list = field(default_factory=list)  # codec names of the audio streams
    codec: str = ""
    frame_rate: float | None = None  # average; varies in phone video
    rotation: int = 0  # degrees a player turns the picture, 0..359
    transfer: str = ""
    primaries: str = ""
    matrix: str = ""
    color_range: str = ""

    @property
    def hdr(self) -> str | None:
        """"HLG", "PQ" or None."""
        return HDR_TRANSFERS.get(self.transfer)


def _number(value) -> float | None:
    """ffprobe's "12.5" or "30000/1001" as a number; None when not one."""
    try:
        if isinstance(value, str) and "/" in value:
            num, den = value.split("/", 1)
            return float(num) / float(den) if float(den) else None
        result = float(value)
    except (TypeError, ValueError):
        return None
    return result if result == result else None  # NaN


def rotation(stream: dict) -> int:
    """The turn a player gives the picture, 0..359 degrees: the display
    matrix first (ffprobe's side data), else the `rotate` tag older ffmpeg
    versions report instead."""
    for side in stream.get("side_data_list") or []:
        turn = _number(side.get("rotation"))
        if turn is not None:
            return round(turn) % 360
    turn = _number((stream.get("tags") or {}).get("rotate"))
    return round(turn) % 360 if turn is not None else 0


def parse_probe(info: dict) -> Probe | None:
    """The Probe of ffprobe's JSON (-show_streams -show_format); None when it
    holds no video stream."""
    streams = info.get("streams") or []
    videos = [s for s in streams if s.get("codec_type") == "video"
              and not (s.get("disposition") or {}).get("attached_pic")]
    if not videos:
        return None
    v = videos[0]
    audio = [s for s in streams if s.get("codec_type") == "audio"]
    p = Probe(audio=[s.get("codec_name", "") for s in audio], codec=v.get("codec_name", ""),
              rotation=rotation(v), transfer=v.get("color_transfer", ""),
              primaries=v.get("color_primaries", ""), matrix=v.get("color_space", ""),
              color_range=v.get("color_range", ""))
    p.frame_rate = _number(v.get("avg_frame_rate")) or _number(v.get("r_frame_rate"))
    width, height = v.get("width"), v.get("height")
    # A phone stores a portrait video as landscape with a quarter turn; the
    # picture ffmpeg renders on (and a player shows) is the turned one.
    if p.rotation % 180 == 90:
        width, height = height, width
    p.width, p.height = width, height
    kept = [d for d in (_number(s.get("duration")) for s in [v] + audio) if d is not None]
    p.duration = max(kept) if kept else _number((info.get("format") or {}).get("duration"))
    return p


def probe(video: str) -> Probe:
    """What ffprobe tells of the video. Raises ChainError when it cannot read
    it as a video."""
    name = os.path.basename(video)
    cmd = ["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", ffmpeg_input(video)]
    try:
        out = subprocess.run(cmd, capture_output=True, timeout=120)
    except OSError as e:
        raise bc.ChainError(f"ffprobe を起動できません: {e.strerror or e}") from None
    except subprocess.TimeoutExpired:
        raise bc.ChainError(f"動画を読み込めません: {name}（ffprobe が応答しません）") from None
    said = [line for line in out.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
    info = None
    if out.returncode == 0:
        try:
            info = parse_probe(json.loads(out.stdout.decode("utf-8", "replace")))
        except ValueError:
            pass
    if info is None:
        # ffprobe's line without the path it was given: the name is said already.
        detail = f" ({said[-1].replace(ffmpeg_input(video) + ': ', '').strip()})" if said else ""
        raise bc.ChainError(f"動画を読み込めません: {name}{detail}")
    return info


def available_filters() -> set[str]:
    """The names of the filters the installed ffmpeg has."""
    try:
        out = subprocess.run(["ffmpeg", "-hide_banner", "-filters"], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return set()
    names = set()
    for line in out.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split()
        if len(parts) >= 3 and "->" in parts[2]:
            names.add(parts[1])
    return names


# ---------------------------------------------------------------------------
# The ffmpeg command

# HDR to SDR: zscale (libzimg) and tonemap, in Debian's ffmpeg and in the
# common Windows builds. Every zscale names both its input and its output,
# since ffmpeg 5.1's zscale finds "no path between colorspaces" otherwise.
TONE_MAP_FILTERS = ("zscale", "tonemap")
# Mobius keeps the picture up to SDR white as it is and bends only what lies
# above it; desat=0 keeps the colours of bright water and sky.
TONE_MAP = "tonemap=tonemap=mobius:desat=0"
SDR_TAGS = ["-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"]


def to_sdr_filter(p: Probe) -> str:
    """The filter chain from the HLG or PQ picture of `p` to SDR BT.709:
    linear light at 100 cd/m² for SDR white, BT.709 primaries, tone map,
    BT.709 transfer and matrix, 8 bits."""
    prim = "bt2020" if p.primaries in ("", "unknown", "reserved") else p.primaries
    matrix = p.matrix if p.matrix in ("bt2020nc", "bt2020c", "bt709") else "bt2020nc"
    rng = "pc" if p.color_range == "pc" else "tv"
    return ",".join([
        f"zscale=tin={p.transfer}:pin={prim}:min={matrix}:rin={rng}:t=linear:p={prim}:m={matrix}:r={rng}:npl=100",
        "format=gbrpf32le",
        f"zscale=tin=linear:pin={prim}:t=linear:p=bt709:npl=100",
        TONE_MAP,
        "zscale=tin=linear:pin=bt709:t=bt709:p=bt709:m=bt709:r=tv",
        "format=yuv420p",
    ])


# Keeps every frame at its own time (phone video is often variable-rate):
# -fps_mode since ffmpeg 5.1, -vsync before it.
SYNC_OPTIONS = ("-fps_mode", "-vsync")


def audio_args(codecs: list[str]) -> list[str]:
    if codecs and all(c in MP4_AUDIO for c in codecs):
        return ["-c:a", "copy"]
    return AAC_ARGS if codecs else []


def build_command(video: str, output: str, filters: str | None, audio: list[str], *,
                  copy_video: bool = False, to_sdr: bool = False, sync: str = SYNC_OPTIONS[0]) -> list[str]:
    """The ffmpeg argument vector: the video copied as it is, or encoded
    through `filters` (None: none) with the source's frame timing."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1",
           "-nostats", "-i", ffmpeg_input(video), "-map", "0:v:0", "-map", "0:a?"]
    if copy_video:
        cmd += ["-c:v", "copy"]
    else:
        if filters:
            cmd += ["-vf", filters]
        cmd += [sync, "passthrough"] + VIDEO_CODEC_ARGS + (SDR_TAGS if to_sdr else [])
    cmd += audio_args(audio) + ["-movflags", "+faststart", "-f", "mp4", "file:" + output]
    return cmd


def progress_line(done_s: float, duration: float | None) -> str:
    if duration:
        return f"進捗: {done_s:.1f} / {duration:.1f} 秒 ({min(100, int(done_s * 100 / duration))}%)"
    return f"進捗: {done_s:.1f} 秒"


# ---------------------------------------------------------------------------
# What a render leaves behind, and its end before its time


class Interrupted(BaseException):
    """The render was told to end (SIGTERM, the console's break or close).
    A BaseException, so that no `except Exception` holds it up."""


class Cleanup:
    """What a render has under way: ffmpeg, its temporary output, its
    temporary folder. Everything not put in place is taken away at the end,
    whether the render failed, succeeded or was ended from outside."""

    def __init__(self) -> None:
        self.lock = threading.Lock()  # the rename into place against an end from another thread
        self.proc: subprocess.Popen | None = None
        self.files: list[str] = []
        self.folders: list[str] = []
        self.ended = False
        self.name = ""  # the output's file name, for the message on an end

    def start(self, cmd: list[str], cwd: str) -> subprocess.Popen:
        with self.lock:
            if self.ended:
                raise Interrupted()
            self.proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            return self.proc

    def commit(self, partial: str, target: str) -> None:
        with self.lock:
            if self.ended:
                raise Interrupted()
            os.replace(partial, target)
            self.files.remove(partial)

    def clean(self) -> None:
        with self.lock:
            self._clean()

    def abandon(self) -> None:
        """Ends ffmpeg and removes the temporary output; no commit follows.
        Safe from another thread (the console handler on Windows)."""
        with self.lock:
            self.ended = True
            self._clean()

    def _clean(self) -> None:
        proc = self.proc
        if proc is not None and proc.poll() is None:
            proc.kill()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.proc = None
        for path in list(self.files):
            # On Windows a file stays locked for a moment after its writer
            # ends (or while a virus scanner reads it).
            for attempt in range(20):
                try:
                    os.unlink(path)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.1)
            self.files.remove(path)
        for folder in list(self.folders):
            # A folder that cannot go (a scanner holding a file) is left to
            # the system's own clean-up of its temporary folder.
            try:
                shutil.rmtree(folder)
            except OSError:
                pass
            self.folders.remove(folder)


CURRENT = Cleanup()


def _raise_interrupted(signum, frame):
    signal.signal(signum, signal.SIG_IGN)  # a second signal must not cut the clean-up short
    raise Interrupted()


CTRL_C_EVENT = 0


def on_console_event(event: int, state: Cleanup = CURRENT, exit=os._exit) -> bool:
    """Windows' console handler, run on a thread of its own. Ctrl+C is left
    to Python (KeyboardInterrupt ends the render through its clean-up); a
    break, the console's close, log-off or shut-down end ffmpeg and remove
    the temporary output here, at once, since a closing console gives the
    process only a few seconds."""
    if event == CTRL_C_EVENT:
        return False
    state.abandon()
    bc.fail(f"処理が中断されました: {state.name}")
    exit(1)
    return True


def install_interrupt_handlers(state: Cleanup = CURRENT) -> None:
    if os.name == "nt":
        try:
            import ctypes
            from ctypes import wintypes

            handler_type = ctypes.WINFUNCTYPE(wintypes.BOOL, wintypes.DWORD)
            # Kept on the function: the system calls it for the process's life.
            install_interrupt_handlers.handler = handler_type(lambda event: bool(on_console_event(event, state)))
            if ctypes.windll.kernel32.SetConsoleCtrlHandler(install_interrupt_handlers.handler, True):
                return
        except (ImportError, AttributeError, OSError):
            pass
        signal.signal(signal.SIGBREAK, _raise_interrupted)
        return
    for name in ("SIGTERM", "SIGHUP"):
        signal.signal(getattr(signal, name), _raise_interrupted)


# The temporary output beside the video: a fixed prefix, the video's own file
# name and a random part, so that the next render of the same video knows a
# file left by a render killed outright, and no other file looks like it.
PARTIAL_PREFIX = ".brenvik-render~"
PARTIAL_NAME_BYTES = 120  # of the video's name, so that the whole stays a legal name


def partial_stem(video: str) -> str:
    name = os.path.basename(video).encode("utf-8")[:PARTIAL_NAME_BYTES].decode("utf-8", "ignore")
    return PARTIAL_PREFIX + name + "~"


def is_partial_of(video: str, file_name: str) -> bool:
    flags = re.IGNORECASE if os.name == "nt" else 0  # names differ only in case there are one file
    return re.fullmatch(re.escape(partial_stem(video)) + r"[0-9a-f]{8}\.mp4", file_name, flags) is not None


def create_partial(video: str, folder: str) -> str:
    for _ in range(100):
        path = os.path.join(folder, partial_stem(video) + secrets.token_hex(4) + ".mp4")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o600)
        except FileExistsError:
            continue
        os.close(fd)
        return path
    raise FileExistsError(errno.EEXIST, "temporary names exhausted", folder)


def remove_stale_partials(video: str, folder: str) -> None:
    """Removes the temporary outputs that earlier renders of this video left
    when they were killed outright. A file that cannot be removed (held by a
    render still running) stays."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for n in names:
        if is_partial_of(video, n):
            try:
                os.unlink(os.path.join(folder, n))
            except OSError:
                pass


# ---------------------------------------------------------------------------
# Reasons in the user's words

DISK_FULL = "ディスクの空き容量が足りません"
NO_SPACE_TEXTS = ("no space left on device", "not enough space on the disk", "disk quota exceeded")
LOW_SPACE_BYTES = 1 << 20


def disk_full(lines: list[str], folder: str) -> bool:
    """Whether a failed write ran out of disk: ffmpeg said so, or the disk
    is as good as full now."""
    text = "\n".join(lines).lower()
    if any(t in text for t in NO_SPACE_TEXTS):
        return True
    try:
        return shutil.disk_usage(folder).free < LOW_SPACE_BYTES
    except OSError:
        return False


def os_reason(e: OSError) -> str:
    """An operating system's error on writing, in the user's words, with
    the system's own text after it."""
    if e.errno in (errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)):
        reason = DISK_FULL
    elif e.errno == errno.EROFS:
        reason = "読み取り専用の場所には書き込めません"
    elif e.errno in (errno.EACCES, errno.EPERM):
        reason = "フォルダに書き込めません（読み取り専用か、書き込む権限がありません）"
    elif e.errno == errno.ENOENT:
        reason = "フォルダが見つかりません"
    else:
        reason = "ファイルを書き出せません"
    return f"{reason} ({e.strerror})" if e.strerror else reason


def ffmpeg_failure(lines: list[str], status: int, name: str, video: str, folder: str) -> bc.ChainError:
    """The error for a failed ffmpeg: its last lines, then one line with the
    reason where its text tells it."""
    text = "\n".join(lines).lower()
    if disk_full(lines, folder):
        reason = f"{DISK_FULL}: {name}"
    elif "read-only file system" in text or "permission denied" in text:
        reason = f"フォルダに書き込めません（読み取り専用か、書き込む権限がありません）: {name}"
    elif "invalid data found" in text or "moov atom not found" in text:
        reason = f"動画を読み込めません: {os.path.basename(video)}"
    else:
        reason = f"ffmpeg が失敗しました（終了コード {status}）: {name}"
    return bc.ChainError("\n".join(lines[-TAIL_LINES:] + [reason]))


def duration_slack(source: Probe) -> float:
    """How far the output's length may be from the source's: two frames,
    and the audio encoder's last packet."""
    return 2 / (source.frame_rate or 30) + 0.05


def check_output(path: str, source: Probe) -> str | None:
    """None when the written video plays: ffprobe reads it and it is as long
    as the source, give or take a frame or two. Else what is wrong."""
    try:
        out = probe(path)
    except bc.ChainError:
        return "書き出した動画を読み込めません"
    if out.duration is None:
        return "書き出した動画の長さが分かりません"
    if source.duration is not None and abs(out.duration - source.duration) > duration_slack(source):
        return f"書き出した動画の長さ（{out.duration:.2f} 秒）が元の動画（{source.duration:.2f} 秒）と合いません"
    return None


# ---------------------------------------------------------------------------
# The render


def run_ffmpeg(cmd: list[str], cwd: str, duration: float | None,
               state: Cleanup = CURRENT) -> tuple[int, list[str]]:
    """Runs ffmpeg, printing a progress line at every tenth of the video.
    Returns its exit status and the last lines of its error output. An end
    from outside (Interrupted) ends ffmpeg before it goes on."""
    proc = state.start(cmd, cwd)
    tail = collections.deque(maxlen=20)

    def read_errors():
        for raw in proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip()
            if line:
                tail.append(line)

    reader = threading.Thread(target=read_errors, daemon=True)
    reader.start()
    try:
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
    except BaseException:
        state.clean()
        raise
    reader.join()
    return status, list(tail)


def unknown_option(lines: list[str], option: str) -> bool:
    return any(f"Unrecognized option '{option.lstrip('-')}'" in line for line in lines)


def output_path(video: str) -> str:
    return bc.sibling_path(video, "_subtitled.mp4")


def require_programs() -> None:
    missing = [p for p in ("ffmpeg", "ffprobe") if shutil.which(p) is None]
    if missing:
        names = " と ".join(missing)
        raise bc.ChainError(f"{names} が見つかりません（PATH に {names} を追加してください）")


def render(video: str, srt: str, folder: str | None = None, state: Cleanup = CURRENT) -> str:
    """Renders `video` with `srt` burned in; returns the output path. Raises
    ChainError (with ffmpeg's last lines in its message) on failure, leaving
    no output file."""
    require_programs()
    if not os.path.isfile(video):
        raise bc.ChainError(f"動画が見つかりません: {video}")
    cues = bc.read_srt_file(srt)
    target = output_path(video)
    name = os.path.basename(target)
    out_folder = os.path.dirname(os.path.abspath(target))
    remove_stale_partials(video, out_folder)
    info = probe(video)
    copy_video = not cues and info.codec in MP4_VIDEO
    to_sdr = False
    if cues:
        family, font_file = choose_font(folder or script_folder())
        filters = subtitles_filter(family, font_file is not None, font_size(info.width, info.height))
    else:
        print("字幕がありません（音声なし）: 字幕なしで動画を出力します", flush=True)
        font_file, filters = None, None
    if info.hdr and not copy_video:
        if all(f in available_filters() for f in TONE_MAP_FILTERS):
            to_sdr = True
            filters = ",".join(f for f in (to_sdr_filter(info), filters) if f)
            print(f"HDR（{info.hdr}）の動画です: SDR（BT.709）に変換します", flush=True)
        else:
            print(f"HDR（{info.hdr}）の動画ですが、ffmpeg に色の変換に使うフィルター（zscale, tonemap）が"
                  "ありません: 色を変換せずに出力します（色が薄く見えることがあります）", flush=True)
    try:
        work = tempfile.mkdtemp(prefix="brenvik-render-")
        state.folders.append(work)
        # The subtitles and the font go under plain names in a folder of our
        # own, so that the filter never sees the user's paths.
        try:
            shutil.copyfile(srt, os.path.join(work, "subs.srt"))
            if font_file:
                os.mkdir(os.path.join(work, "fonts"))
                shutil.copyfile(font_file, os.path.join(work, "fonts", FONT_FILE))
        except OSError as e:
            raise bc.ChainError(f"一時フォルダに書き込めません: {os_reason(e)}") from None
        try:
            partial = create_partial(video, out_folder)
        except OSError as e:
            raise bc.ChainError(f"{os_reason(e)}: {name}") from None
        state.files.append(partial)
        for sync in SYNC_OPTIONS:
            cmd = build_command(video, partial, filters, info.audio, copy_video=copy_video, to_sdr=to_sdr, sync=sync)
            status, tail = run_ffmpeg(cmd, work, info.duration, state)
            if not (status != 0 and unknown_option(tail, sync)):
                break
        if status != 0:
            raise ffmpeg_failure(tail, status, name, video, out_folder)
        # ffmpeg can end with status 0 on a full disk, its file without the
        # index a player needs: a file that does not play is not done.
        problem = check_output(partial, info)
        if problem:
            if disk_full(tail, out_folder):
                problem = DISK_FULL
            raise bc.ChainError("\n".join(tail[-TAIL_LINES:] + [f"{problem}: {name}"]))
        bc.make_public(partial)
        try:
            state.commit(partial, target)
        except PermissionError as e:
            if not os.path.exists(target):
                raise bc.ChainError(f"{os_reason(e)}: {name}") from None
            # Windows refuses to replace a file that a player has open.
            raise bc.ChainError(f"{name} を置き換えられません。ほかのアプリで開いていれば閉じてください "
                                f"({e.strerror})") from None
        except OSError as e:
            raise bc.ChainError(f"{os_reason(e)}: {name}") from None
    finally:
        state.clean()
    return target


def main(argv: list[str]) -> int:
    bc.use_utf8_console()
    if len(argv) != 3:
        return bc.fail("使い方: python video_render.py {video} {stem}_raw_corrected.srt")
    CURRENT.name = os.path.basename(output_path(argv[1]))
    install_interrupt_handlers(CURRENT)
    try:
        target = render(argv[1], argv[2])
    except (Interrupted, KeyboardInterrupt):
        CURRENT.abandon()  # again, in case the end came in the middle of the clean-up
        return bc.fail(f"処理が中断されました: {CURRENT.name}")
    except bc.ChainError as e:
        lines = str(e).split("\n")
        for line in lines[:-1]:
            print(line, file=sys.stderr)
        return bc.fail(lines[-1])
    except OSError as e:
        return bc.fail(f"{os_reason(e)}: {os.path.basename(e.filename or '') or CURRENT.name}")
    print(f"出力: {os.path.basename(target)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
