// What pressing start does before the run begins. The stages follow one another
// in a fixed order; each either goes on to the next, or gives the start up with
// cancel_start(). A stage that asks the user does so through the platform seam;
// the facts it judges are read and decided by pure functions on lower floors.
#include <QDate>
#include <QPushButton>
#include <utility>

#include "app/platform.h"
#include "app/start_checks.h"
#include "app/subtitle_tool.h"
#include "pipeline/batch_engine.h"
#include "pipeline/pipeline.h"
#include "pipeline/resume_facts.h"
#include "pipeline/scripts_update.h"
#include "pipeline/setup_check.h"
#include "ui/widgets_util.h"

namespace {

const QString kConfirm = QStringLiteral("確認");
// The program's copy whose update the user declined; asked again once it changes.
constexpr char kDeclinedKey[] = "scripts_update_declined";

}  // namespace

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

// The set-up, checked before anything runs: python, then the scripts, then
// the chain's own check. The commands run off this thread; the buttons say
// that the run is starting, and pressing start again does nothing meanwhile.
void SubtitleTool::start_checks() {
  set_button_text(start_btn, QStringLiteral("開始準備中..."));
  set_start_button_background(T->text_muted);
  python_version_.clear();
  const StartCheckSetup setup = start_check_setup;
  run_check(
      [this, setup]() -> std::function<void()> {
        const PythonProbe probe = probe_python();
        ScriptFiles program, folder;
        if (!probe.path.isEmpty() && !setup.program_scripts.isEmpty()) {
          program = read_scripts_copy(setup.program_scripts);
          folder = read_scripts_folder(setup.scripts_folder, program.keys());
        }
        return [this, probe, program, folder] { check_python(probe, program, folder); };
      },
      // A python that does not even tell its version in time stops nothing.
      [this] { run_self_check(); });
}

void SubtitleTool::check_python(const PythonProbe& probe, const ScriptFiles& program,
                                const ScriptFiles& folder) {
  const PythonVerdict verdict = judge_python(probe);
  if (verdict.stop) {
    platform_.show_warning(root, kConfirm, verdict.box_text);
    cancel_start();
    return;
  }
  python_version_ = verdict.version;
  check_scripts(program, folder);
}

void SubtitleTool::check_scripts(const ScriptFiles& program, const ScriptFiles& folder) {
  const ScriptsPlan plan = plan_scripts_update(program, folder);
  if (!plan.needed() || plan.program_version.isEmpty()) {
    run_self_check();
    return;
  }
  if (settings_text(settings, kDeclinedKey) == plan.program_version) {
    _log(scripts_kept_line(plan));
    run_self_check();
    return;
  }
  const int answer =
      platform_.ask_choice(root, kConfirm, scripts_question(plan, start_check_setup.scripts_folder),
                           {QStringLiteral("更新する"), QStringLiteral("更新しない")}, 0);
  if (answer == 0) {
    update_scripts(plan, folder);
  } else if (answer == 1) {
    settings_set_text(settings, kDeclinedKey, plan.program_version);
    save_settings(settings);
    _log(scripts_kept_line(plan));
  } else {
    // Closed without an answer: nothing is decided, nothing starts.
    cancel_start();
    return;
  }
  run_self_check();
}

void SubtitleTool::update_scripts(const ScriptsPlan& plan, const ScriptFiles& folder) {
  const QString& target = start_check_setup.scripts_folder;
  const ScriptsUpdateResult result = write_scripts_update(target, plan, folder, QDate::currentDate());
  if (!result.ok) {
    // The run goes on with the scripts that are there.
    platform_.show_warning(root, kConfirm, scripts_unwritable_text(target, result.failed_path, result.reason));
    _log(scripts_unwritable_line(target));
    return;
  }
  for (const QString& line : scripts_updated_lines(plan, target, result.backup_folder)) _log(line);
}

void SubtitleTool::run_self_check() {
  const QString folder = start_check_setup.scripts_folder;
  const double limit = start_check_setup.answer_limit_ms / 1000.0;
  run_check(
      [this, folder, limit]() -> std::function<void()> {
        const SetupCheckRun run = run_setup_check(folder, limit);
        return [this, run] { judge_self_check(run); };
      },
      [this, limit] {
        SetupCheckRun run;
        run.outcome = SetupCheckRun::Outcome::TimedOut;
        run.limit_seconds = limit;
        judge_self_check(run);
      });
}

void SubtitleTool::judge_self_check(const SetupCheckRun& run) {
  const SetupVerdict verdict = judge_setup_check(run, python_version_);
  if (!verdict.blocking.isEmpty()) {
    platform_.show_warning(root, kConfirm, blocking_box_text(verdict.blocking));
    cancel_start();
    return;
  }
  // The list may have been cleared while the checks ran: nothing to start then.
  if (video_files->empty()) {
    cancel_start();
    return;
  }
  // Logged as the run begins: a start given up later leaves no account.
  start_account_ = verdict.log_lines;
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
  return options;
}

void SubtitleTool::cancel_start() {
  starting_ = false;
  start_account_.clear();
  show_run_buttons_idle();
}

void SubtitleTool::begin_run() {
  starting_ = false;
  for (const QString& line : std::exchange(start_account_, {})) _log(line);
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
