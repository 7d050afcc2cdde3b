#include "app/subtitle_tool.h"
#include "pipeline/batch_engine.h"

bool SubtitleTool::_run_command(const QStringList& cmd, const QString& description) {
  return run_logged_step(run_view_, cmd, description);
}
