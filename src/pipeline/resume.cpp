#include "pipeline/resume.h"

#include <algorithm>

namespace {

const PipelineStepDef& row(int step) { return PIPELINE_STEPS[std::size_t(step)]; }

bool older(const FileFacts& file, const FileFacts& than) {
  return file.modified_ms < than.modified_ms;
}

const OutputFacts& output_of(const VideoFacts& f, int step) { return f.outputs[std::size_t(step)]; }

// The first step whose earlier result cannot be kept, walking the chain from
// its start; PIPELINE_STEP_COUNT when every result can.
ResumePlan walk_chain(const VideoFacts& f, const ChainMadeWith& now) {
  const bool users = subtitles_are_users(f);
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    const OutputFacts& out = output_of(f, k);
    const PipelineStepDef& step = row(k);
    if (!out.file.exists) return {k, RedoCause::None, {}};
    if (step.reads_the_video() && older(out.file, f.video)) return {k, RedoCause::OlderThanVideo, {}};
    if (step.input_step >= 0 && older(out.file, output_of(f, step.input_step).file))
      return {k, RedoCause::OlderThanInput, {}};
    if (out.readable == Readable::No) return {k, RedoCause::Unreadable, {}};
    if (!users && made_without_key_now_set(out, now[std::size_t(k)]))
      return {k, RedoCause::MadeWithoutKey, {}};
  }
  return {PIPELINE_STEP_COUNT, RedoCause::None, {}};
}

// The subtitled video alone decides by the data: a user who emptied the
// output folder to save space still has the video counted as done.
bool finished_by_data(const VideoFacts& f) {
  const OutputFacts& subtitled = output_of(f, LAST_STEP);
  if (!subtitled.file.exists || older(subtitled.file, f.video)) return false;
  const int input = row(LAST_STEP).input_step;
  const FileFacts& rendered_from = output_of(f, input).file;
  return !(rendered_from.exists && older(subtitled.file, rendered_from));
}

const QString kKept = QStringLiteral("前回の結果を使用 → ");

QString step_description(int step) { return row(step).description.toString(); }

}  // namespace

bool made_without_key_now_set(const OutputFacts& output, const MadeWith& now) {
  return output.made && output.made->key_set == false && now.key_set == true;
}

bool subtitles_are_users(const VideoFacts& f) {
  const OutputFacts& subtitles = output_of(f, row(LAST_STEP).input_step);
  return subtitles.file.exists && (f.approved || subtitles.rewritten_since_made);
}

namespace {

ResumePlan plan_by_data_and_record(const VideoFacts& f, const ChainMadeWith& now) {
  if (!f.video.exists) return {};
  if (!f.shares_outputs_with.isEmpty()) {
    const bool any_output = std::any_of(f.outputs.cbegin(), f.outputs.cend(),
                                        [](const OutputFacts& o) { return o.file.exists; });
    if (!any_output) return {};
    return {0, RedoCause::SharedStem, f.shares_outputs_with};
  }
  const ResumePlan walked = walk_chain(f, now);
  if (finished_by_data(f)) {
    // Subtitles made without the key now set are made again, from the
    // results before them; a finished video never goes back to WhisperX.
    if (walked.cause == RedoCause::MadeWithoutKey) return walked;
    return {PIPELINE_STEP_COUNT, RedoCause::None, {}};
  }
  return walked;
}

}  // namespace

ResumePlan plan_resume(const VideoFacts& f, const ChainMadeWith& now, RenderWhen when) {
  ResumePlan plan = plan_by_data_and_record(f, now);
  if (when == RenderWhen::AfterApproval && !plan.finished()) {
    // Subtitles made in this run have not been seen yet; those from before
    // render only as they were approved.
    plan.render_held = !(plan.first_step == LAST_STEP && f.approved);
  }
  return plan;
}

int review_step(const VideoFacts& f) {
  const int rendered_from = row(LAST_STEP).input_step;
  for (const int k : {rendered_from, row(rendered_from).input_step}) {
    if (k >= 0 && output_of(f, k).file.exists) return k;
  }
  return -1;
}

QString finished_video_header(int n, int total, const VideoNames& names) {
  return QStringLiteral("[%1/%2] 完了済み: %3").arg(n).arg(total).arg(names.filename);
}

QString finished_video_line(const VideoNames& names) {
  return QStringLiteral("  ↷ ") + kKept + output_name_in_folder(names, LAST_STEP);
}

QString kept_step_line(int step, const VideoNames& names) {
  return QStringLiteral("  ↷ ") + step_description(step) + QStringLiteral(": ") + kKept +
         output_name_in_folder(names, step);
}

QString redo_note(const ResumePlan& plan, const VideoNames& names) {
  if (plan.finished()) return {};
  const int k = plan.first_step;
  const QString output = plan.cause == RedoCause::SharedStem ? QString() : output_name_in_folder(names, k);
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
    case RedoCause::OlderThanInput: {
      const int input = row(k).input_step;
      why = QStringLiteral("%1 が %2 より古い").arg(output, output_name_in_folder(names, input));
      break;
    }
    case RedoCause::Unreadable:
      why = QStringLiteral("%1 が読み取れない").arg(output);
      break;
    case RedoCause::MadeWithoutKey:
      why = QStringLiteral("%1 が APIキーの設定前に作られた").arg(output);
      break;
  }
  return QStringLiteral("  ※ ") + why + QStringLiteral("ため、") + step_description(k) +
         QStringLiteral("からやり直します");
}

QString awaiting_review_header(int n, int total, const VideoNames& names) {
  return QStringLiteral("[%1/%2] 確認待ち: %3").arg(n).arg(total).arg(names.filename);
}

QString awaiting_review_line() {
  return QStringLiteral(
      "  ⏸ 焼き込み前の確認待ち: 「字幕を確認」で承認すると、次の「続きから処理」で焼き込みます");
}

QString awaiting_review_summary(int count) {
  return QStringLiteral("確認待ち: %1件（承認した動画は次の「続きから処理」で焼き込みます）").arg(count);
}
