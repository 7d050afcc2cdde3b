// What the two platform halves of the step runner share: the capture buffer
// and the texts for a command that could not be started.
#pragma once

#include "pipeline/process_runner.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <mutex>
#include <vector>

namespace process_detail {

// Reads grow the buffer so that at least this much room is free: with 1 MiB
// pipes a read can take a whole pipe's worth at once.
constexpr qsizetype kMinFreeRoom = qsizetype(1) << 20;
constexpr qsizetype kFirstRoom = qsizetype(64) << 10;

// Bytes of a stream, read straight into the QByteArray that the caller gets;
// `used` of its bytes are real, the rest is room for the next read.
struct Capture {
  QByteArray buf;
  qsizetype used = 0;
  // When set, the bytes go there instead; buf is then only a reused window.
  const OutputSink* sink = nullptr;

  char* room(qsizetype* size) {
    if (sink) {
      if (buf.size() < kMinFreeRoom) buf.resize(kMinFreeRoom);
      *size = buf.size();
      return buf.data();
    }
    if (buf.size() - used < kFirstRoom || (used >= kMinFreeRoom && buf.size() - used < kMinFreeRoom)) {
      const qsizetype want = used < kMinFreeRoom ? std::max(used * 2, 2 * kFirstRoom)
                                                 : std::max(used + used / 2, used + kMinFreeRoom);
      buf.resize(want);  // the new room is left uninitialised
    }
    *size = buf.size() - used;
    return buf.data() + used;
  }
  void took(qsizetype n) {
    if (sink) {
      (*sink)(QByteArrayView(buf.constData(), n));
    } else {
      used += n;
    }
  }
  QByteArray take() {
    if (sink) return {};
    buf.truncate(used);
    return std::move(buf);
  }
};

// Variables a step gets when its inherited environment has no value for them:
// Python on Windows otherwise writes to pipes in the ANSI code page, and
// everywhere it holds back its standard output to a pipe in blocks of 8 KiB,
// so a step's lines would reach the log long after they were printed.
struct ChildDefault {
  const char* name;
  const char* value;
};
inline constexpr ChildDefault kChildDefaults[] = {
    {"PYTHONIOENCODING", "utf-8"},
    {"PYTHONUNBUFFERED", "1"},
};

// What each platform keeps of the steps running now, for end_running_steps():
// shared by the worker that starts and ends a step and whoever ends the tool.
template <class T>
class RunningSet {
 public:
  void add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
  }
  template <class Pred>
  void remove_if(Pred pred) {
    std::lock_guard lock(mutex_);
    std::erase_if(items_, pred);
  }
  // Calls `fn` for each item while holding the set: none is removed meanwhile.
  template <class Fn>
  void for_each(Fn fn) {
    std::lock_guard lock(mutex_);
    for (const T& item : items_) fn(item);
  }

 private:
  std::mutex mutex_;
  std::vector<T> items_;
};

// The platform's half of run_process(): `argv` is never empty.
ProcessResult spawn_and_wait(const QStringList& argv, const OutputSink& on_stdout,
                             const OutputSink& on_stderr);

QString not_found_text(const QString& program);
QString start_failed_text(const QString& program, const QString& why);

}  // namespace process_detail
