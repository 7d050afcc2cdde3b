// The batch run without a window: run_batch() on a worker thread against the
// fake python, its reports taken down by a recording observer.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "common/paths.h"
#include "file_times.h"
#include "pipeline/batch_engine.h"
#include "pipeline/made_record.h"
#include "pipeline/pipeline.h"
#include "run_folder.h"
#include "run_texts.h"
#include "test_support.h"

using fake_python::Rule;
using fake_python::Step;
using test_support::all_steps;
using test_support::TempFolder;

Q_DECLARE_METATYPE(fake_python::Step)

namespace {

using test_support::kLong;

const QString kSeparatorEntry = QStringLiteral("\n") + QString(42, QChar(0x2500));
using namespace run_texts;
constexpr int M = test_support::kMissing;

QStringList separated(const QStringList& lines) {
  return QStringList{kSeparatorEntry} + lines;
}

// Row reports as "name status", in the order they came.
QString row(const QString& name, const QString& status) {
  return name + u' ' + status;
}
QStringList rows_ok(const QString& name) {
  return {row(name, QStringLiteral("処理中...")), row(name, QStringLiteral("完了"))};
}
QStringList rows_failed(const QString& name) {
  return {row(name, QStringLiteral("処理中...")), row(name, QStringLiteral("エラー"))};
}
// Every row report of a whole run: each video taken up, then its outcome.
QStringList rows_at_end(const WholeRun& run) {
  QStringList out;
  for (qsizetype i = 0; i < run.videos.size(); ++i)
    out << row(run.videos[i], QStringLiteral("処理中...")) << row(run.videos[i], run.outcomes[i]);
  return out;
}

// Takes down every report, from whichever thread it comes.
class Recorder final : public RunObserver {
 public:
  // The engine hands a step's lines over several to an entry; they are kept
  // here line by line. The separator between videos (an empty line and the
  // rule) stays one entry, as the expected lists write it.
  void run_log(const QString& entry) override {
    if (entry.startsWith(u'\n')) {
      add(QStringLiteral("log:") + entry);
      return;
    }
    for (const QString& line : entry.split(u'\n')) add(QStringLiteral("log:") + line);
  }
  void run_row(const VideoEntry& entry, qsizetype position, const QString& status) override {
    std::lock_guard lock(mutex_);
    events_ << QStringLiteral("row:") + row(paths::file_name(entry.path), status);
    row_ids_ << entry.id;
    row_positions_ << position;
  }
  void run_status(const QString& text) override { add(QStringLiteral("status:") + text); }
  // Kept apart from the other reports: "3/12", "8/12 failed".
  void run_progress(const RunProgress& p) override {
    std::lock_guard lock(mutex_);
    progress_ << QStringLiteral("%1/%2").arg(p.done_steps).arg(p.total_steps) +
                     (p.failed ? QStringLiteral(" failed") : QString());
  }
  QStringList progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  // Times vary: only that they come, and where, is recorded.
  void run_step_took(QStringView description, std::chrono::milliseconds took) override {
    add(QStringLiteral("took:") + description.toString() + (took.count() >= 0 ? QString() : QStringLiteral(" <0")));
  }
  void run_took(std::chrono::milliseconds took) override {
    add(took.count() >= 0 ? QStringLiteral("took:run") : QStringLiteral("took:run <0"));
  }
  // "end:1/3", or with renders held for the review "end:1/3 awaiting:2".
  void run_ended(int success, int total, int awaiting_review) override {
    add(QStringLiteral("end:%1/%2").arg(success).arg(total) +
        (awaiting_review > 0 ? QStringLiteral(" awaiting:%1").arg(awaiting_review) : QString()));
    ended_ = true;
  }

  bool ended() const { return ended_; }
  QStringList events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The reports of one kind ("log", "row", "status", "end"), without the prefix.
  QStringList of(const QString& kind) const {
    QStringList out;
    const QString prefix = kind + u':';
    for (const QString& e : events())
      if (e.startsWith(prefix)) out << e.mid(prefix.size());
    return out;
  }
  QList<quint64> row_ids() const {
    std::lock_guard lock(mutex_);
    return row_ids_;
  }
  QList<qsizetype> row_positions() const {
    std::lock_guard lock(mutex_);
    return row_positions_;
  }

 private:
  void add(const QString& e) {
    std::lock_guard lock(mutex_);
    events_ << e;
  }
  mutable std::mutex mutex_;
  QStringList events_;
  QList<quint64> row_ids_;
  QList<qsizetype> row_positions_;
  QStringList progress_;
  std::atomic<bool> ended_{false};
};

// A run list of videos in a temporary folder, the fake python's scenario and
// the controls the window would share with the run.
struct Engine : RunFolder {
  VideoList list;
  std::mutex list_mutex;
  PauseGate gate;
  std::atomic<bool> stop{false};
  StepStopper steps;
  Recorder rec;
  ResumeOptions resume;
  std::thread worker;

  ~Engine() {
    holds.release_all();
    stop = true;
    gate.set();
    if (worker.joinable()) worker.join();
  }

  // Appends as the window does during a run: under the list's lock.
  void add(const QStringList& names) {
    for (const QString& n : names) append_path(video(n));
  }
  void append_path(const QString& path) {
    std::lock_guard lock(list_mutex);
    list.append(path);
  }
  void remove(qsizetype index) {
    std::lock_guard lock(list_mutex);
    list.remove_at(index);
  }

  void start() {
    worker = std::thread(
        [this] { run_batch(list, RunControl{list_mutex, gate, stop, &steps}, rec, resume); });
  }
  // What the window's stop does: the flag, the running step ended, the gate open.
  void stop_now() {
    stop = true;
    steps.end_now();
    gate.set();
  }

  // The run uses what earlier runs left.
  void continue_earlier() {
    resume.use_earlier_results = true;
  }

  static bool reach(const Hold& h) {
    return QTest::qWaitFor([&] { return QFileInfo::exists(h.started); }, kLong);
  }
  bool worker_at_gate() {
    return QTest::qWaitFor([&] { return gate.waiting() > 0; }, kLong);
  }
  bool await_end() {
    if (!QTest::qWaitFor([&] { return rec.ended(); }, kLong)) return false;
    worker.join();
    return true;
  }
};

// How a run goes in the progress cases.
enum class ProgressCase { FailsAtStep2, BlockedFolder, AddedDuringRun, StopDuringStep2 };

// Where the stop comes, in the cases of stopEndsTheRunAtOnce.
enum class StopAt {
  DuringStep,         // the held step runs: it is ended
  BetweenSteps,       // the held step ends on its own as the stop comes
  PausedBeforeStep,   // the worker waits at the gate before the next step
  PausedBeforeVideo,  // ... before the next video
};

}  // namespace

Q_DECLARE_METATYPE(ProgressCase)
Q_DECLARE_METATYPE(StopAt)

class TestBatchEngine : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test_support::use_fake_python(), "BRENVIK_FAKE_PYTHON_DIR is not set");
  }
  void cleanup() { fake_python::uninstall(); }

  // Whole runs.
  void reportsComeInOrder();
  void runOverThreeVideosWithOneFailure();
  void runWhereEveryVideoFails();
  void argumentsReachEveryStepWhole();
  void blockedOutputFolderFailsOnlyThatVideo();
  void missingPythonFailsTheVideo();
  void secondRunOverTheSameListStartsAtTheTop();
  void outputIsLoggedWhileTheStepRuns();

  // Stop and pause.
  void pauseHoldsTheNextStep();
  void stopEndsTheRunAtOnce_data();
  void stopEndsTheRunAtOnce();
  void stopBeforeTheFirstVideo();
  void stopWithoutStopperLetsTheStepFinish();

  // Progress as numbers.
  void progressCountsEndedSteps_data();
  void progressCountsEndedSteps();

  // The list changed during a run.
  void addedVideoIsProcessedInTheSameRun();
  void deletingEarlierEntryKeepsThePlace();
  void deletingTheCurrentEntry();
  void entryDeletedDuringPauseIsNotRun();

  // Earlier results.
  void continuesWhereEarlierRunsStopped();
  void keptStepsCountAsEnded();
  void eachVideoIsJudgedWhenItsTurnComes();
  void earlierResultsUnusedRunEveryStep();
  void keyPastedAfterARunRedoesStepsTwoToFour();
  void stepEndingAsTheStopComesIsKept_data();
  void stepEndingAsTheStopComesIsKept();
  void recordThatCannotBeWrittenFailsNothing();

  // Renders held for the review.
  void heldRendersWaitForApproval();
};

void TestBatchEngine::reportsComeInOrder() {
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  e.scenario.on(Step::SrtMake).video("b").exit(1);
  e.install();
  e.start();
  QVERIFY(e.await_end());
  // The row and the status line follow the header; each step's time follows
  // its lines, a failed one's too; the summary comes after the last row, the
  // run's time after it, the end of the run after everything.
  QCOMPARE(e.rec.events(), (QStringList{"log:" + kSeparatorEntry,
                                        "log:" + header(1, 2, "a.mp4"),
                                        "row:" + row("a.mp4", "処理中..."),
                                        "status:処理中 [1/2]: a.mp4",
                                        "log:" + kWhisperX,
                                        "took:WhisperX 音声認識",
                                        "log:" + kSrtMake,
                                        "took:SRT生成",
                                        "log:" + kSrtCorrect,
                                        "took:Gemini校正",
                                        "log:" + kRender,
                                        "took:字幕付き動画生成",
                                        "row:" + row("a.mp4", "完了"),
                                        "log:" + kSeparatorEntry,
                                        "log:" + header(2, 2, "b.mp4"),
                                        "row:" + row("b.mp4", "処理中..."),
                                        "status:処理中 [2/2]: b.mp4",
                                        "log:" + kWhisperX,
                                        "took:WhisperX 音声認識",
                                        "log:" + kSrtMake,
                                        "log:  ✗ エラー: SRT生成",
                                        "took:SRT生成",
                                        "row:" + row("b.mp4", "エラー"),
                                        "log:" + kSeparatorEntry,
                                        "log:" + summary(1, 2),
                                        "took:run",
                                        "status:" + end_status(1, 2),
                                        "end:1/2"}));
  // Each report names its entry and where it stood when claimed.
  QCOMPARE(e.rec.row_ids(), (QList<quint64>{e.list.entries[0].id, e.list.entries[0].id,
                                            e.list.entries[1].id, e.list.entries[1].id}));
  QCOMPARE(e.rec.row_positions(), (QList<qsizetype>{0, 0, 1, 1}));
  QCOMPARE(e.list.cursor, qsizetype(-1));
}

void TestBatchEngine::runOverThreeVideosWithOneFailure() {
  Engine e;
  const WholeRun run = whole_runs::three_videos_one_failure(e);
  e.add(run.videos);
  e.install();
  e.start();

  QVERIFY(Engine::reach(run.held));
  QCOMPARE(e.rec.of("row"), rows_ok("a.mp4") + QStringList{row("b.mp4", "処理中...")});
  QCOMPARE(e.rec.of("status").last(), QStringLiteral("処理中 [2/3]: b.mp4"));
  QVERIFY(!e.rec.ended());
  Engine::release(run.held);
  QVERIFY(e.await_end());

  QStringList expected = separated({header(1, 3, "a.mp4"), kWhisperX, "    progress 100%", kSrtMake,
                                    kSrtCorrect, kRender, "  ✓ 字幕付き動画 → a_subtitled.mp4",
                                    "  ✓ SRTファイル → output/a_raw_corrected.srt"});
  expected +=
      separated({header(2, 3, "b.mp4"), kWhisperX, kSrtMake, "    変換中", "  ✗ エラー: SRT生成",
                 "    Traceback (most recent call last):", "    ValueError: bad json"});
  // c's steps leave no files: the run reports no check marks, yet counts it.
  expected += separated({header(3, 3, "c.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender});
  expected += separated({summary(2, 3)});
  QCOMPARE(e.rec.of("log"), expected);
  QCOMPARE(e.rec.of("row"), rows_at_end(run));
  QCOMPARE(e.rec.of("status").last(), end_status(run.success, 3));
  QCOMPARE(e.rec.of("end"), QStringList{"2/3"});
  QCOMPARE(e.calls(), run.calls);
}

void TestBatchEngine::runWhereEveryVideoFails() {
  Engine e;
  const WholeRun run = whole_runs::every_video_fails(e);
  e.add(run.videos);
  e.install();
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.rec.of("row"), rows_at_end(run));
  QCOMPARE(e.rec.of("log"),
           separated({header(1, 2, "a.mp4"), kWhisperX, "  ✗ エラー: WhisperX 音声認識"}) +
               separated({header(2, 2, "b.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender,
                          "  ✗ エラー: 字幕付き動画生成"}) +
               separated({summary(0, 2)}));
  QCOMPARE(e.rec.of("status").last(), end_status(0, 2));
  QCOMPARE(e.rec.of("end"), QStringList{"0/2"});
  QCOMPARE(e.calls(), run.calls);
}

void TestBatchEngine::argumentsReachEveryStepWhole() {
  Engine e;
  const QString path = e.video(QStringLiteral("day 1.mp4"), QStringLiteral("釣り 2024"));
  e.append_path(path);
  // touch, unlike create, makes no folders: the json appears only if the
  // output folder was there when step 1 began.
  e.scenario.on(Step::WhisperX).touch(fake_python::kJson);
  e.install();
  e.start();
  QVERIFY(e.await_end());

  const QString folder = paths::parent_folder(path);
  const QString out = paths::join(folder, QStringLiteral("output"));
  QVERIFY(QFileInfo::exists(paths::join(out, QStringLiteral("day 1.json"))));
  const auto calls = test_support::read_fake_calls(test_support::calls_file(e.tmp));
  QCOMPARE(calls.size(), 4);
  const QStringList step1 = calls[0].argv;
  QCOMPARE(step1.size(), 20);
  QCOMPARE(step1.mid(0, 19),
           (QStringList{"python", "-m", "whisperx", path, "--output_dir", out, "--language", "ja",
                        "--output_format", "json", "--compute_type", "int8", "--model", "large-v2",
                        "--vad_onset", "0.2", "--vad_offset", "0.1", "--hotwords"}));
  QCOMPARE(step1[19], WHISPERX_HOTWORDS.toString());
  QCOMPARE(calls[1].argv, (QStringList{"python", SRT_MAKE_SCRIPT(),
                                       paths::join(out, QStringLiteral("day 1.json"))}));
  QCOMPARE(calls[2].argv, (QStringList{"python", SRT_CORRECT_SCRIPT(),
                                       paths::join(out, QStringLiteral("day 1_raw.srt"))}));
  QCOMPARE(calls[3].argv,
           (QStringList{"python", VIDEO_RENDER_SCRIPT(), path,
                        paths::join(out, QStringLiteral("day 1_raw_corrected.srt"))}));
  QCOMPARE(e.rec.of("row"), rows_ok("day 1.mp4"));
  QCOMPARE(e.rec.of("end"), QStringList{"1/1"});
}

void TestBatchEngine::blockedOutputFolderFailsOnlyThatVideo() {
  Engine e;
  const QString blocked = e.video(QStringLiteral("a.mp4"), QStringLiteral("blocked"));
  const QString output_file = e.tmp.write_file(QStringLiteral("blocked/output"), "not a folder");
  const QString fine = e.video(QStringLiteral("b.mp4"), QStringLiteral("fine"));
  e.append_path(blocked);
  e.append_path(fine);
  e.install();
  e.start();
  QVERIFY(e.await_end());

  QStringList expected =
      separated({header(1, 2, "a.mp4"),
                 QStringLiteral("  ✗ エラー: 出力フォルダを作成できません: ") + output_file});
  expected += separated({header(2, 2, "b.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender});
  expected += separated({summary(1, 2)});
  QCOMPARE(e.rec.of("log"), expected);
  QCOMPARE(e.rec.of("row"), rows_failed("a.mp4") + rows_ok("b.mp4"));
  QCOMPARE(e.rec.of("end"), QStringList{"1/2"});
  QCOMPARE(e.calls(), all_steps("b"));
  QVERIFY(QFileInfo(output_file).isFile());
}

void TestBatchEngine::missingPythonFailsTheVideo() {
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  const QString saved_path = qEnvironmentVariable("PATH");
  const QString empty_dir = e.tmp.file(QStringLiteral("empty-bin"));
  QDir().mkpath(empty_dir);
  test_support::set_env("PATH", empty_dir);
  e.start();
  const bool ended = e.await_end();
  test_support::set_env("PATH", saved_path);
  QVERIFY(ended);

  QStringList expected;
  for (int n = 1; n <= 2; ++n) {
    expected += separated(
        {header(n, 2, n == 1 ? "a.mp4" : "b.mp4"), kWhisperX,
         QStringLiteral("  ✗ エラー: WhisperX 音声認識"),
         QStringLiteral("    python が見つかりません（検索パスに python がありません）")});
  }
  expected += separated({summary(0, 2)});
  QCOMPARE(e.rec.of("log"), expected);
  QCOMPARE(e.rec.of("row"), rows_failed("a.mp4") + rows_failed("b.mp4"));
}

void TestBatchEngine::secondRunOverTheSameListStartsAtTheTop() {
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  e.install();
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.list.cursor, qsizetype(-1));
  e.start();
  QVERIFY(QTest::qWaitFor([&] { return e.rec.of("end").size() == 2; }, kLong));
  e.worker.join();
  QCOMPARE(e.calls(), all_steps("a") + all_steps("b") + all_steps("a") + all_steps("b"));
  QCOMPARE(e.rec.of("end"), (QStringList{"2/2", "2/2"}));
}

// A step that prints a line and then waits for a file: the line is logged
// before the file exists, and the step's end only after it.
void TestBatchEngine::outputIsLoggedWhileTheStepRuns() {
  Engine e;
  e.add({"a.mp4"});
  const QString release = e.tmp.file(QStringLiteral("release"));
  e.scenario.on(Step::WhisperX).out("認識中 50%\n").out("未完").wait_for(release).out("了").exit(1);
  e.install();
  e.start();
  QVERIFY(QTest::qWaitFor([&] { return e.rec.of("log").contains("    認識中 50%"); }, kLong));
  QVERIFY(!QFileInfo::exists(release));
  QCOMPARE(e.rec.of("log").last(), QStringLiteral("    認識中 50%"));
  QVERIFY(!e.rec.ended());
  test_support::touch_file(release);
  QVERIFY(e.await_end());
  QCOMPARE(e.rec.of("log"), separated({header(1, 1, "a.mp4"), kWhisperX, "    認識中 50%",
                                       "    未完了", "  ✗ エラー: WhisperX 音声認識"}) +
                                separated({summary(0, 1)}));
}

void TestBatchEngine::pauseHoldsTheNextStep() {
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  auto& step1 = e.scenario.on(Step::WhisperX).video("a");
  const Hold held = e.hold(step1);
  step1.out("認識完了\n");
  e.install();
  e.start();
  QVERIFY(Engine::reach(held));

  e.gate.clear();
  // The running step is not interrupted; the run waits at the next gate.
  Engine::release(held);
  QVERIFY(e.worker_at_gate());
  QCOMPARE(e.calls(), QStringList{"whisperx:a.mp4"});
  QCOMPARE(e.rec.of("log"), separated({header(1, 2, "a.mp4"), kWhisperX, "    認識完了"}));
  QVERIFY(!e.rec.ended());

  e.gate.set();
  QVERIFY(e.await_end());
  QCOMPARE(e.calls(), all_steps("a") + all_steps("b"));
  QCOMPARE(e.rec.of("end"), QStringList{"2/2"});
}


void TestBatchEngine::stopEndsTheRunAtOnce_data() {
  QTest::addColumn<StopAt>("at");
  QTest::addColumn<Step>("held_step");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<QStringList>("rows");
  QTest::addColumn<QStringList>("calls");
  QTest::addColumn<int>("success");

  const QStringList cut_short{row("a.mp4", "処理中..."), row("a.mp4", "待機中")};
  QTest::newRow("during the first step")
      << StopAt::DuringStep << Step::WhisperX << separated({header(1, 3, "a.mp4"), kWhisperX, kStopped})
      << cut_short << all_steps("a").mid(0, 1) << 0;
  QTest::newRow("during the render")
      << StopAt::DuringStep << Step::VideoRender
      << separated({header(1, 3, "a.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender, kStopped})
      << cut_short << all_steps("a") << 0;
  QTest::newRow("between steps")
      << StopAt::BetweenSteps << Step::SrtMake
      << separated({header(1, 3, "a.mp4"), kWhisperX, kSrtMake, kStopped}) << cut_short
      << all_steps("a").mid(0, 2) << 0;
  QTest::newRow("paused before the next step")
      << StopAt::PausedBeforeStep << Step::SrtMake
      << separated({header(1, 3, "a.mp4"), kWhisperX, kSrtMake, kStopped}) << cut_short
      << all_steps("a").mid(0, 2) << 0;
  QTest::newRow("paused before the next video")
      << StopAt::PausedBeforeVideo << Step::VideoRender
      << separated({header(1, 3, "a.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender, kStopped})
      << rows_ok("a.mp4") << all_steps("a") << 1;
}

// A stop ends the run at once wherever it comes: the running step is ended
// with its process, "処理を中止しました。" is logged once, the video cut short
// goes back to waiting, and no step fails.
void TestBatchEngine::stopEndsTheRunAtOnce() {
  QFETCH(StopAt, at);
  QFETCH(Step, held_step);
  QFETCH(QStringList, log);
  QFETCH(QStringList, rows);
  QFETCH(QStringList, calls);
  QFETCH(int, success);
  Engine e;
  e.add({"a.mp4", "b.mp4", "c.mp4"});
  const QString pid_file = e.tmp.file(QStringLiteral("step.pid"));
  Rule& rule = e.scenario.on(held_step).video("a");
  rule.write_pid(pid_file);
  const Hold held = e.hold(rule);
  e.install();
  e.start();
  QVERIFY(Engine::reach(held));

  switch (at) {
    case StopAt::DuringStep: {
      const qint64 pid = test_support::read_pid_file(pid_file);
      QVERIFY(pid > 0);
      QElapsedTimer took;
      took.start();
      e.stop_now();
      QVERIFY(e.await_end());
      QVERIFY(test_support::wait_until_ended({pid}, 10000));
      QVERIFY2(took.elapsed() < 10000, qPrintable(QString::number(took.elapsed())));
      break;
    }
    case StopAt::BetweenSteps:
      e.stop = true;  // seen at the check before the next step
      Engine::release(held);
      QVERIFY(e.await_end());
      break;
    case StopAt::PausedBeforeStep:
    case StopAt::PausedBeforeVideo:
      e.gate.clear();
      Engine::release(held);
      QVERIFY(e.worker_at_gate());
      e.stop_now();
      QVERIFY(e.await_end());
      break;
  }

  QCOMPARE(e.rec.of("log"), log + separated({summary(success, 3)}));
  QCOMPARE(e.rec.of("row"), rows);
  QCOMPARE(e.calls(), calls);
  QCOMPARE(e.rec.of("status").last(), end_status(success, 3));
  QCOMPARE(e.rec.of("end"), QStringList{QStringLiteral("%1/3").arg(success)});
}

// Without a stopper (the window always gives one) the flag alone is seen
// once the running step has ended; the step fails or passes on its own.
void TestBatchEngine::stopWithoutStopperLetsTheStepFinish() {
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  const Hold step2 = e.hold(e.scenario.on(Step::SrtMake).video("a"));
  e.install();
  e.worker = std::thread([&e] {
    run_batch(e.list, RunControl{e.list_mutex, e.gate, e.stop}, e.rec, e.resume);
  });
  QVERIFY(Engine::reach(step2));
  e.stop = true;
  QTest::qWait(100);
  QVERIFY(!e.rec.ended());
  Engine::release(step2);
  QVERIFY(e.await_end());
  QCOMPARE(e.rec.of("log"),
           separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, kStopped}) + separated({summary(0, 2)}));
  QCOMPARE(e.calls(), all_steps("a").mid(0, 2));
}

void TestBatchEngine::stopBeforeTheFirstVideo() {
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  e.install();
  e.stop = true;
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.rec.events(),
           (QStringList{"log:" + kStopped, "log:" + kSeparatorEntry, "log:" + summary(0, 2), "took:run",
                        "status:" + end_status(0, 2), "end:0/2"}));
  QVERIFY(e.calls().isEmpty());
}

void TestBatchEngine::progressCountsEndedSteps_data() {
  QTest::addColumn<ProgressCase>("kind");
  QTest::addColumn<QStringList>("progress");
  // b fails at its second step: its last two steps count as ended with it.
  QTest::newRow("a video fails at its second step")
      << ProgressCase::FailsAtStep2
      << QStringList{"0/12",         "1/12",         "2/12",        "3/12",
                     "4/12",         "5/12",         "8/12 failed", "9/12 failed",
                     "10/12 failed", "11/12 failed", "12/12 failed"};
  QTest::newRow("the first video's output folder cannot be made")
      << ProgressCase::BlockedFolder
      << QStringList{"0/8", "4/8 failed", "5/8 failed", "6/8 failed", "7/8 failed", "8/8 failed"};
  // The total grows at the first report after the video was added.
  QTest::newRow("a video added during the first step")
      << ProgressCase::AddedDuringRun
      << QStringList{"0/8",  "1/12", "2/12", "3/12",  "4/12",  "5/12", "6/12",
                     "7/12", "8/12", "9/12", "10/12", "11/12", "12/12"};
  QTest::newRow("a stop during the second step")
      << ProgressCase::StopDuringStep2 << QStringList{"0/8", "1/8", "2/8"};
}

void TestBatchEngine::progressCountsEndedSteps() {
  QFETCH(ProgressCase, kind);
  QFETCH(QStringList, progress);
  Engine e;
  std::optional<Hold> held;
  switch (kind) {
    case ProgressCase::FailsAtStep2:
      e.add({"a.mp4", "b.mp4", "c.mp4"});
      e.scenario.on(Step::SrtMake).video("b").exit(1);
      break;
    case ProgressCase::BlockedFolder:
      e.append_path(e.video(QStringLiteral("a.mp4"), QStringLiteral("blocked")));
      e.tmp.write_file(QStringLiteral("blocked/output"), "not a folder");
      e.add({"b.mp4"});
      break;
    case ProgressCase::AddedDuringRun:
      e.add({"a.mp4", "b.mp4"});
      held = e.hold(e.scenario.on(Step::WhisperX).video("a"));
      break;
    case ProgressCase::StopDuringStep2:
      e.add({"a.mp4", "b.mp4"});
      held = e.hold(e.scenario.on(Step::SrtMake).video("a"));
      break;
  }
  e.install();
  e.start();
  if (held) {
    QVERIFY(Engine::reach(*held));
    if (kind == ProgressCase::AddedDuringRun) e.add({"c.mp4"});
    if (kind == ProgressCase::StopDuringStep2) e.stop = true;
    Engine::release(*held);
  }
  QVERIFY(e.await_end());
  QCOMPARE(e.rec.progress(), progress);
}

void TestBatchEngine::addedVideoIsProcessedInTheSameRun() {
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  const Hold step1 = e.hold(e.scenario.on(Step::WhisperX).video("a"));
  e.install();
  e.start();
  QVERIFY(Engine::reach(step1));
  e.add({"c.mp4"});
  Engine::release(step1);
  QVERIFY(e.await_end());

  QCOMPARE(e.calls(), all_steps("a") + all_steps("b") + all_steps("c"));
  const QStringList log = e.rec.of("log");
  QVERIFY(log.contains(header(1, 2, "a.mp4")));
  QVERIFY(log.contains(header(2, 3, "b.mp4")));
  QVERIFY(log.contains(header(3, 3, "c.mp4")));
  QCOMPARE(log.last(), summary(3, 3));
  QCOMPARE(e.rec.of("row"), rows_ok("a.mp4") + rows_ok("b.mp4") + rows_ok("c.mp4"));
  QCOMPARE(e.rec.of("end"), QStringList{"3/3"});
}

void TestBatchEngine::deletingEarlierEntryKeepsThePlace() {
  Engine e;
  e.add({"a.mp4", "b.mp4", "c.mp4", "d.mp4"});
  const quint64 c_id = e.list.entries[2].id;
  const Hold b_step1 = e.hold(e.scenario.on(Step::WhisperX).video("b"));
  e.scenario.on(Step::SrtMake).video("c").exit(1);
  e.install();
  e.start();
  QVERIFY(Engine::reach(b_step1));
  QCOMPARE(e.rec.of("status").last(), QStringLiteral("処理中 [2/4]: b.mp4"));
  e.remove(0);
  Engine::release(b_step1);
  QVERIFY(e.await_end());

  // Neither skipped nor repeated; c is reported as c, at its new place.
  QCOMPARE(e.calls(), all_steps("a") + all_steps("b") + all_steps("c").mid(0, 2) + all_steps("d"));
  QCOMPARE(e.rec.of("row"),
           rows_ok("a.mp4") + rows_ok("b.mp4") + rows_failed("c.mp4") + rows_ok("d.mp4"));
  QCOMPARE(e.rec.row_ids()[4], c_id);
  QCOMPARE(e.rec.row_positions()[4], qsizetype(1));
  const QStringList log = e.rec.of("log");
  QVERIFY(log.contains(header(3, 4, "c.mp4")));
  QVERIFY(log.contains(header(4, 4, "d.mp4")));
  QCOMPARE(log.last(), summary(3, 4));
  QCOMPARE(e.rec.of("end"), QStringList{"3/4"});
}

void TestBatchEngine::deletingTheCurrentEntry() {
  Engine e;
  e.add({"a.mp4", "b.mp4", "c.mp4"});
  const Hold b_step2 = e.hold(e.scenario.on(Step::SrtMake).video("b"));
  e.install();
  e.start();
  QVERIFY(Engine::reach(b_step2));
  e.remove(1);
  Engine::release(b_step2);
  QVERIFY(e.await_end());

  // The claimed video runs to its end; the next one follows it.
  QCOMPARE(e.calls(), all_steps("a") + all_steps("b") + all_steps("c"));
  QCOMPARE(e.rec.of("row"), rows_ok("a.mp4") + rows_ok("b.mp4") + rows_ok("c.mp4"));
  QVERIFY(e.rec.of("log").contains(header(3, 3, "c.mp4")));
  QCOMPARE(e.rec.of("log").last(), summary(3, 3));
}

void TestBatchEngine::entryDeletedDuringPauseIsNotRun() {
  Engine e;
  e.add({"a.mp4", "b.mp4", "c.mp4"});
  const Hold a_step4 = e.hold(e.scenario.on(Step::VideoRender).video("a"));
  e.install();
  e.start();
  QVERIFY(Engine::reach(a_step4));
  e.gate.clear();
  Engine::release(a_step4);
  QVERIFY(e.worker_at_gate());  // the gate before b begins
  QCOMPARE(e.rec.of("row"), rows_ok("a.mp4"));

  e.remove(1);
  e.gate.set();
  QVERIFY(e.await_end());

  QCOMPARE(e.calls(), all_steps("a") + all_steps("c"));
  QCOMPARE(e.rec.of("row"), rows_ok("a.mp4") + rows_ok("c.mp4"));
  const QStringList log = e.rec.of("log");
  QVERIFY(log.contains(header(2, 2, "c.mp4")));
  QCOMPARE(log.last(), summary(2, 2));
  QCOMPARE(e.rec.of("end"), QStringList{"2/2"});
}

void TestBatchEngine::continuesWhereEarlierRunsStopped() {
  Engine e;
  e.add({"a.mp4", "b.mp4", "c.mp4", "d.mp4", "clip.mp4", "clip.MOV"});
  e.earlier("a.mp4", {1, M, M, M, 5});
  e.earlier("b.mp4", {1, 2, 3, M, M});
  e.earlier("c.mp4", {1, 2, 3, M, M}, R"({"segments": [{"text": "途中)");
  e.earlier("clip.mp4", {1, 2, 3, 4, 5});
  e.earlier("clip.MOV", {1, M, M, M, M});
  e.continue_earlier();
  e.install();
  e.start();
  QVERIFY(e.await_end());

  QStringList expected =
      separated({"[1/6] 完了済み: a.mp4", "  ↷ 前回の結果を使用 → a_subtitled.mp4"});
  expected += separated({header(2, 6, "b.mp4"),
                         "  ↷ WhisperX 音声認識: 前回の結果を使用 → output/b.json",
                         "  ↷ SRT生成: 前回の結果を使用 → output/b_raw.srt", kSrtCorrect, kRender});
  expected += separated({header(3, 6, "c.mp4"),
                         "  ※ output/c.json が読み取れないため、WhisperX 音声認識からやり直します",
                         kWhisperX, kSrtMake, kSrtCorrect, kRender});
  expected += separated({header(4, 6, "d.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender});
  for (const auto& [n, name, other] : {std::tuple{5, "clip.mp4", "clip.MOV"},
                                       std::tuple{6, "clip.MOV", "clip.mp4"}}) {
    expected += separated({header(n, 6, name),
                           QStringLiteral("  ※ 同じフォルダの ") + QString::fromLatin1(other) +
                               " と出力ファイル名が重なるため、前回の結果は使いません",
                           kWhisperX, kSrtMake, kSrtCorrect, kRender,
                           "  ✓ 字幕付き動画 → clip_subtitled.mp4",
                           "  ✓ SRTファイル → output/clip_raw_corrected.srt"});
  }
  expected += separated({summary(6, 6)});
  QCOMPARE(e.rec.of("log"), expected);
  // A finished video is not begun: its row goes to "完了" at once.
  QCOMPARE(e.rec.of("row"), QStringList{row("a.mp4", "完了")} + rows_ok("b.mp4") +
                                rows_ok("c.mp4") + rows_ok("d.mp4") + rows_ok("clip.mp4") +
                                rows_ok("clip.MOV"));
  QCOMPARE(e.rec.of("status"),
           (QStringList{"処理中 [1/6]: a.mp4", "処理中 [2/6]: b.mp4", "処理中 [3/6]: c.mp4",
                        "処理中 [4/6]: d.mp4", "処理中 [5/6]: clip.mp4", "処理中 [6/6]: clip.MOV",
                        end_status(6, 6)}));
  const QStringList clip_mov{"whisperx:clip.MOV", "srt_make:clip.json", "srt_correct:clip_raw.srt",
                             "video_render:clip.MOV"};
  QCOMPARE(e.calls(), all_steps("b").mid(2) + all_steps("c") + all_steps("d") +
                          all_steps("clip") + clip_mov);
  QCOMPARE(e.rec.of("end"), QStringList{"6/6"});
}

void TestBatchEngine::keptStepsCountAsEnded() {
  Engine e;
  e.add({"a.mp4", "b.mp4", "c.mp4"});
  e.earlier("a.mp4", {1, 2, 3, 4, 5});
  e.earlier("b.mp4", {1, 2, 3, M, M});
  e.scenario.on(Step::SrtCorrect).video("b").exit(1);
  e.continue_earlier();
  e.install();
  e.start();
  QVERIFY(e.await_end());
  // a: all four at once; b: two kept, then its third fails; c: from nothing.
  QCOMPARE(e.rec.progress(),
           (QStringList{"0/12", "4/12", "5/12", "6/12", "8/12 failed", "9/12 failed",
                        "10/12 failed", "11/12 failed", "12/12 failed"}));
  QCOMPARE(e.rec.of("end"), QStringList{"2/3"});
}

// What a video needs is read when its turn comes, not when the run begins:
// results that appear meanwhile are used, and only then is the recognition
// result looked into.
void TestBatchEngine::eachVideoIsJudgedWhenItsTurnComes() {
  Engine e;
  e.add({"a.mp4", "b.mp4", "c.mp4"});
  const Hold a_step1 = e.hold(e.scenario.on(Step::WhisperX).video("a"));
  e.continue_earlier();
  e.install();
  e.start();
  QVERIFY(Engine::reach(a_step1));
  e.earlier("b.mp4", {1, 2, 3, 4, 5});
  e.earlier("c.mp4", {1, 2, M, M, M}, "{");
  e.add({"d.mp4"});
  e.earlier("d.mp4", {1, 2, 3, 4, M});
  Engine::release(a_step1);
  QVERIFY(e.await_end());
  QCOMPARE(e.calls(), all_steps("a") + all_steps("c") + all_steps("d").mid(3));
  // The header counts the video added meanwhile.
  QCOMPARE(e.rec.of("log").count("[2/4] 完了済み: b.mp4"), 1);
  QCOMPARE(e.rec.of("end"), QStringList{"4/4"});
}

void TestBatchEngine::earlierResultsUnusedRunEveryStep() {
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  e.earlier("a.mp4", {1, 2, 3, 4, 5});
  e.earlier("b.mp4", {1, 2, 3, M, M});
  e.continue_earlier();
  e.resume.use_earlier_results = false;
  e.install();
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.calls(), all_steps("a") + all_steps("b"));
  QCOMPARE(e.rec.of("log"),
           separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender,
                      "  ✓ 字幕付き動画 → a_subtitled.mp4",
                      "  ✓ SRTファイル → output/a_raw_corrected.srt"}) +
               separated({header(2, 2, "b.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender}) +
               separated({summary(2, 2)}));
}

namespace {

// How the steps make their results with the key set or not, as the checks
// before a run would find it.
ChainMadeWith made_now(const QString& version, bool key) {
  ChainMadeWith now;
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    now[std::size_t(k)].scripts_version = version;
    if (PIPELINE_STEPS[std::size_t(k)].uses_key) now[std::size_t(k)].key_set = key;
  }
  return now;
}

std::optional<bool> recorded_key(const VideoNames& n, int step) {
  const auto made = made_of(read_made_record(n), n, step, file_facts(n.outputs[std::size_t(step)]));
  return made ? made->key_set : std::nullopt;
}

}  // namespace

// Each step that ends with status 0 records how it made its output; a failed
// one records nothing, whatever it left. A key set later makes the results
// made without one stale: steps 2 to 4 run again, never the recognition.
void TestBatchEngine::keyPastedAfterARunRedoesStepsTwoToFour() {
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  e.scenario.on(Step::WhisperX).create(fake_python::kOutput, R"({"segments": []})");
  e.scenario.on(Step::SrtCorrect).video("b").nth(1).create(fake_python::kOutput, "half").exit(1);
  e.scenario.on(Step::Any).create(fake_python::kOutput, "x");
  e.install();
  e.resume.made_now = made_now(QStringLiteral("1.1.0"), false);
  e.start();
  QVERIFY(e.await_end());
  const VideoNames a = video_names(e.tmp.file(QStringLiteral("videos/a.mp4")));
  const VideoNames b = video_names(e.tmp.file(QStringLiteral("videos/b.mp4")));
  QCOMPARE(read_made_record(a).entries.size(), 6);  // a's four, b's two
  QCOMPARE(recorded_key(a, 1), std::optional<bool>(false));
  QCOMPARE(recorded_key(a, 2), std::optional<bool>(false));
  QCOMPARE(recorded_key(a, 3), std::nullopt);
  QCOMPARE(recorded_key(b, 1), std::optional<bool>(false));
  QVERIFY(QFileInfo::exists(b.corrected_srt()));
  QVERIFY(!made_of(read_made_record(b), b, 2, file_facts(b.corrected_srt())).has_value());

  // The key pasted: the set-up says so at the next start.
  const int calls_before = int(e.calls().size());
  const int log_before = int(e.rec.of("log").size());
  e.continue_earlier();
  e.resume.made_now = made_now(QStringLiteral("1.2.0"), true);
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.calls().mid(calls_before), all_steps("a").mid(1) + all_steps("b").mid(1));
  const QStringList log = e.rec.of("log").mid(log_before);
  QCOMPARE(log.mid(0, 4),
           separated({header(1, 2, "a.mp4"),
                      "  ※ output/a_raw.srt が APIキーの設定前に作られたため、SRT生成からやり直します",
                      "  ↷ WhisperX 音声認識: 前回の結果を使用 → output/a.json"}));
  QCOMPARE(recorded_key(a, 1), std::optional<bool>(true));
  QCOMPARE(recorded_key(b, 2), std::optional<bool>(true));
  QCOMPARE(made_of(read_made_record(a), a, 3, file_facts(a.subtitled_src()))->scripts_version,
           QStringLiteral("1.2.0"));

  // Made with the key: nothing left to do.
  const int calls_after = int(e.calls().size());
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.calls().size(), calls_after);
}

void TestBatchEngine::stepEndingAsTheStopComesIsKept_data() {
  QTest::addColumn<Step>("step");
  QTest::addColumn<int>("k");
  QTest::addColumn<QStringList>("stopped_log");
  QTest::addColumn<QStringList>("took");
  QTest::addColumn<bool>("key_since");  // a Gemini key set before the next start
  QTest::addColumn<QStringList>("next_log");
  QTest::addColumn<QStringList>("next_calls");

  QTest::newRow("the second step")
      << Step::SrtMake << 1 << separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, kStopped})
      << QStringList{"WhisperX 音声認識", "run"} << false
      << separated({header(1, 2, "a.mp4"), "  ↷ WhisperX 音声認識: 前回の結果を使用 → output/a.json",
                    "  ↷ SRT生成: 前回の結果を使用 → output/a_raw.srt", kSrtCorrect, kRender,
                    "  ✓ 字幕付き動画 → a_subtitled.mp4", "  ✓ SRTファイル → output/a_raw_corrected.srt"})
      << all_steps("a").mid(2) + all_steps("b");
  // Recorded as made without the key, the step's output is made again once
  // a key is set, as any other's.
  QTest::newRow("the second step, a key set since")
      << Step::SrtMake << 1 << separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, kStopped})
      << QStringList{"WhisperX 音声認識", "run"} << true
      << separated({header(1, 2, "a.mp4"),
                    "  ※ output/a_raw.srt が APIキーの設定前に作られたため、SRT生成からやり直します",
                    "  ↷ WhisperX 音声認識: 前回の結果を使用 → output/a.json", kSrtMake, kSrtCorrect,
                    kRender})
      << all_steps("a").mid(1) + all_steps("b");
  QTest::newRow("the render")
      << Step::VideoRender << 3
      << separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender, kStopped})
      << QStringList{"WhisperX 音声認識", "SRT生成", "Gemini校正", "run"} << false
      << separated({"[1/2] 完了済み: a.mp4", "  ↷ 前回の結果を使用 → a_subtitled.mp4"})
      << all_steps("b");
}

// A step that ends with status 0 just as the stop comes has made its output
// whole. The user sees the stop as any other: the step's lines, no time, no
// error, the video back to waiting. Its output is recorded like that of any
// step that succeeded, and the next start goes on after it.
void TestBatchEngine::stepEndingAsTheStopComesIsKept() {
  QFETCH(Step, step);
  QFETCH(int, k);
  QFETCH(QStringList, stopped_log);
  QFETCH(QStringList, took);
  QFETCH(bool, key_since);
  QFETCH(QStringList, next_log);
  QFETCH(QStringList, next_calls);
  Engine e;
  e.add({"a.mp4", "b.mp4"});
  const QString step_pid_file = e.tmp.file(QStringLiteral("step.pid"));
  const QString child_pid_file = e.tmp.file(QStringLiteral("child.pid"));
  // Its output made, the step exits 0 while a program it started still holds
  // its standard output open: the run sees the step end only once that
  // program is gone, and the stop comes in between.
  e.scenario.on(step)
      .video("a")
      .nth(1)
      .write_pid(step_pid_file)
      .create(fake_python::kOutput, "1\n")
      .spawn_sleeper(child_pid_file, 60000)
      .exit(0);
  e.scenario.on(Step::WhisperX).create(fake_python::kOutput, R"({"segments": []})");
  e.scenario.on(Step::Any).create(fake_python::kOutput, "1\n");
  e.install();
  e.resume.made_now = made_now(QStringLiteral("1.3.0"), false);
  const auto leave_nothing = qScopeGuard(
      [&] { test_support::end_process(test_support::read_pid_file(child_pid_file)); });
  e.start();
  QVERIFY(test_support::wait_for_file(child_pid_file, kLong));
  const qint64 step_pid = test_support::read_pid_file(step_pid_file);
  QVERIFY(step_pid > 0);
  QVERIFY(test_support::wait_until_ended({step_pid}, kLong));
  QVERIFY(!e.rec.ended());
  e.stop_now();
  QVERIFY(e.await_end());

  QCOMPARE(e.rec.of("log"), stopped_log + separated({summary(0, 2)}));
  QCOMPARE(e.rec.of("took"), took);
  QCOMPARE(e.rec.of("row"), (QStringList{row("a.mp4", "処理中..."), row("a.mp4", "待機中")}));
  QCOMPARE(e.rec.of("end"), QStringList{"0/2"});
  const VideoNames a = video_names(e.tmp.file(QStringLiteral("videos/a.mp4")));
  QCOMPARE(made_of(read_made_record(a), a, k, file_facts(a.outputs[std::size_t(k)])),
           std::optional<MadeWith>(e.resume.made_now[std::size_t(k)]));

  const int calls_before = int(e.calls().size());
  const int log_before = int(e.rec.of("log").size());
  // The next start, as the window makes it: the stop forgotten.
  e.stop = false;
  e.steps.rearm();
  e.continue_earlier();
  if (key_since) e.resume.made_now = made_now(QStringLiteral("1.3.0"), true);
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.calls().mid(calls_before), next_calls);
  QCOMPARE(e.rec.of("log").mid(log_before, next_log.size()), next_log);
  QCOMPARE(e.rec.of("end").last(), QStringLiteral("2/2"));
}

// A record that cannot be written (its path taken by a folder) fails
// nothing: the run goes as it would, the folder is left as it is, and the
// next start judges the results by their data alone. With a record, the key
// set since would have the subtitles made again; without, the subtitled
// video says the video is finished.
void TestBatchEngine::recordThatCannotBeWrittenFailsNothing() {
  Engine e;
  e.add({"a.mp4"});
  const VideoNames a = video_names(e.tmp.file(QStringLiteral("videos/a.mp4")));
  const QString record = made_record_path(a);
  QVERIFY(QDir().mkpath(record));
  e.scenario.on(Step::WhisperX).create(fake_python::kOutput, R"({"segments": []})");
  e.scenario.on(Step::Any).create(fake_python::kOutput, "1\n");
  e.install();
  e.resume.made_now = made_now(QStringLiteral("1.3.0"), false);
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.rec.of("log"), separated({header(1, 1, "a.mp4"), kWhisperX, kSrtMake, kSrtCorrect,
                                       kRender, "  ✓ 字幕付き動画 → a_subtitled.mp4",
                                       "  ✓ SRTファイル → output/a_raw_corrected.srt"}) +
                                separated({summary(1, 1)}));
  QCOMPARE(e.rec.of("row"), rows_ok("a.mp4"));
  QCOMPARE(e.rec.progress().last(), QStringLiteral("4/4"));
  QVERIFY(QFileInfo(record).isDir());
  QVERIFY(!read_made_record(a).usable);

  const int calls_before = int(e.calls().size());
  const int log_before = int(e.rec.of("log").size());
  e.continue_earlier();
  e.resume.made_now = made_now(QStringLiteral("1.3.0"), true);
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.calls().size(), calls_before);
  QCOMPARE(e.rec.of("log").mid(log_before),
           separated({"[1/1] 完了済み: a.mp4", "  ↷ 前回の結果を使用 → a_subtitled.mp4"}) +
               separated({summary(1, 1)}));
  QVERIFY(QFileInfo(record).isDir());
}

// Three runs over the same list with renders held for the review: the first
// makes the subtitles and holds every render; the second renders the one
// approved since and leaves the one still waiting; the third, the box off,
// renders what waits, reviewed or not.
void TestBatchEngine::heldRendersWaitForApproval() {
  Engine e;
  e.add({"a.mp4", "b.mp4", "c.mp4"});
  e.earlier("c.mp4", {1, 2, 3, 4, M});  // its subtitles made, never approved
  e.scenario.on(Step::WhisperX).create(fake_python::kOutput, R"({"segments": []})");
  e.scenario.on(Step::SrtMake).video("b").exit(1);
  e.scenario.on(Step::Any).create(fake_python::kOutput, "1\n");
  e.install();
  e.continue_earlier();
  e.resume.render = RenderWhen::AfterApproval;
  e.start();
  QVERIFY(e.await_end());

  const QString waiting = awaiting_review_line();
  const QStringList log = e.rec.of("log");
  QCOMPARE(log.mid(0, 7), separated({header(1, 3, "a.mp4"), kWhisperX, kSrtMake, kSrtCorrect,
                                     "  ✓ SRTファイル → output/a_raw_corrected.srt", waiting}));
  QCOMPARE(log.mid(log.size() - 6),
           separated({"[3/3] 確認待ち: c.mp4", waiting}) +
               separated({summary(0, 3), awaiting_review_summary(2)}));
  QCOMPARE(log.count(waiting), 2);
  QCOMPARE(e.rec.of("row"), (QStringList{row("a.mp4", "処理中..."), row("a.mp4", "確認待ち")} +
                             rows_failed("b.mp4") + QStringList{row("c.mp4", "確認待ち")}));
  QCOMPARE(e.calls(), all_steps("a").mid(0, 3) + all_steps("b").mid(0, 2));
  // Held videos are over, not failed: the count reaches the total.
  QCOMPARE(e.rec.progress().last(), QStringLiteral("12/12 failed"));
  QCOMPARE(e.rec.of("end"), QStringList{"0/3 awaiting:2"});
  QCOMPARE(e.rec.of("status").last(), end_status(0, 3));

  // a mended and approved, as the review leaves it; c still waiting; b
  // keeps its recognition and fails again.
  const VideoNames a = video_names(e.tmp.file(QStringLiteral("videos/a.mp4")));
  {
    QFile srt(a.corrected_srt());
    QVERIFY(srt.open(QIODevice::WriteOnly | QIODevice::Truncate));
    srt.write("1\r\n00:00:00,000 --> 00:00:01,000\r\nスズキ\r\n");
  }
  QVERIFY(record_approval(a, 2));
  int calls_before = int(e.calls().size());
  int log_before = int(e.rec.of("log").size());
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.calls().mid(calls_before),
           (QStringList{"video_render:a.mp4", "srt_make:b.json"}));
  QCOMPARE(e.rec.of("log").mid(log_before, 6),
           separated({header(1, 3, "a.mp4"),
                      "  ↷ WhisperX 音声認識: 前回の結果を使用 → output/a.json",
                      "  ↷ SRT生成: 前回の結果を使用 → output/a_raw.srt",
                      "  ↷ Gemini校正: 前回の結果を使用 → output/a_raw_corrected.srt", kRender}));
  QCOMPARE(e.rec.of("log").mid(e.rec.of("log").size() - 6),
           separated({"[3/3] 確認待ち: c.mp4", waiting}) +
               separated({summary(1, 3), awaiting_review_summary(1)}));
  QCOMPARE(e.rec.of("end").last(), QStringLiteral("1/3 awaiting:1"));

  // The box off: c renders although nobody approved it; a is finished.
  e.resume.render = RenderWhen::AtOnce;
  calls_before = int(e.calls().size());
  log_before = int(e.rec.of("log").size());
  e.start();
  QVERIFY(e.await_end());
  QCOMPARE(e.calls().mid(calls_before),
           (QStringList{"srt_make:b.json", "video_render:c.mp4"}));
  QVERIFY(!e.rec.of("log").mid(log_before).contains(waiting));
  QCOMPARE(e.rec.of("log").last(), summary(2, 3));
  QCOMPARE(e.rec.of("end").last(), QStringLiteral("2/3"));
}


QTEST_GUILESS_MAIN(TestBatchEngine)

#include "test_batch_engine.moc"
