// Keeping the system awake during a run and showing the run's progress
// outside the window (taskbar button, launcher entry), behind one small
// interface with one implementation per desktop: Windows, D-Bus, none. The
// window owns one and tells it only what changed; which values to show is
// decided here by plain functions.
#pragma once

#include <memory>

#include "pipeline/batch_engine.h"

class QWidget;

// What the taskbar button or the launcher entry shows of a run.
struct TaskbarProgress {
  enum class State { Hidden, Normal, Paused, Error };
  State state = State::Hidden;
  // done of total; total is at least 1 while shown, both 0 when hidden.
  int done = 0;
  int total = 0;

  friend bool operator==(const TaskbarProgress&, const TaskbarProgress&) = default;
};

// The progress to show for a run in the given state. Hidden when no run is
// active or a stop has been confirmed; red from the first failed video on,
// even while paused; yellow while paused; else normal.
TaskbarProgress taskbar_progress(const RunProgress& run, bool running, bool paused, bool stopping);

// Whether the system is to be kept awake: only while a run goes on, not
// paused and not being stopped.
bool keeps_awake(bool running, bool paused, bool stopping);

// Called on the UI thread only, and only with changes: keep_awake alternates
// between true and false, show_progress gets a value other than the last.
class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  // Keeps the system from sleeping for idleness (the display may still turn
  // off, an explicit sleep is not blocked), or lets it sleep again.
  virtual void keep_awake(bool on) = 0;
  virtual void show_progress(const TaskbarProgress& progress) = 0;
  // The run has ended while the window is not the active one.
  virtual void request_attention() = 0;
};

// For a desktop without either: nothing is kept awake, nothing is shown.
class NullDesktopSession final : public DesktopSession {
 public:
  void keep_awake(bool) override {}
  void show_progress(const TaskbarProgress&) override {}
  void request_attention() override {}
};

// The implementation for the system the program was built for, on `window`,
// the main window.
std::unique_ptr<DesktopSession> make_desktop_session(QWidget* window);
