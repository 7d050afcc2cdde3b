#include "pipeline/batch_engine.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <optional>

#include "common/paths.h"
#include "common/row_status.h"
#include "pipeline/made_record.h"
#include "pipeline/pipeline.h"
#include "pipeline/resume.h"
#include "pipeline/step_log.h"

namespace {

QString separator_entry() {
  return QStringLiteral("\n") + QString(42, QChar(0x2500));
}

const QString kRowWaiting = ROW_WAITING.toString();
const QString kRowRunning = ROW_RUNNING.toString();
const QString kRowDone = ROW_DONE.toString();
const QString kRowError = ROW_ERROR.toString();
const QString kRowAwaitingReview = ROW_AWAITING_REVIEW.toString();

using Clock = std::chrono::steady_clock;
std::chrono::milliseconds since(Clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

ProcessResult run_logged(RunObserver& observer, const QStringList& argv, const QString& description,
                         StepStopper* stopper) {
  observer.run_log(step_start_line(description));
  // The output's lines follow as the child writes them, so a long step shows
  // that it is working; the outcome's lines come once it has ended.
  return run_step_result(description, argv,
                         [&observer](const QList<LineBlock>& blocks) { observer.run_log_lines(blocks); },
                         stopper);
}

// What became of a video the run took up.
enum class VideoEnd {
  Done,            // its steps ran, or its earlier results were all kept
  AwaitingReview,  // its render waits for the user's review
  Failed,          // a step failed, or its output folder could not be made
  Stopped,         // a stop cut it short: the next start takes it up again
};

// How a step ended, for the steps after it.
enum class StepEnd { Succeeded, Failed, Stopped };

// A video claimed for its turn.
struct Claimed {
  VideoEntry entry;
  qsizetype position = 0;  // where it stood in the list when claimed
  int n = 0;               // its number in this run, from 1
  int planned = 0;         // how many videos the run was to process then
  VideoNames names;

  QString status() const {
    return QStringLiteral("処理中 [%1/%2]: %3").arg(n).arg(planned).arg(names.filename);
  }
};

// One call of run_batch(): claims the videos one at a time, runs each to its
// end and reports it, as a build tool starts a command and then finishes it.
// Lives on the worker thread; of its state only the list is shared, under
// the list's mutex.
class BatchRun {
 public:
  BatchRun(VideoList& list, const RunControl& control, RunObserver& observer,
           const ResumeOptions& resume)
      : list_(list), control_(control), observer_(observer), resume_(resume) {}

  void run();

 private:
  bool stopping() const { return control_.stop.load(); }
  bool pass_gate();
  std::optional<Claimed> claim_next();
  ResumePlan plan_for(const VideoNames& names) const;
  VideoEnd run_video(const Claimed& video);
  void announce(const QString& header, const Claimed& video);
  VideoEnd run_steps(const VideoNames& names, const ResumePlan& plan);
  StepEnd run_step_of(const PipelineStep& step, int k, const VideoNames& names);
  VideoEnd after_steps(const VideoNames& names, const ResumePlan& plan);
  void report(const Claimed& video, VideoEnd end);
  void report_progress(int current_steps);
  void end_run();

  VideoList& list_;
  const RunControl& control_;
  RunObserver& observer_;
  const ResumeOptions& resume_;
  const Clock::time_point began_ = Clock::now();

  int success_ = 0;
  int awaiting_review_ = 0;
  int begun_ = 0;
  // Steps ended in the videos already over, and whether one of them failed.
  int ended_steps_ = 0;
  bool any_failed_ = false;
  // Only changes of the progress are reported.
  RunProgress reported_{-1, -1, false};
  // A stop was seen: the run ends once the video it cut short is reported.
  bool stopped_ = false;
};

void BatchRun::run() {
  {
    std::lock_guard lock(control_.list_mutex);
    list_.cursor = -1;
  }
  report_progress(0);
  while (const std::optional<Claimed> video = claim_next()) {
    const VideoEnd end = run_video(*video);
    report(*video, end);
    if (end == VideoEnd::Stopped) break;
  }
  end_run();
}

// Before each video and each step after a video's first. A stop may come
// during a pause: it is looked at again past the gate.
bool BatchRun::pass_gate() {
  if (!stopping()) {
    control_.pause.wait();
    if (!stopping()) return true;
  }
  stopped_ = true;
  return false;
}

std::optional<Claimed> BatchRun::claim_next() {
  {
    std::lock_guard lock(control_.list_mutex);
    if (list_.cursor + 1 >= list_.size()) return std::nullopt;
  }
  if (!pass_gate()) return std::nullopt;
  // Claimed only past the gate, so an entry deleted during a pause is not run.
  Claimed video;
  {
    std::lock_guard lock(control_.list_mutex);
    if (list_.cursor + 1 >= list_.size()) return std::nullopt;
    video.position = ++list_.cursor;
    video.entry = list_.entries[std::size_t(video.position)];
    video.planned = begun_ + 1 + int(list_.size() - video.position - 1);
  }
  video.n = ++begun_;
  video.names = video_names(video.entry.path);
  return video;
}

// Judged when the video's turn comes, not when the run began: the files may
// have changed since.
ResumePlan BatchRun::plan_for(const VideoNames& names) const {
  if (resume_.use_earlier_results) return plan_at_turn(names, resume_);
  return ResumePlan{0, RedoCause::None, {}, resume_.render == RenderWhen::AfterApproval};
}

// The log's header of a video that runs no step, and its status line.
void BatchRun::announce(const QString& header, const Claimed& video) {
  observer_.run_log(separator_entry());
  observer_.run_log(header);
  observer_.run_status(video.status());
}

VideoEnd BatchRun::run_video(const Claimed& video) {
  const VideoNames& names = video.names;
  const ResumePlan plan = plan_for(names);
  if (plan.finished()) {
    announce(finished_video_header(video.n, video.planned, names), video);
    observer_.run_log(finished_video_line(names));
    return VideoEnd::Done;
  }
  if (plan.awaiting_review()) {
    announce(awaiting_review_header(video.n, video.planned, names), video);
    observer_.run_log(awaiting_review_line());
    return VideoEnd::AwaitingReview;
  }

  const bool folder_ok = QDir().mkpath(names.output_dir) && QFileInfo(names.output_dir).isDir();
  observer_.run_log(separator_entry());
  observer_.run_log(
      QStringLiteral("[%1/%2] 処理開始: %3").arg(video.n).arg(video.planned).arg(names.filename));
  observer_.run_row(video.entry, video.position, kRowRunning);
  observer_.run_status(video.status());
  report_progress(0);
  if (!folder_ok) {
    observer_.run_log(QStringLiteral("  ✗ エラー: 出力フォルダを作成できません: ") + names.output_dir);
    return VideoEnd::Failed;
  }

  if (const QString note = redo_note(plan, names); !note.isEmpty()) observer_.run_log(note);
  const VideoEnd end = run_steps(names, plan);
  return end == VideoEnd::Done ? after_steps(names, plan) : end;
}

VideoEnd BatchRun::run_steps(const VideoNames& names, const ResumePlan& plan) {
  const auto steps = pipeline_steps(names);
  for (int k = 0; k < plan.end_step(); ++k) {
    if (k < plan.first_step) {
      observer_.run_log(kept_step_line(k, names));
      report_progress(k + 1);
      continue;
    }
    if (k > 0 && !pass_gate()) return VideoEnd::Stopped;
    switch (run_step_of(steps[std::size_t(k)], k, names)) {
      case StepEnd::Succeeded:
        break;
      case StepEnd::Failed:
        return VideoEnd::Failed;
      case StepEnd::Stopped:
        return VideoEnd::Stopped;
    }
    // The last step's end is reported with the video's outcome.
    if (k + 1 < PIPELINE_STEP_COUNT) report_progress(k + 1);
  }
  return VideoEnd::Done;
}

StepEnd BatchRun::run_step_of(const PipelineStep& step, int k, const VideoNames& names) {
  const Clock::time_point step_began = Clock::now();
  const ProcessResult result = run_logged(observer_, step.argv, step.description, control_.steps);
  if (!stopping()) observer_.run_step_took(step.description, since(step_began));
  // Status 0 means the output is whole (a script writes its output whole and
  // only on success), also when the stop ended the step just as it exited: it
  // is recorded then too, so that the next start keeps it, and the run stops
  // all the same. A record that cannot be written leaves the result to be
  // judged by its data, as a missing one does: the video does not fail for it.
  const bool whole = step_succeeded(result);
  if (whole) record_made(names, k, resume_.made_now[std::size_t(k)]);
  if (whole && !result.ended) return StepEnd::Succeeded;
  // Ended by the stop, or failed or ended while the stop came: stopped either way.
  if (stopping()) {
    stopped_ = true;
    return StepEnd::Stopped;
  }
  return StepEnd::Failed;
}

// The last lines of a video whose steps all ran.
VideoEnd BatchRun::after_steps(const VideoNames& names, const ResumePlan& plan) {
  if (plan.render_held) {
    const int reviewed = review_step_now(names);
    if (reviewed >= 0)
      observer_.run_log(QStringLiteral("  ✓ SRTファイル → ") + output_name_in_folder(names, reviewed));
    observer_.run_log(awaiting_review_line());
    return VideoEnd::AwaitingReview;
  }
  if (QFileInfo::exists(names.outputs[LAST_STEP]))
    observer_.run_log(QStringLiteral("  ✓ 字幕付き動画 → ") + paths::file_name(names.outputs[LAST_STEP]));
  // The subtitles the video was rendered from.
  const int rendered_from = PIPELINE_STEPS[LAST_STEP].input_step;
  if (QFileInfo::exists(names.outputs[std::size_t(rendered_from)]))
    observer_.run_log(QStringLiteral("  ✓ SRTファイル → ") + output_name_in_folder(names, rendered_from));
  return VideoEnd::Done;
}

// The video's row, and the counts. A video that is over counts all its steps
// as ended; one cut short counts none, its row goes back to waiting.
void BatchRun::report(const Claimed& video, VideoEnd end) {
  const auto row = [&](const QString& status) { observer_.run_row(video.entry, video.position, status); };
  switch (end) {
    case VideoEnd::Done:
      row(kRowDone);
      ++success_;
      break;
    case VideoEnd::AwaitingReview:
      row(kRowAwaitingReview);
      ++awaiting_review_;
      break;
    case VideoEnd::Failed:
      row(kRowError);
      any_failed_ = true;
      break;
    case VideoEnd::Stopped:
      row(kRowWaiting);
      return;
  }
  ended_steps_ += PIPELINE_STEP_COUNT;
  report_progress(0);
}

// `current_steps`: the steps ended so far in the video being run.
void BatchRun::report_progress(int current_steps) {
  qsizetype waiting = 0;
  {
    std::lock_guard lock(control_.list_mutex);
    waiting = std::max<qsizetype>(0, list_.size() - list_.cursor - 1);
  }
  const RunProgress now{ended_steps_ + current_steps,
                        (begun_ + int(waiting)) * PIPELINE_STEP_COUNT, any_failed_};
  if (now == reported_) return;
  reported_ = now;
  observer_.run_progress(now);
}

void BatchRun::end_run() {
  if (stopped_) observer_.run_log(QStringLiteral("処理を中止しました。"));
  // The number of videos this run was to process: those it began plus those
  // still waiting. Without changes to the list it is the count at the start.
  int total = begun_;
  {
    std::lock_guard lock(control_.list_mutex);
    total += int(std::max<qsizetype>(0, list_.size() - list_.cursor - 1));
    list_.cursor = -1;
  }
  observer_.run_log(separator_entry());
  observer_.run_log(QStringLiteral("全処理終了  成功:%1 / 全%2件").arg(success_).arg(total));
  if (awaiting_review_ > 0) observer_.run_log(awaiting_review_summary(awaiting_review_));
  observer_.run_took(since(began_));
  observer_.run_status(QStringLiteral("完了！  %1/%2件 成功").arg(success_).arg(total));
  observer_.run_ended(success_, total, awaiting_review_);
}

}  // namespace

bool run_logged_step(RunObserver& observer, const QStringList& argv, const QString& description,
                     StepStopper* stopper) {
  const ProcessResult result = run_logged(observer, argv, description, stopper);
  return step_succeeded(result) && !result.ended;
}

void run_batch(VideoList& list, const RunControl& control, RunObserver& observer,
               const ResumeOptions& resume) {
  BatchRun(list, control, observer, resume).run();
}
