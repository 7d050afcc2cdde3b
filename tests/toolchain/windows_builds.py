"""What the ffmpeg builds Windows users install list, as recorded text: no
Windows ffmpeg can be run here. Only the rows the render looks at are kept
(the H.264 encoders among a few others, and the filters it uses), in the
layout of `ffmpeg -encoders` and `ffmpeg -filters`.

Which libraries each build holds comes from the builds' own documentation:
gyan.dev's list of libraries per build (www.gyan.dev/ffmpeg/builds/#libraries,
"essentials" and "full"), and BtbN's FFmpeg-Builds README and release
tables, whose "lgpl" variants leave out the GPL libraries (x264, x265) and
keep the hardware encoders, zimg, libass, Vulkan and libplacebo. The rows
below are those libraries' encoders and filters under their ffmpeg names.
"""

ENCODERS_HEAD = """Encoders:
 V..... = Video
 A..... = Audio
 S..... = Subtitle
 .F.... = Frame-level multithreading
 ..S... = Slice-level multithreading
 ...X.. = Codec is experimental
 ....B. = Supports draw_horiz_band
 .....D = Supports direct rendering method 1
 ------
"""

FILTERS_HEAD = """Filters:
  T.. = Timeline support
  .S. = Slice threading
  ..C = Command support
  A = Audio input/output
  V = Video input/output
  N = Dynamic number and/or type of input/output
  | = Source or sink filter
"""

ROWS = {
    "libx264": " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)",
    "libx265": " V....D libx265              libx265 H.265 / HEVC (codec hevc)",
    "h264_amf": " V....D h264_amf             AMD AMF H.264 Encoder (codec h264)",
    "h264_mf": " V..... h264_mf              H264 via MediaFoundation (codec h264)",
    "h264_nvenc": " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)",
    "h264_qsv": " V..... h264_qsv             H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (Intel Quick Sync Video "
                "acceleration) (codec h264)",
    "libopenh264": " V....D libopenh264          OpenH264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)",
    "aac": " A....D aac                  AAC (Advanced Audio Coding)",
}

FILTER_ROWS = {
    "subtitles": " ... subtitles         V->V       Render text subtitles onto input video using the libass library.",
    "zscale": " .SC zscale            V->V       Apply resizing, colorspace and bit depth conversion.",
    "tonemap": " .S. tonemap           V->V       Conversion to/from different dynamic ranges.",
    "libplacebo": " ..C libplacebo        N->N       Apply various GPU filters from libplacebo",
    "hwupload": " ... hwupload          V->V       Upload a normal frame to a hardware frame",
    "hwdownload": " ... hwdownload        V->V       Download a hardware frame to a normal frame",
}

BUILDS = {
    "gyan.dev essentials": (
        ["libx264", "libx265", "h264_amf", "h264_mf", "h264_nvenc", "h264_qsv", "aac"],
        ["subtitles", "zscale", "tonemap", "hwupload", "hwdownload"]),
    "gyan.dev full": (
        ["libx264", "libx265", "h264_amf", "h264_mf", "h264_nvenc", "h264_qsv", "libopenh264", "aac"],
        ["subtitles", "zscale", "tonemap", "libplacebo", "hwupload", "hwdownload"]),
    "BtbN lgpl": (
        ["h264_amf", "h264_mf", "h264_nvenc", "h264_qsv", "libopenh264", "aac"],
        ["subtitles", "zscale", "tonemap", "libplacebo", "hwupload", "hwdownload"]),
}


def encoders_text(build: str) -> str:
    return ENCODERS_HEAD + "\n".join(ROWS[n] for n in BUILDS[build][0]) + "\n"


def filters_text(build: str) -> str:
    return FILTERS_HEAD + "\n".join(FILTER_ROWS[n] for n in BUILDS[build][1]) + "\n"
