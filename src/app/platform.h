// The seam between the application and the desktop: pickers, message boxes,
// the bell, opening a file with its default application, keeping the system
// awake and showing progress outside the window, and ending the process. The application uses
// DesktopPlatform; tests use a scripted fake.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

class DesktopSession;
class QWidget;

struct FileFilter {
  QString label;     // "動画ファイル"
  QString patterns;  // "*.mp4 *.MP4 *.mov *.MOV"
};

class Platform {
 public:
  virtual ~Platform() = default;

  // A folder chosen by the user, or an empty string when cancelled.
  virtual QString choose_folder(QWidget* parent, const QString& title) = 0;
  // The files chosen by the user in the picker's order; empty when cancelled.
  // The first filter is in effect when the picker opens.
  virtual QStringList choose_files(QWidget* parent, const QString& title,
                                   const QList<FileFilter>& filters) = 0;
  virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void show_warning(QWidget* parent, const QString& title, const QString& text) = 0;
  // A modal question with the buttons はい / いいえ; true for はい.
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
  // A modal question with the given buttons, left to right. Returns the index of
  // the button pressed, or -1 when the box was closed without one (Esc or the
  // title bar's close). Enter presses `default_button`.
  virtual int ask_choice(QWidget* parent, const QString& title, const QString& text,
                         const QStringList& buttons, int default_button) = 0;
  virtual void bell() = 0;
  // Opens the file with the default application without waiting for it.
  // Returns an empty string on success, otherwise the system's description of the failure.
  virtual QString open_with_default_app(const QString& path) = 0;
  // Ends the process at once: no destructors, no waiting for threads or children.
  [[noreturn]] virtual void exit_process(int status) = 0;
  // Keeping awake and progress outside `window`, the main window, for as
  // long as the window lives. This default keeps nothing awake and shows nothing.
  virtual std::unique_ptr<DesktopSession> desktop_session(QWidget* window);
};

// The real desktop: Qt's dialogs, the system's "open" action, an immediate exit.
class DesktopPlatform final : public Platform {
 public:
  QString choose_folder(QWidget* parent, const QString& title) override;
  QStringList choose_files(QWidget* parent, const QString& title,
                           const QList<FileFilter>& filters) override;
  void show_info(QWidget* parent, const QString& title, const QString& text) override;
  void show_warning(QWidget* parent, const QString& title, const QString& text) override;
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
  int ask_choice(QWidget* parent, const QString& title, const QString& text,
                 const QStringList& buttons, int default_button) override;
  void bell() override;
  QString open_with_default_app(const QString& path) override;
  [[noreturn]] void exit_process(int status) override;
  std::unique_ptr<DesktopSession> desktop_session(QWidget* window) override;
};

// Qt's file-dialog filter string for the filters, e.g. "動画ファイル (*.mp4 *.MP4);;...".
QString qt_filter_string(const QList<FileFilter>& filters);
