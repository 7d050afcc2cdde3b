"""Brenvik 字幕自動生成ツール — step 4 (字幕付き動画生成).

    python video_render.py {video} {stem}_raw_corrected.srt

Burns the subtitles into {stem}_subtitled.mp4 beside the video with ffmpeg
and ffprobe (found on the search path): H.264 video in SDR BT.709 with the
source's own frame timing, each audio track copied when MP4 can hold it and
encoded to AAC otherwise. Without cues the video is copied as it is.

The render runs in four steps, each a function: probe (the video to Facts,
in brenvik/media.py), plan (Facts to the ffmpeg command, a Plan), run,
verify.
"""

SCRIPTS_VERSION = "1.2.0"

import collections
import errno
import hashlib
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
from typing import IO

try:
    from brenvik import require
except ImportError:
    sys.stderr.buffer.write("エラー: brenvik フォルダが見つかりません。video_render.py と同じフォルダに置いてください\n".encode())
    sys.exit(1)
require(SCRIPTS_VERSION)

from brenvik.files import make_public, sibling_path  # noqa: E402
from brenvik.lines import LINE_WIDTH  # noqa: E402
from brenvik.media import (UNKNOWN, Facts, available_decoders, available_filters, ffmpeg_input,  # noqa: E402
                           probe, with_decoders)
from brenvik.srt import read_srt_file  # noqa: E402
from brenvik.step import ChainError, run as run_step  # noqa: E402


# ===========================================================================
# Facts to a plan: the ffmpeg command, as plain data

FONT_FILE = "MochiyPopOne-Regular.ttf"
FONT_FILE_FAMILY = "Mochiy Pop One"

# H.264 at CRF 20 with the "veryfast" preset: visually close to the source for
# water, grass and fast pans, and several times faster than the default preset
# at a modest size cost (see README).
VIDEO_CODEC_ARGS = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"]
# Audio formats ffmpeg writes into MP4 as they are; anything else becomes
# AAC. FLAC is not among them: ffmpeg 5.1 writes it only as "experimental".
MP4_AUDIO = {"aac", "mp3", "alac", "ac3", "eac3", "opus"}
AAC_BITRATE = "192k"
# Video formats an MP4 file can hold as they are (a copy without subtitles).
MP4_VIDEO = {"h264", "hevc", "av1", "vp9", "mpeg4"}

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
LINE_CHARS = LINE_WIDTH + 2  # a full line and some room on either side


def font_size(width: int | None, height: int | None) -> float:
    """FONT_SIZE, made smaller when a line of LINE_CHARS would not fit the
    width (portrait video from a phone)."""
    if not width or not height:
        return FONT_SIZE
    fits = width / LINE_CHARS * 288 / height
    return round(min(FONT_SIZE, fits), 1)


def script_folder() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def choose_font(folder: str, platform: str = sys.platform, windir: str | None = None) -> tuple[str, str | None]:
    """(font family, font file to hand to the renderer or None). The font
    shipped beside the scripts first; else the system's Japanese font."""
    path = os.path.join(folder, FONT_FILE)
    if os.path.isfile(path):
        return FONT_FILE_FAMILY, path
    if platform.startswith("win"):
        # Not `windir or ...`: mypy before 1.6 types that as possibly None.
        fonts = os.path.join(windir if windir else os.environ.get("WINDIR", r"C:\Windows"), "Fonts")
        try:
            names = {n.lower() for n in os.listdir(fonts)}
        except OSError:
            names = set()
        if any(n.startswith("yugoth") for n in names):
            return "Yu Gothic UI", None
        return "Meiryo", None
    return "Noto Sans CJK JP", None


def subtitles_filter(font_family: str, with_fonts_dir: bool, size: float = FONT_SIZE,
                     shown_size: tuple[int, int] | None = None) -> str:
    """The filter for a subtitle file named subs.srt in the working folder.
    Every value here is a fixed word or number of ours, so nothing needs
    escaping: the user's paths never enter the filter text. `shown_size`:
    the picture's size as a player shows it, where its pixels are not
    square; the glyphs are then drawn narrower or wider by the pixels'
    shape, so that they keep their own proportions on the screen."""
    style = ",".join(f"{k}={v}" for k, v in {"FontName": font_family, "FontSize": f"{size:g}", **STYLE}.items())
    parts = ["subtitles=filename=subs.srt", "charenc=UTF-8"]
    if with_fonts_dir:
        parts.append("fontsdir=fonts")
    if shown_size:
        parts.append("original_size={}x{}".format(*shown_size))
    parts.append(f"force_style='{style}'")
    return ":".join(parts)


# HDR to SDR: zscale (libzimg) and tonemap, in Debian's ffmpeg and in the
# common Windows builds. Every zscale names both its input and its output,
# since ffmpeg 5.1's zscale finds "no path between colorspaces" otherwise.
TONE_MAP_FILTERS = ("zscale", "tonemap")
# Mobius keeps the picture up to SDR white as it is and bends only what lies
# above it; desat=0 keeps the colours of bright water and sky.
TONE_MAP = "tonemap=tonemap=mobius:desat=0"
SDR_TAGS = ["-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"]


def to_sdr_filter(f: Facts) -> str:
    """The filter chain from the HLG or PQ picture of `f` to SDR BT.709:
    linear light at 100 cd/m² for SDR white with BT.709 primaries (one
    pass: at 4K each pass costs as much as decoding), tone map, BT.709
    transfer and matrix, 8 bits."""
    prim = "bt2020" if f.primaries in UNKNOWN else f.primaries
    matrix = f.matrix if f.matrix in ("bt2020nc", "bt2020c", "bt709") else "bt2020nc"
    rng = "pc" if f.color_range == "pc" else "tv"
    return ",".join([
        f"zscale=tin={f.transfer}:pin={prim}:min={matrix}:rin={rng}:t=linear:p=bt709:m={matrix}:r={rng}:npl=100",
        "format=gbrpf32le",
        TONE_MAP,
        "zscale=tin=linear:pin=bt709:t=bt709:p=bt709:m=bt709:r=tv",
        "format=yuv420p",
    ])


def deinterlace_filter(parity: str, per_frame: bool) -> str:
    """One frame per field, so that the motion of 50 or 59.94 fields a
    second stays. bwdif, with the parity the facts give; `per_frame`: the
    decoder flags each frame, and frames it marks progressive pass as they
    are."""
    return f"bwdif=mode=send_field:parity={parity}:deint={'interlaced' if per_frame else 'all'}"


# Keeps every frame at its own time (phone video is often variable-rate):
# -fps_mode since ffmpeg 5.1, -vsync before it.
SYNC_OPTIONS = ("-fps_mode", "-vsync")


@dataclass
class Plan:
    """What the render does with one video: the command's parts and the
    lines it says before it starts."""
    video_index: int
    copy_video: bool = False
    filters: list[str] = field(default_factory=list)  # the video filter chain, in order
    to_sdr: bool = False
    audio: list[tuple[int, bool]] = field(default_factory=list)  # (stream index, copied) per output track
    subtitles: bool = False  # subs.srt (and fonts/) in the working folder
    font_file: str | None = None
    notes: list[str] = field(default_factory=list)
    duration: float | None = None  # the source's, for the progress and the check
    frame_rate: float | None = None
    mark: str = ""  # the output video track's handler name: which source it came from


def plan_render(f: Facts, cues: bool, font: tuple[str, str | None] = (FONT_FILE_FAMILY, None),
                installed_filters: set[str] | None = None, mark: str = "") -> Plan:
    """The Plan for a video of Facts `f`. `cues`: there are subtitles to
    burn in; `font`: choose_font's answer; `installed_filters`: the
    installed ffmpeg's (asked only for HDR video); `mark`: source_mark."""
    copy_video = not cues and f.codec in MP4_VIDEO
    p = Plan(video_index=f.index, copy_video=copy_video, duration=f.duration, frame_rate=f.frame_rate, mark=mark)
    if not cues:
        p.notes.append("字幕がありません（音声なし）: 字幕なしで動画を出力します")

    for n, a in enumerate(f.audio, 1):
        if a.decodable:
            p.audio.append((a.index, a.codec in MP4_AUDIO))
        else:
            p.notes.append(f"音声トラック {n}（{a.name}）はこの ffmpeg では読めないため、"
                           "このトラックを除いて出力します")
    if copy_video:
        return p

    if f.parity:
        p.filters.append(deinterlace_filter(f.parity, bool(f.interlaced_frame)))
        first = "トップ" if f.parity == "tff" else "ボトム"
        p.notes.append(f"インターレースの動画です（{first}フィールドが先）: フィールドごとに 1 フレームにして出力します")
    width, height = f.frame_size
    if width and height and (width % 2 or height % 2):
        # H.264 in 4:2:0 needs an even size: one row or column off the edge,
        # so that nothing is stretched.
        width, height = width - width % 2, height - height % 2
        p.filters.append(f"crop={width}:{height}:0:0")
        p.notes.append(f"画面の幅か高さが奇数です: {f.frame_size[0]}×{f.frame_size[1]} の端を 1 画素切り、"
                       f"{width}×{height} で出力します")
    if f.hdr:
        if installed_filters is not None and all(name in installed_filters for name in TONE_MAP_FILTERS):
            p.to_sdr = True
            p.filters.append(to_sdr_filter(f))
            p.notes.append(f"HDR（{f.hdr}）の動画です: SDR（BT.709）に変換します")
        else:
            p.notes.append(f"HDR（{f.hdr}）の動画ですが、ffmpeg に色の変換に使うフィルター（zscale, tonemap）が"
                           "ありません: 色を変換せずに出力します（色が薄く見えることがあります）")
    if cues:
        family, font_file = font
        num, den = f.frame_sar
        shown = None
        if width and height and num != den:
            shown = (round(width * num / den), height)
        p.subtitles, p.font_file = True, font_file
        p.filters.append(subtitles_filter(family, font_file is not None,
                                          font_size(shown[0] if shown else width, height), shown))
    return p


def ffmpeg_command(p: Plan, video: str, output: str, sync: str = SYNC_OPTIONS[0]) -> list[str]:
    """The ffmpeg argument vector of a Plan, writing `output`."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1",
           "-nostats", "-i", ffmpeg_input(video), "-map", f"0:{p.video_index}"]
    for index, _ in p.audio:
        cmd += ["-map", f"0:{index}"]
    if p.copy_video:
        cmd += ["-c:v", "copy"]
    else:
        if p.filters:
            cmd += ["-vf", ",".join(p.filters)]
        cmd += [sync, "passthrough"] + VIDEO_CODEC_ARGS + (SDR_TAGS if p.to_sdr else [])
    for n, (_, copied) in enumerate(p.audio):
        cmd += [f"-c:a:{n}", "copy"] if copied else [f"-c:a:{n}", "aac", f"-b:a:{n}", AAC_BITRATE]
    if p.mark:
        cmd += ["-metadata:s:v:0", f"handler_name={p.mark}"]
    return cmd + ["-movflags", "+faststart", "-f", "mp4", "file:" + output]


# ===========================================================================
# Run: ffmpeg, what it leaves behind, and its end before its time


class Interrupted(BaseException):
    """The render was told to end (SIGTERM or SIGHUP). A BaseException, so
    that no `except Exception` holds it up."""


class RenderError(ChainError):
    """A failed render: the reason in the user's words, and ffmpeg's last
    lines (said above it) where it had any to say."""

    def __init__(self, reason: str, ffmpeg_lines: list[str] | None = None) -> None:
        super().__init__(reason, list(ffmpeg_lines or [])[-TAIL_LINES:])


TAIL_LINES = 4  # ffmpeg's last lines shown on failure; with our reason, five


class Cleanup:
    """What a render has under way: ffmpeg, its temporary output, its
    temporary folder. Everything not put in place is taken away at the end,
    whether the render failed, succeeded or was ended from outside. Every
    change goes through the lock, so that a rename into place and an end
    never see half of each other."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.proc: subprocess.Popen | None = None
        self.files: list[str] = []
        self.folders: list[str] = []
        self.ended = False
        self.name = ""  # the output's file name, for the message on an end

    def add_file(self, path: str) -> None:
        with self.lock:
            self.files.append(path)

    def add_folder(self, path: str) -> None:
        with self.lock:
            self.folders.append(path)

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
        """Ends ffmpeg and removes the temporary output; no commit follows."""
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


def install_interrupt_handlers() -> None:
    """SIGTERM and SIGHUP end the render through its clean-up. Windows has
    nothing to catch: the application starts the step without a console and
    ends it through its job object, outright; the next render removes what
    that left (remove_stale_partials)."""
    if os.name == "nt":
        return
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_interrupted)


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


PROGRESS_STEP_S = 10.0  # without a known length: a line every 10 s of video


def progress_line(done_s: float, duration: float | None) -> str:
    if duration:
        return f"進捗: {done_s:.1f} / {duration:.1f} 秒 ({min(100, int(done_s * 100 / duration))}%)"
    return f"進捗: {done_s:.1f} 秒"


class Progress:
    """When to say how far ffmpeg is: at every tenth of a known length, or
    every PROGRESS_STEP_S seconds of video and at the end when the length is
    not known."""

    def __init__(self, duration: float | None) -> None:
        self.duration = duration
        self.next = 0.0
        self.said: float | None = None

    def at(self, done: float) -> str | None:
        if self.duration:
            step = int(done * 10 / self.duration)
            if step < self.next:
                return None
            self.next = step + 1
        else:
            if done < self.next:
                return None
            self.next = (done // PROGRESS_STEP_S + 1) * PROGRESS_STEP_S
        self.said = done
        return progress_line(done, self.duration)

    def end(self, done: float | None) -> str | None:
        if self.duration or done is None or done == self.said:
            return None
        self.said = done
        return progress_line(done, None)


def run_ffmpeg(cmd: list[str], cwd: str, duration: float | None,
               state: Cleanup = CURRENT) -> tuple[int, list[str]]:
    """Runs ffmpeg, printing its progress. Returns its exit status and the
    last lines of its error output. An end from outside (Interrupted) ends
    ffmpeg before it goes on."""
    proc = state.start(cmd, cwd)
    tail: collections.deque[str] = collections.deque(maxlen=20)
    # Both are pipes: Cleanup.start asks for them.
    stdout, stderr = proc.stdout, proc.stderr
    assert stdout is not None and stderr is not None

    def read_errors(stream: IO[bytes]) -> None:
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip()
            if line:
                tail.append(line)

    reader = threading.Thread(target=read_errors, args=(stderr,), daemon=True)
    reader.start()
    meter = Progress(duration)
    try:
        done = None
        for raw in stdout:
            key, _, value = raw.decode("ascii", "replace").strip().partition("=")
            line = None
            if key == "out_time_us" and value.strip().lstrip("-").isdigit():
                done = max(0, int(value)) / 1e6
                line = meter.at(done)
            elif key == "progress" and value == "end":
                line = meter.end(done)
            if line:
                print(line, flush=True)
        status = proc.wait()
    except BaseException:
        state.clean()
        raise
    reader.join()
    return status, list(tail)


def unknown_option(lines: list[str], option: str) -> bool:
    return any(f"Unrecognized option '{option.lstrip('-')}'" in line for line in lines)


def run(p: Plan, video: str, srt: str, out_folder: str, name: str,
        state: Cleanup = CURRENT) -> tuple[str, list[str]]:
    """Runs the plan into a temporary output beside the video; returns its
    path and ffmpeg's last lines. Raises RenderError on failure."""
    work = tempfile.mkdtemp(prefix="brenvik-render-")
    state.add_folder(work)
    # The subtitles and the font go under plain names in a folder of our
    # own, so that the filter never sees the user's paths.
    try:
        if p.subtitles:
            shutil.copyfile(srt, os.path.join(work, "subs.srt"))
        if p.font_file:
            os.mkdir(os.path.join(work, "fonts"))
            shutil.copyfile(p.font_file, os.path.join(work, "fonts", FONT_FILE))
    except OSError as e:
        raise RenderError(f"一時フォルダに書き込めません: {os_reason(e)}") from None
    try:
        partial = create_partial(video, out_folder)
    except OSError as e:
        raise RenderError(f"{os_reason(e)}: {name}") from None
    state.add_file(partial)
    for sync in SYNC_OPTIONS:
        status, tail = run_ffmpeg(ffmpeg_command(p, video, partial, sync), work, p.duration, state)
        if not (status != 0 and unknown_option(tail, sync)):
            break
    if status != 0:
        raise ffmpeg_failure(tail, status, name, video, out_folder)
    return partial, tail


# ===========================================================================
# Verify: a written video that does not play is not done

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


def ffmpeg_failure(lines: list[str], status: int, name: str, video: str, folder: str) -> RenderError:
    """The error for a failed ffmpeg: the reason where its text tells it,
    and its last lines."""
    text = "\n".join(lines).lower()
    if disk_full(lines, folder):
        reason = f"{DISK_FULL}: {name}"
    elif "read-only file system" in text or "permission denied" in text:
        reason = f"フォルダに書き込めません（読み取り専用か、書き込む権限がありません）: {name}"
    elif "invalid data found" in text or "moov atom not found" in text:
        reason = f"動画を読み込めません: {os.path.basename(video)}"
    else:
        reason = f"ffmpeg が失敗しました（終了コード {status}）: {name}"
    return RenderError(reason, lines)


def duration_slack(frame_rate: float | None) -> float:
    """How far the output's length may be from the source's: two frames,
    and the audio encoder's last packet."""
    return 2 / (frame_rate or 30) + 0.05


def check_output(path: str, p: Plan) -> str | None:
    """None when the written video plays: ffprobe reads it, it holds the
    video and the audio tracks of the plan, and it is as long as the source
    (where that is known), give or take a frame or two. Else what is wrong."""
    try:
        out = probe(path, frame=False)
    except ChainError:
        return "書き出した動画を読み込めません"
    if len(out.audio) != len(p.audio):
        return f"書き出した動画の音声トラックが {len(out.audio)} 本です（{len(p.audio)} 本のはずです）"
    if out.duration is None:
        return "書き出した動画の長さが分かりません"
    if p.duration is not None and abs(out.duration - p.duration) > duration_slack(p.frame_rate):
        return f"書き出した動画の長さ（{out.duration:.2f} 秒）が元の動画（{p.duration:.2f} 秒）と合いません"
    return None


def verify(partial: str, p: Plan, tail: list[str], name: str, out_folder: str) -> None:
    """Raises RenderError when the temporary output is not a whole video.
    ffmpeg can end with status 0 on a full disk, its file without the index
    a player needs."""
    problem = check_output(partial, p)
    if problem:
        if disk_full(tail, out_folder):
            problem = DISK_FULL
        raise RenderError(f"{problem}: {name}", tail)


# ===========================================================================
# The render


def output_path(video: str) -> str:
    return sibling_path(video, "_subtitled.mp4")


# The output's video track names the source it came from, by a digest of its
# file name (the name itself would travel with a shared video): a render
# that replaces an output made from another video of the same stem
# (clip.mov, then clip.mp4) says so.
MARK_PREFIX = "Brenvik "


def source_mark(video: str) -> str:
    name = os.path.normcase(os.path.basename(video))
    return MARK_PREFIX + hashlib.sha256(name.encode("utf-8")).hexdigest()[:16]


def replaced_output_note(video: str, target: str) -> str | None:
    """The line for an earlier output that another video made, said once it
    is replaced; None when there is none, or it came from this video or from
    elsewhere."""
    if not os.path.isfile(target):
        return None
    try:
        mark = probe(target, frame=False).handler
    except ChainError:
        return None
    if not mark.startswith(MARK_PREFIX) or mark == source_mark(video):
        return None
    folder, name = os.path.split(os.path.abspath(video))
    stem = os.path.splitext(name)[0]
    try:
        siblings = sorted(n for n in os.listdir(folder) if os.path.splitext(n)[0] == stem)
    except OSError:
        siblings = []
    made_from = next((n for n in siblings if source_mark(n) == mark), None)
    other = f"別の動画（{made_from}）" if made_from else "別の動画"
    return (f"{os.path.basename(target)} は{other}から作ったものでした: "
            f"{name} の字幕付き動画で置き換えました")


def require_programs() -> None:
    missing = [p for p in ("ffmpeg", "ffprobe") if shutil.which(p) is None]
    if missing:
        names = " と ".join(missing)
        raise ChainError(f"{names} が見つかりません（PATH に {names} を追加してください）")


def render(video: str, srt: str, folder: str | None = None, state: Cleanup = CURRENT) -> str:
    """Renders `video` with `srt` burned in; returns the output path. Raises
    ChainError (RenderError with ffmpeg's last lines) on failure, leaving no
    output file."""
    require_programs()
    if not os.path.isfile(video):
        raise ChainError(f"動画が見つかりません: {video}")
    cues = read_srt_file(srt)
    target = output_path(video)
    name = os.path.basename(target)
    out_folder = os.path.dirname(os.path.abspath(target))
    remove_stale_partials(video, out_folder)

    facts = probe(video)
    # A track MP4 holds is copied, and needs no decoder: ffmpeg is asked
    # only when one is to be encoded.
    if any(a.codec and a.codec not in MP4_AUDIO for a in facts.audio):
        facts = with_decoders(facts, available_decoders())
    plan = plan_render(facts, bool(cues), choose_font(folder or script_folder()),
                       available_filters() if facts.hdr else None, source_mark(video))
    replaced = replaced_output_note(video, target)  # read before the output is replaced
    for line in plan.notes:
        print(line, flush=True)
    try:
        partial, tail = run(plan, video, srt, out_folder, name, state)
        verify(partial, plan, tail, name, out_folder)
        make_public(partial)
        try:
            state.commit(partial, target)
        except PermissionError as e:
            if not os.path.exists(target):
                raise RenderError(f"{os_reason(e)}: {name}") from None
            # Windows refuses to replace a file that a player has open.
            raise RenderError(f"{name} を置き換えられません。ほかのアプリで開いていれば閉じてください "
                              f"({e.strerror})") from None
        except OSError as e:
            raise RenderError(f"{os_reason(e)}: {name}") from None
    finally:
        state.clean()
    if replaced:
        print(replaced, flush=True)
    return target


def render_step(argv: list[str]) -> None:
    """The step as the application runs it: the render, its end from outside
    told as the reason it failed."""
    CURRENT.name = os.path.basename(output_path(argv[1]))
    install_interrupt_handlers()
    try:
        target = render(argv[1], argv[2])
    except (Interrupted, KeyboardInterrupt):
        CURRENT.abandon()  # again, in case the end came in the middle of the clean-up
        raise ChainError(f"処理が中断されました: {CURRENT.name}") from None
    print(f"出力: {os.path.basename(target)}", flush=True)


def os_error_line(e: OSError) -> str:
    return f"{os_reason(e)}: {os.path.basename(e.filename or '') or CURRENT.name}"


def main(argv: list[str]) -> int:
    return run_step(argv, "python video_render.py {video} {stem}_raw_corrected.srt", render_step,
                    os_error=os_error_line)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
