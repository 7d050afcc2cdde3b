#include "app/ui_dispatcher.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>

UiDispatcher::UiDispatcher(LogSink log_sink, QObject* parent)
    : QObject(parent), log_sink_(std::move(log_sink)) {}

void UiDispatcher::post_log(QString line) {
  // Counted here, on the posting thread, so that the UI thread's batches are
  // measured in lines whatever the entries hold.
  const qsizetype weight = 1 + line.count(u'\n');
  push(Item{std::move(line), {}, weight});
}

void UiDispatcher::post_log(QString entry, qsizetype lines) {
  push(Item{std::move(entry), {}, std::max<qsizetype>(lines, 1)});
}

void UiDispatcher::post(std::function<void()> work) { push(Item{QString(), std::move(work)}); }

void UiDispatcher::push(Item item) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    if (!scheduled_) {
      scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) QMetaObject::invokeMethod(this, &UiDispatcher::drain, Qt::QueuedConnection);
}

void UiDispatcher::drain() {
  QElapsedTimer turn;
  turn.start();
  for (;;) {
    std::deque<Item> batch;
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {  // flush() has taken everything meanwhile
        scheduled_ = false;
        return;
      }
      // At least one item, then as many as stay within the batch's lines.
      const qsizetype limit = std::max(1, items_per_turn);
      qsizetype taken = 0;
      std::size_t n = 0;
      do {
        taken += queue_[n].weight;
        ++n;
      } while (n < queue_.size() && taken + queue_[n].weight <= limit);
      batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + std::ptrdiff_t(n)));
      queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
      more = !queue_.empty();
      scheduled_ = more;
    }
    run(batch);
    if (!more) return;
    // Posted again rather than looped on, so input and painting get their turn
    // in between.
    if (turn.elapsed() >= turn_budget_ms) {
      QMetaObject::invokeMethod(this, &UiDispatcher::drain, Qt::QueuedConnection);
      return;
    }
  }
}

void UiDispatcher::flush() {
  std::deque<Item> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  run(batch);
}

void UiDispatcher::run(std::deque<Item>& batch) {
  QString lines;
  bool have_lines = false;
  auto emit_lines = [&] {
    if (have_lines) log_sink_(lines);
    lines.clear();
    have_lines = false;
  };
  for (auto& item : batch) {
    if (item.work) {
      emit_lines();
      item.work();
    } else {
      if (have_lines) lines += u'\n';
      lines += item.line;
      have_lines = true;
    }
  }
  emit_lines();
}
