// The video list of the main window with 100,000 videos: the folder scan that
// fills it, and the update of one row's status in the middle of it including
// the event processing and repaint that follow. Goal: one row update < 20 ms.
// Usage: bench_list [video count] [row updates]
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/subtitle_tool.h"
#include "app/video_scan.h"
#include "common/paths.h"
#include "fake_platform.h"

namespace {

double ms(qint64 ns) {
  return double(ns) / 1e6;
}

// Names clip000001.mp4 … with the four extension spellings in turn.
bool make_videos(const QString& folder, int count) {
  static const char* const kExtensions[] = {".mp4", ".MP4", ".mov", ".MOV"};
  const QByteArray base = QFile::encodeName(folder) + '/';
  char name[64];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(name, sizeof name, "clip%06d%s", i, kExtensions[i % 4]);
    const int fd = ::open((base + name).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

// Lets the window finish what the last change asked for, then paints the list now.
void settle(SubtitleTool& app) {
  QCoreApplication::processEvents();
  app.listbox->viewport()->repaint();
}

struct Stats {
  std::vector<qint64> ns;
  void add(qint64 v) { ns.push_back(v); }
  void print(const char* what) const {
    std::vector<qint64> s = ns;
    std::sort(s.begin(), s.end());
    const auto worst_at = std::max_element(ns.begin(), ns.end()) - ns.begin();
    std::printf("%-46s best %8.3f ms  median %8.3f ms  worst %8.3f ms (run %td of %zu)\n", what,
                ms(s.front()), ms(s[s.size() / 2]), ms(s.back()), worst_at + 1, s.size());
  }
  qint64 worst() const { return *std::max_element(ns.begin(), ns.end()); }
  qint64 median() const {
    std::vector<qint64> s = ns;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int videos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int updates = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);

  QTemporaryDir program_dir;  // the settings file; removed on return
  QTemporaryDir video_dir;    // the videos; removed with everything in it on return
  if (!program_dir.isValid() || !video_dir.isValid()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  init_settings_file(program_dir.path());
  const QString folder = paths::to_system_separators(video_dir.path());
  QElapsedTimer make_timer;
  make_timer.start();
  if (!make_videos(folder, videos)) {
    std::fprintf(stderr, "cannot create the video files\n");
    return 1;
  }
  std::printf("platform %s, %d empty video files made in %.0f ms\n",
              qPrintable(QGuiApplication::platformName()), videos, ms(make_timer.nsecsElapsed()));

  FakePlatform platform;
  auto root = std::make_unique<QWidget>();
  auto app = std::make_unique<SubtitleTool>(root.get(), platform);
  root->show();
  settle(*app);
  app->folder_path = folder;

  // The scan and the filling of the list, then the first paint of the full list.
  // The first run fills an empty list; later runs replace a full one.
  Stats refresh_stats, paint_stats, total_stats;
  for (int r = 0; r < 5; ++r) {
    QElapsedTimer t;
    t.start();
    app->_refresh_files();
    const qint64 refreshed = t.nsecsElapsed();
    settle(*app);
    const qint64 total = t.nsecsElapsed();
    refresh_stats.add(refreshed);
    paint_stats.add(total - refreshed);
    total_stats.add(total);
    if (r == 0) {
      std::printf("first _refresh_files: %.1f ms, then events + paint %.1f ms; rows %d\n",
                  ms(refreshed), ms(total - refreshed), app->listbox->count());
    }
  }
  // The scan alone, to split the figure above into scan and list filling.
  Stats scan_stats;
  for (int r = 0; r < 5; ++r) {
    QElapsedTimer t;
    t.start();
    const QStringList found = scan_folder(folder);
    scan_stats.add(t.nsecsElapsed());
  }
  refresh_stats.print("_refresh_files (scan + fill)");
  scan_stats.print("  of which scan_folder alone");
  paint_stats.print("following processEvents + repaint");
  total_stats.print("together");
  if (app->listbox->count() != videos) {
    std::fprintf(stderr, "expected %d rows, found %d\n", videos, app->listbox->count());
    return 1;
  }

  const qsizetype k = videos / 2;
  // A row update only repaints when its text changes: put the row back to a
  // different status, outside the timing, before each timed update.
  auto time_updates = [&](const char* what) {
    Stats total, call, events, paint;
    for (int i = 0; i < updates; ++i) {
      app->_update_listbox_status(k, QStringLiteral("処理中"));
      settle(*app);
      QElapsedTimer t;
      t.start();
      app->_update_listbox_status(k, QStringLiteral("完了"));
      const qint64 called = t.nsecsElapsed();
      QCoreApplication::processEvents();
      const qint64 processed = t.nsecsElapsed();
      app->listbox->viewport()->repaint();
      const qint64 done = t.nsecsElapsed();
      total.add(done);
      call.add(called);
      events.add(processed - called);
      paint.add(done - processed);
    }
    std::printf("%s\n", what);
    total.print("  one row update, all of it");
    call.print("    _update_listbox_status call");
    events.print("    processEvents after it");
    paint.print("    viewport repaint after that");
    return std::pair{total, events};
  };

  // The row at the top of the list, as left by the scan: the middle row is out of sight.
  const auto [hidden, hidden_events] = time_updates("middle row, out of sight:");
  // The same row scrolled into view, so that its repaint is real work.
  app->listbox->scrollToItem(app->listbox->item(int(k)), QAbstractItemView::PositionAtCenter);
  settle(*app);
  const auto [visible, visible_events] = time_updates("middle row, scrolled into view:");

  // An empty round for comparison: the same event processing and repaint, no update.
  {
    Stats s;
    for (int i = 0; i < updates; ++i) {
      QElapsedTimer t;
      t.start();
      settle(*app);
      s.add(t.nsecsElapsed());
    }
    s.print("processEvents + repaint alone, row in view");
  }

  // Which of the item changes a row update makes is followed by the long event
  // processing: each alone on the row in view, then processEvents timed.
  {
    QListWidgetItem* item = app->listbox->item(int(k));
    const QString base = item->text();
    struct Step {
      const char* what;
      std::function<void(int)> change;
    };
    const Step steps[] = {
        {"setText (new text)", [&](int i) { item->setText(base + QString::number(i)); }},
        {"setForeground (new colour)",
         [&](int i) { item->setForeground(QColor(i % 2 ? 0x10b981 : 0xef4444)); }},
        {"setSelected(false), row not selected", [&](int) { item->setSelected(false); }},
        {"setData(Qt::UserRole) (no size role)", [&](int i) { item->setData(Qt::UserRole, i); }},
    };
    std::printf("processEvents after one item change (row in view):\n");
    for (const Step& step : steps) {
      Stats s;
      for (int i = 0; i < updates; ++i) {
        settle(*app);
        step.change(i);
        QElapsedTimer t;
        t.start();
        QCoreApplication::processEvents();
        s.add(t.nsecsElapsed());
      }
      s.print((std::string("  after ") + step.what).c_str());
    }
  }

  // The event processing after a change grows with the row count: report it per row.
  std::printf("event processing after a change: %.1f ns per listed row (median, row in view)\n",
              double(visible_events.median()) / double(videos));
  const qint64 median = std::max(hidden.median(), visible.median());
  const qint64 worst = std::max(hidden.worst(), visible.worst());
  std::printf("row update: median %.3f ms, worst %.3f ms (goal < 20 ms: median %s, worst %s)\n",
              ms(median), ms(worst), ms(median) < 20.0 ? "met" : "MISSED",
              ms(worst) < 20.0 ? "met" : "MISSED");

  app.reset();
  root.reset();
  return 0;
}
