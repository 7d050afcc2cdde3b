// What pressing start does before a run begins, without a window: the checks
// of python, of the scripts folder and of the set-up, then the scan for
// earlier results. Each is a state of its own, and so is each box the user
// has open; every move between them is in StartSequence::move_on().
//
// Whatever touches the disk or runs a command runs on a thread of the
// sequence's own; its answer comes back through the UI dispatcher. A box is
// shown by the window from its event loop, never inside the sequence's own
// code, and the button that closed it comes back through a queued call: the
// box runs an event loop of its own, in which the sequence may have gone.
#pragma once

#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <variant>

#include "app/start_checks.h"
#include "pipeline/process_runner.h"
#include "pipeline/resume_facts.h"
#include "pipeline/scripts_update.h"
#include "pipeline/setup_check.h"

class QTimer;
class UiDispatcher;

// What the sequence reads, writes and runs. Each is called on the sequence's
// own thread and may block; a command is started through the stopper given.
struct StartServices {
  std::function<PythonProbe(StepStopper*)> probe_python;
  std::function<ScriptFiles(const QString& folder)> read_program_scripts;
  std::function<ScriptFiles(const QString& folder, const QStringList& names)> read_folder_scripts;
  std::function<ScriptsUpdateResult(const QString& folder, const ScriptsPlan&, const ScriptFiles& old,
                                    const QDate&)>
      write_update;
  std::function<SetupCheckRun(const QString& scripts_folder, double limit_seconds, StepStopper*)>
      run_setup_check;
  // Counts the earlier results of `videos`; the set-up's verdict is what the
  // checks found. May give up early once `cancelled` is set: its answer is
  // then dropped.
  std::function<EarlierResultsFound(const QStringList& videos, const ResumeOptions&,
                                    const SetupVerdict&, const std::atomic<bool>& cancelled)>
      scan;
};

// The services of the real program: start_checks.h, and the scan of
// resume_facts.h in parts, looking at `cancelled` between them.
StartServices real_start_services();

// One press of start: what the checks look at, and what the user said before.
struct StartRequest {
  StartCheckSetup checks;
  StartServices services;
  // Whether the run holds renders for the review: the scan counts the videos
  // waiting for it apart.
  RenderWhen render = RenderWhen::AtOnce;
  // The list as it is once the checks are over (called on this thread).
  std::function<QStringList()> videos;
  // The program's copy whose update the user declined before ("" when none).
  QString declined_version;
  // The set-up whose idle GPU the user accepted before ("" when none).
  QString idle_gpu_accepted;
};

// What the run that the sequence lets begin is to know.
struct StartOutcome {
  bool use_earlier_results = false;
  // What the checks found; its log_lines are the account of the set-up
  // logged as the run begins.
  SetupVerdict setup;
};

class StartSequence : public QObject {
  Q_OBJECT

 public:
  explicit StartSequence(QObject* parent = nullptr);
  // Ends the sequence's own command, if one runs, and waits for its thread:
  // a command ends within its grace period, the scan at its next part.
  ~StartSequence() override;
  StartSequence(const StartSequence&) = delete;
  StartSequence& operator=(const StartSequence&) = delete;

  // Between start() and ready() or given_up().
  bool busy() const { return state_ != State::Idle; }

  // Begins with python; does nothing while busy().
  void start(StartRequest request);

  // The button that closed a box, each through a queued call once the box
  // has closed; one that comes when its box is no longer open is ignored.
  // scripts_question(): 0 update, 1 keep, anything else closed.
  void answer_scripts(int button);
  // idle_gpu_question(): 0 start on the CPU, anything else: nothing starts.
  void answer_idle_gpu(int button);
  // earlier_results_question(): 0 continue, 1 from scratch, anything else cancel.
  void answer_earlier_results(int button);
  // warning(): closed.
  void warning_closed();

  // The window closes: the start is given up wherever it is, its command
  // ended and the scan stopped at its next part, and no answer of theirs is
  // carried out. An update of the scripts folder being written is waited for
  // first: cut short, it would be mended only at the next start.
  void cancel();

  // Carries out the answers of the sequence's own work and the buttons
  // queued for it, each as it comes, until it waits for nothing that is on
  // its way (tests). A command is waited for to its end.
  void settle();

 Q_SIGNALS:
  // A line for the log.
  void log_line(const QString& line);
  // A warning box for the user; warning_closed() once it has closed, and
  // what follows is sent after it.
  void warning(const QString& text);
  // A question with the buttons "更新する" and "更新しない"; answer_scripts().
  void scripts_question(const QString& text);
  // The user declined the update of this copy: remembered, asked again once it changes.
  void scripts_declined(const QString& program_version);
  // An NVIDIA GPU left idle by a CPU build of torch, with how to fix it; the
  // buttons "CPUで開始する" and "開始しない"; answer_idle_gpu().
  void idle_gpu_question(const QString& text);
  // The user started on the CPU with this set-up: not asked again for it.
  void idle_gpu_accepted(const QString& setup);
  // The question about earlier results; answer_earlier_results().
  void earlier_results_question(const QString& text);
  // The run may begin.
  void ready(const StartOutcome& outcome);
  // Nothing starts.
  void given_up();

 private:
  enum class State {
    Idle,                     // not started, given up, or handed over to the run
    CheckingPython,           // python --version runs; both copies of the scripts are read
    AskingToUpdate,           // the update's question is open
    WritingUpdate,            // the scripts folder is brought up to date
    ShowingUpdateFailed,      // the box saying the update could not be written is open
    CheckingSetUp,            // setup_check.py runs
    AskingAboutIdleGpu,       // the question about an idle GPU is open
    Scanning,                 // the earlier results of the videos are counted
    AskingAboutEarlierResults,  // the question about them is open
    ShowingWhyNothingStarts,  // the box saying what stops the start is open
  };

  // What python --version and the two copies of the scripts said.
  struct PythonAnswer {
    bool in_time = true;  // false: python --version overstayed and was ended
    PythonProbe probe;
    ScriptFiles program;
    ScriptFiles folder;
  };
  struct ScanAnswer {
    bool no_videos = false;  // the list was emptied while the checks ran
    EarlierResultsFound found;
  };
  // What ends a state: its work's answer, or the button that closed its box.
  using Answer = std::variant<int, PythonAnswer, ScriptsUpdateResult, SetupCheckRun, ScanAnswer>;

  // From the state the sequence is in, on the answer that ends it.
  void move_on(const Answer& answer);
  // Enters `state` and starts what it does: its work, or its box.
  void enter(State state);
  void hand_over(bool use_earlier_results);
  void give_up();
  void show_warning(const QString& text, State box);

  // Runs `work` on the sequence's thread; its answer is moved on with on
  // this thread, unless the sequence has moved on meanwhile. A command's work
  // (`limit_ms` > 0) that overstays is ended, and `late` is the answer
  // instead once its thread has returned.
  void off_thread(std::function<Answer()> work, int limit_ms = 0, Answer late = {});
  void answered(int serial, const Answer& answer);
  void overdue(int serial);
  // Drops whatever is under way: its answer is not carried out.
  void drop_work();
  void join_thread();

  State state_ = State::Idle;
  StartRequest request_;
  int moves_ = 0;

  // What the states found so far.
  QString python_version_;
  ScriptFiles folder_scripts_;
  ScriptsPlan plan_;
  SetupVerdict verdict_;
  QString warning_text_;
  EarlierResultsFound found_;

  std::unique_ptr<UiDispatcher> dispatcher_;
  std::thread thread_;
  // The commands of the checks start through it; an overdue one is ended
  // with it, and nothing else is.
  StepStopper commands_;
  std::atomic<bool> scan_cancelled_{false};
  // Which piece of work an answer belongs to; one dropped is ignored.
  int serial_ = 0;
  bool pending_ = false;
  bool is_overdue_ = false;
  Answer late_;
  QTimer* limit_timer_ = nullptr;
};
