// The batch run as the window shows it: buttons, status line, rows, questions,
// the message and the bell, driven through the window's commands against the
// fake python. What the run itself does is tested in test_batch_engine.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/platform.h"
#include "app/review_window.h"
#include "app/startup.h"
#include "app_fixture.h"
#include "common/paths.h"
#include "common/theme.h"
#include "pipeline/made_record.h"
#include "pipeline/resume.h"
#include "drag_drop.h"
#include "file_times.h"
#include "pipeline/pipeline.h"
#include "run_folder.h"
#include "run_texts.h"
#include "test_support.h"

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#endif

using fake_python::Rule;
using fake_python::Step;
using test_support::all_steps;
using test_support::TempFolder;

Q_DECLARE_METATYPE(fake_python::Step)

namespace {

using test_support::kLong;

const QString kSeparator = QString(42, QChar(0x2500));
const QString kIdleStart = QStringLiteral("▶  字幕追加を開始");
const QString kPauseText = QStringLiteral("⏸ 一時停止");
const QString kResumeText = QStringLiteral("▶ 再開");
const QString kStopText = QStringLiteral("■ 中止");
using namespace run_texts;

const QString kStopping = QStringLiteral("--- 処理を中止しています ---");

QString row(const QString& name, const QString& status = QStringLiteral("待機中")) {
  return QStringLiteral("  ") + name + QStringLiteral("  [") + status + u']';
}

constexpr int M = test_support::kMissing;
const QStringList kEarlierButtons{"続きから処理", "最初から処理", "キャンセル"};

QString earlier_results_text(int finished, int partly_done) {
  return QStringLiteral(
             "前回の処理結果が見つかりました。\n\n完了済み: %1件\n途中まで処理済み: %2件\n\n"
             "「続きから処理」は完了済みの動画を飛ばし、途中の動画を続きから処理します。\n"
             "「最初から処理」はすべての動画を最初から処理し直します。")
      .arg(finished)
      .arg(partly_done);
}

QString completion_text(int success, int errors) {
  return QStringLiteral(
             "処理が完了しました！\n\n✓ 成功: %1件\n✗ エラー: %2件\n\n【出力ファイル】\n"
             "・字幕付きMP4：元動画と同じフォルダ\n・SRTファイル：元動画フォルダ内のoutputフォルダ")
      .arg(success)
      .arg(errors);
}

// Each row as the list shows it at the end of a whole run.
QStringList rows_at_end(const WholeRun& run) {
  QStringList out;
  for (qsizetype i = 0; i < run.videos.size(); ++i) out << row(run.videos[i], run.outcomes[i]);
  return out;
}

// The separator entry shows as an empty line and the line of 42 box characters.
QStringList separated(const QStringList& lines) {
  return QStringList{"", kSeparator} + lines;
}

// The colour of the first background rule of a button's style sheet.
QString background_of(const QPushButton* button) {
  static const QRegularExpression re(QStringLiteral("background-color:\\s*(#[0-9a-fA-F]{6})"));
  return re.match(button->styleSheet()).captured(1);
}

// Where the stop comes in stopEndsTheRunAtOnce.
enum class StopAt {
  NeverEndingStep,     // a step that waits for ever and ignores SIGTERM
  Render,              // step 4
  StepEndingOnItsOwn,  // the step ends by itself as the stop comes: between steps
  Paused,              // the worker waits at the gate before step 3
};

// One window, its videos in a temporary folder, and the fake python's scenario.
struct Batch : RunFolder {
  AppFixture fx;
  SubtitleTool& app;
  int mark = 0;

  Batch() : app(fx.start()) {}
  // A worker still held by the fake would block the window's teardown.
  ~Batch() { holds.release_all(); }

  void add(const QStringList& names) {
    QStringList picked;
    for (const QString& n : names) picked << video(n);
    fx.platform.files_answers.push_back(picked);
    app._add_files();
  }
  QList<FakePlatform::Box> choices() const {
    QList<FakePlatform::Box> out;
    for (const auto& box : fx.platform.boxes)
      if (box.kind == u"choice") out << box;
    return out;
  }

  // Starts the run once the checks before it have answered; the log from
  // here on is what log_since_start() shows.
  void start() {
    app._start_processing();
    app.settle_start_checks();
    mark = int(fx.log_lines().size());
  }
  QStringList log_since_start() const { return without_times(fx.log_lines().mid(mark)); }

  // The held step has started; everything the worker queued before it is shown.
  bool reach(const Hold& h) {
    if (!QTest::qWaitFor([&] { return QFileInfo::exists(h.started); }, kLong)) return false;
    app.flush_ui_updates();
    return true;
  }
  bool worker_at_gate() {
    if (!QTest::qWaitFor([&] { return app.pause_event.waiting() > 0; }, kLong)) return false;
    app.flush_ui_updates();
    return true;
  }

  // The end of the run has been carried out on the UI thread.
  bool await_end() {
    if (!QTest::qWaitFor([&] { return !app.is_running; }, kLong)) return false;
    app.join_worker();
    return true;
  }

  // Timers fire in order of their deadlines: once this one has fired, a
  // completion timer requested at the end of the run would have fired too.
  static bool pass_completion_delay() {
    QObject context;
    bool fired = false;
    QTimer::singleShot(300, &context, [&fired] { fired = true; });
    return QTest::qWaitFor([&fired] { return fired; }, kLong);
  }

  QList<FakePlatform::Box> infos() const {
    QList<FakePlatform::Box> out;
    for (const auto& b : fx.platform.boxes)
      if (b.kind == u"info") out << b;
    return out;
  }
};


void verify_idle_buttons(const SubtitleTool& app) {
  QVERIFY(app.start_btn->isEnabled());
  QCOMPARE(app.start_btn->text(), kIdleStart);
  QCOMPARE(background_of(app.start_btn), QString::fromLatin1(app.T->btn_start));
  QVERIFY(!app.pause_btn->isEnabled());
  QCOMPARE(app.pause_btn->text(), kPauseText);
  QVERIFY(!app.stop_btn->isEnabled());
  QCOMPARE(app.stop_btn->text(), kStopText);
}

void verify_running_buttons(const SubtitleTool& app, const QString& pause_text) {
  QVERIFY(!app.start_btn->isEnabled());
  QCOMPARE(app.start_btn->text(), QStringLiteral("処理中..."));
  QVERIFY(app.pause_btn->isEnabled());
  QCOMPARE(app.pause_btn->text(), pause_text);
  QVERIFY(app.stop_btn->isEnabled());
  QCOMPARE(app.stop_btn->text(), kStopText);
}

// The helpers above report through QVERIFY; the test stops at their first failure.
#define VERIFY_IDLE_BUTTONS(app)            \
  do {                                      \
    verify_idle_buttons(app);               \
    if (QTest::currentTestFailed()) return; \
  } while (0)
#define VERIFY_RUNNING_BUTTONS(app, pause_text) \
  do {                                          \
    verify_running_buttons(app, pause_text);    \
    if (QTest::currentTestFailed()) return;     \
  } while (0)

}  // namespace

Q_DECLARE_METATYPE(StopAt)

class TestBatchRun : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test_support::use_fake_python(), "BRENVIK_FAKE_PYTHON_DIR is not set");
  }
  void cleanup() { fake_python::uninstall(); }

  // Whole runs.
  void runOverThreeVideosWithOneFailure();
  void runWhereEveryVideoFails();
  void secondRunProcessesTheListAgain();
  void startWithNothingToProcess_data();
  void startWithNothingToProcess();

  // Commands during a run.
  void startAgainAndStopAnsweredNoChangeNothing();
  void pauseAndResumeBetweenSteps();
  void stopEndsTheRunAtOnce_data();
  void stopEndsTheRunAtOnce();
  void pauseDuringTheLastStepEndsTheRunNormally();
  void themeSwitchDuringRunKeepsTheRunningButton();

  // A step's output in the pane while the step runs.
  void outputShowsWhileTheStepRuns();
  void stopWhileTheStepPrints();

  // The list changed during a run: each report reaches its own video's row.
  void rowsFollowTheirVideos_data();
  void rowsFollowTheirVideos();

  // The desktop outside the window: keeping awake, taskbar progress, attention.
  void desktopFollowsFailurePauseAndStop();
  void desktopAtTheEndOfARun_data();
  void desktopAtTheEndOfARun();
  void closingDuringRunLetsTheSystemSleep();

  // Earlier results: the question before the run and its answers.
  void continueUsesEarlierResults();
  void fromScratchRunsEveryStep();
  void everyVideoFinishedEndsLikeASuccessfulRun();
  void cancelOrCloseStartsNothing_data();
  void cancelOrCloseStartsNothing();
  void noQuestionWithoutEarlierResults();
  void stoppedVideoContinuesAtItsEndedStep();

  // Closing the window.
  void windowDeletedDuringRunIsNotTouched();
  void closingDuringRunEndsTheProcessAtOnce();

  // Renders held for the review, and the review opened from the list.
  void reviewBoxIsRememberedInTheSettings();
  void heldRenderIsReviewedApprovedThenRendered();
  void reviewOpensOnlyWhereThereAreSubtitles_data();
  void reviewOpensOnlyWhereThereAreSubtitles();
  void reviewOfTheVideoBeingProcessedWaits();
};

void TestBatchRun::runOverThreeVideosWithOneFailure() {
  Batch b;
  const WholeRun run = whole_runs::three_videos_one_failure(b);
  b.add(run.videos);
  b.install();

  b.start();
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);
  QCOMPARE(background_of(b.app.start_btn), QString::fromLatin1(b.app.T->text_muted));
  QCOMPARE(b.app.status_var(), QStringLiteral("処理中..."));

  QVERIFY(b.reach(run.held));
  QCOMPARE(b.fx.rows(),
           (QStringList{row("a.mp4", "完了"), row("b.mp4", "処理中..."), row("c.mp4")}));
  QCOMPARE(b.app.status_var(), QStringLiteral("処理中 [2/3]: b.mp4"));
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);
  QVERIFY(b.app.is_running);

  Batch::release(run.held);
  // Joined before the UI runs the end of the run, so nothing can have fired yet.
  b.app.join_worker();
  QVERIFY(b.app.is_running);
  b.app.flush_ui_updates();
  QVERIFY(!b.app.is_running);
  QCOMPARE(b.fx.platform.bells, 0);
  QVERIFY(b.infos().isEmpty());

  // The pane shows each separator entry as an empty line and the rule.
  const QStringList log = b.log_since_start();
  QCOMPARE(log.mid(0, 3), separated({header(1, 3, "a.mp4")}));
  QCOMPARE(log.mid(log.size() - 3), separated({summary(2, 3)}));
  // Each step that ended by itself, the failed one too, gives its time after
  // its lines; the run's whole time follows the summary.
  const QStringList raw = b.fx.log_lines().mid(b.mark);
  static const QRegularExpression step_time(
      QStringLiteral("^  ⏱ (WhisperX 音声認識|SRT生成|Gemini校正|字幕付き動画生成): \\d+\\.\\d秒$"));
  QStringList timed;
  for (const QString& line : raw.filter(step_time)) timed << line.section(u':', 0, 0).mid(4);
  QCOMPARE(timed, (QStringList{"WhisperX 音声認識", "SRT生成", "Gemini校正", "字幕付き動画生成", "WhisperX 音声認識",
                               "SRT生成", "WhisperX 音声認識", "SRT生成", "Gemini校正", "字幕付き動画生成"}));
  QCOMPARE(raw.at(raw.size() - 2), summary(2, 3));
  QVERIFY2(QRegularExpression(QStringLiteral("^処理時間の合計: \\d+\\.\\d秒$")).match(raw.last()).hasMatch(),
           qPrintable(raw.last()));
  QCOMPARE(b.fx.rows(), rows_at_end(run));
  // Each row in its state's colour of the palette in use.
  for (int i = 0; i < 3; ++i) {
    QCOMPARE(b.app.listbox->item(i)->foreground().color(),
             QColor(QLatin1StringView(row_status_colour(*b.app.T, run.outcomes[i]))));
  }
  QCOMPARE(b.app.status_var(), end_status(2, 3));
  VERIFY_IDLE_BUTTONS(b.app);

  QTRY_COMPARE_WITH_TIMEOUT(b.fx.platform.bells, 1, kLong);
  const auto infos = b.infos();
  QCOMPARE(infos.size(), 1);
  QCOMPARE(infos[0].title, QStringLiteral("処理完了"));
  QCOMPARE(infos[0].text, completion_text(2, 1));
  QVERIFY(Batch::pass_completion_delay());
  QCOMPARE(b.fx.platform.bells, 1);
}

void TestBatchRun::runWhereEveryVideoFails() {
  Batch b;
  const WholeRun run = whole_runs::every_video_fails(b);
  b.add(run.videos);
  b.install();
  b.start();
  QVERIFY(b.await_end());
  QCOMPARE(b.fx.rows(), rows_at_end(run));
  QCOMPARE(b.app.status_var(), end_status(0, 2));
  VERIFY_IDLE_BUTTONS(b.app);
  // Nothing succeeded: neither the bell nor the message.
  QVERIFY(Batch::pass_completion_delay());
  QCOMPARE(b.fx.platform.bells, 0);
  QVERIFY(b.infos().isEmpty());
}

void TestBatchRun::secondRunProcessesTheListAgain() {
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4"});
  b.scenario.on(Step::SrtMake).video("b").nth(1).exit(1);
  const Hold second_a = b.hold(b.scenario.on(Step::WhisperX).video("a").nth(2));
  b.install();
  b.start();
  QVERIFY(b.await_end());
  QCOMPARE(b.fx.rows(),
           (QStringList{row("a.mp4", "完了"), row("b.mp4", "エラー"), row("c.mp4", "完了")}));
  QTRY_COMPARE_WITH_TIMEOUT(b.fx.platform.bells, 1, kLong);

  b.start();
  QVERIFY(b.reach(second_a));
  // Rows keep the first run's outcome until the worker reaches them.
  QCOMPARE(b.fx.rows(),
           (QStringList{row("a.mp4", "処理中..."), row("b.mp4", "エラー"), row("c.mp4", "完了")}));
  QCOMPARE(b.app.status_var(), QStringLiteral("処理中 [1/3]: a.mp4"));
  Batch::release(second_a);
  QVERIFY(b.await_end());
  QCOMPARE(b.fx.rows(),
           (QStringList{row("a.mp4", "完了"), row("b.mp4", "完了"), row("c.mp4", "完了")}));
  const QStringList first = all_steps("a") + all_steps("b").mid(0, 2) + all_steps("c");
  QCOMPARE(b.calls(), first + all_steps("a") + all_steps("b") + all_steps("c"));
  QCOMPARE(b.log_since_start().last(), summary(3, 3));
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 2, kLong);
  QCOMPARE(b.infos()[1].text, completion_text(3, 0));
}

void TestBatchRun::startWithNothingToProcess_data() {
  QTest::addColumn<bool>("scan_empty_folder");
  QTest::newRow("empty list") << false;
  QTest::newRow("only the placeholder row") << true;
}

void TestBatchRun::startWithNothingToProcess() {
  QFETCH(bool, scan_empty_folder);
  Batch b;
  if (scan_empty_folder) {
    b.tmp.write_file(QStringLiteral("nothing/readme.txt"));
    b.fx.platform.folder_answers.push_back(b.tmp.file(QStringLiteral("nothing")));
    b.app._select_folder();
    QCOMPARE(b.app.listbox->count(), 1);
  }
  b.install();
  const QString status = b.app.status_var();
  const QString log = b.app.log_text->toPlainText();
  b.app._start_processing();

  QCOMPARE(b.fx.platform.boxes.size(), 1);
  QCOMPARE(b.fx.platform.boxes[0].kind, QStringLiteral("warning"));
  QCOMPARE(b.fx.platform.boxes[0].title, QStringLiteral("確認"));
  QCOMPARE(b.fx.platform.boxes[0].text,
           QStringLiteral("処理する動画ファイルがありません。\n動画ファイルを選択してください。"));
  QVERIFY(!b.app.is_running);
  VERIFY_IDLE_BUTTONS(b.app);
  QCOMPARE(b.app.status_var(), status);
  QVERIFY(Batch::pass_completion_delay());
  b.app.flush_ui_updates();
  QCOMPARE(b.app.log_text->toPlainText(), log);
  QVERIFY(b.calls().isEmpty());
}

void TestBatchRun::startAgainAndStopAnsweredNoChangeNothing() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  const Hold step2 = b.hold(b.scenario.on(Step::SrtMake).video("a"));
  b.install();

  b.app._stop_processing();  // idle: not even a question
  QVERIFY(b.fx.platform.boxes.isEmpty());

  b.start();
  QVERIFY(b.reach(step2));
  const QString log = b.app.log_text->toPlainText();
  const QString status = b.app.status_var();

  b.app._start_processing();
  QVERIFY(b.fx.platform.boxes.isEmpty());
  QCOMPARE(b.app.status_var(), status);
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);

  b.fx.platform.yes_no_answers.push_back(false);
  b.app._stop_processing();
  QCOMPARE(b.fx.platform.boxes.size(), 1);
  QCOMPARE(b.fx.platform.boxes[0].kind, QStringLiteral("question"));
  QCOMPARE(b.fx.platform.boxes[0].title, QStringLiteral("確認"));
  QCOMPARE(b.fx.platform.boxes[0].text,
           QStringLiteral("処理を中止しますか？\n現在処理中の動画は完了しません。"));
  QVERIFY(!b.app._stop_flag);
  QCOMPARE(b.app.status_var(), status);
  QCOMPARE(b.app.log_text->toPlainText(), log);
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);

  Batch::release(step2);
  QVERIFY(b.await_end());
  QCOMPARE(b.calls(), all_steps("a") + all_steps("b"));
  QCOMPARE(b.log_since_start().count(header(1, 2, "a.mp4")), 1);
  QCOMPARE(b.log_since_start().last(), summary(2, 2));
  QTRY_COMPARE_WITH_TIMEOUT(b.fx.platform.bells, 1, kLong);
}

void TestBatchRun::pauseAndResumeBetweenSteps() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  auto& step1 = b.scenario.on(Step::WhisperX).video("a");
  const Hold held = b.hold(step1);
  step1.out("認識完了\n");
  b.install();
  b.start();
  QVERIFY(b.reach(held));

  b.app._toggle_pause();
  QVERIFY(b.app.is_paused);
  QVERIFY(!b.app.pause_event.is_set());
  QCOMPARE(b.app.status_var(), QStringLiteral("⏸ 一時停止中..."));
  VERIFY_RUNNING_BUTTONS(b.app, kResumeText);

  // The running step is not interrupted; the worker stops at the next gate.
  Batch::release(held);
  QVERIFY(b.worker_at_gate());
  QCOMPARE(b.calls(), QStringList{"whisperx:a.mp4"});

  b.app._toggle_pause();
  QVERIFY(!b.app.is_paused);
  QVERIFY(b.app.pause_event.is_set());
  QCOMPARE(b.app.status_var(), QStringLiteral("処理中（再開）..."));
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);

  QVERIFY(b.await_end());
  const QStringList log = b.log_since_start();
  QCOMPARE(log.mid(0, 8), separated({header(1, 2, "a.mp4"), kWhisperX, "--- 一時停止しました ---",
                                     "    認識完了", "--- 処理を再開しました ---", kSrtMake}));
  QCOMPARE(log.last(), summary(2, 2));
}

void TestBatchRun::stopEndsTheRunAtOnce_data() {
  QTest::addColumn<StopAt>("at");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<QStringList>("calls");

  const QString paused = QStringLiteral("--- 一時停止しました ---");
  QTest::newRow("during a step that never ends")
      << StopAt::NeverEndingStep << separated({header(1, 2, "a.mp4"), kWhisperX, kStopping, kStopped})
      << all_steps("a").mid(0, 1);
  QTest::newRow("during step 4")
      << StopAt::Render
      << separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender, kStopping, kStopped})
      << all_steps("a");
  QTest::newRow("between steps")
      << StopAt::StepEndingOnItsOwn
      << separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, kStopping, kStopped})
      << all_steps("a").mid(0, 2);
  QTest::newRow("while paused")
      << StopAt::Paused
      << separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, paused, kStopping, kStopped})
      << all_steps("a").mid(0, 2);
}

// "はい" ends the run: the window says it is stopping before the run is
// over, the running step's processes are gone by the time it is, the video
// goes back to waiting, nothing fails and no message follows. A step deaf to
// SIGTERM lasts the grace period: the whole stop is bounded by 10 s, far
// enough from that to hold on a loaded machine.
void TestBatchRun::stopEndsTheRunAtOnce() {
  QFETCH(StopAt, at);
  QFETCH(QStringList, log);
  QFETCH(QStringList, calls);
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  const QString pid_file = b.tmp.file(QStringLiteral("step.pid"));
  const QString child_file = b.tmp.file(QStringLiteral("child.pid"));
  Hold held;
  switch (at) {
    case StopAt::NeverEndingStep:
      // Deaf to SIGTERM, with a child of its own: the grace period's SIGKILL ends both.
      held = b.hold(b.scenario.on(Step::WhisperX)
                        .video("a")
                        .write_pid(pid_file)
                        .ignore_sigterm()
                        .spawn_sleeper(child_file, 600000));
      break;
    case StopAt::Render:
      held = b.hold(b.scenario.on(Step::VideoRender).video("a").write_pid(pid_file));
      break;
    case StopAt::StepEndingOnItsOwn:
    case StopAt::Paused:
      held = b.hold(b.scenario.on(Step::SrtMake).video("a").write_pid(pid_file).ignore_sigterm());
      break;
  }
  b.install();
  b.start();
  QVERIFY(b.reach(held));
  QList<qint64> pids{test_support::read_pid_file(pid_file)};
  if (at == StopAt::NeverEndingStep) {
    QVERIFY(QTest::qWaitFor([&] { return test_support::read_pid_file(child_file) > 0; }, kLong));
    pids << test_support::read_pid_file(child_file);
  }
  QVERIFY(pids[0] > 0);
  if (at == StopAt::Paused) {
    b.app._toggle_pause();
    Batch::release(held);
    QVERIFY(b.worker_at_gate());
  }

  QElapsedTimer took;
  took.start();
  b.fx.platform.yes_no_answers.push_back(true);
  b.app._stop_processing();
  QCOMPARE(b.fx.platform.boxes.size(), 1);
  QCOMPARE(b.fx.platform.boxes[0].text,
           QStringLiteral("処理を中止しますか？\n現在処理中の動画は完了しません。"));
  // The end of the run reaches the window through its event queue: until
  // then it shows the stop under way.
  QVERIFY(b.app.is_running);
  QCOMPARE(b.app.status_var(), QStringLiteral("中止中..."));
  // The step ignores SIGTERM and ends on its own at once with status 0.
  if (at == StopAt::StepEndingOnItsOwn) Batch::release(held);
  QVERIFY(b.await_end());
  // The run ends only after its step: the step's first process is reaped
  // before the run goes on, the rest are killed before that.
  QVERIFY(test_support::wait_until_ended(pids, 10000));
  QVERIFY2(took.elapsed() < 10000, qPrintable(QString::number(took.elapsed())));

  QCOMPARE(b.log_since_start(), log + separated({summary(0, 2)}));
  QCOMPARE(b.log_since_start().filter(QStringLiteral("✗ エラー")), QStringList());
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4"), row("b.mp4")}));
  QCOMPARE(b.calls(), calls);
  QCOMPARE(b.app.status_var(), end_status(0, 2));
  VERIFY_IDLE_BUTTONS(b.app);
  QVERIFY(Batch::pass_completion_delay());
  QCOMPARE(b.fx.platform.bells, 0);
  QVERIFY(b.infos().isEmpty());
}

void TestBatchRun::pauseDuringTheLastStepEndsTheRunNormally() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  const Hold last = b.hold(b.scenario.on(Step::VideoRender).video("b").nth(1));
  b.install();
  b.start();
  QVERIFY(b.reach(last));
  b.app._toggle_pause();
  Batch::release(last);
  QVERIFY(b.await_end());

  QCOMPARE(b.calls(), all_steps("a") + all_steps("b"));
  VERIFY_IDLE_BUTTONS(b.app);
  QCOMPARE(b.app.status_var(), end_status(2, 2));
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 1, kLong);
  QCOMPARE(b.infos()[0].text, completion_text(2, 0));
  QCOMPARE(b.fx.platform.bells, 1);

  // The next run begins unpaused and goes through without a resume.
  b.start();
  QVERIFY(!b.app.is_paused);
  QVERIFY(b.app.pause_event.is_set());
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);
  QVERIFY(b.await_end());
  QCOMPARE(b.calls().size(), 16);
  QCOMPARE(b.log_since_start().last(), summary(2, 2));
}

void TestBatchRun::themeSwitchDuringRunKeepsTheRunningButton() {
  Batch b;
  b.add({"a.mp4"});
  const Hold step1 = b.hold(b.scenario.on(Step::WhisperX).video("a"));
  b.install();
  b.start();
  QVERIFY(b.reach(step1));
  const Palette* before = b.app.T;
  QCOMPARE(background_of(b.app.start_btn), QString::fromLatin1(before->text_muted));
  b.app._toggle_theme();
  QVERIFY(b.app.T != before);
  QCOMPARE(background_of(b.app.start_btn), QString::fromLatin1(b.app.T->btn_start));
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);
  Batch::release(step1);
  QVERIFY(b.await_end());
  VERIFY_IDLE_BUTTONS(b.app);
}

// A step prints a line and then waits for a file: the line is in the pane
// before the file exists, through the event loop alone, as the user sees it.
// After the step the pane holds what a step that printed everything at its
// end would leave.
void TestBatchRun::outputShowsWhileTheStepRuns() {
  Batch b;
  b.add({"a.mp4"});
  const QString release = b.tmp.file(QStringLiteral("release"));
  b.scenario.on(Step::WhisperX)
      .out("  認識中 50%\r\n")
      .out("未完")
      .err("e1\n\ne2\n")
      .wait_for(release)
      .out("了")
      .exit(2);
  b.install();
  b.start();
  QVERIFY(QTest::qWaitFor([&] { return b.fx.log_lines().contains("      認識中 50%"); }, kLong));
  QVERIFY(!QFileInfo::exists(release));
  QVERIFY(b.app.is_running);
  QCOMPARE(b.log_since_start(), separated({header(1, 1, "a.mp4"), kWhisperX, "      認識中 50%"}));

  test_support::touch_file(release);
  QVERIFY(b.await_end());
  QCOMPARE(b.log_since_start(),
           separated({header(1, 1, "a.mp4"), kWhisperX, "      認識中 50%", "    未完了",
                      "  ✗ エラー: WhisperX 音声認識", "    e1", "    e2"}) +
               separated({summary(0, 1)}));
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "エラー")}));
}

// A stop confirmed while a step prints: what it printed before stays, its
// line falls where it happened, and the ended step prints nothing more.
void TestBatchRun::stopWhileTheStepPrints() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  const QString release = b.tmp.file(QStringLiteral("release"));
  b.scenario.on(Step::WhisperX).video("a").out("前\n").wait_for(release).out("後\n");
  b.install();
  b.start();
  QVERIFY(QTest::qWaitFor([&] { return b.fx.log_lines().contains("    前"); }, kLong));
  b.fx.platform.yes_no_answers.push_back(true);
  b.app._stop_processing();
  QVERIFY(b.await_end());
  QCOMPARE(b.log_since_start(),
           separated({header(1, 2, "a.mp4"), kWhisperX, "    前", kStopping, kStopped}) +
               separated({summary(0, 2)}));
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4"), row("b.mp4")}));
  QCOMPARE(b.calls(), all_steps("a").mid(0, 1));
}

enum class Edit {
  AddVideo,         // "＋ ファイルを追加" during the run
  DeleteEarlier,    // an entry before the running one deleted
  DeleteCurrent,    // the running entry deleted
  RescanSame,       // "↺ 更新": the same folder, one more video in it
  ScanOther,        // another folder chosen
  ClearAndAddSame,  // the list cleared, the running video added again
  ClearAndAddCase,  // the same, its path spelt in other letter case
  DropVideo,        // a video dropped onto the list
  DropFolder,       // another folder dropped onto the list
};

Q_DECLARE_METATYPE(Edit)

void TestBatchRun::rowsFollowTheirVideos_data() {
  QTest::addColumn<Edit>("edit");
  QTest::addColumn<QString>("held_video");
  QTest::addColumn<Step>("held_step");
  QTest::addColumn<QStringList>("rows_after_edit");
  QTest::addColumn<QStringList>("rows_at_end");
  QTest::addColumn<QString>("videos_run");  // stems, in the order the run took them

  const QString busy = QStringLiteral("処理中...");
  const QString done = QStringLiteral("完了");
  const QString error = QStringLiteral("エラー");
  // In every case c fails at its second step.
  QTest::newRow("video added") << Edit::AddVideo << "a" << Step::WhisperX
                               << QStringList{row("a.mp4", busy), row("b.mp4"), row("c.mp4"),
                                              row("d.mp4")}
                               << QStringList{row("a.mp4", done), row("b.mp4", done),
                                              row("c.mp4", error), row("d.mp4", done)}
                               << "abcd";
  QTest::newRow("video dropped") << Edit::DropVideo << "a" << Step::WhisperX
                                 << QStringList{row("a.mp4", busy), row("b.mp4"), row("c.mp4"),
                                                row("d.mp4")}
                                 << QStringList{row("a.mp4", done), row("b.mp4", done),
                                                row("c.mp4", error), row("d.mp4", done)}
                                 << "abcd";
  QTest::newRow("earlier entry deleted")
      << Edit::DeleteEarlier << "b" << Step::WhisperX
      << QStringList{row("b.mp4", busy), row("c.mp4")}
      << QStringList{row("b.mp4", done), row("c.mp4", error)} << "abc";
  QTest::newRow("running entry deleted")
      << Edit::DeleteCurrent << "b" << Step::SrtMake
      << QStringList{row("a.mp4", done), row("c.mp4")}
      << QStringList{row("a.mp4", done), row("c.mp4", error)} << "abc";
  // New entries for the same files: the run's reports find them by path.
  QTest::newRow("same folder scanned again")
      << Edit::RescanSame << "a" << Step::WhisperX
      << QStringList{row("a.mp4"), row("b.mp4"), row("c.mp4"), row("d.mp4")}
      << QStringList{row("a.mp4", done), row("b.mp4", done), row("c.mp4", error),
                     row("d.mp4")}
      << "abc";
  QTest::newRow("other folder scanned")
      << Edit::ScanOther << "a" << Step::WhisperX << QStringList{row("a.mp4"), row("b.mp4")}
      << QStringList{row("a.mp4"), row("b.mp4")} << "abc";
  QTest::newRow("other folder dropped")
      << Edit::DropFolder << "a" << Step::WhisperX << QStringList{row("a.mp4"), row("b.mp4")}
      << QStringList{row("a.mp4"), row("b.mp4")} << "abc";
  QTest::newRow("cleared, running video added again")
      << Edit::ClearAndAddSame << "a" << Step::WhisperX << QStringList{row("a.mp4")}
      << QStringList{row("a.mp4", done)} << "abc";
  QTest::newRow("cleared, added in other letter case")
      << Edit::ClearAndAddCase << "a" << Step::WhisperX << QStringList{row("A.MP4")}
      << QStringList{row("A.MP4", done)} << "abc";
}

void TestBatchRun::rowsFollowTheirVideos() {
  QFETCH(Edit, edit);
  QFETCH(QString, held_video);
  QFETCH(Step, held_step);
  QFETCH(QStringList, rows_after_edit);
  QFETCH(QStringList, rows_at_end);
  QFETCH(QString, videos_run);
  Batch b;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) b.video(QString::fromLatin1(name));
  b.fx.platform.folder_answers.push_back(b.tmp.file(QStringLiteral("videos")));
  b.app._select_folder();
  const Hold held = b.hold(b.scenario.on(held_step).video(held_video));
  b.scenario.on(Step::SrtMake).video("c").exit(1);
  b.install();
  b.start();
  QVERIFY(b.reach(held));

  switch (edit) {
    case Edit::AddVideo:
      b.add({"d.mp4"});
      break;
    case Edit::DeleteEarlier:
      b.app.listbox->setCurrentRow(0);
      b.app._delete_selected();
      break;
    case Edit::DeleteCurrent:
      b.app.listbox->setCurrentRow(1);
      b.app._delete_selected();
      break;
    case Edit::RescanSame:
      b.video(QStringLiteral("d.mp4"));
      b.app._refresh_files();
      break;
    case Edit::ScanOther:
      b.video(QStringLiteral("a.mp4"), QStringLiteral("other"));
      b.video(QStringLiteral("b.mp4"), QStringLiteral("other"));
      b.fx.platform.folder_answers.push_back(b.tmp.file(QStringLiteral("other")));
      b.app._select_folder();
      break;
    case Edit::ClearAndAddSame:
    case Edit::ClearAndAddCase: {
      b.fx.platform.yes_no_answers.push_back(true);
      b.app._clear_all();
      const QString a = b.tmp.file(QStringLiteral("videos/a.mp4"));
      b.fx.platform.files_answers.push_back(
          {edit == Edit::ClearAndAddSame ? a : paths::join(paths::parent_folder(a),
                                                           QStringLiteral("A.MP4"))});
      b.app._add_files();
      break;
    }
    case Edit::DropVideo:
    case Edit::DropFolder: {
      const QString dropped = edit == Edit::DropVideo
                                  ? b.video(QStringLiteral("d.mp4"))
                                  : paths::parent_folder(b.video(QStringLiteral("a.mp4"),
                                                                 QStringLiteral("other")));
      if (edit == Edit::DropFolder) b.video(QStringLiteral("b.mp4"), QStringLiteral("other"));
      b.app.root->show();
      QVERIFY(QTest::qWaitForWindowExposed(b.app.root));
      QVERIFY(drop_urls(b.app.listbox->viewport(),
                        {QUrl::fromLocalFile(QDir::fromNativeSeparators(dropped))}));
      b.app.flush_ui_updates();
      if (edit == Edit::DropFolder) QCOMPARE(b.app.folder_path, dropped);
      break;
    }
  }
  QCOMPARE(b.fx.rows(), rows_after_edit);
  Batch::release(held);
  QVERIFY(b.await_end());
  QCOMPARE(b.fx.rows(), rows_at_end);
  // The run walks the list it began with, plus what was added to that list.
  QStringList calls;
  for (const QChar stem : videos_run)
    calls += stem == u'c' ? all_steps(stem).mid(0, 2) : all_steps(stem);
  QCOMPARE(b.calls(), calls);
}

void TestBatchRun::desktopFollowsFailurePauseAndStop() {
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4"});
  const Hold a_step2 = b.hold(b.scenario.on(Step::SrtMake).video("a"));
  b.scenario.on(Step::SrtMake).video("b").exit(1);
  const Hold c_step1 = b.hold(b.scenario.on(Step::WhisperX).video("c"));
  const Hold c_step2 = b.hold(b.scenario.on(Step::SrtMake).video("c"));
  b.install();
  const QStringList& desktop = b.fx.platform.desktop_events;

  b.start();
  QStringList expected{"keep awake", "progress normal 0/12"};
  QCOMPARE(desktop, expected);
  QVERIFY(b.reach(a_step2));
  expected << "progress normal 1/12";
  QCOMPARE(desktop, expected);

  // Paused: the system may sleep, the button turns yellow and still counts
  // the step that was running.
  b.app._toggle_pause();
  expected << "let sleep"
           << "progress paused 1/12";
  QCOMPARE(desktop, expected);
  Batch::release(a_step2);
  QVERIFY(b.worker_at_gate());
  expected << "progress paused 2/12";
  QCOMPARE(desktop, expected);
  b.app._toggle_pause();
  expected << "keep awake"
           << "progress normal 2/12";
  QCOMPARE(desktop, expected);

  // b fails at its second step: its other two steps count as ended, and the
  // button stays red to the end, paused or not.
  QVERIFY(b.reach(c_step1));
  expected << "progress normal 3/12"
           << "progress normal 4/12"
           << "progress normal 5/12"
           << "progress error 8/12";
  QCOMPARE(desktop, expected);
  b.app._toggle_pause();
  expected << "let sleep";
  QCOMPARE(desktop, expected);
  b.app._toggle_pause();
  expected << "keep awake";
  QCOMPARE(desktop, expected);
  Batch::release(c_step1);
  QVERIFY(b.reach(c_step2));
  expected << "progress error 9/12";
  QCOMPARE(desktop, expected);

  // A confirmed stop lets go at once; the ended step shows nothing more.
  b.fx.platform.yes_no_answers.push_back(true);
  b.app._stop_processing();
  expected << "let sleep"
           << "progress hidden";
  QCOMPARE(desktop, expected);
  QVERIFY(b.await_end());
  // The window was never shown, so it is not the active one.
  expected << "attention";
  QCOMPARE(desktop, expected);
}

void TestBatchRun::desktopAtTheEndOfARun_data() {
  QTest::addColumn<bool>("window_active");
  QTest::newRow("window not active") << false;
  QTest::newRow("window active") << true;
}

void TestBatchRun::desktopAtTheEndOfARun() {
  QFETCH(bool, window_active);
  Batch b;
  b.add({"a.mp4"});
  b.scenario.on(Step::SrtMake).video("a").nth(2).exit(1);
  b.install();
  if (window_active) {
    b.fx.root->show();
    b.fx.root->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(b.fx.root.get()));
  }
  const QStringList progress{"progress normal 0/4", "progress normal 1/4", "progress normal 2/4",
                             "progress normal 3/4", "progress normal 4/4"};
  QStringList expected =
      QStringList{"keep awake"} + progress + QStringList{"let sleep", "progress hidden"};
  if (!window_active) expected << "attention";

  b.start();
  QVERIFY(b.await_end());
  QCOMPARE(b.fx.platform.desktop_events, expected);

  // The next run takes the system again; a run that ends with a failure
  // lets it go as any end does, and the call for attention is no different.
  b.fx.platform.desktop_events.clear();
  b.start();
  QVERIFY(b.await_end());
  expected = QStringList{"keep awake",         "progress normal 0/4", "progress normal 1/4",
                         "progress error 4/4", "let sleep",           "progress hidden"};
  if (!window_active) expected << "attention";
  QCOMPARE(b.fx.platform.desktop_events, expected);
}

void TestBatchRun::closingDuringRunLetsTheSystemSleep() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  const Hold step2 = b.hold(b.scenario.on(Step::SrtMake).video("a"));
  b.install();
  b.start();
  QVERIFY(b.reach(step2));
  QCOMPARE(b.fx.platform.desktop_events,
           (QStringList{"keep awake", "progress normal 0/8", "progress normal 1/8"}));

  b.fx.platform.yes_no_answers.push_back(true);
  QWidget* root = b.fx.root.release();  // on_closing destroys the window
  QVERIFY_THROWS_EXCEPTION(ExitRequested, on_closing(root, &b.app, b.fx.platform));
  QCOMPARE(b.fx.platform.exits, QList<int>{0});
  const QStringList at_close{"keep awake", "progress normal 0/8", "progress normal 1/8",
                             "let sleep", "progress hidden"};
  QCOMPARE(b.fx.platform.desktop_events, at_close);
  // The worker runs on (the process would have ended); nothing more reaches the desktop.
  Batch::release(step2);
  b.app.join_worker();
  b.app.flush_ui_updates();
  QCOMPARE(b.fx.platform.desktop_events, at_close);
}

namespace {

// Videos in every state an earlier run can leave them; the minutes are the
// video's, then those of its json, raw, corrected subtitles and subtitled video.
void lay_out_earlier_run(Batch& b) {
  b.add({"done.mp4", "edited.mp4", "stopped.mp4", "stale.mp4", "half.mp4", "fresh.mp4",
         "clip.mp4", "clip.MOV"});
  b.earlier("done.mp4", {1, 2, 3, 4, 5});
  // The corrected subtitles edited by hand after the render.
  b.earlier("edited.mp4", {1, 2, 3, 6, 5});
  b.earlier("stopped.mp4", {1, 2, 3, M, M});
  // Recognised before the video was replaced.
  b.earlier("stale.mp4", {5, 2, 3, 4, M});
  // WhisperX killed while writing its result.
  b.earlier("half.mp4", {1, 2, M, M, M}, R"({"segments": [{"start": 1.5, "te)");
  b.earlier("fresh.mp4", {1, M, M, M, M});
  // Whose results are these?
  b.earlier("clip.mp4", {1, 2, 3, 4, 5});
  b.earlier("clip.MOV", {1, M, M, M, M});
}

const QStringList kClipMovSteps{"whisperx:clip.MOV", "srt_make:clip.json",
                                "srt_correct:clip_raw.srt", "video_render:clip.MOV"};

}  // namespace

void TestBatchRun::continueUsesEarlierResults() {
  Batch b;
  lay_out_earlier_run(b);
  b.install();
  b.fx.platform.choice_answers.push_back(0);
  b.start();

  // Asked once, before anything ran, with continuing as the default.
  QCOMPARE(b.choices().size(), 1);
  const FakePlatform::Box question = b.choices()[0];
  QCOMPARE(question.title, QStringLiteral("確認"));
  // Finished: done. Partly done: edited, stopped and, by its time alone, half.
  QCOMPARE(question.text, earlier_results_text(1, 3));
  QCOMPARE(question.buttons, kEarlierButtons);
  QCOMPARE(question.default_button, 0);
  QVERIFY(b.await_end());

  QCOMPARE(b.calls(), all_steps("edited").mid(3) + all_steps("stopped").mid(2) +
                          all_steps("stale") + all_steps("half") + all_steps("fresh") +
                          all_steps("clip") + kClipMovSteps);
  const QStringList log = b.log_since_start();
  QCOMPARE(log.mid(0, 4), separated({"[1/8] 完了済み: done.mp4",
                                     "  ↷ 前回の結果を使用 → done_subtitled.mp4"}));
  for (const char* line :
       {"[2/8] 処理開始: edited.mp4",
        "  ↷ WhisperX 音声認識: 前回の結果を使用 → output/edited.json",
        "  ↷ SRT生成: 前回の結果を使用 → output/edited_raw.srt",
        "  ↷ Gemini校正: 前回の結果を使用 → output/edited_raw_corrected.srt",
        "  ※ edited_subtitled.mp4 が output/edited_raw_corrected.srt より古いため、"
        "字幕付き動画生成からやり直します",
        "  ↷ SRT生成: 前回の結果を使用 → output/stopped_raw.srt",
        "  ※ output/stale.json が stale.mp4 より古いため、WhisperX 音声認識からやり直します",
        "  ※ output/half.json が読み取れないため、WhisperX 音声認識からやり直します",
        "  ※ 同じフォルダの clip.MOV と出力ファイル名が重なるため、前回の結果は使いません",
        "  ※ 同じフォルダの clip.mp4 と出力ファイル名が重なるため、前回の結果は使いません"})
    QVERIFY2(log.contains(QString::fromUtf8(line)), line);
  QCOMPARE(log.count(kWhisperX), 5);
  QCOMPARE(log.count(kRender), 7);
  QCOMPARE(log.last(), summary(8, 8));

  QStringList done_rows;
  for (const QString& name : b.fx.entries()) done_rows << row(paths::file_name(name), "完了");
  QCOMPARE(b.fx.rows(), done_rows);
  QCOMPARE(b.app.status_var(), end_status(8, 8));
  VERIFY_IDLE_BUTTONS(b.app);
  // The finished video's four steps count at once on the taskbar.
  const QStringList& desktop = b.fx.platform.desktop_events;
  QCOMPARE(desktop.mid(0, 3),
           (QStringList{"keep awake", "progress normal 0/32", "progress normal 4/32"}));
  QVERIFY(desktop.contains("progress normal 7/32"));
  QVERIFY(desktop.contains("progress normal 32/32"));
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 1, kLong);
  QCOMPARE(b.infos()[0].text, completion_text(8, 0));
}

void TestBatchRun::fromScratchRunsEveryStep() {
  Batch b;
  lay_out_earlier_run(b);
  b.install();
  b.fx.platform.choice_answers.push_back(1);
  b.start();
  QCOMPARE(b.choices().size(), 1);
  QVERIFY(b.await_end());
  QStringList calls;
  for (const char* stem : {"done", "edited", "stopped", "stale", "half", "fresh", "clip"})
    calls += all_steps(QString::fromLatin1(stem));
  QCOMPARE(b.calls(), calls + kClipMovSteps);
  const QStringList log = b.log_since_start();
  QVERIFY(std::none_of(log.cbegin(), log.cend(), [](const QString& line) {
    return line.startsWith(QStringLiteral("  ↷ ")) || line.startsWith(QStringLiteral("  ※ "));
  }));
  QVERIFY(log.contains(header(1, 8, "done.mp4")));
  QCOMPARE(log.last(), summary(8, 8));
}

void TestBatchRun::everyVideoFinishedEndsLikeASuccessfulRun() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  b.earlier("a.mp4", {1, 2, 3, 4, 5});
  b.earlier("b.mp4", {1, M, M, M, 5});
  b.install();
  b.fx.platform.choice_answers.push_back(0);
  b.start();
  QCOMPARE(b.choices()[0].text, earlier_results_text(2, 0));
  QVERIFY(b.await_end());
  QVERIFY(b.calls().isEmpty());
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "完了"), row("b.mp4", "完了")}));
  QCOMPARE(b.log_since_start().last(), summary(2, 2));
  QCOMPARE(b.app.status_var(), end_status(2, 2));
  VERIFY_IDLE_BUTTONS(b.app);
  QCOMPARE(b.fx.platform.desktop_events.mid(0, 4),
           (QStringList{"keep awake", "progress normal 0/8", "progress normal 4/8",
                        "progress normal 8/8"}));
  QTRY_COMPARE_WITH_TIMEOUT(b.fx.platform.bells, 1, kLong);
  QCOMPARE(b.infos().size(), 1);
  QCOMPARE(b.infos()[0].text, completion_text(2, 0));
}

void TestBatchRun::cancelOrCloseStartsNothing_data() {
  QTest::addColumn<int>("answer");
  QTest::newRow("キャンセル") << 2;
  QTest::newRow("box closed") << -1;
}

void TestBatchRun::cancelOrCloseStartsNothing() {
  QFETCH(int, answer);
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4"});
  b.scenario.on(Step::SrtMake).video("b").nth(1).exit(1);
  b.install();
  // A first run leaves rows in other states than waiting.
  b.start();
  QVERIFY(b.await_end());
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 1, kLong);
  b.earlier("a.mp4", {1, 2, 3, 4, 5});
  b.earlier("b.mp4", {1, 2, M, M, M});
  const QStringList rows = b.fx.rows();
  QCOMPARE(rows, (QStringList{row("a.mp4", "完了"), row("b.mp4", "エラー"), row("c.mp4", "完了")}));
  const QString log = b.app.log_text->toPlainText();
  const QString status = b.app.status_var();
  const QStringList desktop = b.fx.platform.desktop_events;
  const int calls = int(b.calls().size());

  b.fx.platform.choice_answers.push_back(answer);
  b.app._start_processing();
  b.app.settle_start_checks();
  QCOMPARE(b.choices().size(), 1);
  QCOMPARE(b.choices()[0].text, earlier_results_text(1, 1));
  QVERIFY(!b.app.is_running);
  VERIFY_IDLE_BUTTONS(b.app);
  QVERIFY(Batch::pass_completion_delay());
  b.app.flush_ui_updates();
  QCOMPARE(b.fx.rows(), rows);
  QCOMPARE(b.app.log_text->toPlainText(), log);
  QCOMPARE(b.app.status_var(), status);
  QCOMPARE(b.fx.platform.desktop_events, desktop);
  QCOMPARE(b.calls().size(), calls);

  // The start was given up whole: the next press asks again and runs.
  b.fx.platform.choice_answers.push_back(0);
  b.start();
  QCOMPARE(b.choices().size(), 2);
  QVERIFY(b.await_end());
  QCOMPARE(b.calls().mid(calls), all_steps("b").mid(1) + all_steps("c"));
}

void TestBatchRun::noQuestionWithoutEarlierResults() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  // An output folder alone, or results of another video, are no earlier results.
  QVERIFY(QDir().mkpath(b.tmp.file(QStringLiteral("videos/output"))));
  b.tmp.write_file(QStringLiteral("videos/output/z.json"), R"({"segments": []})");
  b.install();
  b.start();
  QVERIFY(b.choices().isEmpty());
  QVERIFY(b.app.is_running);
  QVERIFY(b.await_end());
  QCOMPARE(b.calls(), all_steps("a") + all_steps("b"));
}

// Stopped during a video's second step: nothing of that step counts, and the
// next start offers to go on from it. The results are the ones the steps
// wrote, with their own times.
void TestBatchRun::stoppedVideoContinuesAtItsEndedStep() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  Rule& a_step2 = b.scenario.on(Step::SrtMake).video("a");
  const Hold held = b.hold(a_step2);
  a_step2.create(fake_python::kOutput, "1\r\n");
  b.scenario.on(Step::WhisperX).create(fake_python::kOutput, R"({"segments": []})");
  b.scenario.on(Step::Any).create(fake_python::kOutput, "x");
  b.install();
  b.start();
  QVERIFY(b.reach(held));
  b.fx.platform.yes_no_answers.push_back(true);
  b.app._stop_processing();
  QVERIFY(b.await_end());
  QCOMPARE(b.calls(), all_steps("a").mid(0, 2));
  QVERIFY(b.choices().isEmpty());
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4"), row("b.mp4")}));

  Batch::release(held);
  b.fx.platform.choice_answers.push_back(0);
  b.start();
  QCOMPARE(b.choices().size(), 1);
  QCOMPARE(b.choices()[0].text, earlier_results_text(0, 1));
  QVERIFY(b.await_end());
  QCOMPARE(b.calls(), all_steps("a").mid(0, 2) + all_steps("a").mid(1) + all_steps("b"));
  QCOMPARE(b.log_since_start().mid(0, 5),
           separated({header(1, 2, "a.mp4"),
                      "  ↷ WhisperX 音声認識: 前回の結果を使用 → output/a.json", kSrtMake}));
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "完了"), row("b.mp4", "完了")}));
}

void TestBatchRun::windowDeletedDuringRunIsNotTouched() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  // The step goes on printing after the window has gone.
  Rule& step1_rule = b.scenario.on(Step::WhisperX).video("a").out("before\n");
  const Hold step1 = b.hold(step1_rule);
  step1_rule.out("after 1\nafter 2\nlast");
  b.install();
  b.start();
  QVERIFY(b.reach(step1));
  QVERIFY(QTest::qWaitFor([&] { return b.fx.log_lines().contains("    before"); }, kLong));
  // What closing does before the process ends: the window goes, the worker
  // runs on and keeps reporting (under the sanitizers a read of a freed
  // widget fails here).
  b.fx.root.reset();
  Batch::release(step1);
  b.app.join_worker();
  b.app.flush_ui_updates();
  QCOMPARE(b.calls(), all_steps("a") + all_steps("b"));
  // The end of the run would have set the buttons; it was dropped.
  QVERIFY(b.app.is_running);
}

// Child mode of closingDuringRunEndsTheProcessAtOnce: a platform that answers
// yes and really ends the process.
namespace {

class ExitingPlatform final : public Platform {
 public:
  QString choose_folder(QWidget*, const QString&) override { return {}; }
  QStringList choose_files(QWidget*, const QString&, const QList<FileFilter>&) override {
    return {qEnvironmentVariable("BRENVIK_TEST_VIDEO")};
  }
  void show_info(QWidget*, const QString&, const QString&) override {}
  void show_warning(QWidget*, const QString&, const QString&) override {}
  bool ask_yes_no(QWidget*, const QString&, const QString& text) override {
    QString shown = text;
    shown.replace(u'\n', QStringLiteral("\\n"));
    std::printf("asked: %s\n", shown.toUtf8().constData());
    std::fflush(stdout);
    return true;
  }
  int ask_choice(QWidget*, const QString&, const QString&, const QStringList&, int) override {
    return -1;
  }
  void bell() override {}
  QString open_with_default_app(const QString&) override { return {}; }
  [[noreturn]] void exit_process(int status) override { test_support::exit_now(status); }
};

int run_close_during_run_child(int argc, char** argv) {
#ifdef Q_OS_WIN
  _setmode(_fileno(stdout), _O_BINARY);  // "\n" as it is, no CR added
#endif
  QApplication qapp(argc, argv);
  init_settings_file(qEnvironmentVariable("BRENVIK_TEST_PROGRAM_DIR"));
  static ExitingPlatform platform;
  auto* root = new QWidget;
  auto* app = new SubtitleTool(root, platform);
  app->start_check_setup = quiet_start_checks(qEnvironmentVariable("BRENVIK_TEST_PROGRAM_DIR"));
  hook_close_request(root, app, platform);
  root->show();
  app->_add_files();
  app->_start_processing();
  const QString started = qEnvironmentVariable("BRENVIK_TEST_STARTED");
  auto* poll = new QTimer(root);
  QObject::connect(poll, &QTimer::timeout, root, [=] {
    if (!QFileInfo::exists(started)) return;
    poll->stop();
    std::printf("closing\n");
    std::fflush(stdout);
    root->close();
  });
  poll->start(5);
  qapp.exec();
  return 3;  // not reached: closing ends the process
}

}  // namespace

void TestBatchRun::closingDuringRunEndsTheProcessAtOnce() {
  TempFolder tmp;
  const QString video = tmp.write_file(QStringLiteral("videos/a.mp4"));
  const QString started = tmp.file(QStringLiteral("started"));
  const QString finished = tmp.file(QStringLiteral("finished"));
  const QString step_pid_file = tmp.file(QStringLiteral("step.pid"));
  const QString child_pid_file = tmp.file(QStringLiteral("child.pid"));
  fake_python::Scenario scenario;
  // The step starts a program of its own, as WhisperX or ffmpeg under python.
  scenario.on(Step::WhisperX)
      .write_pid(step_pid_file)
      .spawn_sleeper(child_pid_file, 30000)
      .wait_for(child_pid_file)
      .touch(started)
      .sleep_ms(30000)
      .touch(finished);
  test_support::install_scenario(scenario, tmp);
  QDir().mkpath(tmp.file(QStringLiteral("program")));

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("BRENVIK_TEST_CHILD"), QStringLiteral("close-during-run"));
  env.insert(QStringLiteral("BRENVIK_TEST_VIDEO"), video);
  env.insert(QStringLiteral("BRENVIK_TEST_STARTED"), started);
  env.insert(QStringLiteral("BRENVIK_TEST_PROGRAM_DIR"), tmp.file(QStringLiteral("program")));
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {});
  QVERIFY(child.waitForStarted(kLong));

  QByteArray out;
  QElapsedTimer waiting;
  waiting.start();
  while (!out.contains("closing\n") && waiting.elapsed() < kLong) {
    child.waitForReadyRead(100);
    out += child.readAllStandardOutput();
    if (child.state() == QProcess::NotRunning) break;
  }
  if (!out.contains("closing\n")) child.kill();
  QVERIFY2(out.contains("closing\n"), child.readAllStandardError().constData());
  QElapsedTimer since_close;
  since_close.start();
  // The tool may already be gone: the loop above reads until it has printed
  // its last line, and waitForFinished() answers false for a process that
  // has finished before it was called.
  const bool ended = child.state() == QProcess::NotRunning || child.waitForFinished(10000);
  const qint64 took = since_close.elapsed();
  if (!ended) child.kill();
  QVERIFY(ended);
  out += child.readAllStandardOutput();
  QCOMPARE(child.exitStatus(), QProcess::NormalExit);
  QCOMPARE(child.exitCode(), 0);
  QCOMPARE(QString::fromUtf8(out),
           QStringLiteral("closing\nasked: 現在処理中です。\\n終了すると処理が中断されます。\\n"
                          "本当に終了しますか？\n"));
  QVERIFY2(took < 10000, qPrintable(QStringLiteral("took %1 ms").arg(took)));
  // Closing interrupts the processing, as the question says: the step and
  // the program it started end with the tool.
  const QList<qint64> pids{test_support::read_pid_file(step_pid_file),
                           test_support::read_pid_file(child_pid_file)};
  const bool tree_ended = test_support::wait_until_ended(pids, 10000);
  for (const qint64 pid : pids) test_support::end_process(pid);
  QVERIFY(pids[0] > 0 && pids[1] > 0);
  QVERIFY2(tree_ended, "the step or its child outlived the tool");
  QVERIFY(!QFileInfo::exists(finished));
  QCOMPARE(test_support::read_fake_calls(test_support::calls_file(tmp)).size(), 1);
}

namespace {

// The review command's answer for one cue, as `read`, `check` and `write` give it.
QByteArray review_answer(const QString& text) {
  return QStringLiteral(
             R"({"limits": {"line_width": 16, "max_lines": 2, "min_ms": 1000, "read_cps": 8,)"
             R"( "max_read_ms": 7000}, "cues": [{"start_ms": 0, "end_ms": 2000, "text": "%1",)"
             R"( "lines": ["%1"], "width": 4, "cps": 2.0, "need_ms": 0, "marks": []}],)"
             R"( "sha256": "0"})")
             .arg(text)
             .toUtf8() +
         '\n';
}

// The steps' calls, without the review command's.
QStringList step_calls(const RunFolder& f) {
  QStringList out;
  for (const QString& c : f.calls())
    if (!c.startsWith(u"-m:")) out << c;
  return out;
}

QString review_question_text(int finished, int partly_done, int waiting) {
  return QStringLiteral(
             "前回の処理結果が見つかりました。\n\n完了済み: %1件\n途中まで処理済み: %2件\n確認待ち: %3件\n\n"
             "「続きから処理」は完了済みの動画を飛ばし、途中の動画を続きから処理します。\n"
             "確認待ちの動画は、承認されるまで焼き込みません。\n"
             "「最初から処理」はすべての動画を最初から処理し直します。")
      .arg(finished)
      .arg(partly_done)
      .arg(waiting);
}

QByteArray crlf(const char* text) {
  return QByteArray(text).replace("\n", "\r\n");
}

QByteArray file_bytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray settings_bytes() { return file_bytes(SETTINGS_FILE); }

}  // namespace

// Off by default; ticked, it is saved after the file's own keys and read
// back by the next start; a value that is not true or false reads as off.
void TestBatchRun::reviewBoxIsRememberedInTheSettings() {
  AppFixture fx;
  fx.write_settings(R"({"theme": "light", "extra": [1, 2.50]})");
  SubtitleTool& app = fx.start();
  QCOMPARE(app.review_check->text(), QStringLiteral("焼き込み前に確認する"));
  QVERIFY(!app.review_check->isChecked());
  QCOMPARE(settings_bytes(), QByteArray(R"({"theme": "light", "extra": [1, 2.50]})"));

  app.review_check->click();
  QCOMPARE(settings_bytes(), crlf("{\n  \"theme\": \"light\",\n  \"extra\": [\n    1,\n    2.50\n  ],\n"
                                  "  \"review_before_render\": true\n}"));
  fx.app.reset();
  fx.root.reset();
  QVERIFY(fx.start().review_check->isChecked());
  fx.app->review_check->click();
  QVERIFY(settings_bytes().contains("\"review_before_render\": false"));

  fx.app.reset();
  fx.root.reset();
  fx.write_settings(R"({"review_before_render": "yes"})");
  QVERIFY(!fx.start().review_check->isChecked());
}

// The whole road: a run with the box ticked makes the subtitles and holds
// the render; Enter on the row opens the review, a cue is mended and
// approved; "続きから処理" then runs the render alone.
void TestBatchRun::heldRenderIsReviewedApprovedThenRendered() {
  Batch b;
  QVERIFY(QDir().mkpath(b.app.start_check_setup.scripts_folder));
  b.app.review_check->setChecked(true);
  const QByteArray mended_srt = "1\r\n00:00:00,000 --> 00:00:02,000\r\nスズキが釣れた\r\n";
  const QString sent = b.tmp.file(QStringLiteral("sent.json"));
  b.scenario.on(Step::WhisperX).create(fake_python::kOutput, R"({"segments": []})");
  b.scenario.on(Step::SrtMake).create(fake_python::kOutput, "1\n");
  b.scenario.on(Step::SrtCorrect)
      .create(fake_python::kOutput, "1\r\n00:00:00,000 --> 00:00:02,000\r\nシーバス\r\n");
  b.scenario.on(Step::VideoRender).create(fake_python::kOutput, "mp4");
  b.scenario.on(Step::ReviewRead).out(review_answer(QStringLiteral("シーバス")));
  b.scenario.on(Step::ReviewCheck).out(review_answer(QStringLiteral("シーバス")));
  b.scenario.on(Step::ReviewWrite)
      .save_stdin(sent)
      .create(fake_python::kOutput, mended_srt)
      .out(review_answer(QStringLiteral("スズキが釣れた")));
  b.add({"a.mp4"});
  b.install();
  b.start();
  QVERIFY(b.await_end());

  // Held: steps 1-3 only, the row in its own colour, the log and the message say so.
  QCOMPARE(step_calls(b), all_steps("a").mid(0, 3));
  QCOMPARE(b.fx.rows(), QStringList{row("a.mp4", "確認待ち")});
  QCOMPARE(b.app.listbox->item(0)->foreground().color(),
           QColor(QLatin1StringView(awaiting_review_colour(*b.app.T))));
  const QStringList log = b.log_since_start();
  QVERIFY(log.contains(QStringLiteral(
      "  ⏸ 焼き込み前の確認待ち: 「字幕を確認」で承認すると、次の「続きから処理」で焼き込みます")));
  QCOMPARE(log.mid(log.size() - 2),
           (QStringList{summary(0, 1),
                        "確認待ち: 1件（承認した動画は次の「続きから処理」で焼き込みます）"}));
  QCOMPARE(b.app.status_var(), end_status(0, 1));
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 1, kLong);
  QCOMPARE(b.infos()[0].text,
           QStringLiteral("処理が完了しました！\n\n✓ 成功: 0件\n✗ エラー: 0件\n"
                          "⏸ 確認待ち: 1件（「字幕を確認」で確認してください）\n\n【出力ファイル】\n"
                          "・字幕付きMP4：元動画と同じフォルダ\n・SRTファイル：元動画フォルダ内のoutputフォルダ"));

  // Enter on the selected row opens the review of the corrected subtitles.
  const VideoNames a = video_names(b.fx.entries()[0]);
  b.app.listbox->setCurrentRow(0);
  QTest::keyClick(b.app.listbox, Qt::Key_Return);
  ReviewWindow* review = ReviewWindow::find(a.video_path);
  QVERIFY(review);
  QCOMPARE(review->request().srt_path, a.corrected_srt());
  QCOMPARE(review->window()->windowTitle(), QStringLiteral("字幕の確認 - a.mp4"));
  auto* table = review->window()->findChild<QTableWidget*>(QStringLiteral("reviewTable"));
  auto* text = review->window()->findChild<QPlainTextEdit*>(QStringLiteral("reviewText"));
  auto* approve = review->window()->findChild<QPushButton*>(QStringLiteral("reviewApprove"));
  QVERIFY(table && text && approve);
  QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 1, kLong);
  QTRY_COMPARE_WITH_TIMEOUT(text->toPlainText(), QStringLiteral("シーバス"), kLong);

  // Mended and approved: the row reads "確認済み" once the save is written.
  text->setPlainText(QStringLiteral("スズキが釣れた"));
  approve->click();
  QTRY_COMPARE_WITH_TIMEOUT(b.fx.rows(), QStringList{row("a.mp4", "確認済み")}, kLong);
  QVERIFY(file_bytes(sent).contains("スズキが釣れた"));
  QVERIFY(b.fx.log_lines().contains(
      QStringLiteral("承認しました: a.mp4（次の「続きから処理」で焼き込みます）")));
  QVERIFY(read_made_record(a).approvals.contains(QStringLiteral("output/a_raw_corrected.srt")));
  review->window()->close();
  QTRY_COMPARE_WITH_TIMEOUT(ReviewWindow::live_count(), 0, kLong);

  // "続きから処理": the render alone, from the mended subtitles.
  const int calls_before = int(step_calls(b).size());
  b.fx.platform.choice_answers.push_back(0);
  b.start();
  QCOMPARE(b.choices().size(), 1);
  QCOMPARE(b.choices()[0].text, review_question_text(0, 1, 0));
  QVERIFY(b.await_end());
  QCOMPARE(step_calls(b).mid(calls_before), QStringList{"video_render:a.mp4"});
  QCOMPARE(b.fx.rows(), QStringList{row("a.mp4", "完了")});
  QCOMPARE(b.log_since_start().last(), summary(1, 1));
  QCOMPARE(file_bytes(a.corrected_srt()), mended_srt);
}

void TestBatchRun::reviewOpensOnlyWhereThereAreSubtitles_data() {
  QTest::addColumn<QList<int>>("earlier");  // lay_out_results' minutes; empty: no video selected
  QTest::addColumn<bool>("by_enter");
  QTest::addColumn<int>("opens");  // the step whose subtitles open, or -1
  QTest::addColumn<QString>("status");
  const QString none = QStringLiteral(
      "字幕がまだありません。「▶  字幕追加を開始」で字幕を作ってから確認してください: a.mp4");
  QTest::newRow("nothing selected") << QList<int>{} << false << -1
                                    << QStringLiteral("字幕を確認する動画を一覧から選んでください");
  QTest::newRow("nothing made yet") << QList<int>{1, M, M, M, M} << true << -1 << none;
  QTest::newRow("only the recognition") << QList<int>{1, 2, M, M, M} << false << -1 << none;
  QTest::newRow("no correction: the raw subtitles")
      << QList<int>{1, 2, 3, M, M} << true << 1 << QStringLiteral("字幕の確認を開きました: a.mp4");
  QTest::newRow("rendered: the corrected subtitles")
      << QList<int>{1, 2, 3, 4, 5} << false << 2 << QStringLiteral("字幕の確認を開きました: a.mp4");
}

void TestBatchRun::reviewOpensOnlyWhereThereAreSubtitles() {
  QFETCH(QList<int>, earlier);
  QFETCH(bool, by_enter);
  QFETCH(int, opens);
  QFETCH(QString, status);
  Batch b;
  QVERIFY(QDir().mkpath(b.app.start_check_setup.scripts_folder));
  b.add({"a.mp4"});
  if (!earlier.isEmpty()) {
    b.earlier("a.mp4", earlier);
    b.app.listbox->setCurrentRow(0);
  }
  if (by_enter) QTest::keyClick(b.app.listbox, Qt::Key_Return);
  else b.app.review_btn->click();
  QCOMPARE(b.app.status_var(), status);
  const VideoNames a = video_names(b.fx.entries()[0]);
  ReviewWindow* review = ReviewWindow::find(a.video_path);
  QCOMPARE(review != nullptr, opens >= 0);
  if (!review) return;
  QCOMPARE(review->request().srt_path, a.outputs[std::size_t(opens)]);
  // Approved as the window reports it: the corrected subtitles go to the
  // render; raw ones go through the correction first and are seen again.
  review->request().on_approved(a.video_path);
  QVERIFY(read_made_record(a).approvals.contains(output_name_in_folder(a, opens)));
  QCOMPARE(b.fx.rows(), QStringList{row("a.mp4", opens == 2 ? "確認済み" : "待機中")});
  QCOMPARE(b.fx.log_lines().last(),
           opens == 2 ? QStringLiteral("承認しました: a.mp4（次の「続きから処理」で焼き込みます）")
                      : QStringLiteral("承認しました: a.mp4（Gemini校正の後、もう一度確認します）"));
  review->window()->close();
  QTRY_COMPARE_WITH_TIMEOUT(ReviewWindow::live_count(), 0, kLong);
}

// The run writes the very subtitles the review would show: that video's
// review waits for its turn to end; another video's opens.
void TestBatchRun::reviewOfTheVideoBeingProcessedWaits() {
  Batch b;
  QVERIFY(QDir().mkpath(b.app.start_check_setup.scripts_folder));
  b.add({"a.mp4", "b.mp4"});
  b.earlier("a.mp4", {1, 2, 3, M, M});
  b.earlier("b.mp4", {1, 2, 3, M, M});
  const Hold held = b.hold(b.scenario.on(Step::SrtCorrect).video("a"));
  b.install();
  b.fx.platform.choice_answers.push_back(0);
  b.start();
  QVERIFY(b.reach(held));
  b.app.listbox->setCurrentRow(0);
  b.app.review_btn->click();
  QCOMPARE(b.app.status_var(),
           QStringLiteral("処理中の動画です。処理が終わってから字幕を確認してください: a.mp4"));
  QCOMPARE(ReviewWindow::live_count(), 0);
  b.app.listbox->setCurrentRow(1);
  b.app.review_btn->click();
  QCOMPARE(ReviewWindow::live_count(), 1);
  Batch::release(held);
  QVERIFY(b.await_end());
}

int main(int argc, char** argv) {
  if (qEnvironmentVariable("BRENVIK_TEST_CHILD") == u"close-during-run")
    return run_close_during_run_child(argc, argv);
  QApplication qapp(argc, argv);
  TestBatchRun test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_batch_run.moc"
