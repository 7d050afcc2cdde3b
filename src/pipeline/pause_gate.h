// A settable event: open when set. The worker blocks on it without polling.
#pragma once

#include <condition_variable>
#include <mutex>

class PauseGate {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    if (open_) return;
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  // How many threads are blocked in wait() now: lets a caller (and a test)
  // act exactly while a run is held at the gate.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};
