#include "app/desktop_session/desktop_session.h"

#include <algorithm>

TaskbarProgress taskbar_progress(const RunProgress& run, bool running, bool paused, bool stopping) {
  if (!running || stopping) return {};
  TaskbarProgress shown;
  // A failure stays visible to the end: a paused run that has lost a video
  // is still one to look at.
  shown.state = run.failed ? TaskbarProgress::State::Error
                : paused   ? TaskbarProgress::State::Paused
                           : TaskbarProgress::State::Normal;
  shown.total = std::max(1, run.total_steps);
  shown.done = std::clamp(run.done_steps, 0, shown.total);
  return shown;
}

bool keeps_awake(bool running, bool paused, bool stopping) {
  return running && !paused && !stopping;
}
