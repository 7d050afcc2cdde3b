#include "pipeline/resume.h"

#include <algorithm>

#include "common/paths.h"

namespace {

constexpr int kLastStep = PIPELINE_STEP_COUNT - 1;

bool older(const FileFacts& file, const FileFacts& than) {
  return file.modified_ms < than.modified_ms;
}

// The subtitled video alone decides: a user who emptied the output folder to
// save space still has the video counted as done.
bool is_finished(const VideoFacts& f) {
  const FileFacts& subtitled = f.outputs[kLastStep].file;
  const FileFacts& corrected = f.outputs[kLastStep - 1].file;
  const FileFacts& render_script = f.scripts[kLastStep];
  return subtitled.exists && !older(subtitled, f.video) &&
         !(render_script.exists && older(subtitled, render_script)) &&
         !(corrected.exists && older(subtitled, corrected));
}

const QString kKept = QStringLiteral("前回の結果を使用 → ");

QString step_description(int step) {
  static constexpr std::array<QStringView, PIPELINE_STEP_COUNT> kDescriptions{
      STEP_WHISPERX, STEP_SRT_MAKE, STEP_SRT_CORRECT, STEP_VIDEO_RENDER};
  return kDescriptions[std::size_t(step)].toString();
}

}  // namespace

ResumePlan plan_resume(const VideoFacts& f) {
  if (!f.video.exists) return {};
  if (!f.shares_outputs_with.isEmpty()) {
    const bool any_output = std::any_of(f.outputs.cbegin(), f.outputs.cend(),
                                        [](const OutputFacts& o) { return o.file.exists; });
    if (!any_output) return {};
    return {0, RedoCause::SharedStem, f.shares_outputs_with};
  }
  if (is_finished(f)) return {PIPELINE_STEP_COUNT, RedoCause::None, {}};

  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    const OutputFacts& out = f.outputs[std::size_t(k)];
    // The first step reads the video, the last the video and the corrected
    // subtitles, the others the output of the step before.
    if (!out.file.exists) return {k, RedoCause::None, {}};
    if ((k == 0 || k == kLastStep) && older(out.file, f.video))
      return {k, RedoCause::OlderThanVideo, {}};
    if (k > 0 && older(out.file, f.outputs[std::size_t(k - 1)].file))
      return {k, RedoCause::OlderThanInput, {}};
    const FileFacts& script = f.scripts[std::size_t(k)];
    if (script.exists && older(out.file, script)) return {k, RedoCause::OlderThanScript, {}};
    if (out.readable == Readable::No) return {k, RedoCause::Unreadable, {}};
  }
  // Every output up to date is the finished case above.
  return {PIPELINE_STEP_COUNT, RedoCause::None, {}};
}

QString shown_output(int step, const VideoNames& names) {
  static constexpr std::array<QStringView, PIPELINE_STEP_COUNT> kSuffixes{
      u".json", u"_raw.srt", u"_raw_corrected.srt", u"_subtitled.mp4"};
  const QString name = names.basename + kSuffixes[std::size_t(step)].toString();
  return step == kLastStep ? name : QStringLiteral("output/") + name;
}

QString finished_video_header(int n, int total, const VideoNames& names) {
  return QStringLiteral("[%1/%2] 完了済み: %3").arg(n).arg(total).arg(names.filename);
}

QString finished_video_line(const VideoNames& names) {
  return QStringLiteral("  ↷ ") + kKept + shown_output(kLastStep, names);
}

QString kept_step_line(int step, const VideoNames& names) {
  return QStringLiteral("  ↷ ") + step_description(step) + QStringLiteral(": ") + kKept +
         shown_output(step, names);
}

QString redo_note(const ResumePlan& plan, const VideoNames& names,
                  const std::array<QString, PIPELINE_STEP_COUNT>& scripts) {
  if (plan.finished()) return {};
  const int k = plan.first_step;
  const QString output = plan.cause == RedoCause::SharedStem ? QString() : shown_output(k, names);
  QString why;
  switch (plan.cause) {
    case RedoCause::None:
      return {};
    case RedoCause::SharedStem:
      return QStringLiteral(
                 "  ※ 同じフォルダの %1 と出力ファイル名が重なるため、前回の結果は使いません")
          .arg(plan.other_video);
    case RedoCause::OlderThanVideo:
      why = QStringLiteral("%1 が %2 より古い").arg(output, names.filename);
      break;
    case RedoCause::OlderThanInput:
      why = QStringLiteral("%1 が %2 より古い").arg(output, shown_output(k - 1, names));
      break;
    case RedoCause::OlderThanScript:
      why = QStringLiteral("%1 が %2 より古い")
                .arg(output, paths::file_name(scripts[std::size_t(k)]));
      break;
    case RedoCause::Unreadable:
      why = QStringLiteral("%1 が読み取れない").arg(output);
      break;
  }
  return QStringLiteral("  ※ ") + why + QStringLiteral("ため、") + step_description(k) +
         QStringLiteral("からやり直します");
}
