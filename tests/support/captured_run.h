// A command run through the step runner with everything it handed on kept
// whole, for tests that look at a run after its end, and the lines of the
// blocks a step hands on. Production code never keeps a step's output: it
// hands it on as it arrives, in blocks.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "pipeline/process_runner.h"
#include "pipeline/step_log.h"
#include "pipeline/text_decode.h"

namespace test_support {

// The lines of `blocks`, in order.
inline QStringList lines_of(const QList<LineBlock>& blocks) {
  QStringList lines;
  for (const LineBlock& block : blocks) lines += block.lines();
  return lines;
}

// run_process() with both streams gathered.
struct CapturedRun {
  ProcessResult result;
  QByteArray out;
  QByteArray err;
};

inline CapturedRun capture_process(const QStringList& argv) {
  CapturedRun run;
  // Standard error may come on a thread of the runner's own (Windows), never
  // at the same time as itself: each stream has its own buffer.
  run.result = run_process(
      argv, [&run](QByteArrayView bytes) { run.out += bytes; },
      [&run](QByteArrayView bytes) { run.err += bytes; });
  return run;
}

// run_step() with the log lines it handed on gathered.
struct CollectedStep {
  QStringList lines;
  bool success = false;
};

inline CollectedStep collect_step(QStringView description, const QStringList& argv) {
  CollectedStep step;
  step.success = run_step(description, argv, [&step](const QList<LineBlock>& blocks) {
    step.lines += lines_of(blocks);
  });
  return step;
}

}  // namespace test_support
