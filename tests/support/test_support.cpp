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

#ifdef Q_OS_WIN
#include <stdlib.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/syscall.h>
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

QString TempFolder::file(const QString& name) const { return paths::join(path(), name); }

QString TempFolder::write_file(const QString& name, const QByteArray& content) const {
  const QString full = file(name);
  QDir().mkpath(QFileInfo(full).absolutePath());
  QFile f(full);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
    qFatal("cannot write %s", qPrintable(full));
  return full;
}

QString calls_file(const TempFolder& folder) { return folder.file(QStringLiteral("calls.jsonl")); }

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
    call.cwd = o.value(QStringLiteral("cwd")).toString();
    for (const QJsonValue& fd : o.value(QStringLiteral("fds")).toArray()) call.fds.append(fd.toInt());
    calls.append(call);
  }
  return calls;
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

bool some_thread_waits_on(const void* object, std::size_t size) {
#ifdef Q_OS_LINUX
  const quintptr lo = quintptr(object);
  const quintptr hi = lo + size;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(tasks.filePath(tid) + QStringLiteral("/syscall"));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> words = f.readAll().simplified().split(' ');
    if (words.size() < 2 || words[0].toLong() != SYS_futex) continue;
    QByteArray address = words[1];
    if (address.startsWith("0x")) address = address.mid(2);
    bool ok = false;
    const quintptr at = quintptr(address.toULongLong(&ok, 16));
    if (ok && at >= lo && at < hi) return true;
  }
#else
  Q_UNUSED(object);
  Q_UNUSED(size);
#endif
  return false;
}

}  // namespace test_support
