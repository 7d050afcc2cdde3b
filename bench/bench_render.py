"""bench_render: video_render.py against a bare ffmpeg command line.

Generates two 1080p clips with a tone and an SRT with a cue every two
seconds: a 60-second clip at 30 fps, and a variable-rate clip as phones
record it (a quarter of it at 120 fps, the rest at 30 fps). Renders each
alternately with video_render.py (as the application runs it: `python
video_render.py video srt`) and with one ffmpeg command using the same encoder
settings, frame timing, filter and subtitles. Prints the best wall-clock and
CPU time of each, their ratios (goal: at most 1.05), the script's real-time
factor (seconds of video rendered per second) and, for the variable-rate
clip, the frames in and out (goal: equal).

    python3 bench/bench_render.py [--runs N] [--seconds S] [--vfr-seconds S] [--clips cfr,vfr]
"""

import argparse
import os

try:
    import resource
except ImportError:  # Windows: wall time only
    resource = None
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLCHAIN = os.path.join(ROOT, "toolchain")
sys.path.insert(0, TOOLCHAIN)

import brenvik_common as bc  # noqa: E402
import video_render  # noqa: E402


def timed(cmd, cwd=None):
    """(wall seconds, CPU seconds of the command and its children). The CPU
    time is the steadier figure on a machine shared with other work."""
    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN) if resource else None
    started = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - started
    if not resource:
        return wall, float("nan")
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    return wall, cpu


def frames(video):
    """The number of video frames (packets) in a file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", video],
                         capture_output=True, check=True, text=True).stdout
    return int(out.strip().rstrip(","))


def make_clip(path, seconds, vfr):
    """A 1080p test pattern with a tone; `vfr`: its first quarter at 120 fps."""
    tone = ["-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}"]
    encode = ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac"]
    if vfr:
        fast = max(1, seconds // 4)
        video = ["-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=120:duration={fast}",
                 "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=30:duration={seconds - fast}"]
        maps = ["-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "2:a",
                "-fps_mode", "passthrough"]
        label = f"{seconds} s, 1920x1080, {fast} s at 120 fps then {seconds - fast} s at 30 fps"
    else:
        video = ["-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=30:duration={seconds}"]
        maps = ["-shortest"]
        label = f"{seconds} s, 1920x1080, 30 fps"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + video + tone + maps + encode + [path],
                   check=True)
    return label


def measure(work, name, seconds, vfr, runs):
    folder = os.path.join(work, name)
    os.mkdir(folder)
    clip = os.path.join(folder, "clip.mp4")
    print(f"Generating the {name} clip...", flush=True)
    label = make_clip(clip, seconds, vfr)
    cues = [bc.Cue(t * 1000, t * 1000 + 1800, f"シーバスが釣れた！字幕 {t // 2 + 1}\n富津岬の朝マヅメ🎣")
            for t in range(0, seconds, 2)]
    srt = os.path.join(folder, "clip_raw_corrected.srt")
    with open(srt, "wb") as f:
        f.write(bc.format_srt(cues).encode("utf-8"))

    # The bare command: the script's own encoder settings, frame timing and
    # filter, the subtitles under the same plain name, no probing, copying,
    # checking or renaming.
    bare_dir = os.path.join(folder, "bare")
    os.mkdir(bare_dir)
    shutil.copyfile(srt, os.path.join(bare_dir, "subs.srt"))
    family, font_file = video_render.choose_font(TOOLCHAIN)
    if font_file:
        os.mkdir(os.path.join(bare_dir, "fonts"))
        shutil.copyfile(font_file, os.path.join(bare_dir, "fonts", video_render.FONT_FILE))
    bare = (["ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i", clip,
             "-vf", video_render.subtitles_filter(family, font_file is not None, video_render.font_size(1920, 1080)),
             video_render.SYNC_OPTIONS[0], "passthrough"]
            + video_render.VIDEO_CODEC_ARGS + ["-c:a", "copy", "-movflags", "+faststart", "bare.mp4"])
    script = [sys.executable, os.path.join(TOOLCHAIN, "video_render.py"), clip, srt]

    bare_runs, script_runs = [], []
    for run in range(1, runs + 1):
        bare_runs.append(timed(bare, cwd=bare_dir))
        script_runs.append(timed(script))
        print(f"run {run}: bare ffmpeg {bare_runs[-1][0]:.2f} s (CPU {bare_runs[-1][1]:.2f} s), "
              f"video_render.py {script_runs[-1][0]:.2f} s (CPU {script_runs[-1][1]:.2f} s)", flush=True)

    best_bare = min(w for w, _ in bare_runs)
    best_script = min(w for w, _ in script_runs)
    cpu_bare = min(c for _, c in bare_runs)
    cpu_script = min(c for _, c in script_runs)
    print()
    print(f"{name} clip:             {label}, {len(cues)} cues, font {family}")
    print(f"encoder:              {' '.join(video_render.VIDEO_CODEC_ARGS)} {video_render.SYNC_OPTIONS[0]} passthrough")
    print(f"bare ffmpeg (best):   {best_bare:.2f} s wall, {cpu_bare:.2f} s CPU   "
          f"(median wall {statistics.median(w for w, _ in bare_runs):.2f} s)")
    print(f"video_render (best):  {best_script:.2f} s wall, {cpu_script:.2f} s CPU   "
          f"(median wall {statistics.median(w for w, _ in script_runs):.2f} s)")
    print(f"ratio script/bare:    {best_script / best_bare:.3f} wall, {cpu_script / cpu_bare:.3f} CPU   (goal <= 1.05)")
    # Each pair runs back to back: on a machine whose load changes over the
    # minutes, the median of the pairs' ratios is the steadier figure.
    paired_wall = statistics.median(s[0] / b[0] for s, b in zip(script_runs, bare_runs))
    paired_cpu = statistics.median(s[1] / b[1] for s, b in zip(script_runs, bare_runs))
    print(f"ratio per pair:       {paired_wall:.3f} wall, {paired_cpu:.3f} CPU (median)")
    print(f"real-time factor:     {seconds / best_script:.2f} s of video per second")
    if vfr:
        counts = [frames(v) for v in (clip, os.path.join(folder, "clip_subtitled.mp4"),
                                      os.path.join(bare_dir, "bare.mp4"))]
        print(f"frames in / out:      {counts[0]} / {counts[1]} (bare ffmpeg {counts[2]})   (goal: equal)")
    print(flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--vfr-seconds", type=int, default=20)
    parser.add_argument("--clips", default="cfr,vfr")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="bench-render-")
    try:
        clips = args.clips.split(",")
        if "cfr" in clips:
            measure(work, "constant-rate", args.seconds, False, args.runs)
        if "vfr" in clips:
            measure(work, "variable-rate", args.vfr_seconds, True, args.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
