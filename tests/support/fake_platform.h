// A scripted stand-in for the desktop: records every request and gives the
// answers queued by the test. Nothing here waits on a real dialog.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>

#include "app/desktop_session/desktop_session.h"
#include "app/platform.h"

struct ExitRequested : std::runtime_error {
  explicit ExitRequested(int s) : std::runtime_error("exit requested"), status(s) {}
  int status;
};

// Writes down what the window asks of the desktop, one line per request:
// "keep awake", "let sleep", "progress normal 4/12" (hidden, normal, paused,
// error), "attention".
class RecordingDesktopSession final : public DesktopSession {
 public:
  explicit RecordingDesktopSession(QStringList& events) : events_(events) {}
  void keep_awake(bool on) override {
    events_ << (on ? QStringLiteral("keep awake") : QStringLiteral("let sleep"));
  }
  void show_progress(const TaskbarProgress& p) override {
    static const char* const names[] = {"hidden", "normal", "paused", "error"};
    QString e = QStringLiteral("progress ") + QLatin1StringView(names[int(p.state)]);
    if (p.state != TaskbarProgress::State::Hidden)
      e += QStringLiteral(" %1/%2").arg(p.done).arg(p.total);
    events_ << e;
  }
  void request_attention() override { events_ << QStringLiteral("attention"); }

 private:
  QStringList& events_;
};

class FakePlatform final : public Platform {
 public:
  struct Box {
    QString kind;  // "info", "warning", "question", "choice"
    QString title;
    QString text;
    QStringList buttons;     // a choice's buttons, left to right
    int default_button = -1;  // a choice's Enter button
  };
  struct FilePick {
    QString title;
    QList<FileFilter> filters;
  };

  // Scripted answers, taken in order; when a queue is empty the picker is
  // cancelled and a question is answered no.
  std::deque<QString> folder_answers;
  std::deque<QStringList> files_answers;
  std::deque<bool> yes_no_answers;
  // Index of the button pressed for each ask_choice, or -1 (closed); when empty, -1.
  std::deque<int> choice_answers;
  // Error text returned by the next open requests ("" is success).
  std::deque<QString> open_results;

  QStringList folder_titles;
  QList<FilePick> file_picks;
  QList<Box> boxes;
  QStringList opened;
  int bells = 0;
  QList<int> exits;
  // What the window asked of the desktop session (see RecordingDesktopSession).
  QStringList desktop_events;
  // When set, makes the window's desktop session instead of the recording one.
  std::function<std::unique_ptr<DesktopSession>(QWidget*)> desktop_factory;

  QString choose_folder(QWidget*, const QString& title) override {
    folder_titles << title;
    if (folder_answers.empty()) return {};
    QString a = folder_answers.front();
    folder_answers.pop_front();
    return a;
  }
  QStringList choose_files(QWidget*, const QString& title,
                           const QList<FileFilter>& filters) override {
    file_picks.append({title, filters});
    if (files_answers.empty()) return {};
    QStringList a = files_answers.front();
    files_answers.pop_front();
    return a;
  }
  void show_info(QWidget*, const QString& title, const QString& text) override {
    boxes.append({QStringLiteral("info"), title, text, {}, -1});
  }
  void show_warning(QWidget*, const QString& title, const QString& text) override {
    boxes.append({QStringLiteral("warning"), title, text, {}, -1});
  }
  bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
    boxes.append({QStringLiteral("question"), title, text, {}, -1});
    if (yes_no_answers.empty()) return false;
    bool a = yes_no_answers.front();
    yes_no_answers.pop_front();
    return a;
  }
  int ask_choice(QWidget*, const QString& title, const QString& text, const QStringList& buttons,
                 int default_button) override {
    boxes.append({QStringLiteral("choice"), title, text, buttons, default_button});
    if (choice_answers.empty()) return -1;
    int a = choice_answers.front();
    choice_answers.pop_front();
    return a;
  }
  void bell() override { ++bells; }
  QString open_with_default_app(const QString& path) override {
    opened << path;
    if (open_results.empty()) return {};
    QString r = open_results.front();
    open_results.pop_front();
    return r;
  }
  std::unique_ptr<DesktopSession> desktop_session(QWidget* window) override {
    if (desktop_factory) return desktop_factory(window);
    return std::make_unique<RecordingDesktopSession>(desktop_events);
  }
  // Thrown so that a test can see the request without its process ending.
  [[noreturn]] void exit_process(int status) override {
    exits << status;
    throw ExitRequested(status);
  }
};
