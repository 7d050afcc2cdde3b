// The commands of the checks before a run, one at a time on a thread of their
// own: the window stays responsive while python answers, and what they found
// comes back to this thread through the dispatcher. A command that overstays
// its limit is ended; the start goes on once its thread has returned, so no
// command of the checks is left running beside the run.
#include <QTimer>

#include <chrono>
#include <thread>

#include "app/subtitle_tool.h"
#include "app/ui_dispatcher.h"
#include "pipeline/process_runner.h"

namespace {

// How often an overdue command is ended again: the first time may come before
// the command was started, or before the runner knew of it.
constexpr int kEndAgainMs = 250;

}  // namespace

void SubtitleTool::run_check(std::function<std::function<void()>()> work,
                             std::function<void()> overdue) {
  // The previous command has answered: its thread has returned or is returning.
  if (check_thread_.joinable()) check_thread_.join();
  const int serial = ++check_serial_;
  check_pending_ = true;
  check_is_overdue_ = false;
  check_overdue_work_ = std::move(overdue);
  check_thread_returned_ = false;
  check_thread_ = std::thread([this, serial, work = std::move(work)] {
    std::function<void()> next = work();
    on_ui([this, serial, next = std::move(next)] { check_answered(serial, next); });
    check_thread_returned_ = true;
  });
  if (!check_timer_) {
    check_timer_ = new QTimer(dispatcher_.get());
    check_timer_->setTimerType(Qt::PreciseTimer);
  }
  check_timer_->disconnect();
  QObject::connect(check_timer_, &QTimer::timeout, dispatcher_.get(), [this, serial] { check_overdue(serial); });
  check_timer_->setSingleShot(true);
  check_timer_->start(start_check_setup.answer_limit_ms);
}

void SubtitleTool::check_answered(int serial, const std::function<void()>& next) {
  if (serial != check_serial_ || !check_pending_) return;
  check_pending_ = false;
  check_timer_->stop();
  if (check_is_overdue_) {
    const std::function<void()> overdue = std::move(check_overdue_work_);
    overdue();
  } else {
    check_overdue_work_ = {};
    next();
  }
}

void SubtitleTool::check_overdue(int serial) {
  if (serial != check_serial_ || !check_pending_) return;
  check_is_overdue_ = true;
  // No step of a run runs while the checks do: this ends the check's command alone.
  end_running_steps();
  check_timer_->setSingleShot(false);
  check_timer_->start(kEndAgainMs);
}

void SubtitleTool::settle_start_checks() {
  // Each answer may start the next command; one dropped with the window ends it.
  while (check_pending_ && check_thread_.joinable()) {
    check_thread_.join();
    flush_ui_updates();
  }
}

void SubtitleTool::end_check_command() {
  if (!check_thread_.joinable()) return;
  for (int i = 0; i < 400 && !check_thread_returned_; ++i) {
    end_running_steps();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  check_thread_.join();
}
