#include "app/ui_dispatcher.h"

#include <QElapsedTimer>
#include <QMetaObject>

UiDispatcher::UiDispatcher(LogSink log_sink, QObject* parent)
    : QObject(parent), log_sink_(std::move(log_sink)) {}

void UiDispatcher::post_log(QString line) { push(Item{std::move(line), {}}); }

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
      const auto n =
          std::min<std::size_t>(queue_.size(), std::size_t(std::max(1, items_per_turn)));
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
