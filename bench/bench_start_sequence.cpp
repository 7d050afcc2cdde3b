// Whether the window stays responsive while the checks before a run scan a
// long list for earlier results on a slow disk: 1,000 videos whose file facts
// take 5 ms each to read (an injected slow reader in front of the real scan,
// as a network share would answer), pressed start through the real window.
// python's and the set-up's checks answer at once (no process is started):
// what is measured is the scan and the sequence around it. A 1 ms timer on
// the UI thread records the longest gap between its ticks, from the press of
// start until the question about earlier results; the scan notes when it
// ended, the platform when the question appeared.
//
//   bench_start_sequence [--videos N] [--read-ms MS]
//
// Prints the longest UI stall (goal < 16 ms), the scan's time, and how long
// after the scan's end the question appeared. Run in a Release build with
// QT_QPA_PLATFORM=offscreen (or a display).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <time.h>

#include "app/platform.h"
#include "app/settings.h"
#include "app/subtitle_tool.h"
#include "start_check_fixtures.h"

namespace {

// CPU time of the calling thread: what the UI thread itself spent, which on a
// shared, loaded machine tells its own work apart from waiting for a core.
qint64 thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

qint64 now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// No dialogs: the files picked are the bench's; the question about earlier
// results is noted and answered キャンセル, which ends the start.
class BenchPlatform final : public Platform {
 public:
  QStringList files;
  std::atomic<qint64> question_ns{0};
  QString question;

  QString choose_folder(QWidget*, const QString&) override { return {}; }
  QStringList choose_files(QWidget*, const QString&, const QList<FileFilter>&) override { return files; }
  void show_info(QWidget*, const QString&, const QString&) override {}
  void show_warning(QWidget*, const QString&, const QString& text) override {
    std::fprintf(stderr, "warning: %s\n", qPrintable(text));
  }
  bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
  int ask_choice(QWidget*, const QString&, const QString& text, const QStringList&, int) override {
    question_ns = now_ns();
    question = text;
    return 2;
  }
  void bell() override {}
  QString open_with_default_app(const QString&) override { return {}; }
  [[noreturn]] void exit_process(int status) override { std::_Exit(status); }
};

}  // namespace

int main(int argc, char** argv) {
  int videos = 1000;
  int read_ms = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--videos") == 0) videos = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--read-ms") == 0) read_ms = std::max(0, std::atoi(argv[++i]));
  }
  QApplication app(argc, argv);
  QTemporaryDir tmp;
  if (!tmp.isValid()) return 2;
  // Settings of the bench's own, in its temporary folder.
  SETTINGS_FILE = QDir(tmp.path()).filePath(QStringLiteral("settings.json"));

  // The videos, and for one in ten the recognition result of an earlier run:
  // those count as partly done, so the question comes.
  BenchPlatform platform;
  const QDir dir(tmp.path());
  dir.mkpath(QStringLiteral("videos/output"));
  for (int i = 0; i < videos; ++i) {
    const QString stem = QStringLiteral("clip%1").arg(i, 4, 10, QLatin1Char('0'));
    QFile video(dir.filePath(QStringLiteral("videos/") + stem + QStringLiteral(".mp4")));
    if (!video.open(QIODevice::WriteOnly)) return 2;
    video.close();
    platform.files << video.fileName();
    if (i % 10 == 0) {
      QFile json(dir.filePath(QStringLiteral("videos/output/") + stem + QStringLiteral(".json")));
      if (!json.open(QIODevice::WriteOnly)) return 2;
      json.write(R"({"segments": []})");
    }
  }

  QWidget root;
  SubtitleTool tool(&root, platform);
  root.show();
  tool._add_files();

  // python and the set-up answer at once; the scan reads each video's facts
  // through the slow reader, then judges them with the real rule.
  std::atomic<qint64> scan_end_ns{0};
  StartServices services = real_start_services();
  const auto real_scan = services.scan;
  services.probe_python = [](StepStopper*) { return start_check_fixtures::python_found(); };
  services.run_setup_check = [](const QString&, double limit, StepStopper*) {
    SetupCheckRun run;
    run.script = QStringLiteral("setup_check.py");
    run.limit_seconds = limit;
    run.started = true;
    run.exit_code = 0;
    run.out = start_check_fixtures::line_of(start_check_fixtures::good_answer());
    return run;
  };
  services.scan = [&, read_ms](const QStringList& list, const ResumeOptions& options, const SetupVerdict& verdict,
                               const std::atomic<bool>& cancelled) {
    EarlierResultsFound total;
    for (const QString& v : list) {
      if (cancelled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(read_ms));
      const EarlierResultsFound one = real_scan({v}, options, verdict, cancelled);
      total.finished += one.finished;
      total.partly_done += one.partly_done;
    }
    scan_end_ns = now_ns();
    return total;
  };
  tool.start_services = services;

  // The window shown and painted before start is pressed: its first paint of
  // a long list is not part of the checks.
  {
    QElapsedTimer shown;
    shown.start();
    while (shown.elapsed() < 500) app.processEvents(QEventLoop::AllEvents, 50);
  }
  tool.start_check_setup.program_scripts.clear();

  // The longest gap between ticks of a 1 ms timer, and whether the start
  // button read "開始準備中..." at every tick.
  qint64 last = 0, longest = 0, longest_at = 0;
  qint64 last_cpu = 0, longest_cpu = 0, cpu_at_longest = 0;
  bool button_kept = true;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 t = now_ns();
    const qint64 cpu = thread_cpu_ns();
    if (last && t - last > longest) {
      longest = t - last;
      longest_at = t;
      cpu_at_longest = cpu - last_cpu;
    }
    longest_cpu = std::max(longest_cpu, cpu - last_cpu);
    last = t;
    last_cpu = cpu;
    if (platform.question_ns == 0 && tool.start_btn->text() != QStringLiteral("開始準備中..."))
      button_kept = false;
  });

  const qint64 pressed = now_ns();
  QTimer::singleShot(0, [&] {
    last = now_ns();
    last_cpu = thread_cpu_ns();
    ticker.start(1);
    tool._start_processing();
  });
  QElapsedTimer limit;
  limit.start();
  while (platform.question_ns == 0 && limit.elapsed() < 120000) app.processEvents(QEventLoop::WaitForMoreEvents);
  ticker.stop();
  if (platform.question_ns == 0) {
    std::fprintf(stderr, "the question did not come\n");
    return 1;
  }

  const double stall_ms = longest / 1e6;
  const double scan_ms = (scan_end_ns - pressed) / 1e6;
  const double after_scan_ms = (platform.question_ns - scan_end_ns) / 1e6;
  std::printf("videos: %d, file facts: %d ms each\n", videos, read_ms);
  std::printf("start to scan end: %.0f ms\n", scan_ms);
  std::printf("question after the scan's end: %.2f ms\n", after_scan_ms);
  std::printf("longest UI stall during the checks: %.2f ms (goal < 16 ms): %s\n", stall_ms,
              stall_ms < 16 ? "ok" : "MISSED");
  std::printf("  it ended %.0f ms after the press; the UI thread ran %.2f ms of it\n",
              (longest_at - pressed) / 1e6, cpu_at_longest / 1e6);
  std::printf("most CPU the UI thread spent between two ticks: %.2f ms\n", longest_cpu / 1e6);
  std::printf("start button read 開始準備中... throughout: %s\n", button_kept ? "yes" : "NO");
  std::printf("question: %s\n", qPrintable(platform.question.section(u'\n', 2, 3).replace(u'\n', u' ')));
  return stall_ms < 16 && button_kept ? 0 : 1;
}
