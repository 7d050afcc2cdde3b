#include "app/platform.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shellapi.h>
#else
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#endif

QString qt_filter_string(const QList<FileFilter>& filters) {
  QStringList parts;
  for (const auto& f : filters) parts << f.label + QStringLiteral(" (") + f.patterns + u')';
  return parts.join(QStringLiteral(";;"));
}

QString DesktopPlatform::choose_folder(QWidget* parent, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title, QString());
}

QStringList DesktopPlatform::choose_files(QWidget* parent, const QString& title,
                                          const QList<FileFilter>& filters) {
  const QString filter = qt_filter_string(filters);
  QString selected = filters.isEmpty() ? QString() : qt_filter_string({filters.front()});
  return QFileDialog::getOpenFileNames(parent, title, QString(), filter, &selected);
}

void DesktopPlatform::show_info(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

void DesktopPlatform::show_warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}

bool DesktopPlatform::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  // Japanese whatever the system's language.
  QPushButton* yes = box.addButton(QStringLiteral("はい"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("いいえ"), QMessageBox::NoRole);
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

void DesktopPlatform::bell() { QApplication::beep(); }

QString DesktopPlatform::open_with_default_app(const QString& path) {
#ifdef Q_OS_WIN
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  const std::wstring file = path.toStdWString();
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return {};
  const DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  QString text = n ? QString::fromWCharArray(buffer, int(n)).trimmed()
                   : QStringLiteral("エラーコード %1").arg(code);
  if (buffer) LocalFree(buffer);
  return text;
#else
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
#endif
}

void DesktopPlatform::exit_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}
