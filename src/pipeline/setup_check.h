// The checks before a run, judged: what the `python` on the search path
// answered to --version, and what setup_check.py answered about the tool
// chain, turned into what stops the run (a box) and what goes into the log.
// Pure functions: the commands are run elsewhere.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "pipeline/resume.h"

// The oldest Python the scripts run on.
inline constexpr int kMinPythonMajor = 3;
inline constexpr int kMinPythonMinor = 10;

// How `python --version` went.
struct PythonProbe {
  QString path;               // where the step runner's search found it; empty: nowhere
  bool windows_apps = false;  // it lies in %LOCALAPPDATA%\Microsoft\WindowsApps
  bool started = false;
  int exit_code = -1;
  QByteArray out;
  QByteArray err;
};

struct PythonVerdict {
  bool stop = false;  // the run does not start: show box_text
  QString box_text;
  QString version;    // "3.12.1" when it could be read
};

// Missing, the Microsoft Store's alias, or older than 3.10 stops the run; a
// version that cannot be read does not.
PythonVerdict judge_python(const PythonProbe& probe);

// "3.12.1" from "Python 3.12.1" (either stream); empty when there is none.
QString python_version_of(const QByteArray& text);

// How the run of setup_check.py went.
struct SetupCheckRun {
  enum class Outcome { NoScript, TimedOut, Ended };
  Outcome outcome = Outcome::Ended;
  QString script;        // the script's path, for the log
  double limit_seconds = 0;  // the time it had
  bool started = false;
  QString start_error;   // why it could not be started
  int exit_code = -1;
  QByteArray out;
  QByteArray err;
};

// A problem that would make every video fail, with what to do about it.
struct SetupProblem {
  QString what;
  QString todo;
  QString manual_step;  // 【準備④】… of the manual
};

// The shape of the answer this program reads; setup_check.py writes it as
// "format". A new field keeps the number, a changed meaning changes it.
inline constexpr int kSetupCheckFormat = 1;

struct SetupVerdict {
  bool answered = false;          // the answer could be read
  QList<SetupProblem> blocking;   // each stops the run
  QStringList log_lines;          // the account, then what lowers the result;
                                  // without an answer, why there is none
  // How each step would make its result now: the scripts' version, whether a
  // key is set for the steps that use one (pasted or in GEMINI_API_KEY), the
  // model. Unknown without an answer.
  ChainMadeWith made_now{};
};

// `python_version` is what --version said, used when the answer has none.
SetupVerdict judge_setup_check(const SetupCheckRun& run, const QString& python_version);

// The one warning box that lists the blocking problems.
QString blocking_box_text(const QList<SetupProblem>& problems);
