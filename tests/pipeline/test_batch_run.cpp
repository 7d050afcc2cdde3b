// The batch run: the worker that takes every listed video through the four
// steps, driven through the window's commands against the fake python.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/paths.h"
#include "app/platform.h"
#include "app/startup.h"
#include "app/theme.h"
#include "app_fixture.h"
#include "pipeline/pipeline.h"
#include "test_support.h"

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#endif

#ifdef Q_OS_LINUX
#include <sys/syscall.h>

#include <csignal>
#endif

using fake_python::Rule;
using fake_python::Step;
using test_support::TempFolder;

// Drives the window's start, pause, stop, list and close commands while a worker takes videos
// through the fake python's steps, and compares log, rows, status, buttons and recorded calls with
// exact expectations. A typical test builds a Batch, adds videos, writes the scenario's rules,
// installs it, starts, and waits for the end through the event loop. To act at a known moment it
// holds a step open with two files: one says the step has begun, the other lets it go on. The
// closing test runs this same executable as a child process, which main() recognises by an
// environment variable, because closing ends the process.
Q_DECLARE_METATYPE(fake_python::Step)

namespace {

// Generous: the sanitizer build on a busy machine is slow, and a wait that
// succeeds returns at once.
constexpr int kLong = 30000;

const QString kSeparator = QString(42, QChar(0x2500));
// These texts are compared whole with what the window shows, so the spaces count: two after the
// start arrow, and two in front of each step line.
const QString kIdleStart = QStringLiteral("▶  字幕追加を開始");
const QString kPauseText = QStringLiteral("⏸ 一時停止");
const QString kResumeText = QStringLiteral("▶ 再開");
const QString kStopText = QStringLiteral("■ 中止");
const QString kWhisperX = QStringLiteral("  ▷ WhisperX 音声認識");
const QString kSrtMake = QStringLiteral("  ▷ SRT生成");
const QString kSrtCorrect = QStringLiteral("  ▷ Gemini校正");
const QString kRender = QStringLiteral("  ▷ 字幕付き動画生成");
const QString kStopped = QStringLiteral("処理を中止しました。");
const QString kStopping = QStringLiteral("--- 処理を中止しています ---");

QString row(const QString& name, const QString& status = QStringLiteral("待機中")) {
  return QStringLiteral("  ") + name + QStringLiteral("  [") + status + u']';
}

// header(2, 3, "b.mp4") gives "[2/3] 処理開始: b.mp4". The name goes in last, so a "%1" inside a file
// name would not be taken for a place marker.
QString header(int n, int total, const QString& name) {
  return QStringLiteral("[%1/%2] 処理開始: %3").arg(n).arg(total).arg(name);
}

// The last log line of a run. The total covers the videos the run has taken plus those still
// waiting, so it follows additions and deletions made on the way.
QString summary(int success, int total) {
  return QStringLiteral("全処理終了  成功:%1 / 全%2件").arg(success).arg(total);
}

QString end_status(int success, int total) {
  return QStringLiteral("完了！  %1/%2件 成功").arg(success).arg(total);
}

// The whole text of the message after a run. The error count is passed in rather than worked out,
// so a test states both numbers: two of three videos passing is completion_text(2, 1).
QString completion_text(int success, int errors) {
  return QStringLiteral(
             "処理が完了しました！\n\n✓ 成功: %1件\n✗ エラー: %2件\n\n【出力ファイル】\n"
             "・字幕付きMP4：元動画と同じフォルダ\n・SRTファイル：元動画フォルダ内のoutputフォルダ")
      .arg(success)
      .arg(errors);
}

// The separator entry shows as an empty line and the line of 42 box characters.
QStringList separated(const QStringList& lines) {
  // A run's log is one such block for each video begun and a last one for the summary, so tests
  // build the expected log by adding blocks.
  return QStringList{"", kSeparator} + lines;
}

// The colour of the first background rule of a button's style sheet.
QString background_of(const QPushButton* button) {
  // Only the first match is read, so later background rules in the sheet do not matter. Without a
  // match the result is empty and a comparison with a palette colour fails.
  static const QRegularExpression re(QStringLiteral("background-color:\\s*(#[0-9a-fA-F]{6})"));
  return re.match(button->styleSheet()).captured(1);
}

// "step:input file", e.g. "srt_make:a.json": which step ran on what.
QString describe(const test_support::FakeCall& call) {
  // argv[0] is the program. A script call has its input in argv[2], but "-m whisperx" moves it to
  // argv[3]. The module form is tested first, since it also has more than two arguments and would
  // otherwise come out as "-m:whisperx".
  const QStringList& a = call.argv;
  if (a.size() > 3 && a[1] == u"-m" && a[2] == u"whisperx")
    return QStringLiteral("whisperx:") + paths::file_name(a[3]);
  if (a.size() > 2) return QFileInfo(a[1]).completeBaseName() + u':' + paths::file_name(a[2]);
  // A call of an unexpected shape is shown whole, so it appears in the failed comparison instead
  // of being dropped.
  return a.join(u' ');
}

// The calls of one complete video in order. The first and last steps both name the mp4, as the
// render step takes the video before the subtitles. Tests cut the list for a video that ended
// early: all_steps("b").mid(0, 2) is "whisperx:b.mp4" and "srt_make:b.json".
QStringList all_steps(const QString& stem) {
  return {QStringLiteral("whisperx:") + stem + QStringLiteral(".mp4"),
          QStringLiteral("srt_make:") + stem + QStringLiteral(".json"),
          QStringLiteral("srt_correct:") + stem + QStringLiteral("_raw.srt"),
          QStringLiteral("video_render:") + stem + QStringLiteral(".mp4")};
}

#ifdef Q_OS_LINUX
// The processes that have `argument` among their arguments: a step that a
// test's child process left running, found by its unique video path.
QList<qint64> processes_with_argument(const QString& argument) {
  QList<qint64> pids;
  const QByteArray wanted = argument.toUtf8();
  const QDir proc(QStringLiteral("/proc"));
  for (const QString& name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const qint64 pid = name.toLongLong(&ok);
    // /proc also holds folders that are no processes, such as "sys"; their names do not convert to
    // a number.
    if (!ok) continue;
    QFile f(proc.filePath(name) + QStringLiteral("/cmdline"));
    // The kernel separates the arguments with NUL bytes, so splitting there compares whole
    // arguments and not parts of them. A process that ended since the listing fails to open and is
    // passed over.
    if (f.open(QIODevice::ReadOnly) && f.readAll().split('\0').contains(wanted)) pids << pid;
  }
  return pids;
}

// True when a thread of this process sleeps in the kernel on a futex inside
// `object`: for a PauseGate, the worker is blocked at a pause gate. Read from
// /proc, so a test can act exactly while the worker waits there.
bool some_thread_waits_on(const void* object, std::size_t size) {
  // The object covers the addresses from lo up to, but not including, hi.
  const quintptr lo = quintptr(object);
  const quintptr hi = lo + size;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(tasks.filePath(tid) + QStringLiteral("/syscall"));
    if (!f.open(QIODevice::ReadOnly)) continue;
    // A blocked thread's line holds the system call number followed by its arguments in
    // hexadecimal; for a futex call the first argument is the address waited on. A thread that is
    // running shows the single word "running", which the size check below drops.
    const QList<QByteArray> words = f.readAll().simplified().split(' ');
    if (words.size() < 2 || words[0].toLong() != SYS_futex) continue;
    QByteArray address = words[1];
    if (address.startsWith("0x")) address = address.mid(2);
    bool ok = false;
    const quintptr at = quintptr(address.toULongLong(&ok, 16));
    // The futex word can belong to any field inside the object, so the address is tested against
    // the whole range and not for equality with its start.
    if (ok && at >= lo && at < hi) return true;
  }
  return false;
}
#endif

// A step held open by the fake: it creates `started`, then waits for `release`.
struct Hold {
  // Once this file exists, the step's process is known to be running.
  QString started;
  // Created by the test, or by ~Batch for a test that left early.
  QString release;
};

// One window, its videos in a temporary folder, and the fake python's scenario.
struct Batch {
  // Declared first and so destroyed last: the files in it outlive the window and the worker that
  // use them.
  TempFolder tmp;
  AppFixture fx;
  // Bound to the window that fx.start() returns, so fx has to stand above it; members are
  // initialised in the order of their declaration.
  SubtitleTool& app;
  fake_python::Scenario scenario;
  // Every release file handed out by hold(), whether or not the test has already created it.
  QStringList releases;
  // Numbers the holds, so that two in one test never share a file: started-1 and release-1, then
  // started-2 and release-2.
  int holds = 0;
  // How many log lines there were just before the latest start().
  int mark = 0;

  Batch() : app(fx.start()) {}
  // A worker still held by the fake would block the window's teardown.
  ~Batch() {
    // This runs before the members are destroyed, so a step still waiting after a failed check
    // goes on while its folder exists and before fx takes the window down.
    for (const QString& r : releases) test_support::touch_file(r);
    fake_python::uninstall();
  }

  QString video(const QString& name, const QString& folder = QStringLiteral("videos")) const {
    return tmp.write_file(folder + u'/' + name);
  }
  // Queues the answer of the file dialog before the command that asks for it. It works during a
  // run as well, which is how the tests lengthen the list under the worker.
  void add(const QStringList& names) {
    QStringList picked;
    for (const QString& n : names) picked << video(n);
    fx.platform.files_answers.push_back(picked);
    app._add_files();
  }
  // Adds the holding actions to `rule`; further actions may follow them.
  Hold hold(Rule& rule) {
    const QString tag = QString::number(++holds);
    Hold h{tmp.file(QStringLiteral("started-") + tag), tmp.file(QStringLiteral("release-") + tag)};
    // The order matters: the started file appears before the wait, and whatever the test adds to
    // the rule afterwards, such as out() or exit(1), takes place only after the release.
    rule.touch(h.started).wait_for(h.release);
    releases << h.release;
    return h;
  }
  // Comes after the rules are written and before start(). missingPythonFailsTheVideo leaves it
  // out.
  void install() const { test_support::install_scenario(scenario, tmp); }

  // Starts the run; the log from here on is what log_since_start() shows.
  void start() {
    // Taken before the command, so the run's own first lines are included and an earlier run's
    // lines are not.
    mark = int(fx.log_lines().size());
    app._start_processing();
  }
  QStringList log_since_start() const { return fx.log_lines().mid(mark); }

  // Covers every call recorded since the scenario was installed. Unlike the log it does not begin
  // again at start(), so after a second run it lists both.
  QStringList calls() const {
    QStringList out;
    for (const auto& c : test_support::read_fake_calls(test_support::calls_file(tmp)))
      out << describe(c);
    return out;
  }
  // For tests that compare whole argument lists, which describe() shortens.
  QList<test_support::FakeCall> raw_calls() const {
    return test_support::read_fake_calls(test_support::calls_file(tmp));
  }

  // The held step has started; everything the worker queued before it is shown.
  bool reach(const Hold& h) {
    // qWaitFor keeps the event loop turning, so the window stays alive during the wait. The flush
    // after it is still needed: the file can appear while updates queued by the worker have not
    // yet been shown.
    if (!QTest::qWaitFor([&] { return QFileInfo::exists(h.started); }, kLong)) return false;
    app.flush_ui_updates();
    return true;
  }
  static void release(const Hold& h) { test_support::touch_file(h.release); }

  bool worker_at_gate() {
#ifdef Q_OS_LINUX
    // Seeing the worker asleep inside pause_event proves that the step before the gate is over. A
    // fixed delay could end too early on a slow machine.
    if (!QTest::qWaitFor(
            [&] { return some_thread_waits_on(&app.pause_event, sizeof(app.pause_event)); }, kLong))
      return false;
    app.flush_ui_updates();
    return true;
#else
    // Without /proc there is no such proof, so tests that need it skip themselves first with
    // SKIP_WITHOUT_GATE_PROBE.
    return false;
#endif
  }

  // The end of the run has been carried out on the UI thread.
  bool await_end() {
    // The end of the run is carried out on the UI thread, so it needs a turning event loop;
    // joining the worker alone would leave it in the queue with is_running still true.
    if (!QTest::qWaitFor([&] { return !app.is_running; }, kLong)) return false;
    app.join_worker();
    return true;
  }

  // Timers fire in order of their deadlines: once this one has fired, a
  // completion timer requested at the end of the run would have fired too.
  static bool pass_completion_delay() {
    // Destroyed on return, and the timer with it, so a wait that timed out cannot leave the lambda
    // writing to a variable that is gone.
    QObject context;
    bool fired = false;
    // The argument about deadlines holds only while these 300 ms are no shorter than the window's
    // own delay before its completion message. A longer delay there needs a longer one here, or
    // the checks for "no message" prove nothing.
    QTimer::singleShot(300, &context, [&fired] { fired = true; });
    return QTest::qWaitFor([&fired] { return fired; }, kLong);
  }

  // Leaves out the questions and warnings, which are recorded in the same list of boxes.
  QList<FakePlatform::Box> infos() const {
    QList<FakePlatform::Box> out;
    for (const auto& b : fx.platform.boxes)
      if (b.kind == u"info") out << b;
    return out;
  }
};

#ifdef Q_OS_LINUX
#define SKIP_WITHOUT_GATE_PROBE() \
  do {                            \
  } while (0)
#else
// QSKIP returns from the function it stands in, so this has to be a macro placed in the test
// itself; inside a helper the test would carry on.
#define SKIP_WITHOUT_GATE_PROBE() QSKIP("needs /proc to see the worker wait at a pause gate")
#endif

void verify_idle_buttons(const SubtitleTool& app) {
  QVERIFY(app.start_btn->isEnabled());
  QCOMPARE(app.start_btn->text(), kIdleStart);
  // Compared with the current palette, so the check also holds after a theme switch.
  QCOMPARE(background_of(app.start_btn), QString::fromLatin1(app.T->btn_start));
  QVERIFY(!app.pause_btn->isEnabled());
  QCOMPARE(app.pause_btn->text(), kPauseText);
  QVERIFY(!app.stop_btn->isEnabled());
  QCOMPARE(app.stop_btn->text(), kStopText);
}

// The pause text is the one part that varies: "pause" while the run goes on, "resume" while
// is_paused is set. The start button's colour is left to the callers because a theme switch during
// the run changes it.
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

// Qt Test calls each private slot as a test, and a slot whose name ends in _data supplies the rows
// for the test of the same name. Each test builds its own window, so none depends on another.
class TestBatchRun : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    // A failure here keeps Qt Test from running the tests at all, rather than letting each one
    // fail without its fake python.
    QVERIFY2(test_support::use_fake_python(), "BRENVIK_FAKE_PYTHON_DIR is not set");
  }
  // Runs after every test, failed ones too. The closing test has no Batch, so this is where its
  // scenario is taken away.
  void cleanup() { fake_python::uninstall(); }

  // Whole runs.
  void runOverThreeVideosWithOneFailure();
  void runWhereEveryVideoFails();
  void argumentsReachEveryStepWhole();
  void blockedOutputFolderFailsOnlyThatVideo();
  void missingPythonFailsTheVideo();
  void secondRunProcessesTheListAgain();
  void startWithNothingToProcess_data();
  void startWithNothingToProcess();

  // Commands during a run.
  void startAgainAndStopAnsweredNoChangeNothing();
  void pauseAndResumeBetweenSteps();
  void stopDuringStep2_data();
  void stopDuringStep2();
  void stopDuringStep4CountsTheVideoWithoutMessage();
  void stopWhilePausedRunsTheWaitingStepOnly_data();
  void stopWhilePausedRunsTheWaitingStepOnly();
  void pauseDuringTheLastStepEndsTheRunNormally();
  void themeSwitchDuringRunKeepsTheRunningButton();

  // The list changed during a run.
  void addedVideoIsProcessedInTheSameRun();
  void deletingEarlierEntryKeepsThePlace();
  void deletingTheCurrentEntry();
  void entryDeletedDuringPauseIsNotRun();
  void newListDuringRunIsLeftAlone_data();
  void newListDuringRunIsLeftAlone();

  // Closing the window.
  void closingDuringRunEndsTheProcessAtOnce();
};

void TestBatchRun::runOverThreeVideosWithOneFailure() {
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4"});
  b.scenario.on(Step::WhisperX).video("a").out("progress 100%\n");
  // Only a's steps leave an output file for the subtitles and the video, and only a's block in the
  // log has the two lines with check marks.
  b.scenario.on(Step::SrtCorrect).video("a").create(fake_python::kOutput, "1\n");
  b.scenario.on(Step::VideoRender).video("a").create(fake_python::kOutput, "mp4");
  const Hold b_step1 = b.hold(b.scenario.on(Step::WhisperX).video("b"));
  // The ordinary output appears in the log under its step, while the error output follows the
  // error line. The expected block for b below checks that order.
  b.scenario.on(Step::SrtMake)
      .video("b")
      .out("変換中\n")
      .err("Traceback (most recent call last):\nValueError: bad json\n")
      .exit(1);
  b.install();

  b.start();
  // Checked straight after the command, without an event loop turn by the test in between: the
  // buttons must change with the click and not with the worker's first update.
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);
  QCOMPARE(background_of(b.app.start_btn), QString::fromLatin1(b.app.T->text_muted));
  QCOMPARE(b.app.status_var(), QStringLiteral("処理中..."));

  QVERIFY(b.reach(b_step1));
  QCOMPARE(b.fx.rows(),
           (QStringList{row("a.mp4", "完了"), row("b.mp4", "処理中..."), row("c.mp4")}));
  QCOMPARE(b.app.status_var(), QStringLiteral("処理中 [2/3]: b.mp4"));
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);
  QVERIFY(b.app.is_running);

  Batch::release(b_step1);
  // Joined before the UI runs the end of the run, so nothing can have fired yet.
  b.app.join_worker();
  // The worker is finished, but the end of the run still waits in the UI thread's queue; the flush
  // below carries it out. The bell and the message come later still, from a timer, so both are
  // absent at first.
  QVERIFY(b.app.is_running);
  b.app.flush_ui_updates();
  QVERIFY(!b.app.is_running);
  QCOMPARE(b.fx.platform.bells, 0);
  QVERIFY(b.infos().isEmpty());

  QStringList expected = separated({header(1, 3, "a.mp4"), kWhisperX, "    progress 100%", kSrtMake,
                                    kSrtCorrect, kRender, "  ✓ 字幕付き動画 → a_subtitled.mp4",
                                    "  ✓ SRTファイル → output/a_raw_corrected.srt"});
  expected +=
      separated({header(2, 3, "b.mp4"), kWhisperX, kSrtMake, "    変換中", "  ✗ エラー: SRT生成",
                 "    Traceback (most recent call last):", "    ValueError: bad json"});
  // c's steps leave no files: the run reports no check marks, yet counts it.
  expected += separated({header(3, 3, "c.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender});
  // a and c count, b does not: two of three. One failure does not end the run, so c still went
  // through all its steps.
  expected += separated({summary(2, 3)});
  QCOMPARE(b.log_since_start(), expected);
  QCOMPARE(b.fx.rows(),
           (QStringList{row("a.mp4", "完了"), row("b.mp4", "エラー"), row("c.mp4", "完了")}));
  QCOMPARE(b.app.status_var(), end_status(2, 3));
  VERIFY_IDLE_BUTTONS(b.app);
  QCOMPARE(b.calls(), all_steps("a") + all_steps("b").mid(0, 2) + all_steps("c"));

  QTRY_COMPARE_WITH_TIMEOUT(b.fx.platform.bells, 1, kLong);
  const auto infos = b.infos();
  QCOMPARE(infos.size(), 1);
  QCOMPARE(infos[0].title, QStringLiteral("処理完了"));
  QCOMPARE(infos[0].text, completion_text(2, 1));
  // The first message has already arrived; waiting once more shows that it does not come twice.
  QVERIFY(Batch::pass_completion_delay());
  QCOMPARE(b.fx.platform.bells, 1);
}

// Covers both ways a step can fail, an exit code other than 0 and a crash, in the first step and
// in the last. With no success at all the run ends without bell or message.
void TestBatchRun::runWhereEveryVideoFails() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  b.scenario.on(Step::WhisperX).video("a").exit(2);
  b.scenario.on(Step::VideoRender).video("b").crash();
  b.install();
  b.start();
  QVERIFY(b.await_end());
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "エラー"), row("b.mp4", "エラー")}));
  QCOMPARE(b.log_since_start(),
           separated({header(1, 2, "a.mp4"), kWhisperX, "  ✗ エラー: WhisperX 音声認識"}) +
               separated({header(2, 2, "b.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender,
                          "  ✗ エラー: 字幕付き動画生成"}) +
               separated({summary(0, 2)}));
  QCOMPARE(b.app.status_var(), end_status(0, 2));
  VERIFY_IDLE_BUTTONS(b.app);
  // That something did not happen can be checked only after the time at which it would have.
  QVERIFY(Batch::pass_completion_delay());
  QCOMPARE(b.fx.platform.bells, 0);
  QVERIFY(b.infos().isEmpty());
}

void TestBatchRun::argumentsReachEveryStepWhole() {
  Batch b;
  // A space in the file name, and a space and Japanese letters in the folder, would show any
  // splitting or wrong encoding of the arguments.
  const QString path = b.video(QStringLiteral("day 1.mp4"), QStringLiteral("釣り 2024"));
  b.fx.platform.files_answers.push_back({path});
  b.app._add_files();
  // touch, unlike create, makes no folders: the json appears only if the
  // output folder was there when step 1 began.
  b.scenario.on(Step::WhisperX).touch(fake_python::kJson);
  b.install();
  b.start();
  QVERIFY(b.await_end());

  const QString folder = paths::parent_folder(path);
  const QString out = paths::join(folder, QStringLiteral("output"));
  QVERIFY(QFileInfo::exists(paths::join(out, QStringLiteral("day 1.json"))));
  const auto calls = b.raw_calls();
  QCOMPARE(calls.size(), 4);
  const QStringList step1 = calls[0].argv;
  // Nineteen fixed arguments and then one single string with all the hot words.
  QCOMPARE(step1.size(), 20);
  QCOMPARE(step1.mid(0, 19),
           (QStringList{"python", "-m", "whisperx", path, "--output_dir", out, "--language", "ja",
                        "--output_format", "json", "--compute_type", "int8", "--model", "large-v2",
                        "--vad_onset", "0.2", "--vad_offset", "0.1", "--hotwords"}));
  // The 85 words, separated by spaces, arrive as one argument. Had they been passed one by one,
  // the count above would be 104.
  const QStringList hotwords = step1[19].split(u' ');
  QCOMPARE(hotwords.size(), 85);
  QCOMPARE(hotwords.first(), QStringLiteral("シーバス"));
  QCOMPARE(hotwords.last(), QStringLiteral("ピクピクトゥィッチ"));
  // Each later step's input is derived from the video's name: "day 1.mp4" leads to "day 1.json",
  // "day 1_raw.srt" and "day 1_raw_corrected.srt". The fake creates only the json here, so the
  // other two paths are handed on without the files being there.
  QCOMPARE(calls[1].argv, (QStringList{"python", SRT_MAKE_SCRIPT(),
                                       paths::join(out, QStringLiteral("day 1.json"))}));
  QCOMPARE(calls[2].argv, (QStringList{"python", SRT_CORRECT_SCRIPT(),
                                       paths::join(out, QStringLiteral("day 1_raw.srt"))}));
  QCOMPARE(calls[3].argv,
           (QStringList{"python", VIDEO_RENDER_SCRIPT(), path,
                        paths::join(out, QStringLiteral("day 1_raw_corrected.srt"))}));
  QCOMPARE(b.fx.rows(), QStringList{row("day 1.mp4", "完了")});
}

void TestBatchRun::blockedOutputFolderFailsOnlyThatVideo() {
  Batch b;
  // The two videos need separate folders, because the output folder lies beside its video and a
  // shared one would block both.
  const QString blocked = b.video(QStringLiteral("a.mp4"), QStringLiteral("blocked"));
  // A plain file already has the name "output", so no folder can be made there. The path returned
  // is the one the error line must show.
  const QString output_file = b.tmp.write_file(QStringLiteral("blocked/output"), "not a folder");
  const QString fine = b.video(QStringLiteral("b.mp4"), QStringLiteral("fine"));
  b.fx.platform.files_answers.push_back({blocked, fine});
  b.app._add_files();
  b.install();
  b.start();
  QVERIFY(b.await_end());

  QStringList expected =
      separated({header(1, 2, "a.mp4"),
                 QStringLiteral("  ✗ エラー: 出力フォルダを作成できません: ") + output_file});
  expected += separated({header(2, 2, "b.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender});
  expected += separated({summary(1, 2)});
  QCOMPARE(b.log_since_start(), expected);
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "エラー"), row("b.mp4", "完了")}));
  // a never reaches a step, since its folder is made before step 1.
  QCOMPARE(b.calls(), all_steps("b"));
  QVERIFY(QFileInfo(output_file).isFile());
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 1, kLong);
  QCOMPARE(b.infos()[0].text, completion_text(1, 1));
}

void TestBatchRun::missingPythonFailsTheVideo() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  // PATH belongs to the whole test process, so it is put back before the first check that could
  // return; for the same reason the result of the wait is kept in a variable.
  const QString saved_path = qEnvironmentVariable("PATH");
  const QString empty_dir = b.tmp.file(QStringLiteral("empty-bin"));
  QDir().mkpath(empty_dir);
  test_support::set_env("PATH", empty_dir);
  b.start();
  const bool ended = b.await_end();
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
  QCOMPARE(b.log_since_start(), expected);
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "エラー"), row("b.mp4", "エラー")}));
  VERIFY_IDLE_BUTTONS(b.app);
}

void TestBatchRun::secondRunProcessesTheListAgain() {
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4"});
  // The rule applies to b's first call only, so the same list passes in the second run.
  b.scenario.on(Step::SrtMake).video("b").nth(1).exit(1);
  const Hold second_a = b.hold(b.scenario.on(Step::WhisperX).video("a").nth(2));
  b.install();
  b.start();
  QVERIFY(b.await_end());
  QCOMPARE(b.fx.rows(),
           (QStringList{row("a.mp4", "完了"), row("b.mp4", "エラー"), row("c.mp4", "完了")}));
  // The first run's message is awaited before the next start, so the two cannot mix and the second
  // one is surely infos()[1].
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
  // Ten calls from the first run, where b stopped after two, and twelve from the second.
  QCOMPARE(b.calls(), first + all_steps("a") + all_steps("b") + all_steps("c"));
  QCOMPARE(b.log_since_start().last(), summary(3, 3));
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 2, kLong);
  QCOMPARE(b.infos()[1].text, completion_text(3, 0));
}

void TestBatchRun::startWithNothingToProcess_data() {
  QTest::addColumn<bool>("scan_empty_folder");
  QTest::newRow("empty list") << false;
  // A scanned folder without videos leaves one row in the list that stands for no video. Counting
  // rows would take it for work to do.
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
  // Gives a worker started by mistake the time to write to the log or call a step before both are
  // checked.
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

  // A second start during a run is ignored without a box; the warning about an empty list must not
  // appear either.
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
  // A second worker would have written this header again.
  QCOMPARE(b.log_since_start().count(header(1, 2, "a.mp4")), 1);
  QCOMPARE(b.log_since_start().last(), summary(2, 2));
  QTRY_COMPARE_WITH_TIMEOUT(b.fx.platform.bells, 1, kLong);
}

void TestBatchRun::pauseAndResumeBetweenSteps() {
  SKIP_WITHOUT_GATE_PROBE();
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  auto& step1 = b.scenario.on(Step::WhisperX).video("a");
  const Hold held = b.hold(step1);
  // Added after the hold, so the line is printed only once the step is released, when the pause is
  // already on.
  step1.out("認識完了\n");
  b.install();
  b.start();
  QVERIFY(b.reach(held));

  b.app._toggle_pause();
  QVERIFY(b.app.is_paused);
  // The event is the gate: set means open, and a pause clears it.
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
  // Two separator lines and six more. The step's output stands between the pause and resume lines,
  // so a running step is still logged during a pause, while step 2 appears only after the resume.
  QCOMPARE(log.mid(0, 8), separated({header(1, 2, "a.mp4"), kWhisperX, "--- 一時停止しました ---",
                                     "    認識完了", "--- 処理を再開しました ---", kSrtMake}));
  QCOMPARE(b.calls(), all_steps("a") + all_steps("b"));
  QCOMPARE(log.last(), summary(2, 2));
}

void TestBatchRun::stopDuringStep2_data() {
  QTest::addColumn<bool>("step_fails");
  QTest::newRow("step passes") << false;
  QTest::newRow("step fails") << true;
}

void TestBatchRun::stopDuringStep2() {
  QFETCH(bool, step_fails);
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4"});
  auto& rule = b.scenario.on(Step::SrtMake).video("a");
  const Hold step2 = b.hold(rule);
  // Comes after the hold, so the failure happens once the stop has been asked for.
  if (step_fails) rule.exit(1);
  b.install();
  b.start();
  QVERIFY(b.reach(step2));

  b.fx.platform.yes_no_answers.push_back(true);
  b.app._stop_processing();
  QVERIFY(b.app._stop_flag);
  QCOMPARE(b.app.status_var(), QStringLiteral("中止中..."));
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);
  Batch::release(step2);
  QVERIFY(b.await_end());

  // With a passing step the summary directly follows the stopping line and the row keeps its
  // running status. With a failing step the error and the stopped line come in between and the row
  // shows the error. Neither counts as a success.
  QStringList expected = separated({header(1, 3, "a.mp4"), kWhisperX, kSrtMake, kStopping});
  if (step_fails) expected << QStringLiteral("  ✗ エラー: SRT生成") << kStopped;
  expected += separated({summary(0, 3)});
  QCOMPARE(b.log_since_start(), expected);
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", step_fails ? "エラー" : "処理中..."),
                                     row("b.mp4"), row("c.mp4")}));
  QCOMPARE(b.calls(), all_steps("a").mid(0, 2));
  QCOMPARE(b.app.status_var(), end_status(0, 3));
  VERIFY_IDLE_BUTTONS(b.app);
}

// A stop during the last step comes too late to undo the video: it counts and its row is complete.
// The next video does not begin, and the run ends without bell or message although one video
// succeeded.
void TestBatchRun::stopDuringStep4CountsTheVideoWithoutMessage() {
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4"});
  const Hold step4 = b.hold(b.scenario.on(Step::VideoRender).video("a"));
  b.install();
  b.start();
  QVERIFY(b.reach(step4));
  b.fx.platform.yes_no_answers.push_back(true);
  b.app._stop_processing();
  Batch::release(step4);
  QVERIFY(b.await_end());

  QCOMPARE(b.log_since_start(), separated({header(1, 3, "a.mp4"), kWhisperX, kSrtMake, kSrtCorrect,
                                           kRender, kStopping, kStopped}) +
                                    separated({summary(1, 3)}));
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "完了"), row("b.mp4"), row("c.mp4")}));
  QCOMPARE(b.app.status_var(), end_status(1, 3));
  QVERIFY(Batch::pass_completion_delay());
  QCOMPARE(b.fx.platform.bells, 0);
  QVERIFY(b.infos().isEmpty());
}

void TestBatchRun::stopWhilePausedRunsTheWaitingStepOnly_data() {
  // A column of this type and its QFETCH need Step to be known to Qt's meta type system, hence the
  // declaration at the top.
  QTest::addColumn<Step>("held_step");
  QTest::addColumn<QStringList>("calls");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<QStringList>("rows");
  QTest::addColumn<int>("success");

  const QString paused = QStringLiteral("--- 一時停止しました ---");
  // Paused during step 2: the gate before step 3 lets step 3 through.
  QTest::newRow("gate before step 3")
      << Step::SrtMake << all_steps("a").mid(0, 3)
      << separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, paused, kStopping, kSrtCorrect})
      << QStringList{row("a.mp4", "処理中..."), row("b.mp4")} << 0;
  // Paused during a's last step: the gate before b lets b begin and run step 1.
  QTest::newRow("gate before the next video")
      << Step::VideoRender << all_steps("a") + all_steps("b").mid(0, 1)
      << separated({header(1, 2, "a.mp4"), kWhisperX, kSrtMake, kSrtCorrect, kRender, paused,
                    kStopping}) +
             separated({header(2, 2, "b.mp4"), kWhisperX})
      << QStringList{row("a.mp4", "完了"), row("b.mp4", "処理中...")} << 1;
}

void TestBatchRun::stopWhilePausedRunsTheWaitingStepOnly() {
  SKIP_WITHOUT_GATE_PROBE();
  QFETCH(Step, held_step);
  QFETCH(QStringList, calls);
  QFETCH(QStringList, log);
  QFETCH(QStringList, rows);
  QFETCH(int, success);
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  const Hold held = b.hold(b.scenario.on(held_step).video("a"));
  b.install();
  b.start();
  QVERIFY(b.reach(held));
  b.app._toggle_pause();
  Batch::release(held);
  QVERIFY(b.worker_at_gate());
  // While the worker waits at the gate, the step behind it has not been called.
  QCOMPARE(b.calls(), calls.mid(0, calls.size() - 1));

  b.fx.platform.yes_no_answers.push_back(true);
  b.app._stop_processing();
  // The gate opens, but the pause stays as the user set it.
  QVERIFY(b.app.pause_event.is_set());
  QVERIFY(b.app.is_paused);
  VERIFY_RUNNING_BUTTONS(b.app, kResumeText);
  QCOMPARE(b.app.status_var(), QStringLiteral("中止中..."));
  QVERIFY(b.await_end());

  QCOMPARE(b.calls(), calls);
  QCOMPARE(b.log_since_start(), log + separated({summary(success, 2)}));
  QCOMPARE(b.fx.rows(), rows);
  QCOMPARE(b.app.status_var(), end_status(success, 2));
  VERIFY_IDLE_BUTTONS(b.app);
  QVERIFY(Batch::pass_completion_delay());
  QVERIFY(b.infos().isEmpty());
}

// No gate follows the last step of the last video, so a pause set there has nothing to hold back
// and the run ends with its usual message.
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
  // Two videos, four steps and two runs make 16 calls.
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
  // The current palette is identified by its address, so a changed pointer means a changed theme.
  const Palette* before = b.app.T;
  QCOMPARE(background_of(b.app.start_btn), QString::fromLatin1(before->text_muted));
  b.app._toggle_theme();
  QVERIFY(b.app.T != before);
  // The switch gives the button the new palette's start colour even during the run; its text and
  // its disabled state stay as they were.
  QCOMPARE(background_of(b.app.start_btn), QString::fromLatin1(b.app.T->btn_start));
  VERIFY_RUNNING_BUTTONS(b.app, kPauseText);
  Batch::release(step1);
  QVERIFY(b.await_end());
  VERIFY_IDLE_BUTTONS(b.app);
}

void TestBatchRun::addedVideoIsProcessedInTheSameRun() {
  Batch b;
  b.add({"a.mp4", "b.mp4"});
  const Hold step1 = b.hold(b.scenario.on(Step::WhisperX).video("a"));
  b.install();
  b.start();
  QVERIFY(b.reach(step1));
  b.add({"c.mp4"});
  Batch::release(step1);
  QVERIFY(b.await_end());

  QCOMPARE(b.calls(), all_steps("a") + all_steps("b") + all_steps("c"));
  const QStringList log = b.log_since_start();
  // The total is taken anew for each video: a began when the list had two entries, b after c had
  // been added, so the log goes from [1/2] to [2/3].
  QVERIFY(log.contains(header(1, 2, "a.mp4")));
  QVERIFY(log.contains(header(2, 3, "b.mp4")));
  QVERIFY(log.contains(header(3, 3, "c.mp4")));
  QCOMPARE(log.last(), summary(3, 3));
  QCOMPARE(b.app.status_var(), end_status(3, 3));
  QCOMPARE(b.fx.rows(),
           (QStringList{row("a.mp4", "完了"), row("b.mp4", "完了"), row("c.mp4", "完了")}));
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 1, kLong);
  QCOMPARE(b.infos()[0].text, completion_text(3, 0));
}

void TestBatchRun::deletingEarlierEntryKeepsThePlace() {
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4", "d.mp4"});
  const Hold b_step1 = b.hold(b.scenario.on(Step::WhisperX).video("b"));
  // c fails so that its status differs from its neighbours'. A status written by the old position
  // would land on d's row.
  b.scenario.on(Step::SrtMake).video("c").exit(1);
  b.install();
  b.start();
  QVERIFY(b.reach(b_step1));
  QCOMPARE(b.app.status_var(), QStringLiteral("処理中 [2/4]: b.mp4"));

  b.app.listbox->setCurrentRow(0);
  b.app._delete_selected();
  QCOMPARE(b.fx.rows(), (QStringList{row("b.mp4", "処理中..."), row("c.mp4"), row("d.mp4")}));
  Batch::release(b_step1);
  QVERIFY(b.await_end());

  // Neither skipped nor repeated, and each status on its own video's row.
  QCOMPARE(b.calls(), all_steps("a") + all_steps("b") + all_steps("c").mid(0, 2) + all_steps("d"));
  QCOMPARE(b.fx.rows(),
           (QStringList{row("b.mp4", "完了"), row("c.mp4", "エラー"), row("d.mp4", "完了")}));
  const QStringList log = b.log_since_start();
  // a is gone from the list but was already done, so it still counts: c is the third of four, not
  // the second of three.
  QVERIFY(log.contains(header(3, 4, "c.mp4")));
  QVERIFY(log.contains(header(4, 4, "d.mp4")));
  QCOMPARE(log.last(), summary(3, 4));
  QCOMPARE(b.app.status_var(), end_status(3, 4));
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 1, kLong);
  QCOMPARE(b.infos()[0].text, completion_text(3, 1));
}

void TestBatchRun::deletingTheCurrentEntry() {
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4"});
  const Hold b_step2 = b.hold(b.scenario.on(Step::SrtMake).video("b"));
  b.install();
  b.start();
  QVERIFY(b.reach(b_step2));
  b.app.listbox->setCurrentRow(1);
  b.app._delete_selected();
  Batch::release(b_step2);
  QVERIFY(b.await_end());

  // The claimed video runs to its end without a row; the next one follows it.
  QCOMPARE(b.calls(), all_steps("a") + all_steps("b") + all_steps("c"));
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "完了"), row("c.mp4", "完了")}));
  // b has no row any more but had been claimed, so c remains the third of three.
  QVERIFY(b.log_since_start().contains(header(3, 3, "c.mp4")));
  QCOMPARE(b.log_since_start().last(), summary(3, 3));
}

void TestBatchRun::entryDeletedDuringPauseIsNotRun() {
  SKIP_WITHOUT_GATE_PROBE();
  Batch b;
  b.add({"a.mp4", "b.mp4", "c.mp4"});
  const Hold a_step4 = b.hold(b.scenario.on(Step::VideoRender).video("a"));
  b.install();
  b.start();
  QVERIFY(b.reach(a_step4));
  b.app._toggle_pause();
  Batch::release(a_step4);
  QVERIFY(b.worker_at_gate());  // the gate before b begins
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "完了"), row("b.mp4"), row("c.mp4")}));

  b.app.listbox->setCurrentRow(1);
  b.app._delete_selected();
  b.app._toggle_pause();
  QVERIFY(b.await_end());

  // b had not been claimed when it was deleted, so it is never called and the total falls to two.
  // In deletingTheCurrentEntry the same deletion came after the claim, and the video still ran.
  QCOMPARE(b.calls(), all_steps("a") + all_steps("c"));
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4", "完了"), row("c.mp4", "完了")}));
  const QStringList log = b.log_since_start();
  QVERIFY(log.contains(header(2, 2, "c.mp4")));
  QCOMPARE(log.last(), summary(2, 2));
  QTRY_COMPARE_WITH_TIMEOUT(b.infos().size(), 1, kLong);
  QCOMPARE(b.infos()[0].text, completion_text(2, 0));
}

void TestBatchRun::newListDuringRunIsLeftAlone_data() {
  QTest::addColumn<bool>("scan");
  QTest::newRow("clear, then a file added") << false;
  QTest::newRow("folder scanned again") << true;
}

void TestBatchRun::newListDuringRunIsLeftAlone() {
  QFETCH(bool, scan);
  Batch b;
  // The files must exist on disk before the scan, since this list comes from a folder and not from
  // the file dialog.
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) b.video(QString::fromLatin1(name));
  b.fx.platform.folder_answers.push_back(b.tmp.file(QStringLiteral("videos")));
  b.app._select_folder();
  QCOMPARE(b.fx.rows(), (QStringList{row("a.mp4"), row("b.mp4"), row("c.mp4")}));
  const Hold step1 = b.hold(b.scenario.on(Step::WhisperX).video("a"));
  b.install();
  b.start();
  QVERIFY(b.reach(step1));

  QStringList new_rows;
  if (scan) {
    b.video(QStringLiteral("d.mp4"));
    b.app._refresh_files();
    // The same videos as the run's, but entries of another list.
    new_rows = {row("a.mp4"), row("b.mp4"), row("c.mp4"), row("d.mp4")};
  } else {
    // Clearing the list asks first, so the answer has to be queued before the command.
    b.fx.platform.yes_no_answers.push_back(true);
    b.app._clear_all();
    b.add({"a.mp4"});
    new_rows = {row("a.mp4")};
  }
  QCOMPARE(b.fx.rows(), new_rows);
  Batch::release(step1);
  QVERIFY(b.await_end());

  // The run keeps to the entries it began with: b and c are processed though they are gone from
  // the window or belong to the new list. d, or the a added again, is not taken up.
  QCOMPARE(b.calls(), all_steps("a") + all_steps("b") + all_steps("c"));
  // The new rows still read as waiting. Statuses go to the run's own entries and not to rows that
  // merely show the same path.
  QCOMPARE(b.fx.rows(), new_rows);
  QCOMPARE(b.log_since_start().last(), summary(3, 3));
  QCOMPARE(b.app.status_var(), end_status(3, 3));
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
    // The question's line breaks become a backslash and an "n", so it takes one line of the
    // child's output and the parent can compare it exactly.
    shown.replace(u'\n', QStringLiteral("\\n"));
    std::printf("asked: %s\n", shown.toUtf8().constData());
    std::fflush(stdout);
    return true;
  }
  void bell() override {}
  QString open_with_default_app(const QString&) override { return {}; }
  [[noreturn]] void exit_process(int status) override {
    // _Exit writes out no buffers and runs no destructors or exit handlers. The output is
    // therefore flushed by hand first, and nothing waits for the worker, which is still inside its
    // step.
    std::fflush(nullptr);
    std::_Exit(status);
  }
};

int run_close_during_run_child(int argc, char** argv) {
#ifdef Q_OS_WIN
  _setmode(_fileno(stdout), _O_BINARY);  // "\n" as it is, no CR added
#endif
  QApplication qapp(argc, argv);
  // The settings file is placed through the test's temporary folder, so the child does not depend
  // on settings of the machine it runs on.
  init_settings_file(qEnvironmentVariable("BRENVIK_TEST_PROGRAM_DIR"));
  static ExitingPlatform platform;
  auto* root = new QWidget;
  auto* app = new SubtitleTool(root, platform);
  hook_close_request(root, app, platform);
  root->show();
  app->_add_files();
  app->_start_processing();
  const QString started = qEnvironmentVariable("BRENVIK_TEST_STARTED");
  auto* poll = new QTimer(root);
  QObject::connect(poll, &QTimer::timeout, root, [=] {
    // The window is closed only after the step's process has begun, so the close really falls
    // within a run.
    if (!QFileInfo::exists(started)) return;
    poll->stop();
    // Tells the parent when to start its clock, and so has to be written out before the close
    // request.
    std::printf("closing\n");
    std::fflush(stdout);
    root->close();
  });
  poll->start(5);
  qapp.exec();
  // The parent expects exit code 0, so coming here would fail the test.
  return 3;  // not reached: closing ends the process
}

}  // namespace

void TestBatchRun::closingDuringRunEndsTheProcessAtOnce() {
  TempFolder tmp;
  const QString video = tmp.write_file(QStringLiteral("videos/a.mp4"));
  const QString started = tmp.file(QStringLiteral("started"));
  const QString finished = tmp.file(QStringLiteral("finished"));
  fake_python::Scenario scenario;
  // If closing waited for the step, the child would live for about 30 s and the second file would
  // appear.
  scenario.on(Step::WhisperX).touch(started).sleep_ms(30000).touch(finished);
  test_support::install_scenario(scenario, tmp);
  QDir().mkpath(tmp.file(QStringLiteral("program")));

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("BRENVIK_TEST_CHILD"), QStringLiteral("close-during-run"));
  env.insert(QStringLiteral("BRENVIK_TEST_VIDEO"), video);
  env.insert(QStringLiteral("BRENVIK_TEST_STARTED"), started);
  env.insert(QStringLiteral("BRENVIK_TEST_PROGRAM_DIR"), tmp.file(QStringLiteral("program")));
  child.setProcessEnvironment(env);
  // The child is this same executable, started without arguments; the environment alone selects
  // its mode.
  child.start(QCoreApplication::applicationFilePath(), {});
  QVERIFY(child.waitForStarted(kLong));
  [[maybe_unused]] const qint64 child_pid = child.processId();

  QByteArray out;
  QElapsedTimer waiting;
  waiting.start();
  // Reads in short waits until the line arrives, the child ends or the time is up. Each turn reads
  // before it looks at the state, so output written just before an early end is kept.
  while (!out.contains("closing\n") && waiting.elapsed() < kLong) {
    child.waitForReadyRead(100);
    out += child.readAllStandardOutput();
    if (child.state() == QProcess::NotRunning) break;
  }
  // A child that never got that far is ended before the check below returns from the test.
  if (!out.contains("closing\n")) child.kill();
  QVERIFY2(out.contains("closing\n"), child.readAllStandardError().constData());
  QElapsedTimer since_close;
  since_close.start();
  // Waits longer than the 3 s allowed further down, so a slow end is reported with its measured
  // time. Both limits are far below the step's 30 s.
  const bool ended = child.waitForFinished(10000);
  const qint64 took = since_close.elapsed();
  if (!ended) child.kill();
  QVERIFY(ended);
  out += child.readAllStandardOutput();
  QCOMPARE(child.exitStatus(), QProcess::NormalExit);
  QCOMPARE(child.exitCode(), 0);
  QCOMPARE(QString::fromUtf8(out),
           QStringLiteral("closing\nasked: 現在処理中です。\\n終了すると処理が中断されます。\\n"
                          "本当に終了しますか？\n"));
  QVERIFY2(took < 3000, qPrintable(QStringLiteral("took %1 ms").arg(took)));
  // The step it left behind still sleeps; ended here rather than left for 30 s.
  QVERIFY(!QFileInfo::exists(finished));
  // One call: no further step was started after the close.
  QCOMPARE(test_support::read_fake_calls(test_support::calls_file(tmp)).size(), 1);
#ifdef Q_OS_LINUX
  const QList<qint64> left = processes_with_argument(video);
  // Killed before the count is checked, since a failing check returns from the test and would
  // leave the process sleeping.
  for (const qint64 pid : left) ::kill(pid_t(pid), SIGKILL);
  QCOMPARE(left.size(), 1);
#elif defined(Q_OS_WIN)
  QCOMPARE(test_support::end_processes_started_by(child_pid), 1);
#endif
}

int main(int argc, char** argv) {
  // Decided before a QApplication exists, because a process may have only one and the child mode
  // creates its own.
  if (qEnvironmentVariable("BRENVIK_TEST_CHILD") == u"close-during-run")
    return run_close_during_run_child(argc, argv);
  QApplication qapp(argc, argv);
  TestBatchRun test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_batch_run.moc"
