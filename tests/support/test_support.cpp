#include "test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include "common/paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <stdlib.h>
#include <windows.h>
#else
#include <csignal>
#endif

namespace test_support {

void set_env(const char* name, const QString& value) {
#ifdef Q_OS_WIN
  _wputenv_s(reinterpret_cast<const wchar_t*>(QString::fromUtf8(name).utf16()),
             reinterpret_cast<const wchar_t*>(value.utf16()));
#else
  qputenv(name, value.toUtf8());
#endif
}

void set_env_empty(const char* name) {
#ifdef Q_OS_WIN
  // _wputenv_s would remove it; the process block keeps "NAME=".
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(QString::fromUtf8(name).utf16()), L"");
#else
  qputenv(name, QByteArray());
#endif
}

void unset_env(const char* name) {
  qunsetenv(name);
#ifdef Q_OS_WIN
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(QString::fromUtf8(name).utf16()), nullptr);
#endif
}

bool env_is_set(const char* name) {
#ifdef Q_OS_WIN
  wchar_t buf[2];
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableW(
      reinterpret_cast<const wchar_t*>(QString::fromUtf8(name).utf16()), buf, 2);
  return n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
#else
  return qEnvironmentVariableIsSet(name);
#endif
}

QString fake_python_dir() {
  const QString dir = qEnvironmentVariable("BRENVIK_FAKE_PYTHON_DIR");
  return dir.isEmpty() ? dir : QDir::toNativeSeparators(dir);
}

bool use_fake_python() {
  const QString dir = fake_python_dir();
  if (dir.isEmpty()) return false;
  const QChar list_separator = QDir::listSeparator();
  const QString path = qEnvironmentVariable("PATH");
  if (path == dir || path.startsWith(dir + list_separator)) return true;
  set_env("PATH", path.isEmpty() ? dir : dir + list_separator + path);
  return true;
}

TempFolder::TempFolder() : dir_(QDir::tempPath() + QStringLiteral("/brenvik-test-XXXXXX")) {}

QString TempFolder::path() const { return QDir::toNativeSeparators(dir_.path()); }

QString TempFolder::file(const QString& name) const {
  return paths::to_system_separators(paths::join(path(), name));
}

QString TempFolder::write_file(const QString& name, const QByteArray& content) const {
  const QString full = file(name);
  QDir().mkpath(QFileInfo(full).absolutePath());
  QFile f(full);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
    qFatal("cannot write %s", qPrintable(full));
  return full;
}

QString calls_file(const TempFolder& folder) { return folder.file(QStringLiteral("calls.jsonl")); }

QString check_calls_file(const TempFolder& folder) { return calls_file(folder) + QStringLiteral(".checks"); }

void install_scenario(const fake_python::Scenario& scenario, const TempFolder& folder) {
  scenario.install(folder.file(QStringLiteral("scenario.txt")), calls_file(folder));
}

QList<FakeCall> read_fake_calls(const QString& file) {
  QList<FakeCall> calls;
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return calls;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
    if (error.error != QJsonParseError::NoError)
      qFatal("bad record in %s: %s", qPrintable(file), line.constData());
    FakeCall call;
    for (const QJsonValue& a : o.value(QStringLiteral("argv")).toArray())
      call.argv.append(a.toString());
    const QJsonValue encoding = o.value(QStringLiteral("PYTHONIOENCODING"));
    if (encoding.isString()) call.python_io_encoding = encoding.toString();
    const QJsonValue unbuffered = o.value(QStringLiteral("PYTHONUNBUFFERED"));
    if (unbuffered.isString()) call.python_unbuffered = unbuffered.toString();
    call.cwd = o.value(QStringLiteral("cwd")).toString();
    for (const QJsonValue& fd : o.value(QStringLiteral("fds")).toArray()) call.fds.append(fd.toInt());
    call.command_line = o.value(QStringLiteral("command_line")).toString();
    for (const QJsonValue& a : o.value(QStringLiteral("crt_argv")).toArray())
      call.crt_argv.append(a.toString());
    call.console = o.value(QStringLiteral("console")).toBool();
    calls.append(call);
  }
  return calls;
}

qint64 read_pid_file(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  bool ok = false;
  const qint64 pid = f.readAll().trimmed().toLongLong(&ok);
  return ok && pid > 0 ? pid : 0;
}

bool process_running(qint64 pid) {
#ifdef Q_OS_WIN
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (!h) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
#elif defined(Q_OS_LINUX)
  // An ended process that nobody has reaped yet is still listed, as a zombie.
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray stat = f.readAll();
  const qsizetype close = stat.lastIndexOf(')');
  if (close < 0 || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
#else
  return ::kill(pid_t(pid), 0) == 0;
#endif
}

bool wait_until_ended(const QList<qint64>& pids, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  for (;;) {
    if (std::none_of(pids.cbegin(), pids.cend(), process_running)) return true;
    if (deadline.hasExpired()) return false;
    QThread::msleep(10);
  }
}

void end_process(qint64 pid) {
  if (pid <= 0) return;
#ifdef Q_OS_WIN
  if (const HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid))) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
#else
  ::kill(pid_t(pid), SIGKILL);
#endif
}

void exit_now(int status) {
  std::fflush(nullptr);
#ifdef Q_OS_WIN
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
  std::_Exit(status);
}

bool wait_for_file(const QString& path, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  while (!QFileInfo::exists(path)) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(5);
  }
  return true;
}

void touch_file(const QString& path) {
  QFile f(path);
  if (!f.exists() && !f.open(QIODevice::WriteOnly)) qFatal("cannot create %s", qPrintable(path));
}

QString describe(const FakeCall& call) {
  const QStringList& a = call.argv;
  if (a.size() > 3 && a[1] == u"-m" && a[2] == u"whisperx")
    return QStringLiteral("whisperx:") + paths::file_name(a[3]);
  if (a.size() > 2) return QFileInfo(a[1]).completeBaseName() + u':' + paths::file_name(a[2]);
  return a.join(u' ');
}

QStringList all_steps(const QString& stem) {
  return {QStringLiteral("whisperx:") + stem + QStringLiteral(".mp4"),
          QStringLiteral("srt_make:") + stem + QStringLiteral(".json"),
          QStringLiteral("srt_correct:") + stem + QStringLiteral("_raw.srt"),
          QStringLiteral("video_render:") + stem + QStringLiteral(".mp4")};
}


}  // namespace test_support
