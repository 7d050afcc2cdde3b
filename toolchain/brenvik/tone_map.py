"""HDR to SDR BT.709: zscale and tonemap on the CPU, or libplacebo on a
Vulkan device where a real GPU passes a trial.

The GPU's picture is not yet today's: ffmpeg's libplacebo filter puts SDR
white at 203 cd/m² where the zscale chain puts it at 100, and offers no
option to move it, so its render of the test clips is visibly darker (18 to
20 dB PSNR against zscale's). Until the two agree the CPU is the default;
BRENVIK_TONE_MAP=gpu asks for the GPU. A software Vulkan device (Mesa's
lavapipe, SwiftShader) is never chosen for it: it runs libplacebo several
times slower than zscale, and ffmpeg's own list of devices says which kind
each one is. BRENVIK_TONE_MAP=libplacebo forces the GPU path on any device
(for the tests and for a diagnosis); zscale keeps the CPU path.
"""

from __future__ import annotations

import re
import subprocess
import time
from dataclasses import dataclass
from typing import Callable, Mapping

from .media import UNKNOWN, Facts

TONE_MAP_ENV = "BRENVIK_TONE_MAP"
ZSCALE, LIBPLACEBO, GPU = "zscale", "libplacebo", "gpu"
# What an unset variable means (see above: the GPU's picture is darker).
DEFAULT = ZSCALE

# zscale (libzimg) and tonemap, in Debian's ffmpeg and the common Windows
# builds. Every zscale names both its input and its output, since ffmpeg
# 5.1's zscale finds "no path between colorspaces" otherwise.
TONE_MAP_FILTERS = ("zscale", "tonemap")
GPU_FILTERS = ("libplacebo", "hwupload", "hwdownload")
# Mobius keeps the picture up to SDR white as it is and bends only what lies
# above it; desat=0 keeps the colours of bright water and sky.
TONE_MAP = "tonemap=tonemap=mobius:desat=0"
SDR_TAGS = ["-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"]


def zscale_filter(f: Facts) -> str:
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


# The same curve on the GPU: Mobius, no desaturation, the tagged peak rather
# than a measured one (a measured peak changes from scene to scene, zscale's
# does not). Only options ffmpeg 5.1's libplacebo already has.
PLACEBO_OPTIONS = ("tonemapping=mobius:desaturation_strength=0:peak_detect=0:"
                   "colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=tv:format=yuv420p")
DEVICE_NAME = "brenvik_vk"


def libplacebo_filter() -> str:
    """Up to the Vulkan device, tone map there, back down in 8 bits."""
    return f"hwupload,libplacebo={PLACEBO_OPTIONS},hwdownload,format=yuv420p"


def device_args(index: int | None) -> list[str]:
    """The ffmpeg options before the input that open Vulkan device `index`
    for the filters."""
    device = f"vulkan={DEVICE_NAME}" + (f":{index}" if index is not None else "")
    return ["-init_hw_device", device, "-filter_hw_device", DEVICE_NAME]


@dataclass(frozen=True)
class Device:
    index: int
    name: str
    kind: str  # as ffmpeg says it: "discrete", "integrated", "virtual", "software", "unknown"

    @property
    def real(self) -> bool:
        return self.kind in ("discrete", "integrated")


# ffmpeg's verbose log of its Vulkan device: "    0: NVIDIA GeForce RTX 3060 (discrete) (0x2504)".
_LISTED = re.compile(r"^\s*\[AVHWDeviceContext[^\]]*\]\s+(\d+): (.+) \((\w+)\) \((0x[0-9a-fA-F]+)\)\s*$")


def listed_devices(log: str) -> list[Device]:
    """The devices of ffmpeg's "GPU listing" in its verbose log."""
    devices = []
    listing = False
    for line in log.splitlines():
        if "GPU listing:" in line:
            listing = True
            continue
        m = _LISTED.match(line)
        if listing and m:
            devices.append(Device(int(m.group(1)), m.group(2), m.group(3)))
        elif listing and devices:
            break
    return devices


def pick_device(devices: list[Device], forced: bool) -> Device | None:
    """A discrete GPU first, then an integrated one; any device at all only
    when the GPU path is forced."""
    for kind in ("discrete", "integrated"):
        for d in devices:
            if d.kind == kind:
                return d
    return devices[0] if forced and devices else None


PROBE_TIMEOUT_S = 20


def list_devices() -> tuple[list[Device], float]:
    """The Vulkan devices ffmpeg sees, from opening its default one; an
    ffmpeg or machine without Vulkan lists none. And the seconds it took."""
    started = time.perf_counter()
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-v", "verbose", *device_args(None),
           "-f", "lavfi", "-i", "nullsrc=size=16x16", "-frames:v", "1", "-f", "null", "-"]
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=PROBE_TIMEOUT_S, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return [], time.perf_counter() - started
    return listed_devices(r.stderr.decode("utf-8", "replace")), time.perf_counter() - started


TRIAL_FRAMES = 3


def trial(index: int, width: int, height: int) -> tuple[bool, float]:
    """A few 10-bit frames of the job's size through the GPU chain."""
    started = time.perf_counter()
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *device_args(index),
           "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate=30",
           "-vf", "format=yuv420p10le,setparams=color_primaries=bt2020:color_trc=arib-std-b67:colorspace=bt2020nc,"
           + libplacebo_filter(),
           "-frames:v", str(TRIAL_FRAMES), "-f", "null", "-"]
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=PROBE_TIMEOUT_S, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return False, time.perf_counter() - started
    return r.returncode == 0, time.perf_counter() - started


@dataclass(frozen=True)
class ToneMap:
    """How the HDR picture becomes SDR: "zscale", or "libplacebo" on Vulkan
    device `device`; `why`: a few words for the log when the GPU was not used
    though asked for or found."""
    how: str = ZSCALE
    device: Device | None = None
    why: str = ""
    seconds: float = 0.0

    @property
    def on_gpu(self) -> bool:
        return self.how == LIBPLACEBO


def wanted(env: Mapping[str, str]) -> str:
    """"zscale", "gpu" (a real GPU after a trial) or "libplacebo" (forced)."""
    value = env.get(TONE_MAP_ENV, "").strip().lower()
    return value if value in (ZSCALE, LIBPLACEBO, GPU) else DEFAULT


def choose(filters: set[str] | None, want: str, devices: list[Device],
           passes: Callable[[Device], bool]) -> ToneMap:
    """The tone map for a job, from the ffmpeg's filters, the environment's
    wish, the devices ffmpeg listed and a trial on the one picked."""
    have = filters or set()
    if want == ZSCALE or not all(n in have for n in GPU_FILTERS):
        return ToneMap()
    forced = want == LIBPLACEBO
    device = pick_device(devices, forced)
    if device is None:
        why = "ソフトウェアの Vulkan しかない" if devices else ""
        return ToneMap(why=why)
    if not passes(device):
        return ToneMap(why=f"{device.name} で試せなかった")
    return ToneMap(LIBPLACEBO, device)
