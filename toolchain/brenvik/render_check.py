"""The render's check and its errors: a written video that does not play
is not done. ffprobe reads the output back (tracks, length); a failure is
told in the user's words (a full disk, a read-only folder, a video ffmpeg
cannot read), with ffmpeg's last lines carried beside the reason."""

from __future__ import annotations

import errno
import os
import shutil

from .media import probe
from .render_plan import Plan
from .step import ChainError

TAIL_LINES = 4  # ffmpeg's last lines shown on failure; with our reason, five


class RenderError(ChainError):
    """A failed render: the reason in the user's words, and ffmpeg's last
    lines (said above it) where it had any to say. `status`: ffmpeg's exit
    status where it failed; `retry`: whether running once more on the CPU
    could help (not on a full disk or a folder that refuses writing);
    `problem`: what the check found wrong with the output."""

    def __init__(self, reason: str, ffmpeg_lines: list[str] | None = None, *, status: int | None = None,
                 retry: bool = False, problem: str = "") -> None:
        super().__init__(reason, list(ffmpeg_lines or [])[-TAIL_LINES:])
        self.lines = list(ffmpeg_lines or [])
        self.status = status
        self.retry = retry
        self.problem = problem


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
    return RenderError(reason, lines, status=status, retry=not reason.startswith((DISK_FULL, "フォルダに書き込めません")))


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
        full = disk_full(tail, out_folder)
        raise RenderError(f"{DISK_FULL if full else problem}: {name}", tail, retry=not full, problem=problem)
