// The window's side of what pressing start does before the run begins: the
// start sequence (start_sequence.h) decides; the window shows its boxes
// through the platform seam, keeps the start button saying that the run is
// starting, begins the run when the sequence hands it over, and gives the
// sequence up when it closes.
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <utility>

#include "app/platform.h"
#include "app/start_sequence.h"
#include "app/subtitle_tool.h"
#include "app/video_scan.h"
#include "pipeline/batch_engine.h"
#include "pipeline/pipeline.h"
#include "ui/widgets_util.h"

namespace {

const QString kConfirm = QStringLiteral("確認");
// The program's copy whose update the user declined; asked again once it changes.
constexpr char kDeclinedKey[] = "scripts_update_declined";
// The set-up (GPU, driver, torch) whose idle GPU the user accepted.
constexpr char kIdleGpuKey[] = "idle_gpu_accepted";

// Shows the box of `signal` from the window's event loop, not inside the
// sequence's code, and hands its button back through a queued call: the box
// runs a loop of its own, in which the sequence may go with the window.
void show_boxes_of(StartSequence* s, void (StartSequence::*signal)(const QString&), QObject* window,
                   std::function<int(const QString&)> show, std::function<void(StartSequence&, int)> answer) {
  const QPointer<StartSequence> alive(s);
  QObject::connect(
      s, signal, window,
      [alive, show = std::move(show), answer = std::move(answer)](const QString& text) {
        if (!alive) return;
        const int button = show(text);
        if (!alive) return;
        QMetaObject::invokeMethod(
            alive.data(), [s = alive.data(), answer, button] { answer(*s, button); }, Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
}

}  // namespace

void SubtitleTool::connect_start_sequence() {
  StartSequence* s = start_sequence_.get();
  QObject::connect(s, &StartSequence::log_line, s, [this](const QString& line) { _log(line); });
  show_boxes_of(
      s, &StartSequence::warning, root,
      [this](const QString& text) {
        platform_.show_warning(root, kConfirm, text);
        return 0;
      },
      [](StartSequence& seq, int) { seq.warning_closed(); });
  show_boxes_of(
      s, &StartSequence::scripts_question, root,
      [this](const QString& text) {
        return platform_.ask_choice(root, kConfirm, text,
                                    {QStringLiteral("更新する"), QStringLiteral("更新しない")}, 0);
      },
      &StartSequence::answer_scripts);
  QObject::connect(s, &StartSequence::scripts_declined, s, [this](const QString& version) {
    settings_set_text(settings, kDeclinedKey, version);
    save_settings(settings);
  });
  show_boxes_of(
      s, &StartSequence::idle_gpu_question, root,
      [this](const QString& text) {
        // Starting on the CPU is the default: the run works as it did, only slower.
        return platform_.ask_choice(root, kConfirm, text,
                                    {QStringLiteral("CPUで開始する"), QStringLiteral("開始しない")}, 0);
      },
      &StartSequence::answer_idle_gpu);
  QObject::connect(s, &StartSequence::idle_gpu_accepted, s, [this](const QString& setup) {
    settings_set_text(settings, kIdleGpuKey, setup);
    save_settings(settings);
  });
  show_boxes_of(
      s, &StartSequence::earlier_results_question, root,
      [this](const QString& text) {
        // Continuing is the default: pressing Enter by habit must not throw
        // away hours of recognition.
        return platform_.ask_choice(
            root, kConfirm, text,
            {QStringLiteral("続きから処理"), QStringLiteral("最初から処理"), QStringLiteral("キャンセル")}, 0);
      },
      &StartSequence::answer_earlier_results);
  QObject::connect(s, &StartSequence::given_up, s, [this] { show_run_buttons_idle(); });
  QObject::connect(s, &StartSequence::ready, s, [this](const StartOutcome& outcome) {
    use_earlier_results_ = outcome.use_earlier_results;
    made_now_ = outcome.setup.made_now;
    begin_run(outcome.setup.log_lines);
  });
}

void SubtitleTool::_start_processing() {
  if (is_running || start_sequence_->busy()) return;
  if (video_files->empty()) {
    platform_.show_warning(
        root, kConfirm,
        QStringLiteral("処理する動画ファイルがありません。\n動画ファイルを選択してください。"));
    return;
  }
  start_btn->setEnabled(false);
  set_button_text(start_btn, QStringLiteral("開始準備中..."));
  set_start_button_background(T->text_muted);
  // The box as it is now decides this run, whatever it is set to meanwhile.
  render_when_ = render_when_chosen();
  StartRequest request;
  request.checks = start_check_setup;
  request.services = start_services;
  request.render = render_when_;
  request.videos = [this] {
    QStringList videos;
    for (const VideoEntry& entry : video_files->entries) videos << entry.path;
    return videos;
  };
  request.declined_version = settings_text(settings, kDeclinedKey);
  request.idle_gpu_accepted = settings_text(settings, kIdleGpuKey);
  start_sequence_->start(std::move(request));
}

void SubtitleTool::settle_start_checks() { start_sequence_->settle(); }

void SubtitleTool::end_start_checks() { start_sequence_->cancel(); }

ResumeOptions SubtitleTool::resume_options() const {
  ResumeOptions options;
  options.use_earlier_results = use_earlier_results_;
  options.made_now = made_now_;
  options.render = render_when_;
  return options;
}

void SubtitleTool::begin_run(const QStringList& account) {
  for (const QString& line : account) _log(line);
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
  run_steps_.rearm();
  run_list_ = video_files;
  worker_ = std::thread([this] { _process_all_videos(); });
}
