// Whether the window stays responsive while a step floods the log: a run of
// one video, started with the start button, whose first step prints 200,000
// lines as fast as it can; they reach the pane while it runs, through the step
// runner and the window's dispatcher. The `python` of the run is this program
// (a link named python first on the search path): as WhisperX it prints the
// lines, as any script it ends at once. A 2 ms timer on the UI thread records
// the longest gap between its ticks.
//
//   bench_log_flood [--lines N]
//
// Prints the longest UI stall, the time from the step's end (the start of the
// next step) until every line of the step is in the pane, and checks the
// pane's lines. Goals: stall < 16 ms, all lines within 3 s of the step's end.
// Linux. Run in a Release build, with a display (xvfb-run -a) or
// QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <time.h>

#include "app/platform.h"
#include "app/settings.h"
#include "app/subtitle_tool.h"
#include "pipeline/pipeline.h"
#include "start_check_fixtures.h"

namespace {

// No dialogs: the folder picker answers with the bench's folder, and nothing
// else in this program asks for one.
class SilentPlatform final : public Platform {
 public:
  explicit SilentPlatform(QString folder) : folder_(std::move(folder)) {}
  QString choose_folder(QWidget*, const QString&) override { return folder_; }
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

 private:
  QString folder_;
};

// The lines the run's WhisperX prints, and the file where the next step
// notes when it began: passed down in the environment, since the run gives
// its steps fixed arguments.
constexpr char kLinesVar[] = "BRENVIK_BENCH_LINES";
constexpr char kStepEndVar[] = "BRENVIK_BENCH_STEP_END";
constexpr char kReleaseVar[] = "BRENVIK_BENCH_RELEASE";

// The set-up check's script in the bench's scripts folder; it answers with
// everything in place.
constexpr char kSetupCheck[] = "setup_check.py";

qint64 monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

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
  // Started as `python` by the checks before the run: they pass, quickly.
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("Python 3.11.7");
    return 0;
  }
  if (argc >= 2 && QByteArray(argv[1]).endsWith(kSetupCheck)) {
    const QByteArray answer = start_check_fixtures::line_of(start_check_fixtures::good_answer());
    std::fwrite(answer.constData(), 1, std::size_t(answer.size()), stdout);
    return 0;
  }
  // Started by the run as `python`.
  if (argc >= 3 && std::strcmp(argv[1], "-m") == 0 && std::strcmp(argv[2], "whisperx") == 0)
    return generate(std::max(1, std::atoi(qgetenv(kLinesVar).constData())));
  if (argc >= 2 && QByteArray(argv[1]).endsWith(".py")) {
    // The step after WhisperX begins: the flood's step is over. The rest of
    // the run waits until the figures are taken, so that its end is not
    // measured with the flood.
    QFile end(qEnvironmentVariable(kStepEndVar));
    if (!end.exists() && end.open(QIODevice::WriteOnly)) end.write(QByteArray::number(monotonic_ns()));
    const QString release = qEnvironmentVariable(kReleaseVar);
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(release) && waited.elapsed() < 60'000) QThread::msleep(5);
    return 0;
  }
  int lines = 200'000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc)
      lines = std::max(1, std::atoi(argv[i + 1]));
  }

  QApplication qapp(argc, argv);
  QTemporaryDir work;
  const QString videos = work.filePath(QStringLiteral("videos"));
  const QString bin = work.filePath(QStringLiteral("bin"));
  QFile video(QDir(videos).filePath(QStringLiteral("潮目の明暗 シーバス.mp4")));
  if (!QDir().mkpath(videos) || !QDir().mkpath(bin) || !video.open(QIODevice::WriteOnly) ||
      !QFile::link(QCoreApplication::applicationFilePath(),
                   QDir(bin).filePath(QStringLiteral("python")))) {
    std::fprintf(stderr, "cannot set up %s\n", qPrintable(work.path()));
    return 1;
  }
  video.close();
  qputenv("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
  qputenv(kLinesVar, QByteArray::number(lines));
  const QString step_end_file = work.filePath(QStringLiteral("step_end"));
  qputenv(kStepEndVar, QFile::encodeName(step_end_file));
  const QString release_file = work.filePath(QStringLiteral("release"));
  qputenv(kReleaseVar, QFile::encodeName(release_file));

  init_settings_file(work.path());
  SilentPlatform platform(videos);
  QWidget root;
  SubtitleTool app(&root, platform);
  // The checks find their script in a folder of the bench's, and no copy of
  // the program's scripts to offer as an update.
  const QString scripts = work.filePath(QStringLiteral("scripts"));
  QFile check(QDir(scripts).filePath(QString::fromLatin1(kSetupCheck)));
  if (!QDir().mkpath(scripts) || !check.open(QIODevice::WriteOnly)) {
    std::fprintf(stderr, "cannot set up %s\n", qPrintable(scripts));
    return 1;
  }
  check.close();
  app.start_check_setup.scripts_folder = scripts;
  app.start_check_setup.program_scripts.clear();
  root.show();
  app._select_folder();
  // The run's own first lines in the fonts they use, as a user's earlier
  // runs would have shown them: the first use of a font is not the flood's cost.
  app._log(QStringLiteral("\n") + QString(42, QChar(0x2500)));
  app._log(QStringLiteral("[1/1] 処理開始: 潮目の明暗 シーバス.mp4"));
  app._log(QStringLiteral("  ▷ ") + STEP_WHISPERX.toString());
  app._log(QStringLiteral("  ✓ 字幕付き動画 → 潮目の明暗 シーバス_subtitled.mp4"));
  // Let the window map and paint once before the clock starts.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 300) qapp.processEvents(QEventLoop::AllEvents, 50);

  QTextDocument* doc = app.log_text->document();
  const int blocks_before = doc->blockCount();

  const QString start_line = QStringLiteral("  ▷ ") + STEP_WHISPERX.toString();
  const QString indent = QStringLiteral("    ");
  // The pane's block of the step's start line, once it is there.
  int start_block = -1;

  qint64 longest_gap_ms = 0;
  qint64 longest_busy_us = 0;  // UI thread CPU time between two ticks
  qint64 last_cpu_us = 0;
  int busy_over_8ms = 0;
  qint64 done_ms = -1;
  qint64 step_end_ms = -1;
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
    for (int b = std::max(blocks_before - 1, 0); start_block < 0 && b < doc->blockCount(); ++b) {
      if (doc->findBlockByNumber(b).text() == start_line) start_block = b;
    }
    const int in_pane = start_block < 0 ? 0 : doc->blockCount() - start_block - 1;
    if (first_line_ms < 0 && in_pane >= 1) first_line_ms = clock.elapsed();
    if (done_ms < 0 && in_pane > lines) {  // the next line after the step's last
      done_ms = clock.elapsed();
      // Keep ticking a little: the pane repaints after the last batch too.
      QTimer::singleShot(300, &qapp, [&] { qapp.quit(); });
    }
  });
  // A run that never finishes still ends.
  QTimer::singleShot(60'000, &qapp, [&] { qapp.quit(); });

  const qint64 ui_cpu_start_us = thread_cpu_us();
  last_cpu_us = ui_cpu_start_us;
  const qint64 start_ns = monotonic_ns();
  clock.start();
  since_tick.start();
  ticker.start();
  app._start_processing();
  qapp.exec();
  const qint64 ui_cpu_us = thread_cpu_us() - ui_cpu_start_us;
  ticker.stop();
  // The steps after the flood end now; the run is over soon after.
  QFile(release_file).open(QIODevice::WriteOnly);
  QElapsedTimer ending;
  ending.start();
  while (app.is_running && ending.elapsed() < 30'000) qapp.processEvents(QEventLoop::AllEvents, 50);
  app.join_worker();
  app.flush_ui_updates();
  ok = !app.is_running && app.status_var() == QStringLiteral("完了！  1/1件 成功");
  QFile end_file(step_end_file);
  if (end_file.open(QIODevice::ReadOnly))
    step_end_ms = (end_file.readAll().toLongLong() - start_ns) / 1'000'000;

  // Every line of the step in order, each exactly as printed, between its
  // start line and the next step's.
  bool lines_ok = start_block >= 0;
  QTextBlock block = doc->findBlockByNumber(start_block + 1);
  for (int i = 1; lines_ok && i <= lines; ++i, block = block.next())
    lines_ok = block.isValid() && block.text() == indent + line_text(i);
  lines_ok = lines_ok && block.text() == QStringLiteral("  ▷ ") + STEP_SRT_MAKE.toString();
  const int in_pane = start_block < 0 ? 0 : block.blockNumber() - start_block - 1;
  const bool count_ok = ok && lines_ok;
  const qint64 after_end_ms = done_ms >= 0 && step_end_ms >= 0 ? done_ms - step_end_ms : -1;

  std::printf("platform:               %s\n", qPrintable(QGuiApplication::platformName()));
  std::printf("lines printed:          %d by one step, which ended after %lld ms\n", lines,
              qint64(step_end_ms));
  if (!ok) std::printf("the run did not end as a run of one video that passes: %s\n",
                       qPrintable(app.status_var()));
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
  std::printf("pane lines:             %d of %d, every line %s -> %s\n", in_pane, lines,
              lines_ok ? "matches" : "DIFFERS", count_ok ? "OK" : "WRONG");
  const bool goals =
      count_ok && done_ms >= 0 && after_end_ms <= 3000 && longest_gap_ms < 16;
  std::printf("goals:                  %s\n", goals ? "met" : "NOT met");
  return count_ok ? 0 : 1;
}
