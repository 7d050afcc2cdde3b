// The list of videos a run walks. The window holds its current list through a
// shared pointer; a run keeps the list it began with alive for its whole
// length, even after a scan or a clear gives the window a new one.
#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <vector>

struct VideoEntry {
  QString path;
  quint64 id = 0;  // unique for the program's life; row updates find their row by it
};

struct VideoList {
  std::vector<VideoEntry> entries;
  // Index of the entry a run is working on, or -1. Deleting an entry at or
  // before it moves it back, so the run neither skips nor repeats a video.
  qsizetype cursor = -1;

  qsizetype size() const { return qsizetype(entries.size()); }
  bool empty() const { return entries.empty(); }

  void append(const QString& path);
  void remove_at(qsizetype index);
  // Row position of the entry with this id, or -1.
  qsizetype index_of_id(quint64 id, qsizetype hint = -1) const;
};

using VideoListPtr = std::shared_ptr<VideoList>;

// A new entry id; never 0.
quint64 next_video_id();
