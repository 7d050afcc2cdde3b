"""Decoding on the GPU, only where it gives the very frames software
decoding gives, bit for bit, and gives them faster. A short trial decodes
the first frames both ways and compares their checksums and times; any
difference, error or loss keeps software decoding. The trial runs only on a
machine where a GPU has shown itself (an encoder or a Vulkan device passed):
elsewhere it would only cost time.
"""

from __future__ import annotations

import os
import subprocess
import time
from dataclasses import dataclass

from .media import ffmpeg_input

# The decoders worth a trial, in order: what Windows builds offer first.
HWACCELS_WINDOWS = ("d3d11va", "cuda", "qsv")
HWACCELS_OTHER = ("cuda", "vaapi")
# The codecs phones and cameras record that GPUs decode.
CODECS = ("hevc", "h264")
TRIAL_FRAMES = 30
TRIAL_TIMEOUT_S = 30


def listed_hwaccels(text: str) -> set[str]:
    """The names below "Hardware acceleration methods:" of `ffmpeg -hwaccels`."""
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines) if line.strip().startswith("Hardware acceleration")), None)
    if start is None:
        return set()
    return {line.strip() for line in lines[start + 1:] if line.strip()}


def available_hwaccels() -> set[str]:
    try:
        r = subprocess.run(["ffmpeg", "-hide_banner", "-hwaccels"], capture_output=True, timeout=30,
                           stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return set()
    return listed_hwaccels(r.stdout.decode("utf-8", "replace"))


def candidates(listed: set[str], platform_nt: bool = os.name == "nt") -> list[str]:
    return [h for h in (HWACCELS_WINDOWS if platform_nt else HWACCELS_OTHER) if h in listed]


@dataclass(frozen=True)
class Decoded:
    status: int
    digest: str  # the frames' checksums, as framemd5 writes them
    seconds: float


def decode(video: str, index: int, pix_fmt: str, hwaccel: str | None) -> Decoded:
    """The first frames of stream `index`, decoded and given as `pix_fmt`
    (the software decoder's own format, so that both sides are compared in
    the same layout)."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"]
    if hwaccel:
        cmd += ["-hwaccel", hwaccel]
    cmd += ["-i", ffmpeg_input(video), "-map", f"0:{index}", "-frames:v", str(TRIAL_FRAMES),
            "-pix_fmt", pix_fmt, "-f", "framemd5", "-"]
    started = time.perf_counter()
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=TRIAL_TIMEOUT_S, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return Decoded(-1, "", time.perf_counter() - started)
    frames = [line.rsplit(",", 1)[-1].strip() for line in r.stdout.decode("ascii", "replace").splitlines()
              if line and not line.startswith("#")]
    return Decoded(r.returncode, "\n".join(frames), time.perf_counter() - started)


def judge(software: Decoded, hardware: Decoded) -> str | None:
    """None when the hardware decoding may be used: it ran, gave the same
    frames and gave them faster. Else why not, in a few words."""
    if hardware.status != 0 or not hardware.digest:
        return "開けない"
    if software.status != 0 or hardware.digest != software.digest:
        return "フレームがソフトウェアの復号と一致しない"
    if hardware.seconds >= software.seconds:
        return "ソフトウェアより速くない"
    return None


@dataclass(frozen=True)
class Choice:
    hwaccel: str | None = None
    passed_over: tuple[tuple[str, str], ...] = ()
    seconds: float = 0.0


def choose(video: str, index: int, codec: str, pix_fmt: str, gpu_seen: bool,
           listed: set[str] | None = None) -> Choice:
    """The hardware decoder to use for the video stream, or None."""
    if not gpu_seen or codec not in CODECS or not pix_fmt:
        return Choice()
    names = candidates(available_hwaccels() if listed is None else listed)
    if not names:
        return Choice()
    started = time.perf_counter()
    software = decode(video, index, pix_fmt, None)
    passed_over: list[tuple[str, str]] = []
    for name in names:
        why = judge(software, decode(video, index, pix_fmt, name))
        if why is None:
            return Choice(name, tuple(passed_over), time.perf_counter() - started)
        passed_over.append((name, why))
    return Choice(None, tuple(passed_over), time.perf_counter() - started)
