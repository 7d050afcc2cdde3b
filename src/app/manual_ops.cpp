// The main window's three ways into the manual. Each opens a new, independent
// manual window with the active palette; the main window keeps no reference.
#include <QLineEdit>

#include "app/subtitle_tool.h"
#include "manual/manual_search.h"
#include "manual/manual_window.h"

void SubtitleTool::_open_manual() {
  ManualWindow::open(root, *T);
}

void SubtitleTool::_show_specs() {
  ManualWindow::open(root, *T, {}, QStringLiteral("specs"));
}

void SubtitleTool::_search_help(QEvent* /*event*/) {
  const QString query = trim_unicode_space(help_entry->text());
  // The placeholder begins with the magnifier, so a text that does is never
  // taken as a query.
  if (query.isEmpty() || query.startsWith(u"🔍")) return;
  ManualWindow::open(root, *T, query);
}
