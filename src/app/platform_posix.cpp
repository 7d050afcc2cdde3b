// The POSIX half of the desktop seam: xdg-open for a file, and an immediate
// end of the process.
#include "app/platform.h"

#include <QFile>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

QString DesktopPlatform::open_with_default_app(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    return QString::fromLocal8Bit(std::strerror(errno)) + QStringLiteral(": ") + path;
  }
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    return QStringLiteral("No application to open files is available (xdg-open not found): ") +
           path;
  }
  // xdg-open may stay with the player until it ends, so it cannot be waited
  // for; ask the desktop's MIME database for a handler first instead.
  const QString query = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
  if (!query.isEmpty()) {
    const QString type = QMimeDatabase().mimeTypeForFile(path).name();
    QProcess probe;
    probe.start(query, {QStringLiteral("query"), QStringLiteral("default"), type});
    if (probe.waitForFinished(3000) && probe.exitStatus() == QProcess::NormalExit &&
        probe.readAllStandardOutput().trimmed().isEmpty()) {
      return QStringLiteral("No application is registered for %1 files: %2").arg(type, path);
    }
  }
  if (!QProcess::startDetached(opener, {path})) {
    return QStringLiteral("Could not start xdg-open: ") + path;
  }
  return {};
}

void DesktopPlatform::exit_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}
