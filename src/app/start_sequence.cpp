// What pressing start does before the run begins. The stages follow one another
// in a fixed order; each either goes on to the next, or gives the start up with
// cancel_start(). A stage that asks the user does so through the platform seam;
// the facts it judges are read and decided by pure functions on lower floors.
#include <QPushButton>

#include "app/platform.h"
#include "app/subtitle_tool.h"
#include "app/video_scan.h"
#include "pipeline/batch_engine.h"
#include "pipeline/pipeline.h"
#include "pipeline/resume_facts.h"
#include "ui/widgets_util.h"

void SubtitleTool::_start_processing() {
  if (is_running || starting_) return;
  if (video_files->empty()) {
    platform_.show_warning(
        root, QStringLiteral("確認"),
        QStringLiteral("処理する動画ファイルがありません。\n動画ファイルを選択してください。"));
    return;
  }
  starting_ = true;
  start_btn->setEnabled(false);
  start_checks();
}

void SubtitleTool::start_checks() {
  // The set-up is checked here before anything runs.
  ask_about_earlier_results();
}

void SubtitleTool::ask_about_earlier_results() {
  use_earlier_results_ = false;
  QStringList videos;
  for (const VideoEntry& entry : video_files->entries) videos << entry.path;
  const EarlierResultsFound found = find_earlier_results(videos, resume_options());
  if (found.finished + found.partly_done == 0) {
    begin_run();
    return;
  }
  // Continuing is the default: pressing Enter by habit must not throw away
  // hours of recognition.
  enum { kContinue, kFromScratch, kCancel };
  const int answer = platform_.ask_choice(
      root, QStringLiteral("確認"),
      QStringLiteral("前回の処理結果が見つかりました。\n\n完了済み: %1件\n途中まで処理済み: %2件\n\n"
                     "「続きから処理」は完了済みの動画を飛ばし、途中の動画を続きから処理します。\n"
                     "「最初から処理」はすべての動画を最初から処理し直します。")
          .arg(found.finished)
          .arg(found.partly_done),
      {QStringLiteral("続きから処理"), QStringLiteral("最初から処理"),
       QStringLiteral("キャンセル")},
      kContinue);
  if (answer != kContinue && answer != kFromScratch) {
    cancel_start();
    return;
  }
  use_earlier_results_ = answer == kContinue;
  begin_run();
}

ResumeOptions SubtitleTool::resume_options() const {
  ResumeOptions options;
  options.use_earlier_results = use_earlier_results_;
  options.is_video = matches_video_pattern;
  return options;
}

void SubtitleTool::cancel_start() {
  starting_ = false;
  show_run_buttons_idle();
}

void SubtitleTool::begin_run() {
  starting_ = false;
  is_running = true;
  is_paused = false;
  _stop_flag = false;
  pause_event.set();

  start_btn->setEnabled(false);
  set_button_text(start_btn, QStringLiteral("処理中..."));
  set_start_button_background(T->text_muted);
  pause_btn->setEnabled(true);
  stop_btn->setEnabled(true);
  set_status_var(QStringLiteral("処理中..."));
  // The run's own count follows at once; begun with it, the button does not jump.
  run_progress_ = {0, int(video_files->size()) * PIPELINE_STEP_COUNT, false};
  sync_desktop_session();

  // The previous worker has returned or is returning: its last act was to
  // queue the end of its run, which has been carried out.
  if (worker_.joinable()) worker_.join();
  run_list_ = video_files;
  worker_ = std::thread([this] { _process_all_videos(); });
}
