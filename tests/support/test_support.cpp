#include "test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include "app/paths.h"

#ifdef Q_OS_WIN
#include <stdlib.h>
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

}  // namespace test_support
