// Runs one external command to its end, handing both of its output streams on
// as they arrive. Blocking: meant for the worker thread. No shell is involved,
// no time limit.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <atomic>
#include <functional>

struct ProcessResult {
  bool started = false;  // false: the command never ran (see start_error)
  QString start_error;   // why it could not be started, in words for the log
  int exit_code = -1;    // the exit status; after a crash the signal number
                         // (Unix) or the exception code (Windows)
  bool crashed = false;  // ended by a signal / an unhandled exception
  bool ended = false;    // ended through its StepStopper (see there)
};

// Ends the commands started through it, and those alone, from any thread:
// the stop of a run ends the run's step, an overdue check its own command.
// Each is ended as the tool's end ends a step (end_running_steps()), with
// everything it started. Once end_now() has been called, a command started
// through it afterwards does not start, or is ended at once, until rearm().
class StepStopper {
 public:
  // Returns at once and waits for nothing; safe from any thread.
  void end_now();
  bool ended() const { return ended_.load(); }
  // For the next run or check; call only while nothing is started through it.
  void rearm() { ended_ = false; }

 private:
  std::atomic<bool> ended_{false};
};

// Starts argv[0] with the arguments argv[1..], each reaching the child as
// exactly one argument, and waits for it while reading both streams.
//
// A bare argv[0] ("python") is looked up in the folders of PATH only (on
// Windows with the extensions of PATHEXT), never in the current folder or the
// tool's own folder; a relative folder in PATH is skipped for the same reason.
// On Windows only .exe/.com files are started: a batch file would go through
// cmd.exe, which re-reads % ^ & in video paths.
//
// The child inherits the working folder, standard input and the environment,
// plus PYTHONIOENCODING=utf-8 and PYTHONUNBUFFERED=1 where those are not set
// (or empty): Python on Windows otherwise writes to pipes in the ANSI code
// page, and everywhere holds its output to a pipe back in blocks.
//
// Standard output is handed to `on_stdout` as it arrives, in order and on the
// calling thread; standard error the same to `on_stderr`, except that it may be
// called on a thread of the runner's own (Windows). Neither is called at the
// same time as itself, nor after run_process() has returned; the runner keeps
// no output of its own. An empty sink drops its stream.
//
// With a `stopper`, the command can be ended through it; the result then says
// `ended` (and the command may not have started at all).
using OutputSink = std::function<void(QByteArrayView bytes)>;
ProcessResult run_process(const QStringList& argv, const OutputSink& on_stdout,
                          const OutputSink& on_stderr, StepStopper* stopper = nullptr);

// The file run_process() would start for a bare command name ("python"), by
// the same search; empty when it finds none it would start.
QString find_on_search_path(const QString& name);

// Ends every step running now, with all it started, for the tool's end: call
// it right before the process exits. Returns at once and waits for nothing;
// safe from any thread. A step that starts afterwards is not affected. To end
// one command and nothing else, start it with a StepStopper.
//
// Whatever the tool's end, a step does not outlive it for long: on Windows
// each step runs in a job object that ends its processes when the tool's
// handle to it closes; on POSIX systems each step has a process group of its
// own, which this sends SIGTERM, and a small guardian process sends the group
// SIGTERM when the tool ends without saying the step is over (a crash,
// SIGKILL) and SIGKILL to whatever is left a short grace period after either.
void end_running_steps();

// POSIX: how long a step's process group has after SIGTERM before SIGKILL.
inline constexpr int kStepGraceMs = 2000;

// The command line that makes the Microsoft C runtime's argument parser (and
// so Python on Windows) see exactly `argv`. Used on Windows; kept on every
// platform so its quoting rules can be tested anywhere.
QString windows_command_line(const QStringList& argv);
