#include "app/ui_dispatcher.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <utility>

UiDispatcher::UiDispatcher(LogSink log_sink, QObject* parent)
    : QObject(parent), log_sink_(std::move(log_sink)) {}

void UiDispatcher::post_log(QString line) {
  // Counted here, on the posting thread, so that the UI thread's batches are
  // measured in lines whatever the entries hold.
  const qsizetype weight = 1 + line.count(u'\n');
  std::vector<Item> items;
  items.push_back(Item{std::move(line), {}, weight});
  push(std::move(items));
}

void UiDispatcher::post_log(const QList<LineBlock>& blocks) {
  std::vector<Item> items;
  items.reserve(std::size_t(blocks.size()));
  for (const LineBlock& block : blocks)
    items.push_back(Item{block.text, {}, std::max<qsizetype>(block.count, 1)});
  push(std::move(items));
}

void UiDispatcher::post(std::function<void()> work) {
  std::vector<Item> items;
  items.push_back(Item{QString(), std::move(work)});
  push(std::move(items));
}

void UiDispatcher::push(std::vector<Item> items) {
  if (items.empty()) return;
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), std::make_move_iterator(items.begin()),
                  std::make_move_iterator(items.end()));
    schedule = !std::exchange(scheduled_, true);
  }
  if (schedule) QMetaObject::invokeMethod(this, &UiDispatcher::drain, Qt::QueuedConnection);
}

void UiDispatcher::drain() {
  std::deque<Item> batch;
  qsizetype lines = 0;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {  // flush() has taken everything meanwhile
      scheduled_ = false;
      return;
    }
    // At least one item, then as many as stay within the batch's lines.
    const qsizetype limit = std::max<qsizetype>(
        1, lines_per_turn_ > 0 ? lines_per_turn_ : qsizetype(items_per_turn));
    std::size_t n = 0;
    do {
      lines += queue_[n].weight;
      ++n;
    } while (n < queue_.size() && lines + queue_[n].weight <= limit);
    batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + std::ptrdiff_t(n)));
    queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
    more = !queue_.empty();
    scheduled_ = more;
  }
  QElapsedTimer took;
  took.start();
  run(batch);
  if (!more) return;
  // Only a batch cut short by its limit tells how many lines fit in a turn.
  learn(lines, took.nsecsElapsed());
  // The next batch waits for a timer rather than being posted: a posted one
  // would run before timers that are due (the event loops take posted events
  // first), so a flood would hold them up for two batches and a paint.
  QTimer::singleShot(flood_pause_ms, Qt::PreciseTimer, this, &UiDispatcher::drain);
}

void UiDispatcher::learn(qsizetype lines, qint64 ns) {
  const qsizetype floor = std::max(1, items_per_turn);
  const double budget_ns = double(std::max(1, turn_budget_ms)) * 1e6;
  const double fit = budget_ns * double(lines) / double(std::max<qint64>(ns, 1));
  const qsizetype now = lines_per_turn_ > 0 ? lines_per_turn_ : floor;
  // At most twice as many as last time, so one fast batch cannot make the
  // next one huge; fewer at once when batches have become slow.
  lines_per_turn_ = std::clamp(qsizetype(std::min(fit, 1e9)), floor, std::max(floor, 2 * now));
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
