// Whether the window stays responsive while a step floods the log: a worker
// thread logs 200,000 lines as fast as it can (what a step that printed that
// many progress lines does), while a 10 ms timer on the UI thread records the
// longest gap between its ticks.
//
//   bench_log_flood [--lines N]
//
// Prints the longest UI stall, the time until every line is in the pane, and
// checks the pane's line count. Goals: stall <= 50 ms, all lines within 3 s.
// Run in a Release build, with a display (xvfb-run -a) or QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/platform.h"
#include "app/settings.h"
#include "app/subtitle_tool.h"

namespace {

// No dialogs: nothing in this program asks for one.
class SilentPlatform final : public Platform {
 public:
  QString choose_folder(QWidget*, const QString&) override { return {}; }
  QStringList choose_files(QWidget*, const QString&, const QList<FileFilter>&) override {
    return {};
  }
  void show_info(QWidget*, const QString&, const QString&) override {}
  void show_warning(QWidget*, const QString&, const QString&) override {}
  bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
  void bell() override {}
  QString open_with_default_app(const QString&) override { return {}; }
  [[noreturn]] void exit_process(int status) override { std::_Exit(status); }
};

QString line_text(int i) {
  return QStringLiteral("    progress %1/200000  潮目の明暗 シーバス")
      .arg(i, 6, 10, QLatin1Char('0'));
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 200'000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::max(1, std::atoi(argv[i + 1]));

  QApplication qapp(argc, argv);
  QTemporaryDir program_dir;
  init_settings_file(program_dir.path());
  SilentPlatform platform;
  QWidget root;
  SubtitleTool app(&root, platform);
  root.show();
  // Let the window map and paint once before the clock starts.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 300) qapp.processEvents(QEventLoop::AllEvents, 50);

  QTextDocument* doc = app.log_text->document();
  const bool pane_was_empty = app.log_text->toPlainText().isEmpty();
  const int blocks_before = pane_was_empty ? 0 : doc->blockCount();

  qint64 longest_gap_ms = 0;
  qint64 done_ms = -1;
  qint64 producer_ms = -1;
  QElapsedTimer clock;
  QElapsedTimer since_tick;

  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(10);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest_gap_ms = std::max(longest_gap_ms, since_tick.restart());
    const int in_pane = doc->blockCount() - blocks_before;
    if (done_ms < 0 && in_pane >= lines && !doc->lastBlock().text().isEmpty()) {
      done_ms = clock.elapsed();
      // Keep ticking a little: the pane repaints after the last batch too.
      QTimer::singleShot(300, &qapp, [&] { qapp.quit(); });
    }
  });
  // A run that never finishes still ends.
  QTimer::singleShot(60'000, &qapp, [&] { qapp.quit(); });

  clock.start();
  since_tick.start();
  ticker.start();
  std::thread producer([&] {
    for (int i = 1; i <= lines; ++i) app._log(line_text(i));
    producer_ms = clock.elapsed();
  });
  qapp.exec();
  ticker.stop();
  producer.join();
  app.flush_ui_updates();

  const int in_pane = doc->blockCount() - blocks_before;
  const bool last_ok = doc->lastBlock().text() == line_text(lines);
  const bool first_ok = doc->findBlockByNumber(blocks_before).text() == line_text(1);
  const bool count_ok = in_pane == lines && last_ok && first_ok;

  std::printf("platform:               %s\n", qPrintable(QGuiApplication::platformName()));
  std::printf("lines logged:           %d (worker done after %lld ms)\n", lines, producer_ms);
  std::printf("longest UI stall:       %lld ms (goal <= 50)\n", longest_gap_ms);
  if (done_ms >= 0) {
    std::printf("all lines in the pane:  %.3f s (goal <= 3)\n", double(done_ms) / 1000.0);
  } else {
    std::printf("all lines in the pane:  not within 60 s\n");
  }
  std::printf("pane line count:        %d of %d, first/last line %s -> %s\n", in_pane, lines,
              first_ok && last_ok ? "match" : "DIFFER", count_ok ? "OK" : "WRONG");
  const bool goals = count_ok && done_ms >= 0 && done_ms <= 3000 && longest_gap_ms <= 50;
  std::printf("goals:                  %s\n", goals ? "met" : "NOT met");
  return count_ok ? 0 : 1;
}
