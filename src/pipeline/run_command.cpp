#include "app/subtitle_tool.h"
#include "pipeline/process_runner.h"
#include "pipeline/text_decode.h"

bool SubtitleTool::_run_command(const QStringList& cmd, const QString& description) {
  _log(step_start_line(description));
  // Nothing is logged while the child runs; its output follows once it has ended.
  const StepLog report = run_step(description, cmd);
  for (const QString& line : report.lines) _log(line);
  return report.success;
}
