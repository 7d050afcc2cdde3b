"""The render's choices with no ffmpeg run: the encoder from the encoders
found and the trials' outcomes, the tone map from the Vulkan devices, the
hardware decoder from its trial, and the plan and command they make; the
recorded lists of the Windows builds users install."""

import pytest

from brenvik import encoders, hw_decode, tone_map
from brenvik.encoders import Shape, Trial
from brenvik.media import facts_of, listed_filters
from brenvik.render_plan import ffmpeg_command, plan_render
from windows_builds import BUILDS, encoders_text, filters_text

FHD = Shape(1920, 1080, 30.0)
DEBIAN = {"libx264", "h264_nvenc", "h264_qsv", "h264_vaapi"}
WINDOWS = {"libx264", "h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"}

# ffmpeg's own words for the failures users of Windows builds report.
DRIVER_OLD = ("[h264_nvenc @ 000001aedcf7e740] Driver does not support the required nvenc API version. "
              "Required: 13.0 Found: 12.2",
              "[h264_nvenc @ 000001aedcf7e740] The minimum required Nvidia driver for nvenc is (unknown) or newer")
SESSIONS = ("[h264_nvenc @ 0000022352842300] OpenEncodeSessionEx failed: out of memory (10): (no details)",)
NO_DEVICE = ("[h264_nvenc @ 00000198ad95a9c0] OpenEncodeSessionEx failed: unsupported device (2)",
             "[h264_nvenc @ 00000198ad95a9c0] No capable devices found")
NO_AMF = ("[h264_amf @ 0000022352842300] DLL amfrt64.dll failed to open",)
NO_MFX = ("[h264_qsv @ 000002ac1138b0c0] Error initializing an internal MFX session: unsupported (-3)",)
NO_CUDA = ("[h264_nvenc @ 0x55ced1feca00] Cannot load libcuda.so.1",)
BAD_OPTION = ("Unrecognized option 'spatial-aq'.", "Error splitting the argument list: Option not found")
BAD_PRESET = ('[h264_nvenc @ 0x55e7493bc040] Unable to parse option value "hq"',
              "[h264_nvenc @ 0x55e7493bc040] Error setting option preset to value hq.")


def fake_trials(outcomes):
    """Trials that end as `outcomes` says: name -> (status, lines). What is
    tried is recorded, to see that nothing else was."""
    tried: list[str] = []

    def run(encs):
        tried.extend(e.name for e in encs)
        results = {}
        for e in encs:
            status, lines = outcomes.get(e.name, (0, ()))
            results[e.name] = Trial(e.name, status, tuple(lines), 0.2)
        return results
    return run, tried


# (case, encoders listed, the environment's wish, the job's shape, trial
# outcomes) -> (encoder chosen, the encoders tried, the log line). Every
# GPU encoder listed is tried at once, the first in order that passes used.
CHOICES = [
    ("Debian here: NVENC and Quick Sync fail to open", DEBIAN, None, FHD,
     {"h264_nvenc": (1, NO_CUDA), "h264_qsv": (1, NO_MFX)},
     "libx264", ["h264_nvenc", "h264_qsv"],
     "エンコーダー: libx264（h264_nvenc: ドライバーがない; h264_qsv: Quick Sync を開けない）"),
    ("an NVIDIA laptop", WINDOWS, None, FHD, {}, "h264_nvenc", ["h264_nvenc", "h264_qsv", "h264_amf"], "エンコーダー: h264_nvenc"),
    ("driver too old, Intel graphics beside it", WINDOWS, None, FHD, {"h264_nvenc": (1, DRIVER_OLD)},
     "h264_qsv", ["h264_nvenc", "h264_qsv", "h264_amf"], "エンコーダー: h264_qsv（h264_nvenc: ドライバーが古い）"),
    ("sessions taken, no Intel, AMD runtime missing", WINDOWS, None, FHD,
     {"h264_nvenc": (1, SESSIONS), "h264_qsv": (1, NO_MFX), "h264_amf": (1, NO_AMF)},
     "libx264", ["h264_nvenc", "h264_qsv", "h264_amf"],
     "エンコーダー: libx264（h264_nvenc: 使用中か対応する GPU がない; h264_qsv: Quick Sync を開けない; "
     "h264_amf: AMF のランタイムがない）"),
    ("no capable device, an AMD card", WINDOWS, None, FHD, {"h264_nvenc": (1, NO_DEVICE), "h264_qsv": (1, NO_MFX)},
     "h264_amf", ["h264_nvenc", "h264_qsv", "h264_amf"],
     "エンコーダー: h264_amf（h264_nvenc: 使用中か対応する GPU がない; h264_qsv: Quick Sync を開けない）"),
    ("FFmpeg 9 refusing an option: exit -22 and its words", WINDOWS, None, FHD,
     {"h264_nvenc": (-22, BAD_OPTION), "h264_qsv": (4294967274, BAD_PRESET)}, "h264_amf",
     ["h264_nvenc", "h264_qsv", "h264_amf"],
     "エンコーダー: h264_amf（h264_nvenc: オプションを受け付けない; h264_qsv: オプションを受け付けない）"),
    ("exit -22 with nothing said", WINDOWS, None, FHD, {"h264_nvenc": (234, ())}, "h264_qsv",
     ["h264_nvenc", "h264_qsv", "h264_amf"], "エンコーダー: h264_qsv（h264_nvenc: オプションを受け付けない）"),
    ("GoPro 5.3K: wider than the GPU encoders take", WINDOWS, None, Shape(5312, 2988, 30.0), {}, "libx264", [],
     "エンコーダー: libx264（GPU: 5312×2988 は H.264 の GPU エンコーダーの上限（4096）を超える）"),
    ("DJI 5.4K portrait: taller counts too", WINDOWS, None, Shape(3024, 5376, 30.0), {}, "libx264", [],
     "エンコーダー: libx264（GPU: 3024×5376 は H.264 の GPU エンコーダーの上限（4096）を超える）"),
    ("4096 wide still goes to the GPU", WINDOWS, None, Shape(4096, 2160, 60.0), {}, "h264_nvenc", ["h264_nvenc", "h264_qsv", "h264_amf"],
     "エンコーダー: h264_nvenc"),
    ("the CPU asked for: nothing tried", WINDOWS, "libx264", FHD, {}, "libx264", [],
     "エンコーダー: libx264（BRENVIK_ENCODER で指定）"),
    ("Quick Sync asked for, and it works", WINDOWS, "h264_qsv", FHD, {}, "h264_qsv", ["h264_qsv"],
     "エンコーダー: h264_qsv（BRENVIK_ENCODER で指定）"),
    ("AMF asked for, its runtime missing", WINDOWS, "h264_amf", FHD, {"h264_amf": (1, NO_AMF)}, "libx264",
     ["h264_amf"], "エンコーダー: libx264（h264_amf: AMF のランタイムがない）"),
    ("AMF asked for on Debian's ffmpeg, which has none", DEBIAN, "h264_amf", FHD, {}, "libx264", [],
     "エンコーダー: libx264（h264_amf: この ffmpeg にない）"),
    ("no list from ffmpeg: libx264, nothing tried", None, None, FHD, {}, "libx264", [], "エンコーダー: libx264"),
]


@pytest.mark.parametrize("listed, want, shape, outcomes, chosen, tried, line", [c[1:] for c in CHOICES],
                         ids=[c[0] for c in CHOICES])
def test_the_first_encoder_that_passes_its_trial_is_chosen(listed, want, shape, outcomes, chosen, tried, line):
    trial, ran = fake_trials(outcomes)
    c = encoders.choose(listed, shape, want, trial)
    assert c.encoder is not None
    assert (c.encoder.name, ran, c.log_line()) == (chosen, tried, line)
    assert not c.missing_software


@pytest.mark.parametrize("value, want, note", [
    ("", None, None), ("auto", None, None), ("AUTO", None, None), (" libx264 ", "libx264", None),
    ("h264_nvenc", "h264_nvenc", None),
    ("h264_vaapi", None, "BRENVIK_ENCODER の値 h264_vaapi は使えません（h264_nvenc, h264_qsv, h264_amf, libx264 か auto）: "
                         "自動で選びます"),
])
def test_the_environment_names_the_encoder(value, want, note):
    assert encoders.requested({"BRENVIK_ENCODER": value}) == (want, note)


def test_each_encoders_options_keep_to_names_every_current_ffmpeg_takes():
    nvenc = encoders.ENCODERS["h264_nvenc"].args
    preset = nvenc[nvenc.index("-preset") + 1]
    assert preset in {f"p{n}" for n in range(1, 8)}  # FFmpeg 9 took hq, hp, ll and default away
    for e in encoders.ENCODERS.values():
        assert e.pix_fmt in ("yuv420p", "nv12")  # 8 bits: no H.264 GPU encoder takes 10
    assert encoders.ENCODERS["libx264"].args == ["-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
                                                 "-pix_fmt", "yuv420p"]


def test_the_trial_is_shaped_as_the_job():
    cmd = encoders.trial_command(encoders.ENCODERS["h264_qsv"], Shape(3840, 2160, 59.94))
    assert "color=c=gray:size=3840x2160:rate=59.94" in cmd
    assert cmd[cmd.index("-pix_fmt") + 1] == "nv12" and cmd[-3:] == ["-f", "null", "-"]


# ---------------------------------------------------------------------------
# The Windows builds, from their recorded lists


@pytest.mark.parametrize("build, outcomes, chosen, line", [
    ("gyan.dev essentials", {"h264_nvenc": (1, NO_DEVICE), "h264_qsv": (1, NO_MFX), "h264_amf": (1, NO_AMF)},
     "libx264", "エンコーダー: libx264（h264_nvenc: 使用中か対応する GPU がない; h264_qsv: Quick Sync を開けない; "
                "h264_amf: AMF のランタイムがない）"),
    ("gyan.dev full", {"h264_nvenc": (1, DRIVER_OLD)}, "h264_qsv",
     "エンコーダー: h264_qsv（h264_nvenc: ドライバーが古い）"),
    ("BtbN lgpl", {"h264_nvenc": (1, NO_DEVICE)}, "h264_qsv",
     "エンコーダー: h264_qsv（h264_nvenc: 使用中か対応する GPU がない）"),
])
def test_a_windows_builds_list_gives_its_choice(build, outcomes, chosen, line):
    listed = encoders.listed_encoders(encoders_text(build))
    assert listed == set(BUILDS[build][0])
    trial, ran = fake_trials(outcomes)
    c = encoders.choose(listed, FHD, None, trial)
    assert c.encoder is not None
    assert (c.encoder.name, c.log_line()) == (chosen, line)
    assert ran[0] == "h264_nvenc" and "h264_mf" not in ran


def test_an_lgpl_build_without_a_working_gpu_says_libx264_is_missing():
    listed = encoders.listed_encoders(encoders_text("BtbN lgpl"))
    trial, _ = fake_trials({"h264_nvenc": (1, NO_DEVICE), "h264_qsv": (1, NO_MFX), "h264_amf": (1, NO_AMF)})
    c = encoders.choose(listed, FHD, None, trial)
    assert c.encoder is None and c.missing_software
    assert c.passed_over[-1] == ("libx264", "この ffmpeg にない")
    # A GPU that passes is used, but cannot fall back to a CPU the build lacks.
    works, _ = fake_trials({})
    c = encoders.choose(listed, FHD, None, works)
    assert c.encoder is not None and c.encoder.name == "h264_nvenc" and c.missing_software and not c.can_fall_back


@pytest.mark.parametrize("build, gpu_tone_map", [
    ("gyan.dev essentials", False), ("gyan.dev full", True), ("BtbN lgpl", True)])
def test_a_windows_builds_filters_decide_whether_the_gpu_may_tone_map(build, gpu_tone_map):
    filters = listed_filters(filters_text(build))
    assert {"subtitles", "zscale", "tonemap"} <= filters
    gpu = [tone_map.Device(0, "NVIDIA GeForce RTX 3060", "discrete")]
    tm = tone_map.choose(filters, "gpu", gpu, lambda d: True)
    assert tm.on_gpu is gpu_tone_map


# ---------------------------------------------------------------------------
# Tone map: the CPU unless asked; then a real GPU only, unless forced

LAVAPIPE = tone_map.Device(0, "llvmpipe (LLVM 15.0.6, 256 bits)", "software")
INTEL = tone_map.Device(1, "Intel(R) UHD Graphics 620", "integrated")
NVIDIA = tone_map.Device(2, "NVIDIA GeForce RTX 3060", "discrete")
ALL_FILTERS = {"zscale", "tonemap", "libplacebo", "hwupload", "hwdownload", "subtitles"}


@pytest.mark.parametrize("want, devices, passes, how, device, why", [
    ("gpu", [LAVAPIPE], True, "zscale", None, "ソフトウェアの Vulkan しかない"),
    ("gpu", [], True, "zscale", None, ""),
    ("gpu", [LAVAPIPE, INTEL], True, "libplacebo", INTEL, ""),
    ("gpu", [INTEL, NVIDIA, LAVAPIPE], True, "libplacebo", NVIDIA, ""),
    ("gpu", [NVIDIA], False, "zscale", None, "NVIDIA GeForce RTX 3060 で試せなかった"),
    ("libplacebo", [LAVAPIPE], True, "libplacebo", LAVAPIPE, ""),
    ("zscale", [NVIDIA], True, "zscale", None, ""),
], ids=["lavapipe alone", "no Vulkan", "integrated over lavapipe", "discrete first", "trial fails",
        "forced onto lavapipe", "CPU asked for"])
def test_the_tone_map_runs_on_a_real_gpu_only(want, devices, passes, how, device, why):
    tm = tone_map.choose(ALL_FILTERS, want, devices, lambda d: passes)
    assert (tm.how, tm.device, tm.why) == (how, device, why)


@pytest.mark.parametrize("value, want", [("", "zscale"), ("GPU", "gpu"), ("libplacebo", "libplacebo"),
                                         ("zscale", "zscale"), ("vulkan", "zscale")])
def test_the_cpu_tone_maps_unless_the_environment_asks_for_the_gpu(value, want):
    assert tone_map.wanted({"BRENVIK_TONE_MAP": value}) == want


def test_ffmpegs_device_listing_is_read_with_each_devices_kind():
    log = ("[AVHWDeviceContext @ 0x55cb9342f900] GPU listing:\n"
           "[AVHWDeviceContext @ 0x55cb9342f900]     0: Intel(R) UHD Graphics 620 (integrated) (0x5917)\n"
           "[AVHWDeviceContext @ 0x55cb9342f900]     1: llvmpipe (LLVM 15.0.6, 256 bits) (software) (0x0)\n"
           "[AVHWDeviceContext @ 0x55cb9342f900] Device 0 selected: Intel(R) UHD Graphics 620 (integrated) (0x5917)\n"
           "[AVHWDeviceContext @ 0x55cb9342f900] Queue families:\n"
           "[AVHWDeviceContext @ 0x55cb9342f900]     0: graphics compute transfer (queues: 1)\n")
    assert tone_map.listed_devices(log) == [tone_map.Device(0, "Intel(R) UHD Graphics 620", "integrated"),
                                            tone_map.Device(1, "llvmpipe (LLVM 15.0.6, 256 bits)", "software")]
    assert tone_map.listed_devices("Cannot load libvulkan.so.1\n") == []


# ---------------------------------------------------------------------------
# Hardware decoding: the same frames, faster, or not at all

SW = hw_decode.Decoded(0, "a\nb\nc", 1.0)


@pytest.mark.parametrize("hw, why", [
    (hw_decode.Decoded(0, "a\nb\nc", 0.4), None),
    (hw_decode.Decoded(0, "a\nb\nX", 0.4), "フレームがソフトウェアの復号と一致しない"),
    (hw_decode.Decoded(0, "a\nb", 0.4), "フレームがソフトウェアの復号と一致しない"),
    (hw_decode.Decoded(0, "a\nb\nc", 1.2), "ソフトウェアより速くない"),
    (hw_decode.Decoded(1, "", 0.1), "開けない"),
], ids=["same and faster", "one frame differs", "a frame lost", "slower", "fails"])
def test_hardware_decoding_only_when_bit_exact_and_faster(hw, why):
    assert hw_decode.judge(SW, hw) == why


def test_hardware_decoders_are_tried_only_where_a_gpu_showed_itself():
    assert hw_decode.choose("/nowhere.mov", 0, "hevc", "yuv420p10le", gpu_seen=False) == hw_decode.Choice()
    assert hw_decode.choose("/nowhere.mov", 0, "prores", "yuv422p10le", gpu_seen=True, listed={"cuda"}) \
        == hw_decode.Choice()
    assert hw_decode.candidates({"cuda", "d3d11va", "dxva2", "qsv", "vulkan"}, platform_nt=True) == \
        ["d3d11va", "cuda", "qsv"]


# ---------------------------------------------------------------------------
# The plan as a table: the facts and what was found go in; the encoder, the
# filters and the options come out.

def stream(**extra):
    return {"index": 0, "codec_type": "video", "codec_name": "hevc", "width": 3840, "height": 2160,
            "avg_frame_rate": "60/1", "duration": "10.000000", "pix_fmt": "yuv420p10le", **extra}


HLG = dict(color_transfer="arib-std-b67", color_primaries="bt2020", color_space="bt2020nc", color_range="tv")

PLANS = [
    ("4K60 HLG, NVENC passes, a real GPU asked to tone map", stream(**HLG), WINDOWS, {}, [NVIDIA],
     dict(encoder="h264_nvenc", filters=["hwupload,libplacebo=tonemapping=mobius", "subtitles="],
          options=["-init_hw_device", "vulkan=brenvik_vk:2", "-c:v", "h264_nvenc", "-preset", "p5", "-cq", "23",
                   "-pix_fmt", "nv12", "-color_trc", "bt709"])),
    ("4K60 HLG on Debian here: libx264 and zscale", stream(**HLG), DEBIAN,
     {"h264_nvenc": (1, NO_CUDA), "h264_qsv": (1, NO_MFX)}, [LAVAPIPE],
     dict(encoder="libx264", filters=["zscale=tin=arib-std-b67", "subtitles="],
          options=["-c:v", "libx264", "-crf", "20", "-pix_fmt", "yuv420p"], absent=["-init_hw_device"])),
    ("GoPro 5.3K SDR: libx264 whatever the GPU", stream(width=5312, height=2988, pix_fmt="yuv420p"), WINDOWS, {}, [],
     dict(encoder="libx264", filters=["subtitles="], options=["-c:v", "libx264"])),
    ("1080i on Quick Sync: the trial at twice the frame rate", stream(width=1920, height=1080, field_order="tt",
                                                                      avg_frame_rate="25/1", pix_fmt="yuv420p"),
     WINDOWS, {"h264_nvenc": (1, NO_DEVICE)}, [],
     dict(encoder="h264_qsv", filters=["bwdif=mode=send_field:parity=tff", "subtitles="],
          options=["-c:v", "h264_qsv", "-global_quality", "22", "-pix_fmt", "nv12"], rate=50.0)),
]


@pytest.mark.parametrize("v, listed, outcomes, devices, expected", [c[1:] for c in PLANS], ids=[c[0] for c in PLANS])
def test_the_plan_from_the_facts_and_what_was_found(v, listed, outcomes, devices, expected):
    facts = facts_of({"streams": [v], "format": {}})
    assert facts is not None
    shape = plan_render(facts, True).shape
    choice = encoders.choose(listed, shape, None, fake_trials(outcomes)[0])
    assert choice.encoder is not None
    tm = tone_map.choose(ALL_FILTERS, "gpu", devices, lambda d: True) if facts.hdr else tone_map.ToneMap()
    p = plan_render(facts, True, ("Mochiy Pop One", None), ALL_FILTERS if facts.hdr else None,
                    encoder=choice.encoder, tone_map=tm)
    cmd = ffmpeg_command(p, "/v/clip.mov", "/v/out.mp4")
    assert p.encoder.name == expected["encoder"]
    assert len(p.filters) == len(expected["filters"]) and all(w in f for w, f in zip(expected["filters"], p.filters))
    joined = " ".join(cmd)
    for i in range(0, len(expected["options"]), 2):
        assert " ".join(expected["options"][i:i + 2]) in joined, (expected["options"][i:i + 2], cmd)
    for absent in expected.get("absent", []):
        assert absent not in cmd
    if "rate" in expected:
        assert shape.rate == expected["rate"]
    # The same job on the CPU, for a failure in the middle of it.
    cpu = ffmpeg_command(p.on_cpu(), "/v/clip.mov", "/v/out.mp4")
    assert "libx264" in cpu and "-init_hw_device" not in cpu and "-hwaccel" not in cpu
    assert not any("libplacebo" in a for a in cpu)
    if facts.hdr:
        assert any(a.startswith("zscale=") or ",zscale=" in a for a in cpu)
