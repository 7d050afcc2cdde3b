"""video_render.py with the real ffmpeg on short generated clips."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import brenvik_common as bc
import video_render
from conftest import TOOLCHAIN, run_script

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


def test_no_cues_gives_a_plain_copy(tmp_path, clip):
    video = tmp_path / "quiet.mp4"
    shutil.copyfile(clip, video)
    srt = write_srt(tmp_path / "quiet_raw_corrected.srt", [])
    r = run_script("video_render.py", video, srt)
    assert r.returncode == 0, r.stderr
    assert "字幕なしで動画を出力します" in r.stdout
    result = tmp_path / "quiet_subtitled.mp4"
    assert changed(frame(clip, 1.0), frame(result, 1.0), (0, 240)) < 0.002
    assert streams(result)[1] == [("audio", "aac"), ("video", "h264")]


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
    assert 2 <= len(lines) <= 5, r.stderr
    assert lines[-1].startswith("エラー: ffmpeg が失敗しました")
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
