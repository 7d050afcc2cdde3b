// What the tool runs for one video: the names derived from the video's path and
// the four commands, in order. Pure functions: nothing here touches the disk.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <algorithm>
#include <array>
#include <span>

#include "common/video_names.h"

// The command every step starts, found through the search path.
inline constexpr QStringView PYTHON_COMMAND = u"python";

// The scripts of the tool chain. On Windows they sit in C:\Nerimoth; elsewhere in
// the folder Nerimoth of the user's home folder, which is only known at run time,
// hence functions (each computed once, on first use).
const QString& SCRIPTS_FOLDER();
const QString& SRT_MAKE_SCRIPT();
const QString& SRT_CORRECT_SCRIPT();
const QString& VIDEO_RENDER_SCRIPT();

// Words WhisperX is told to expect: one argument, the words separated by single
// blanks. Two words appear twice on purpose (ピクピクトゥィッチ, K-TEN).
inline constexpr QStringView WHISPERX_HOTWORDS =
    u"シーバス スズキ ランカー フッコ セイゴ 戻りスズキ イナッコ ハク コノシロ カタクチイワシ "
    u"エイ ヒラメ マゴチ ウェーディング キャスティング トゥィッチ ピクピクトゥィッチ "
    u"ジャーキング リトリーブ ドリフト ランディング フッキング バラす ブレイク ストラクチャー "
    u"ヨレ 干潟 河口 湾奥 サーフ 明暗 時合 朝マヅメ 夕マヅメ 満潮 干潮 大潮 中潮 小潮 潮位 "
    u"潮目 バチ バチ抜け ベイト ベイトパターン マイクロベイト ミノー バイブレーション "
    u"シンキングペンシル ローリングベイト K-TEN Tuned K-TEN ダイワ シマノ BlueBlue COREMAN "
    u"ima DUO ZENAQ Jackson Megabass Maria APIA 房総半島 富津岬 富津新港 辰巳運河 西湘 内房 "
    u"若洲海浜公園 城ヶ島 洲崎灯台 三戸浜 剣崎 館山湾 お台場 利根川 小貝川 涸沼 涸沼川 "
    u"湾奥エリア Brenvik ブレンヴィク ピクピクトゥィッチ";

// The options after the video and its output folder in the WhisperX command.
inline constexpr std::array<QStringView, 14> WHISPERX_OPTIONS{
    u"--language",   u"ja",    u"--output_format", u"json", u"--compute_type",
    u"int8",         u"--model", u"large-v2",      u"--vad_onset", u"0.2",
    u"--vad_offset", u"0.1",   u"--hotwords",      WHISPERX_HOTWORDS};

inline constexpr int PIPELINE_STEP_COUNT = 4;

// Every name the steps use for one video. All are full paths in the system's
// form except `filename` and `basename`.
struct VideoNames {
  QString video_path;     // as given
  QString filename;       // last component: "day 1.mp4"
  QString basename;       // file name without extension: "day 1"
  QString video_dir;      // the folder holding the video
  QString output_dir;     // video_dir/OUTPUT_FOLDER
  // The steps' outputs by step, as the table of steps names them.
  std::array<QString, PIPELINE_STEP_COUNT> outputs;
  // The same, each by the name of what it holds.
  const QString& json_path() const { return outputs[0]; }      // WhisperX's result
  const QString& raw_srt() const { return outputs[1]; }        // the subtitles SRT生成 makes of it
  const QString& corrected_srt() const { return outputs[2]; }  // the subtitles Gemini校正 corrects
  const QString& subtitled_src() const { return outputs[3]; }  // the subtitled video
};

VideoNames video_names(const QString& video_path);

struct PipelineStep {
  QString description;  // shown in the log: "  ▷ {description}"
  QStringList argv;     // argv[0] is "python", found through the search path
};

inline constexpr QStringView STEP_WHISPERX = u"WhisperX 音声認識";
inline constexpr QStringView STEP_SRT_MAKE = u"SRT生成";
inline constexpr QStringView STEP_SRT_CORRECT = u"Gemini校正";
inline constexpr QStringView STEP_VIDEO_RENDER = u"字幕付き動画生成";

// The folder beside a video that holds every output not written beside it.
inline constexpr QStringView OUTPUT_FOLDER = u"output";

// One step of the chain, as a build tool keeps an edge: what it is called,
// what it runs, what it reads, what it leaves, and how its command is formed.
// Everything that walks the chain reads these rows rather than counting
// steps: the commands, the output names, the resume rule and its record, the
// checks before a run, the scripts' update and the preview.
struct PipelineStepDef {
  QStringView description;  // the log's name for it
  // What python runs: a module (`python -m whisperx`) or a script of
  // SCRIPTS_FOLDER() by its file name; exactly one of the two is set.
  QStringView module = {};
  QStringView script = {};
  // What it reads: the output of step `input_step`, or the video when -1;
  // `reads_video`: the video as well, passed before that input.
  int input_step = -1;
  bool reads_video = false;
  // Told where to write ("--output_dir" and the output folder, after its
  // input); the others derive their output's name from their input.
  bool told_output_folder = false;
  // Appended last, unchanged.
  std::span<const QStringView> options = {};
  // What it leaves: "{stem}{output_suffix}" in OUTPUT_FOLDER, or beside the
  // video.
  QStringView output_suffix;
  bool output_beside_video = false;
  // Writes its output in place, so a run cut short can leave half of one: a
  // kept output is read through before a step after it relies on it. The
  // others write theirs whole, through a temporary file renamed into place,
  // and only when they succeed.
  bool writes_in_place = false;
  // Asks the Gemini service when a key is set (GEMINI_API_KEY, or pasted
  // into its script); without one it still succeeds, with less done, as
  // `without_key` tells the log.
  bool uses_key = false;
  QStringView without_key = {};

  bool reads_the_video() const { return input_step < 0 || reads_video; }
};

// The chain, in the order the steps run.
inline constexpr std::array<PipelineStepDef, PIPELINE_STEP_COUNT> PIPELINE_STEPS{{
    {.description = STEP_WHISPERX,
     .module = u"whisperx",
     .input_step = -1,
     .told_output_folder = true,
     .options = WHISPERX_OPTIONS,
     .output_suffix = u".json",
     .writes_in_place = true},
    {.description = STEP_SRT_MAKE,
     .script = u"srt_make.py",
     .input_step = 0,
     .output_suffix = u"_raw.srt",
     .uses_key = true,
     .without_key = u"句読点を補わずに字幕を作ります"},
    {.description = STEP_SRT_CORRECT,
     .script = u"srt_correct.py",
     .input_step = 1,
     .output_suffix = u"_raw_corrected.srt",
     .uses_key = true,
     .without_key = u"AI校正は行わず、用語集による表記の統一だけを行います"},
    {.description = STEP_VIDEO_RENDER,
     .script = u"video_render.py",
     .input_step = 2,
     .reads_video = true,
     .output_suffix = u"_subtitled.mp4",
     .output_beside_video = true},
}};

inline constexpr int LAST_STEP = PIPELINE_STEP_COUNT - 1;

// The steps that ask the Gemini service when a key is set, in the order they
// run: the checks before a run and the scripts' update both follow it.
inline constexpr auto KEY_STEPS = [] {
  constexpr auto count = std::count_if(PIPELINE_STEPS.begin(), PIPELINE_STEPS.end(),
                                       [](const PipelineStepDef& s) { return s.uses_key; });
  std::array<int, count> out{};
  std::size_t i = 0;
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k)
    if (PIPELINE_STEPS[std::size_t(k)].uses_key) out[i++] = k;
  return out;
}();

namespace pipeline_detail {
constexpr bool contains(QStringView text, QStringView part) {
  for (qsizetype i = 0; i + part.size() <= text.size(); ++i) {
    bool equal = true;
    for (qsizetype j = 0; j < part.size() && equal; ++j) equal = text[i + j] == part[j];
    if (equal) return true;
  }
  return false;
}
}  // namespace pipeline_detail

// The list never takes in a file whose name holds SUBTITLED_MARKER: that is
// what keeps the render's output from being listed and subtitled again.
static_assert(pipeline_detail::contains(PIPELINE_STEPS[LAST_STEP].output_suffix, SUBTITLED_MARKER),
              "the render's output must carry the marker the video list leaves out");

// An output's name within the video's folder, with '/' before a folder on
// every platform: "output/{stem}.json", ..., "{stem}_subtitled.mp4". The log
// shows outputs so, and the record of what made them keys them so.
QString output_name_in_folder(const VideoNames& names, int step);

// What the preview plays for a video: the render's output beside it.
QString subtitled_preview_path(const QString& video_path);

// The script of a step as the steps run it (empty for a module).
QString step_script_path(int step);
// What step `step` reads (its input) and leaves (its output) for one video.
QString step_input(const VideoNames& names, int step);
// The argument vector of step `step` for one video, formed from its row.
QStringList step_argv(const VideoNames& names, int step);

// The steps, in the order they run; each needs the file the one before wrote.
QStringList whisperx_argv(const VideoNames& names);
QStringList srt_make_argv(const VideoNames& names);
QStringList srt_correct_argv(const VideoNames& names);
QStringList video_render_argv(const VideoNames& names);
std::array<PipelineStep, PIPELINE_STEP_COUNT> pipeline_steps(const VideoNames& names);
