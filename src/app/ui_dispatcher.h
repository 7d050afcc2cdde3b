// Carries work from the worker thread over to the UI thread, in the order it
// was issued. Each event-loop turn takes one batch, as many log lines as the
// last batches' pace says fit in a few milliseconds, so a step that prints
// hundreds of thousands of lines while it runs never freezes the window and
// still goes into the pane in large steps.
#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "pipeline/text_decode.h"

class UiDispatcher : public QObject {
  Q_OBJECT

 public:
  // `log_sink` receives consecutive log lines joined by '\n', on the UI thread.
  using LogSink = std::function<void(const QString& lines)>;

  explicit UiDispatcher(LogSink log_sink, QObject* parent = nullptr);

  // Thread-safe. Both kinds of work share one queue and keep their order.
  // An entry of the log may hold several lines, separated by '\n'.
  void post_log(QString line);
  // Lines of a step's output: each block one entry, all queued at once.
  void post_log(const QList<LineBlock>& blocks);
  void post(std::function<void()> work);

  // UI thread: carries out everything queued so far, at once.
  void flush();

  // Lines of the log (or other items) of the first batch, and the fewest a
  // batch takes while more are waiting. Consecutive log lines of a batch
  // become one insertion into the pane.
  int items_per_turn = 200;
  // The time one batch should take; then input and painting get their turn.
  int turn_budget_ms = 4;
  // While more is waiting, the next batch comes this long after the last.
  int flood_pause_ms = 1;

 private:
  struct Item {
    QString line;
    std::function<void()> work;  // empty for a log line
    qsizetype weight = 1;        // lines in `line`
  };

  // Queues `items` together and has a drain scheduled if none is.
  void push(std::vector<Item> items);
  void drain();
  void run(std::deque<Item>& batch);
  void learn(qsizetype lines, qint64 ns);

  LogSink log_sink_;
  std::mutex mutex_;
  std::deque<Item> queue_;
  bool scheduled_ = false;
  qsizetype lines_per_turn_ = 0;  // 0: not yet learnt
};
