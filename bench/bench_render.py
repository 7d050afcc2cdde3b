"""bench_render: video_render.py against a bare ffmpeg command line.

Generates a 60-second 1080p30 clip with a tone and an SRT with a cue every
two seconds, then renders it alternately with video_render.py (as the
application runs it: `python video_render.py video srt`) and with one ffmpeg
command using the same encoder settings, filter and subtitles. Prints the best
wall-clock and CPU time of each, their ratios (goal: at most 1.05) and the
script's real-time factor (seconds of video rendered per second).

    python3 bench/bench_render.py [--runs N] [--seconds S]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="bench-render-")
    try:
        clip = os.path.join(work, "clip.mp4")
        print(f"Generating a {args.seconds} s 1080p30 clip...", flush=True)
        subprocess.run(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
             "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=30:duration={args.seconds}",
             "-f", "lavfi", "-i", f"sine=frequency=440:duration={args.seconds}",
             "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p",
             "-c:a", "aac", "-shortest", clip],
            check=True)
        cues = [bc.Cue(t * 1000, t * 1000 + 1800, f"シーバスが釣れた！字幕 {t // 2 + 1}\n富津岬の朝マヅメ🎣")
                for t in range(0, args.seconds, 2)]
        srt = os.path.join(work, "clip_raw_corrected.srt")
        with open(srt, "wb") as f:
            f.write(bc.format_srt(cues).encode("utf-8"))

        # The bare command: the script's own encoder settings and filter, the
        # subtitles under the same plain name, no probing, copying or renaming.
        bare_dir = os.path.join(work, "bare")
        os.mkdir(bare_dir)
        shutil.copyfile(srt, os.path.join(bare_dir, "subs.srt"))
        family, font_file = video_render.choose_font(TOOLCHAIN)
        if font_file:
            os.mkdir(os.path.join(bare_dir, "fonts"))
            shutil.copyfile(font_file, os.path.join(bare_dir, "fonts", video_render.FONT_FILE))
        bare = (["ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i", clip,
                 "-vf", video_render.subtitles_filter(family, font_file is not None, video_render.font_size(1920, 1080))]
                + video_render.VIDEO_CODEC_ARGS + ["-c:a", "copy", "-movflags", "+faststart", "bare.mp4"])
        script = [sys.executable, os.path.join(TOOLCHAIN, "video_render.py"), clip, srt]

        bare_runs, script_runs = [], []
        for run in range(1, args.runs + 1):
            bare_runs.append(timed(bare, cwd=bare_dir))
            script_runs.append(timed(script))
            print(f"run {run}: bare ffmpeg {bare_runs[-1][0]:.2f} s (CPU {bare_runs[-1][1]:.2f} s), "
                  f"video_render.py {script_runs[-1][0]:.2f} s (CPU {script_runs[-1][1]:.2f} s)", flush=True)

        best_bare = min(w for w, _ in bare_runs)
        best_script = min(w for w, _ in script_runs)
        cpu_bare = min(c for _, c in bare_runs)
        cpu_script = min(c for _, c in script_runs)
        print()
        print(f"clip:                 {args.seconds} s, 1920x1080, 30 fps, {len(cues)} cues, font {family}")
        print(f"encoder:              {' '.join(video_render.VIDEO_CODEC_ARGS)}")
        print(f"bare ffmpeg (best):   {best_bare:.2f} s wall, {cpu_bare:.2f} s CPU   "
              f"(median wall {statistics.median(w for w, _ in bare_runs):.2f} s)")
        print(f"video_render (best):  {best_script:.2f} s wall, {cpu_script:.2f} s CPU   "
              f"(median wall {statistics.median(w for w, _ in script_runs):.2f} s)")
        print(f"ratio script/bare:    {best_script / best_bare:.3f} wall, {cpu_script / cpu_bare:.3f} CPU   (goal <= 1.05)")
        print(f"real-time factor:     {args.seconds / best_script:.2f} s of video per second")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
