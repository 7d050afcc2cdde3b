// Whether the window stays responsive while a step floods the log: one step
// (this program, started again with --generate) prints 200,000 lines as fast
// as it can, and they reach the pane while it runs, through the step runner
// and the window's dispatcher as in a real run; a 2 ms timer on the UI thread
// records the longest gap between its ticks.
//
//   bench_log_flood [--lines N]
//
// Prints the longest UI stall, the time from the step's end until every line
// is in the pane, and checks the pane's lines. Goals: stall < 16 ms, all lines
// within 3 s of the step's end. Run in a Release build, with a display
// (xvfb-run -a) or QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <time.h>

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
  int ask_choice(QWidget*, const QString&, const QString&, const QStringList&, int) override {
    return -1;
  }
  void bell() override {}
  QString open_with_default_app(const QString&) override { return {}; }
  [[noreturn]] void exit_process(int status) override { std::_Exit(status); }
};

// CPU time of the calling thread: what the UI thread itself spent, which on a
// shared, loaded machine says more about its stalls than the wall clock.
qint64 thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

QString line_text(int i) {
  return QStringLiteral("progress %1/200000  潮目の明暗 シーバス").arg(i, 6, 10, QLatin1Char('0'));
}

// The child: the lines on standard output, in large writes.
int generate(int lines) {
  QByteArray block;
  for (int i = 1; i <= lines; ++i) {
    block += line_text(i).toUtf8();
    block += '\n';
    if (block.size() >= 65536 || i == lines) {
      if (std::fwrite(block.constData(), 1, std::size_t(block.size()), stdout) !=
          std::size_t(block.size()))
        return 3;
      block.clear();
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 200'000;
  bool child = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--generate") == 0) child = true;
    if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc)
      lines = std::max(1, std::atoi(argv[i + 1]));
  }
  if (child) return generate(lines);

  QApplication qapp(argc, argv);
  QTemporaryDir program_dir;
  init_settings_file(program_dir.path());
  SilentPlatform platform;
  QWidget root;
  SubtitleTool app(&root, platform);
  root.show();
  // A line in the fonts the flood uses, as the header and step lines of a real
  // run would have been: the first use of a font is not the flood's cost.
  app._log(QStringLiteral("[1/1] 処理開始: 潮目の明暗 シーバス.mp4"));
  // Let the window map and paint once before the clock starts.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 300) qapp.processEvents(QEventLoop::AllEvents, 50);

  QTextDocument* doc = app.log_text->document();
  const bool pane_was_empty = app.log_text->toPlainText().isEmpty();
  const int blocks_before = pane_was_empty ? 0 : doc->blockCount();

  const QString start_line = QStringLiteral("  ▷ bench");
  const QString indent = QStringLiteral("    ");
  const QStringList step{QCoreApplication::applicationFilePath(), QStringLiteral("--generate"),
                         QStringLiteral("--lines"), QString::number(lines)};
  const int expected = lines + 1;  // the start line and the output's lines

  qint64 longest_gap_ms = 0;
  qint64 longest_busy_us = 0;  // UI thread CPU time between two ticks
  qint64 last_cpu_us = 0;
  int busy_over_8ms = 0;
  qint64 done_ms = -1;
  std::atomic<qint64> step_end_ms{-1};
  qint64 first_line_ms = -1;
  bool ok = false;
  QElapsedTimer clock;
  QElapsedTimer since_tick;

  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(2);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest_gap_ms = std::max(longest_gap_ms, since_tick.restart());
    const qint64 cpu = thread_cpu_us();
    longest_busy_us = std::max(longest_busy_us, cpu - last_cpu_us);
    if (cpu - last_cpu_us > 8000) ++busy_over_8ms;
    last_cpu_us = cpu;
    const int in_pane = doc->blockCount() - blocks_before;
    if (first_line_ms < 0 && in_pane >= 2) first_line_ms = clock.elapsed();
    if (done_ms < 0 && in_pane >= expected && !doc->lastBlock().text().isEmpty()) {
      done_ms = clock.elapsed();
      // Keep ticking a little: the pane repaints after the last batch too.
      QTimer::singleShot(300, &qapp, [&] { qapp.quit(); });
    }
  });
  // A run that never finishes still ends.
  QTimer::singleShot(60'000, &qapp, [&] { qapp.quit(); });

  const qint64 ui_cpu_start_us = thread_cpu_us();
  last_cpu_us = ui_cpu_start_us;
  clock.start();
  since_tick.start();
  ticker.start();
  std::thread producer([&] {
    ok = app._run_command(step, QStringLiteral("bench"));
    step_end_ms = clock.elapsed();
  });
  qapp.exec();
  const qint64 ui_cpu_us = thread_cpu_us() - ui_cpu_start_us;
  ticker.stop();
  producer.join();
  app.flush_ui_updates();

  // Every line in order, each exactly as printed.
  const int in_pane = doc->blockCount() - blocks_before;
  bool lines_ok = in_pane == expected && doc->findBlockByNumber(blocks_before).text() == start_line;
  QTextBlock block = doc->findBlockByNumber(blocks_before + 1);
  for (int i = 1; lines_ok && i <= lines; ++i, block = block.next())
    lines_ok = block.isValid() && block.text() == indent + line_text(i);
  const bool count_ok = ok && lines_ok;
  const qint64 after_end_ms = done_ms >= 0 ? done_ms - step_end_ms : -1;

  std::printf("platform:               %s\n", qPrintable(QGuiApplication::platformName()));
  std::printf("lines printed:          %d by one step, which ended after %lld ms\n", lines,
              qint64(step_end_ms));
  std::printf("first line in the pane: %lld ms after the start\n", first_line_ms);
  std::printf("longest UI stall:       %lld ms between 2 ms ticks (goal < 16); the UI thread's "
              "own work between two ticks at most %.1f ms of CPU\n",
              longest_gap_ms, double(longest_busy_us) / 1000.0);
  std::printf("UI thread CPU in all:   %.2f s; %d tick intervals with more than 8 ms of it\n",
              double(ui_cpu_us) / 1e6, busy_over_8ms);
  if (done_ms >= 0) {
    std::printf("all lines in the pane:  %.3f s after the start, %.3f s after the step's end "
                "(goal <= 3)\n",
                double(done_ms) / 1000.0, double(after_end_ms) / 1000.0);
  } else {
    std::printf("all lines in the pane:  not within 60 s\n");
  }
  std::printf("pane lines:             %d of %d, every line %s -> %s\n", in_pane, expected,
              lines_ok ? "matches" : "DIFFERS", count_ok ? "OK" : "WRONG");
  const bool goals =
      count_ok && done_ms >= 0 && after_end_ms <= 3000 && longest_gap_ms < 16;
  std::printf("goals:                  %s\n", goals ? "met" : "NOT met");
  return count_ok ? 0 : 1;
}
