// Carries work from the worker thread over to the UI thread, in the order it
// was issued. Log lines are taken in by the hundred, for a few milliseconds
// per event-loop turn, so a step that prints hundreds of thousands of lines
// while it runs never freezes the window.
#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <mutex>

class UiDispatcher : public QObject {
  Q_OBJECT

 public:
  // `log_sink` receives consecutive log lines joined by '\n', on the UI thread.
  using LogSink = std::function<void(const QString& lines)>;

  explicit UiDispatcher(LogSink log_sink, QObject* parent = nullptr);

  // Thread-safe. Both kinds of work share one queue and keep their order.
  // An entry of the log may hold several lines, separated by '\n'.
  void post_log(QString line);
  // The same for an entry known to hold `lines` lines.
  void post_log(QString entry, qsizetype lines);
  void post(std::function<void()> work);

  // UI thread: carries out everything queued so far, at once.
  void flush();

  // How many lines of the log (or other items) are carried out together:
  // consecutive log lines become one insertion into the pane.
  int items_per_turn = 200;
  // An event-loop turn goes on taking such batches while it has run for less
  // than this; then input and painting get their turn.
  int turn_budget_ms = 4;

 private:
  struct Item {
    QString line;
    std::function<void()> work;  // empty for a log line
    qsizetype weight = 1;        // lines in `line`
  };

  void push(Item item);
  void drain();
  void run(std::deque<Item>& batch);

  LogSink log_sink_;
  std::mutex mutex_;
  std::deque<Item> queue_;
  bool scheduled_ = false;
};
