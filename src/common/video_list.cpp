#include "common/video_list.h"

#include <atomic>

quint64 next_video_id() {
  static std::atomic<quint64> counter{0};
  return ++counter;
}

void VideoList::append(const QString& path) { entries.push_back({path, next_video_id()}); }

void VideoList::remove_at(qsizetype index) {
  if (index < 0 || index >= size()) return;
  entries.erase(entries.begin() + index);
  if (index <= cursor) --cursor;
}

qsizetype VideoList::index_of_id(quint64 id, qsizetype hint) const {
  if (hint >= 0 && hint < size() && entries[std::size_t(hint)].id == id) return hint;
  for (qsizetype i = 0; i < size(); ++i) {
    if (entries[std::size_t(i)].id == id) return i;
  }
  return -1;
}
