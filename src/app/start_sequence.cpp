#include "app/start_sequence.h"

#include <QCoreApplication>
#include <QTimer>
#include <utility>

#include "app/ui_dispatcher.h"

namespace {

// The scan looks whether it is still wanted after this many videos.
constexpr qsizetype kScanPart = 64;

EarlierResultsFound scan_in_parts(const QStringList& videos, const ResumeOptions& options,
                                  const SetupVerdict&, const std::atomic<bool>& cancelled) {
  EarlierResultsFound total;
  for (qsizetype i = 0; i < videos.size() && !cancelled; i += kScanPart) {
    const EarlierResultsFound part = find_earlier_results(videos.mid(i, kScanPart), options);
    total.finished += part.finished;
    total.partly_done += part.partly_done;
    total.awaiting_review += part.awaiting_review;
  }
  return total;
}

QString earlier_results_text(const EarlierResultsFound& found, RenderWhen render) {
  // With renders held for the review, the videos waiting for it are counted
  // and the user is told they stay waiting.
  const bool review = render == RenderWhen::AfterApproval;
  const QString waiting =
      review ? QStringLiteral("確認待ち: %1件\n").arg(found.awaiting_review) : QString();
  const QString waiting_note =
      review ? QStringLiteral("確認待ちの動画は、承認されるまで焼き込みません。\n") : QString();
  return QStringLiteral("前回の処理結果が見つかりました。\n\n完了済み: %1件\n途中まで処理済み: %2件\n%3\n"
                        "「続きから処理」は完了済みの動画を飛ばし、途中の動画を続きから処理します。\n"
                        "%4「最初から処理」はすべての動画を最初から処理し直します。")
      .arg(found.finished)
      .arg(found.partly_done)
      .arg(waiting, waiting_note);
}

}  // namespace

StartServices real_start_services() {
  StartServices s;
  s.probe_python = probe_python;
  s.read_program_scripts = read_scripts_copy;
  s.read_folder_scripts = read_scripts_folder;
  s.write_update = write_scripts_update;
  s.run_setup_check = run_setup_check;
  s.scan = scan_in_parts;
  return s;
}

StartSequence::StartSequence(QObject* parent) : QObject(parent) {
  // No log lines pass through it: every answer is one piece of work.
  dispatcher_ = std::make_unique<UiDispatcher>([](const QString&) {});
  limit_timer_ = new QTimer(this);
  limit_timer_->setSingleShot(true);
  limit_timer_->setTimerType(Qt::PreciseTimer);
}

StartSequence::~StartSequence() {
  drop_work();
  join_thread();
}

void StartSequence::start(StartRequest request) {
  if (busy()) return;
  // Work given up before may still be returning: its answer is dropped, and
  // it holds copies of what it needs, not the request.
  request_ = std::move(request);
  python_version_.clear();
  folder_scripts_.clear();
  plan_ = {};
  verdict_ = {};
  warning_text_.clear();
  found_ = {};
  enter(State::CheckingPython);
}

void StartSequence::move_on(const Answer& answer) {
  ++moves_;
  const QString& scripts_folder = request_.checks.scripts_folder;
  switch (state_) {
    case State::Idle:
      return;

    case State::CheckingPython: {
      const auto& python = std::get<PythonAnswer>(answer);
      if (!python.in_time) {
        // A python that does not even tell its version in time stops nothing;
        // the scripts were not read, and the log says the update went unasked.
        Q_EMIT log_line(scripts_unchecked_line(request_.checks.python_limit_ms / 1000.0));
        return enter(State::CheckingSetUp);
      }
      const PythonVerdict verdict = judge_python(python.probe);
      if (verdict.stop) return show_warning(verdict.box_text, State::ShowingWhyNothingStarts);
      python_version_ = verdict.version;
      folder_scripts_ = python.folder;
      plan_ = plan_scripts_update(python.program, python.folder);
      if (!plan_.needed() || plan_.program_version.isEmpty()) return enter(State::CheckingSetUp);
      if (plan_.program_version == request_.declined_version) {
        Q_EMIT log_line(scripts_kept_line(plan_));
        return enter(State::CheckingSetUp);
      }
      return enter(State::AskingToUpdate);
    }

    case State::AskingToUpdate: {
      const int button = std::get<int>(answer);
      if (button == 0) return enter(State::WritingUpdate);
      // Closed without an answer: nothing is decided, nothing starts.
      if (button != 1) return give_up();
      Q_EMIT scripts_declined(plan_.program_version);
      Q_EMIT log_line(scripts_kept_line(plan_));
      return enter(State::CheckingSetUp);
    }

    case State::WritingUpdate: {
      const auto& written = std::get<ScriptsUpdateResult>(answer);
      // Not written, the run goes on with the scripts that are there.
      if (!written.ok)
        return show_warning(scripts_unwritable_text(scripts_folder, written.failed_path, written.reason),
                            State::ShowingUpdateFailed);
      for (const QString& line : scripts_updated_lines(plan_, scripts_folder, written.backup_folder))
        Q_EMIT log_line(line);
      return enter(State::CheckingSetUp);
    }

    case State::ShowingUpdateFailed:
      Q_EMIT log_line(scripts_unwritable_line(scripts_folder));
      return enter(State::CheckingSetUp);

    case State::CheckingSetUp: {
      verdict_ = judge_setup_check(std::get<SetupCheckRun>(answer), python_version_);
      if (!verdict_.blocking.isEmpty())
        return show_warning(blocking_box_text(verdict_.blocking), State::ShowingWhyNothingStarts);
      // Hours of recognition on the CPU while a GPU waits: said before the
      // run, once for each set-up.
      if (!verdict_.idle_gpu_text.isEmpty() && verdict_.idle_gpu_setup != request_.idle_gpu_accepted)
        return enter(State::AskingAboutIdleGpu);
      return enter(State::Scanning);
    }

    case State::AskingAboutIdleGpu:
      if (std::get<int>(answer) != 0) return give_up();
      Q_EMIT idle_gpu_accepted(verdict_.idle_gpu_setup);
      return enter(State::Scanning);

    case State::Scanning: {
      const auto& scan = std::get<ScanAnswer>(answer);
      // The list may have been cleared while the checks ran: nothing to start then.
      if (scan.no_videos) return give_up();
      if (scan.found.any() == 0) return hand_over(false);
      found_ = scan.found;
      return enter(State::AskingAboutEarlierResults);
    }

    case State::AskingAboutEarlierResults: {
      // 0 continues; the default, so that Enter pressed by habit keeps hours
      // of recognition. 1 starts from scratch.
      const int button = std::get<int>(answer);
      if (button != 0 && button != 1) return give_up();
      return hand_over(button == 0);
    }

    case State::ShowingWhyNothingStarts:
      return give_up();
  }
}

void StartSequence::enter(State state) {
  state_ = state;
  const StartCheckSetup& checks = request_.checks;
  const StartServices& services = request_.services;
  StepStopper* commands = &commands_;
  switch (state) {
    case State::Idle:
      return;

    case State::CheckingPython: {
      PythonAnswer late;
      late.in_time = false;
      off_thread(
          [probe = services.probe_python, read_program = services.read_program_scripts,
           read_folder = services.read_folder_scripts, checks, commands]() -> Answer {
            PythonAnswer python;
            python.probe = probe(commands);
            // Once ended for overstaying, its answer is not used: nothing more is read.
            if (!python.probe.path.isEmpty() && !checks.program_scripts.isEmpty() && !commands->ended()) {
              python.program = read_program(checks.program_scripts);
              python.folder = read_folder(checks.scripts_folder, python.program.keys());
            }
            return python;
          },
          checks.python_limit_ms, late);
      return;
    }

    case State::AskingToUpdate:
      Q_EMIT scripts_question(::scripts_question(plan_, checks.scripts_folder));
      return;

    case State::WritingUpdate:
      off_thread([write = services.write_update, folder = checks.scripts_folder, plan = plan_,
                  old = folder_scripts_, today = QDate::currentDate()]() -> Answer {
        return write(folder, plan, old, today);
      });
      return;

    case State::CheckingSetUp: {
      const double limit = checks.setup_check_limit_ms / 1000.0;
      SetupCheckRun late;
      late.outcome = SetupCheckRun::Outcome::TimedOut;
      late.limit_seconds = limit;
      off_thread([run_check = services.run_setup_check, folder = checks.scripts_folder, limit,
                  commands]() -> Answer { return run_check(folder, limit, commands); },
                 checks.setup_check_limit_ms, late);
      return;
    }

    case State::AskingAboutIdleGpu:
      Q_EMIT idle_gpu_question(verdict_.idle_gpu_text);
      return;

    case State::Scanning: {
      const QStringList videos = request_.videos ? request_.videos() : QStringList();
      // An emptied list answers at once.
      if (videos.isEmpty()) return move_on(ScanAnswer{true, {}});
      ResumeOptions options;
      // Earlier results are judged against how the steps would make them now.
      options.made_now = verdict_.made_now;
      options.render = request_.render;
      off_thread([scan = services.scan, videos, options, verdict = verdict_,
                  cancelled = &scan_cancelled_]() -> Answer {
        return ScanAnswer{false, scan(videos, options, verdict, *cancelled)};
      });
      return;
    }

    case State::AskingAboutEarlierResults:
      Q_EMIT earlier_results_question(earlier_results_text(found_, request_.render));
      return;

    case State::ShowingUpdateFailed:
    case State::ShowingWhyNothingStarts:
      Q_EMIT warning(warning_text_);
      return;
  }
}

void StartSequence::show_warning(const QString& text, State box) {
  warning_text_ = text;
  enter(box);
}

void StartSequence::hand_over(bool use_earlier_results) {
  StartOutcome outcome;
  outcome.use_earlier_results = use_earlier_results;
  outcome.setup = verdict_;
  enter(State::Idle);
  Q_EMIT ready(outcome);
}

void StartSequence::give_up() {
  drop_work();
  enter(State::Idle);
  Q_EMIT given_up();
}

void StartSequence::answer_scripts(int button) {
  if (state_ == State::AskingToUpdate) move_on(button);
}

void StartSequence::answer_idle_gpu(int button) {
  if (state_ == State::AskingAboutIdleGpu) move_on(button);
}

void StartSequence::answer_earlier_results(int button) {
  if (state_ == State::AskingAboutEarlierResults) move_on(button);
}

void StartSequence::warning_closed() {
  if (state_ == State::ShowingUpdateFailed || state_ == State::ShowingWhyNothingStarts) move_on(0);
}

void StartSequence::cancel() {
  if (!busy()) return;
  if (state_ == State::WritingUpdate) join_thread();
  give_up();
}

void StartSequence::off_thread(std::function<Answer()> work, int limit_ms, Answer late) {
  // The previous work has answered: its thread has returned or is returning.
  join_thread();
  const int serial = ++serial_;
  pending_ = true;
  is_overdue_ = false;
  late_ = std::move(late);
  commands_.rearm();
  scan_cancelled_ = false;
  UiDispatcher* dispatcher = dispatcher_.get();
  thread_ = std::thread([this, serial, dispatcher, work = std::move(work)] {
    Answer answer = work();
    dispatcher->post([this, serial, answer = std::move(answer)] { answered(serial, answer); });
  });
  limit_timer_->disconnect();
  if (limit_ms > 0) {
    connect(limit_timer_, &QTimer::timeout, this, [this, serial] { overdue(serial); });
    limit_timer_->start(limit_ms);
  } else {
    limit_timer_->stop();
  }
}

void StartSequence::answered(int serial, const Answer& answer) {
  if (serial != serial_ || !pending_) return;
  pending_ = false;
  limit_timer_->stop();
  join_thread();
  move_on(is_overdue_ ? std::exchange(late_, Answer{}) : answer);
}

void StartSequence::overdue(int serial) {
  if (serial != serial_ || !pending_) return;
  is_overdue_ = true;
  // Its own command and nothing else; one not started yet does not start.
  commands_.end_now();
}

void StartSequence::drop_work() {
  ++serial_;
  pending_ = false;
  limit_timer_->stop();
  if (thread_.joinable()) {
    commands_.end_now();
    scan_cancelled_ = true;
  }
}

void StartSequence::join_thread() {
  if (thread_.joinable()) thread_.join();
}

void StartSequence::settle() {
  // Each round carries out an answer, or finds none; the sequence makes a few
  // moves at most, so this ends. A button comes two rounds after its box: the
  // box is shown from a queued call, and answers through another.
  for (int quiet = 0; busy() && quiet < 2;) {
    const int moves = moves_;
    if (pending_ && thread_.joinable()) {
      thread_.join();
      dispatcher_->flush();
    } else {
      QCoreApplication::sendPostedEvents();
    }
    quiet = moves_ == moves ? quiet + 1 : 0;
  }
}
