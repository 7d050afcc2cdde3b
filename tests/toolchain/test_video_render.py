"""video_render.py with the real ffmpeg on short generated clips."""

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys

import pytest

from brenvik import common as bc
import video_render
from conftest import TOOLCHAIN, make_clip, run_script

W, H = 320, 240
CUE = bc.Cue(500, 1500, "シーバス🎣\n釣れた！")


def write_srt(path, cues=(CUE,)):
    path.write_bytes(bc.format_srt(list(cues)).encode("utf-8"))
    return path


def frame(video, seconds):
    """The grey picture at `seconds`, as bytes, one per pixel."""
    out = subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", str(seconds), "-i", "file:" + str(video),
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True, timeout=60,
    ).stdout
    assert len(out) == W * H
    return out


def changed(a, b, rows):
    """Share of the pixels in a band of rows that differ clearly between two
    grey frames: drawn text (white with a black edge) does; encoding noise
    does not."""
    lo, hi = rows
    pa, pb = a[lo * W:hi * W], b[lo * W:hi * W]
    return sum(1 for x, y in zip(pa, pb) if abs(x - y) > 48) / len(pa)


def streams(video):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type,codec_name",
         "-of", "json", "file:" + str(video)], capture_output=True, check=True, timeout=60).stdout
    info = json.loads(out)
    return float(info["format"]["duration"]), sorted((s["codec_type"], s["codec_name"]) for s in info["streams"])


HOSTILE = [
    ("day 1", "sub title"),
    ("it's \"quoted\"", "o'clock \"srt\""),
    ("a:b,c;d=e", "x:y,z=1"),
    ("[brackets] (round) {curly}", "[s] (t)"),
    ("100% %d %s", "50%"),
    ("釣り　動画 🎣👍🏻", "字幕 🐟"),
    ("-starts with dash", "-dash"),
] + ([("back\\slash", "\\sub")] if os.name != "nt" else [])  # a separator on Windows


@pytest.mark.parametrize("video_name, srt_name", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_any_name_renders(tmp_path, clip, video_name, srt_name):
    folder = tmp_path / "フォルダ 'x' [1]:2%"
    (folder / "output").mkdir(parents=True)
    video = folder / (video_name + ".mp4")
    shutil.copyfile(clip, video)
    srt = write_srt(folder / "output" / (srt_name + "_raw_corrected.srt"))
    r = run_script("video_render.py", video, srt)
    assert r.returncode == 0, r.stderr
    result = folder / (video_name + "_subtitled.mp4")
    assert sorted(p.name for p in folder.iterdir()) == sorted(["output", video.name, result.name])
    assert changed(frame(clip, 1.0), frame(result, 1.0), (170, 240)) > 0.01


@pytest.mark.parametrize("font", ["shipped", "system"])
def test_subtitles_change_only_the_cue_area_at_cue_time(tmp_path, clip, font):
    video = tmp_path / "clip.MOV"
    shutil.copyfile(clip, video)
    srt = write_srt(tmp_path / "clip_raw_corrected.srt")
    if font == "shipped":
        assert (TOOLCHAIN / video_render.FONT_FILE).is_file()
        r = run_script("video_render.py", video, srt)
    else:
        # A scripts folder without the font file: the system's Japanese font.
        scripts = tmp_path / "scripts"
        scripts.mkdir()
        for f in TOOLCHAIN.glob("*.py"):
            shutil.copyfile(f, scripts / f.name)
        shutil.copytree(TOOLCHAIN / "brenvik", scripts / "brenvik", ignore=shutil.ignore_patterns("__pycache__"))
        r = subprocess.run([sys.executable, str(scripts / "video_render.py"), str(video), str(srt)],
                           capture_output=True, encoding="utf-8", timeout=120)
    assert r.returncode == 0, r.stderr
    result = tmp_path / "clip_subtitled.mp4"
    duration, kinds = streams(result)
    source_duration, _ = streams(clip)
    assert abs(duration - source_duration) < 0.1
    assert kinds == [("audio", "aac"), ("video", "h264")]
    # Inside the cue the bottom band is drawn over; the top is the picture.
    at_cue = frame(clip, 1.0), frame(result, 1.0)
    assert changed(*at_cue, (170, 240)) > 0.01
    assert changed(*at_cue, (0, 120)) < 0.002
    # Outside every cue nothing is drawn: only encoding noise is left.
    after = frame(clip, 2.5), frame(result, 2.5)
    assert changed(*after, (170, 240)) < 0.002
    assert any(line.startswith("進捗: ") and line.endswith("(100%)") for line in r.stdout.splitlines())




@pytest.mark.parametrize(
    "content", [b"this is not a video", b"\x00\x00\x00\x18ftypmp42" + b"\x00" * 64], ids=["text", "truncated mp4"]
)
def test_broken_video_fails_and_leaves_nothing(tmp_path, content):
    video = tmp_path / "broken.mp4"
    video.write_bytes(content)
    srt = write_srt(tmp_path / "broken_raw_corrected.srt")
    r = run_script("video_render.py", video, srt)
    assert r.returncode != 0
    lines = r.stderr.strip().splitlines()
    assert 1 <= len(lines) <= 5, r.stderr
    assert lines[-1].startswith("エラー: 動画を読み込めません: broken.mp4 (")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["broken.mp4", "broken_raw_corrected.srt"]


def test_earlier_output_survives_a_failed_render(tmp_path):
    video = tmp_path / "clip.mp4"
    video.write_bytes(b"garbage")
    (tmp_path / "clip_subtitled.mp4").write_bytes(b"earlier result")
    r = run_script("video_render.py", video, write_srt(tmp_path / "s.srt"))
    assert r.returncode != 0
    assert (tmp_path / "clip_subtitled.mp4").read_bytes() == b"earlier result"


@pytest.mark.parametrize(
    "args, reason",
    [
        (["missing.mp4", "s.srt"], "動画が見つかりません"),
        (["clip.mp4", "missing.srt"], "字幕ファイルを読めません"),
        (["clip.mp4", "bad.srt"], "時刻の行ではありません"),
        (["clip.mp4"], "使い方"),
    ],
)
def test_missing_or_bad_arguments(tmp_path, clip, args, reason):
    shutil.copyfile(clip, tmp_path / "clip.mp4")
    write_srt(tmp_path / "s.srt")
    (tmp_path / "bad.srt").write_text("1\nbad\n", "utf-8")
    r = run_script("video_render.py", *[tmp_path / a for a in args])
    assert r.returncode == 1 and reason in r.stderr
    assert not any("_subtitled" in p.name or p.name.startswith(".brenvik") for p in tmp_path.iterdir())


def test_pcm_audio_from_mov_becomes_aac(tmp_path, clip):
    video = tmp_path / "pcm.mov"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", str(clip), "-c:v", "copy",
                    "-c:a", "pcm_s16le", str(video)], check=True, timeout=60)
    r = run_script("video_render.py", video, write_srt(tmp_path / "s.srt"))
    assert r.returncode == 0, r.stderr
    assert streams(tmp_path / "pcm_subtitled.mp4")[1] == [("audio", "aac"), ("video", "h264")]


@pytest.mark.parametrize(
    "files, platform, expected",
    [
        (["MochiyPopOne-Regular.ttf"], "linux", "Mochiy Pop One"),
        (["MochiyPopOne-Regular.ttf"], "win32", "Mochiy Pop One"),
        ([], "linux", "Noto Sans CJK JP"),
        ([], "win32", "Meiryo"),
        (["Fonts/YuGothR.ttc", "Fonts/meiryo.ttc"], "win32", "Yu Gothic UI"),
        (["Fonts/meiryo.ttc"], "win32", "Meiryo"),
    ],
)
def test_font_choice(tmp_path, files, platform, expected):
    for f in files:
        (tmp_path / f).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / f).write_bytes(b"")
    family, path = video_render.choose_font(str(tmp_path), platform, windir=str(tmp_path))
    assert family == expected
    assert (path is not None) == (expected == "Mochiy Pop One")


@pytest.mark.parametrize(
    "size, expected",
    [((1920, 1080), 16.0), ((1280, 720), 16.0), ((640, 480), 16.0), ((1080, 1920), 8.1), ((None, None), 16.0)],
)
def test_font_size_fits_the_width(size, expected):
    assert video_render.font_size(*size) == expected


@pytest.mark.parametrize(
    "codecs, expected",
    [(["aac"], ["-c:a", "copy"]), (["mp3", "aac"], ["-c:a", "copy"]), (["pcm_s16le"], video_render.AAC_ARGS), ([], [])],
)
def test_audio_is_copied_when_mp4_can_hold_it(codecs, expected):
    assert video_render.audio_args(codecs) == expected


def test_the_filter_never_holds_a_path():
    f = video_render.subtitles_filter("Noto Sans CJK JP", True)
    assert f.startswith("subtitles=filename=subs.srt:") and "fontsdir=fonts" in f
    assert os.sep not in f.replace("/", "") or sys.platform != "win32"


# ---------------------------------------------------------------------------
# Phone and camera footage: rotation, variable frame rate, HDR


def ffprobe(video, *args):
    out = subprocess.run(["ffprobe", "-v", "error", *args, "-of", "json", "file:" + str(video)],
                         capture_output=True, check=True, timeout=60).stdout
    return json.loads(out)


def video_stream(video):
    return ffprobe(video, "-select_streams", "v:0", "-show_streams")["streams"][0]


def turn(stream):
    """The rotation ffprobe reports for a stream, 0..359."""
    for side in stream.get("side_data_list", []):
        if "rotation" in side:
            return round(float(side["rotation"])) % 360
    return round(float(stream.get("tags", {}).get("rotate", 0))) % 360


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *map(str, args)], check=True, timeout=120)


@pytest.fixture(scope="module")
def rotated(tmp_path_factory):
    """A phone's portrait clip: stored 320x180 with a display matrix of a
    quarter turn, as phones write it."""
    folder = tmp_path_factory.mktemp("rotated")
    stored = make_clip(folder / "stored.mp4", seconds=2, size="320x180")
    path = folder / "rotated.mp4"
    ffmpeg("-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=90", path)
    if turn(video_stream(path)) == 0:  # ffmpeg 6 and later: an input option
        ffmpeg("-display_rotation:v:0", "90", "-i", stored, "-c", "copy", path)
    assert turn(video_stream(path)) in (90, 270)
    return path


@pytest.fixture(scope="module")
def vfr(tmp_path_factory):
    """Variable frame rate as a phone records it: 1 s at 120 fps, then 1 s
    at 30 fps; 150 frames."""
    path = tmp_path_factory.mktemp("vfr") / "vfr.mp4"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=120:duration=1",
           "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1",
           "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
           "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "2:a",
           "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
           "-c:a", "aac", path)
    return path


# The test pattern carried into HDR as a phone or an HDR10 camera stores it:
# 10-bit HEVC, BT.2020, the HLG or PQ transfer, SDR white at 100 cd/m².
TO_HDR = ("format=yuv420p,zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=linear:p=bt709:m=bt709:r=tv:npl=100,"
          "format=gbrpf32le,zscale=tin=linear:pin=bt709:p=bt2020:t={trc}:m=bt2020nc:r=tv:npl=100,format=yuv420p10le")
HDR_KINDS = {"HLG": "arib-std-b67", "PQ": "smpte2084"}


@pytest.fixture(scope="module")
def hdr_clips(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hdr")
    clips = {}
    for kind, trc in HDR_KINDS.items():
        clips[kind] = folder / f"{kind}.mov"
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=30:duration=2", "-vf", TO_HDR.format(trc=trc),
               "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
               "-color_primaries", "bt2020", "-color_trc", trc, "-colorspace", "bt2020nc", "-tag:v", "hvc1",
               clips[kind])
    return clips


def rgb_frame(video, seconds):
    return subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", str(seconds), "-i", "file:" + str(video),
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        capture_output=True, check=True, timeout=60).stdout


def test_display_size_follows_the_rotation():
    def stream(**extra):
        return {"codec_type": "video", "codec_name": "hevc", "width": 1920, "height": 1080, **extra}

    cases = [
        (stream(), 0, (1920, 1080)),
        (stream(side_data_list=[{"side_data_type": "Display Matrix", "rotation": -90}]), 270, (1080, 1920)),
        (stream(side_data_list=[{"side_data_type": "Display Matrix", "rotation": 90}]), 90, (1080, 1920)),
        (stream(side_data_list=[{"side_data_type": "Display Matrix", "rotation": 180}]), 180, (1920, 1080)),
        (stream(side_data_list=[{"side_data_type": "Display Matrix", "rotation": -180}]), 180, (1920, 1080)),
        (stream(tags={"rotate": "90"}), 90, (1080, 1920)),  # older ffmpeg: only the tag
        (stream(tags={"rotate": "270"}), 270, (1080, 1920)),
        (stream(tags={"rotate": "0"}, side_data_list=[{"side_data_type": "Display Matrix", "rotation": -90}]),
         270, (1080, 1920)),
    ]
    for s, turn, size in cases:
        p = video_render.parse_probe({"streams": [s], "format": {"duration": "3.0"}})
        assert (p.rotation, (p.width, p.height)) == (turn, size), s
    # A portrait phone video gets the smaller size that fits its width.
    assert video_render.font_size(1080, 1920) < video_render.FONT_SIZE


def test_rotated_phone_clip_gets_subtitles_that_fit_the_upright_picture(tmp_path, rotated):
    video = tmp_path / "phone.mp4"
    shutil.copyfile(rotated, video)
    # A full line: the widest the subtitles ever are.
    srt = write_srt(tmp_path / "s.srt", [bc.Cue(200, 1800, "シーバスが釣れた！富津岬の朝マヅメ")])
    r = run_script("video_render.py", video, srt)
    assert r.returncode == 0, r.stderr
    result = tmp_path / "phone_subtitled.mp4"
    s = video_stream(result)
    assert (s["width"], s["height"]) == (180, 320)
    before, after = (subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", "1", "-i", "file:" + str(v),
         "-frames:v", "1", "-vf", "scale=180:320", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True, timeout=60).stdout for v in (rotated, result))
    band = range(200, 320)

    def columns_changed(cols):
        return sum(1 for y in band for x in cols if abs(before[y * 180 + x] - after[y * 180 + x]) > 48)

    # The line is drawn in the middle and stops short of both edges.
    assert columns_changed(range(60, 120)) > 100
    assert columns_changed(range(0, 4)) == 0
    assert columns_changed(range(176, 180)) == 0


OLD_FFMPEG = '''#!{python}
# ffmpeg as it was before 5.1: no -fps_mode, only -vsync.
import subprocess, sys
if "-fps_mode" in sys.argv:
    print("Unrecognized option 'fps_mode'.", file=sys.stderr)
    print("Error splitting the argument list: Option not found", file=sys.stderr)
    sys.exit(1)
sys.exit(subprocess.call([{real!r}] + sys.argv[1:]))
'''


# Programs on a search path of the test's own: links and scripts started through their first line.
posix_only = pytest.mark.skipif(os.name == "nt", reason="needs symbolic links and scripts with a first line")


def fake_program(folder, name, text, **values):
    """A program of that name in `folder`, and the real ffprobe/ffmpeg
    beside it for the other; returns the search path with it first."""
    folder.mkdir(exist_ok=True)
    fake = folder / name
    fake.write_text(text.format(python=sys.executable, real=shutil.which(name), **values))
    fake.chmod(0o755)
    for other in ("ffmpeg", "ffprobe"):
        if not (folder / other).exists():
            (folder / other).symlink_to(shutil.which(other))
    return str(folder)


@posix_only
@pytest.mark.parametrize("older", [False, True], ids=["installed ffmpeg", "ffmpeg without -fps_mode"])
def test_variable_frame_rate_keeps_every_frame_at_its_time(tmp_path, vfr, older):
    video = tmp_path / "vfr.mp4"
    shutil.copyfile(vfr, video)
    env = {"PATH": fake_program(tmp_path / "bin", "ffmpeg", OLD_FFMPEG)} if older else None
    r = run_script("video_render.py", video, write_srt(tmp_path / "s.srt"), env=env)
    assert r.returncode == 0, r.stderr
    times = []
    for v in (vfr, tmp_path / "vfr_subtitled.mp4"):
        packets = ffprobe(v, "-select_streams", "v:0", "-show_entries", "packet=pts_time")["packets"]
        times.append(sorted(round(float(p["pts_time"]), 3) for p in packets))
    assert len(times[0]) == 150
    assert times[1] == times[0]


@pytest.mark.parametrize("kind", HDR_KINDS)
def test_hdr_becomes_sdr_bt709_close_to_the_picture_it_was(tmp_path, hdr_clips, kind):
    video = tmp_path / f"{kind}.mov"
    shutil.copyfile(hdr_clips[kind], video)
    r = run_script("video_render.py", video, write_srt(tmp_path / "s.srt"))
    assert r.returncode == 0, r.stderr
    assert f"HDR（{kind}）の動画です: SDR（BT.709）に変換します" in r.stdout
    result = tmp_path / f"{kind}_subtitled.mp4"
    s = video_stream(result)
    assert (s["pix_fmt"], s["color_transfer"], s["color_primaries"], s["color_space"]) == (
        "yuv420p", "bt709", "bt709", "bt709")
    # Above the subtitles the picture is the SDR pattern it was made from, give
    # or take the tone map; played untouched as SDR it is far off (77 to 95).
    sdr = subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=30",
         "-ss", "1", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        capture_output=True, check=True, timeout=60).stdout
    out = rgb_frame(result, 1.0)
    top = W * 3 * 160
    assert sum(abs(a - b) for a, b in zip(sdr[:top], out[:top])) / top < 50


def test_hdr_without_the_tone_map_filters_says_so_and_renders_as_before(tmp_path, hdr_clips, monkeypatch, capsys):
    video = tmp_path / "HLG.mov"
    shutil.copyfile(hdr_clips["HLG"], video)
    monkeypatch.setattr(video_render, "available_filters", lambda: {"subtitles", "scale"})
    target = video_render.render(str(video), str(write_srt(tmp_path / "s.srt")))
    assert "HDR（HLG）の動画ですが、ffmpeg に色の変換に使うフィルター（zscale, tonemap）がありません" in capsys.readouterr().out
    s = video_stream(target)
    assert (s["codec_name"], s["color_transfer"]) == ("h264", "arib-std-b67")


def copied_stream_md5(video):
    return subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", "file:" + str(video),
                           "-map", "0:v:0", "-c", "copy", "-f", "md5", "-"],
                          capture_output=True, check=True, timeout=60).stdout


@pytest.mark.parametrize("source", ["plain", "rotated", "HLG"])
def test_no_cues_copies_the_video_as_it_is(tmp_path, clip, rotated, hdr_clips, source):
    original = {"plain": clip, "rotated": rotated, "HLG": hdr_clips["HLG"]}[source]
    video = tmp_path / ("quiet" + original.suffix)
    shutil.copyfile(original, video)
    srt = write_srt(tmp_path / "quiet_raw_corrected.srt", [])
    r = run_script("video_render.py", video, srt)
    assert r.returncode == 0, r.stderr
    assert "字幕なしで動画を出力します" in r.stdout
    result = tmp_path / "quiet_subtitled.mp4"
    assert copied_stream_md5(result) == copied_stream_md5(original)  # the same coded pictures: no re-encode
    before, after = video_stream(original), video_stream(result)
    assert turn(after) == turn(before)
    assert after.get("color_transfer") == before.get("color_transfer")
    assert abs(streams(result)[0] - streams(original)[0]) < 0.1


# ---------------------------------------------------------------------------
# Missing programs, and never a broken video reported as done


@posix_only
@pytest.mark.parametrize("present, named", [
    (["ffprobe"], "ffmpeg が見つかりません"),
    (["ffmpeg"], "ffprobe が見つかりません"),
    ([], "ffmpeg と ffprobe が見つかりません"),
])
def test_a_missing_program_is_named_at_the_start(tmp_path, clip, present, named):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for program in present:
        (bin_dir / program).symlink_to(shutil.which(program))
    video = tmp_path / "clip.mp4"
    shutil.copyfile(clip, video)
    r = run_script("video_render.py", video, write_srt(tmp_path / "s.srt"), env={"PATH": str(bin_dir)})
    assert r.returncode == 1
    assert r.stderr.strip().splitlines() == [f"エラー: {named}（PATH に {named.split(' が')[0]} を追加してください）"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bin", "clip.mp4", "s.srt"]


FAKE_FFMPEG = '''#!{python}
# ffmpeg as Debian 12's behaves on a full disk: the video written, the
# index at its end lost, a message or none, and exit status 0.
import os, subprocess, sys
args = sys.argv[1:]
out = args[-1][len("file:"):] if args[-1].startswith("file:") else None
if out and "-movflags" in args:
    i = args.index("-movflags")
    del args[i:i + 2]  # the index at the end, as it is before the trailer
status = subprocess.call([{real!r}] + args)
if out and status == 0:
    with open(out, "r+b") as f:
        f.truncate(os.path.getsize(out) * 2 // 3)
    if {message!r}:
        print({message!r}.format(out), file=sys.stderr)
sys.exit(0)
'''


@posix_only
@pytest.mark.parametrize("message, reason", [
    ("[out#0/mp4] Error writing trailer of file:{}: No space left on device", "ディスクの空き容量が足りません"),
    ("", "書き出した動画を読み込めません"),
])
def test_a_truncated_output_with_exit_status_0_is_a_failure(tmp_path, clip, message, reason):
    path = fake_program(tmp_path / "bin", "ffmpeg", FAKE_FFMPEG, message=message)
    folder = tmp_path / "videos"
    folder.mkdir()
    shutil.copyfile(clip, folder / "clip.mp4")
    srt = write_srt(folder / "s.srt")
    r = run_script("video_render.py", folder / "clip.mp4", srt, env={"PATH": path})
    assert r.returncode == 1
    last = r.stderr.strip().splitlines()[-1]
    assert last == f"エラー: {reason}: clip_subtitled.mp4"
    assert sorted(p.name for p in folder.iterdir()) == ["clip.mp4", "s.srt"]


def in_small_filesystem(tmp_path, clip, size_kib, then=""):
    """Renders a copy of `clip` in a tmpfs of `size_kib` in a mount namespace
    of its own (nothing stays mounted); `then` runs after the copy (e.g. a
    read-only remount). Returns (result, the folder's names afterwards)."""
    if not sys.platform.startswith("linux") or os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare to mount a small filesystem")
    probe_mount = subprocess.run(["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=64k tmpfs {tmp_path}"],
                                 capture_output=True, timeout=30)
    if probe_mount.returncode != 0:
        pytest.skip("mounting a tmpfs is not allowed here: " + probe_mount.stderr.decode(errors="replace"))
    folder = tmp_path / "disk"
    folder.mkdir()
    q = shlex.quote
    script = (f"mount -t tmpfs -o size={size_kib}k tmpfs {q(str(folder))} && "
              f"cp {q(str(clip))} {q(str(folder / 'clip.mp4'))} && "
              f"printf %s {q(bc.format_srt([CUE]))} > {q(str(folder / 's.srt'))} && {then or 'true'} && "
              f"{{ {q(sys.executable)} {q(str(TOOLCHAIN / 'video_render.py'))} {q(str(folder / 'clip.mp4'))} "
              f"{q(str(folder / 's.srt'))}; echo \"status=$?\"; ls -A {q(str(folder))}; }}")
    r = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, timeout=120,
                       encoding="utf-8", errors="replace")
    out = r.stdout.splitlines()
    marks = [i for i, line in enumerate(out) if line.startswith("status=")]
    assert marks, r.stdout + r.stderr
    status = int(out[marks[-1]].split("=")[1])
    return status, r.stderr, sorted(out[marks[-1] + 1:])


def test_a_full_disk_fails_with_its_reason_and_leaves_no_file(tmp_path, clip):
    # Room for the source and a sliver: the output does not fit.
    status, err, names = in_small_filesystem(tmp_path, clip, os.path.getsize(clip) // 1024 + 24)
    assert status == 1, err
    assert err.strip().splitlines()[-1] == "エラー: ディスクの空き容量が足りません: clip_subtitled.mp4"
    assert names == ["clip.mp4", "s.srt"]


def test_a_read_only_folder_is_named_in_the_users_words(tmp_path, clip):
    status, err, names = in_small_filesystem(tmp_path, clip, 4096, then=f"mount -o remount,ro {tmp_path / 'disk'}")
    assert status == 1, err
    last = err.strip().splitlines()[-1]
    assert last.startswith("エラー: 読み取り専用の場所には書き込めません (") and last.endswith("): clip_subtitled.mp4")
    assert ".brenvik" not in err
    assert names == ["clip.mp4", "s.srt"]


def test_a_temporary_folder_that_cannot_be_removed_is_no_failure(tmp_path, clip, monkeypatch):
    video = tmp_path / "clip.mp4"
    shutil.copyfile(clip, video)
    held = []

    def scanner_holds_a_file(path, *args, **kwargs):
        held.append(path)
        raise PermissionError(13, "The process cannot access the file because it is being used by another process",
                              path)

    monkeypatch.setattr(shutil, "rmtree", scanner_holds_a_file)
    target = video_render.render(str(video), str(write_srt(tmp_path / "s.srt")))
    assert held and os.path.basename(held[0]).startswith("brenvik-render-")
    assert target == str(tmp_path / "clip_subtitled.mp4") and streams(target)[1][1] == ("video", "h264")


def test_an_earlier_output_held_open_is_named_and_kept(tmp_path, clip, monkeypatch):
    video = tmp_path / "clip.mp4"
    shutil.copyfile(clip, video)
    (tmp_path / "clip_subtitled.mp4").write_bytes(b"earlier result, open in a player")

    def player_holds_it(src, dst):
        raise PermissionError(13, "Access is denied", str(dst))

    monkeypatch.setattr(os, "replace", player_holds_it)
    with pytest.raises(bc.ChainError) as e:
        video_render.render(str(video), str(write_srt(tmp_path / "s.srt")))
    assert str(e.value).startswith("clip_subtitled.mp4 を置き換えられません。ほかのアプリで開いていれば閉じてください")
    assert (tmp_path / "clip_subtitled.mp4").read_bytes() == b"earlier result, open in a player"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.mp4", "clip_subtitled.mp4", "s.srt"]


# ---------------------------------------------------------------------------
# Ended from outside: nothing half-made left behind


@pytest.fixture(scope="module")
def long_clip(tmp_path_factory):
    """Long enough that a render is still running when it is told to end."""
    return make_clip(tmp_path_factory.mktemp("long") / "long.mp4", seconds=20, size="640x360")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def start_render(video, srt):
    """The render started as the application starts a step (a process group
    of its own), once ffmpeg is writing; returns the process and ffmpeg's id."""
    proc = subprocess.Popen([sys.executable, str(TOOLCHAIN / "video_render.py"), str(video), str(srt)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                            encoding="utf-8", errors="replace")
    line = proc.stdout.readline()  # the first progress line: ffmpeg is under way
    assert line.startswith("進捗: "), line + proc.stderr.read()
    ffmpeg_ids = children(proc.pid)
    assert len(ffmpeg_ids) == 1
    return proc, ffmpeg_ids[0]


def partials(folder):
    return [p.name for p in folder.iterdir() if p.name.startswith(".brenvik-render")]


needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads the process tree from /proc")


@needs_proc
@pytest.mark.parametrize("to_group", [False, True], ids=["SIGTERM to the script", "SIGTERM to its process group"])
def test_sigterm_ends_ffmpeg_and_removes_the_temporary_output(tmp_path, long_clip, to_group):
    video = tmp_path / "long.mp4"
    shutil.copyfile(long_clip, video)
    proc, ffmpeg_id = start_render(video, write_srt(tmp_path / "s.srt"))
    try:
        assert len(partials(tmp_path)) == 1
        if to_group:
            os.killpg(proc.pid, signal.SIGTERM)
        else:
            proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
        assert proc.returncode == 1
        assert err.strip().splitlines()[-1] == "エラー: 処理が中断されました: long_subtitled.mp4"
        assert not alive(ffmpeg_id)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["long.mp4", "s.srt"]
    finally:
        if alive(ffmpeg_id):
            os.kill(ffmpeg_id, signal.SIGKILL)
        proc.kill()
        proc.communicate()


@needs_proc
def test_the_next_render_removes_what_a_killed_render_left_and_nothing_else(tmp_path, long_clip):
    video = tmp_path / "long.mp4"
    shutil.copyfile(long_clip, video)
    srt = write_srt(tmp_path / "s.srt")
    proc, ffmpeg_id = start_render(video, srt)
    os.killpg(proc.pid, signal.SIGKILL)  # as a job object ends a step on Windows: no clean-up runs
    proc.communicate(timeout=20)
    assert len(partials(tmp_path)) == 1
    others = [".brenvik-render~long.mov~0123abcd.mp4",  # another video's (same stem)
              ".brenvik-render~long.mp4~0123abcd.mp4.txt", ".brenvik-render~long.mp4~xyz.mp4",
              ".brenvik-1234.part", "long.mp4.notes"]
    for name in others:
        (tmp_path / name).write_bytes(b"keep")
    # A short source under the same name: the second render need not take long.
    shutil.copyfile(make_clip(tmp_path / "short.mkv", seconds=1), video)
    (tmp_path / "short.mkv").unlink()
    r = run_script("video_render.py", video, srt)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(others + ["long.mp4", "long_subtitled.mp4", "s.srt"])
    assert all((tmp_path / name).read_bytes() == b"keep" for name in others)


@pytest.mark.parametrize("video, name, own", [
    ("clip.mp4", ".brenvik-render~clip.mp4~0123abcd.mp4", True),
    ("/videos/day 1/clip.mp4", ".brenvik-render~clip.mp4~ffffffff.mp4", True),
    ("clip.mp4", ".brenvik-render~clip.mp4~0123abcd.mp4.part", False),
    ("clip.mp4", ".brenvik-render~clip.mp4~0123abc.mp4", False),
    ("clip.mp4", ".brenvik-render~clip.mov~0123abcd.mp4", False),
    ("clip", ".brenvik-render~clip.mp4~0123abcd.mp4", False),
    ("a", ".brenvik-render~a~b~0123abcd.mp4", False),
    ("clip.mp4", ".brenvik-render-k2j4h5g6.mp4", False),
    ("clip.mp4", "clip_subtitled.mp4", False),
])
def test_own_temporary_names(video, name, own):
    assert video_render.is_partial_of(video, name) is own


def test_a_very_long_video_name_still_gives_a_legal_temporary_name(tmp_path, clip):
    video = tmp_path / ("釣" * 80 + ".mp4")  # 240 bytes in UTF-8; the longest name the system takes is 255
    shutil.copyfile(clip, video)
    partial = video_render.create_partial(str(video), str(tmp_path))
    assert video_render.is_partial_of(str(video), os.path.basename(partial))


@pytest.mark.parametrize("event, ends", [(0, False), (1, True), (2, True)],
                         ids=["Ctrl+C (left to Python)", "Ctrl+Break", "console closed"])
def test_windows_console_events_end_ffmpeg_and_remove_the_temporary_output(tmp_path, event, ends):
    state = video_render.Cleanup()
    state.name = "clip_subtitled.mp4"
    child = state.start([sys.executable, "-c", "import time; time.sleep(60)"], str(tmp_path))
    partial = tmp_path / ".brenvik-render~clip.mp4~0123abcd.mp4"
    partial.write_bytes(b"half")
    state.files.append(str(partial))
    exits = []
    try:
        handled = video_render.on_console_event(event, state, exit=exits.append)
        assert handled is ends
        assert exits == ([1] if ends else [])
        assert (child.poll() is not None) is ends
        assert partial.exists() is not ends
        if ends:  # and nothing is put in place after it
            with pytest.raises(video_render.Interrupted):
                state.commit(str(partial), str(tmp_path / "clip_subtitled.mp4"))
    finally:
        child.kill()
        child.wait()
