// Shared helpers of the tests: the fake python on the search path, temporary
// folders, the fake's records.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstddef>
#include <optional>

#include "fake_python_scenario.h"

namespace test_support {

// How long a test waits for something the fake or a worker does, in ms.
// Generous: the sanitizer build on a busy machine is slow, and a wait that
// succeeds returns at once.
inline constexpr int kLong = 30000;

// Sets an environment variable of this process (children inherit it); on
// Windows through the wide API, so that any path survives.
void set_env(const char* name, const QString& value);
// Sets a variable to the empty text (on Windows the C runtime would remove
// it instead), or removes it; and whether the process environment has it,
// which is what a child inherits.
void set_env_empty(const char* name);
void unset_env(const char* name);
bool env_is_set(const char* name);

// The folder holding the fake `python`, from BRENVIK_FAKE_PYTHON_DIR (set by
// ctest for every test); empty when unset.
QString fake_python_dir();

// Puts the fake python's folder first on PATH (once). False when the folder
// is unknown: the test cannot run then.
bool use_fake_python();

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder();
  bool is_valid() const { return dir_.isValid(); }
  // The folder, in the system's form.
  QString path() const;
  // `name` inside the folder, in the system's form.
  QString file(const QString& name) const;
  // Creates `name` inside the folder (and the folders above it) with `content`.
  QString write_file(const QString& name, const QByteArray& content = {}) const;

 private:
  QTemporaryDir dir_;
};

// Writes `scenario` into `folder` and points the fake python at it; its
// records go to calls_file(folder).
void install_scenario(const fake_python::Scenario& scenario, const TempFolder& folder);
QString calls_file(const TempFolder& folder);
// Where the fake records the checks before a run (its --version and setup_check.py).
QString check_calls_file(const TempFolder& folder);

// One invocation of the fake python, as it recorded it.
struct FakeCall {
  QStringList argv;
  std::optional<QString> python_io_encoding;  // nullopt: not set
  std::optional<QString> python_unbuffered;   // nullopt: not set
  QString cwd;
  QList<int> fds;  // open file descriptors at its start (not on Windows)
  // Windows only: the command line as the child got it, the C runtime's
  // argv parsed from it, and whether the child has a console window.
  QString command_line;
  QStringList crt_argv;
  bool console = false;
};

// The records in `file`, oldest first; none when the file does not exist.
QList<FakeCall> read_fake_calls(const QString& file);

// The process id in a file that the fake's "pid" or "spawn" wrote; 0 when
// there is none.
qint64 read_pid_file(const QString& path);
// Whether process `pid` runs; one that has ended but is not yet reaped by its
// parent has ended.
bool process_running(qint64 pid);
// Waits until none of `pids` runs, up to `timeout_ms`; true if none does.
bool wait_until_ended(const QList<qint64>& pids, int timeout_ms);
// Ends process `pid` outright, if it runs: what a test left behind.
void end_process(qint64 pid);
// Ends this process at once with `status`, as the tool does when it closes:
// TerminateProcess on Windows (ExitProcess would run every DLL's detach code
// while another thread may be inside a step's start, and can hang there).
[[noreturn]] void exit_now(int status);

// Waits until `path` exists, up to `timeout_ms`; true if it does.
bool wait_for_file(const QString& path, int timeout_ms = 10000);

// Creates `path` empty if it is not there.
void touch_file(const QString& path);

// "step:input file", e.g. "srt_make:a.json": which step ran on what.
QString describe(const FakeCall& call);

// The four steps of the video `stem`.mp4, as describe() gives them.
QStringList all_steps(const QString& stem);


}  // namespace test_support
