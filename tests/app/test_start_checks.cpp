// What pressing start checks before a run, as the window shows it: python,
// the scripts folder brought up to date from the program's copy, and the
// chain's own check, with the fake python answering each as a case needs.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/startup.h"
#include "app_fixture.h"
#include "pipeline/made_record.h"
#include "pipeline/recognition_failure.h"
#include "pipeline/resume_facts.h"
#include "pipeline/scripts_update.h"
#include "run_folder.h"
#include "run_texts.h"
#include "start_check_fixtures.h"
#include "test_support.h"

using fake_python::Step;
using test_support::all_steps;
using test_support::TempFolder;
using namespace start_check_fixtures;

namespace {

using test_support::kLong;
const QString kConfirm = QStringLiteral("確認");
const QString kPlaceholder = kKeyPlaceholder.toString();

// An answer of setup_check.py with everything in place, changed at "part/field".
QByteArray answer(std::initializer_list<std::pair<const char*, QJsonValue>> changes = {}) {
  QJsonObject a = good_answer();
  for (const auto& [where, value] : changes) a = with(a, QString::fromLatin1(where), value);
  return line_of(a);
}

const QString kAccount = kGoodAccount;

bool write(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QByteArray read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// The program's own copy in the ZIP's layout: scripts\ beside the executable.
void write_program_copy(const QString& app_dir, const QString& version) {
  const QString s = QDir(app_dir).filePath(QStringLiteral("scripts"));
  write(s + "/srt_make.py", script(version, kPlaceholder, "make()\n"));
  write(s + "/srt_correct.py", script(version, kPlaceholder, "correct()\n"));
  write(s + "/video_render.py", script(version, {}, "render()\n"));
  write(s + "/setup_check.py", script(version, {}, "check()\n"));
  write(s + "/brenvik/__init__.py", "__version__ = \"" + version.toUtf8() + "\"\n");
  write(s + "/brenvik/gemini.py", "MODEL = 'new'\n");
  write(s + "/MochiyPopOne-Regular.ttf", "FONT");
}

// Scripts of 1.1.0 with a key pasted into srt_correct.py.
void write_old_scripts(const QString& folder, const QString& key) {
  write(folder + "/srt_make.py", script({}, kPlaceholder, "old_make()\n"));
  write(folder + "/srt_correct.py", script({}, key, "old_correct()\n"));
  write(folder + "/video_render.py", script({}, {}, "old_render()\n"));
  write(folder + "/brenvik_common.py", "old = 1\n");
}

// One window with a video in its list, its checks pointed at folders of the
// test's own, and the fake python's scenario.
struct Window : RunFolder {
  AppFixture fx;
  SubtitleTool& app;
  int mark = 0;

  Window() : app(fx.start()) {
    fx.platform.files_answers.push_back({tmp.write_file(QStringLiteral("videos/a.mp4"))});
    app._add_files();
  }
  // A check or step still held by the fake would block the window's teardown.
  ~Window() { holds.release_all(); }

  QString scripts() const { return app.start_check_setup.scripts_folder; }
  QString in_scripts(const QString& name) const {
    return QDir::toNativeSeparators(QDir(scripts()).filePath(name));
  }
  // setup_check.py in the scripts folder, answering `out`.
  fake_python::Rule& check_answers(const QByteArray& out) {
    write(in_scripts(QStringLiteral("setup_check.py")), "# the fake python answers\n");
    return scenario.on(Step::SetupCheck).out(out);
  }
  // The program's copy, for a program in tmp/app.
  void program_copy(const QString& version) {
    const QString app_dir = tmp.file(QStringLiteral("app"));
    write_program_copy(app_dir, version);
    app.start_check_setup.program_scripts = find_program_scripts(app_dir, {});
  }
  // Presses start; returns once the checks have answered.
  void start() {
    mark = int(fx.log_lines().size());
    app._start_processing();
    app.settle_start_checks();
  }
  QStringList log_since_start() const { return fx.log_lines().mid(mark); }
  // Closes the window and starts a new one with the same program copy, adds
  // `video` and runs it to its end: what a second session of the user does.
  // The new window, or nullptr when its run did not end.
  SubtitleTool* run_in_a_new_window(const QString& video) {
    const QString program = app.start_check_setup.program_scripts;
    fx.app.reset();
    fx.root.reset();
    SubtitleTool& again = fx.start();
    again.start_check_setup.program_scripts = program;
    fx.platform.files_answers.push_back({tmp.file(video)});
    again._add_files();
    again._start_processing();
    again.settle_start_checks();
    if (!QTest::qWaitFor([&] { return !again.is_running; }, kLong)) return nullptr;
    again.join_worker();
    return &again;
  }
  bool await_end() {
    if (!QTest::qWaitFor([&] { return !app.is_running; }, kLong)) return false;
    app.join_worker();
    return true;
  }
  QList<test_support::FakeCall> checks() const {
    return test_support::read_fake_calls(test_support::check_calls_file(tmp));
  }
  // The boxes of the checks: all but the completion message of a run.
  QList<FakePlatform::Box> boxes() const {
    QList<FakePlatform::Box> out;
    for (const auto& b : fx.platform.boxes)
      if (b.kind != u"info") out << b;
    return out;
  }
  QStringList settings_keys() const {
    const SettingsRecord r = load_settings();
    QStringList keys;
    for (const auto& [k, v] : r.items()) keys << QString::fromStdString(k);
    return keys;
  }
};

// The helpers report through QVERIFY; the test stops at their first failure.
#define VERIFY_OR_RETURN(call)              \
  do {                                      \
    call;                                   \
    if (QTest::currentTestFailed()) return; \
  } while (0)

// The start gave up: the buttons are idle again and nothing ran.
void verify_not_started(const Window& w) {
  QVERIFY(!w.app.is_running);
  QVERIFY(w.app.start_btn->isEnabled());
  QCOMPARE(w.app.start_btn->text(), QStringLiteral("▶  字幕追加を開始"));
  QVERIFY(!w.app.pause_btn->isEnabled());
  QVERIFY(!w.app.stop_btn->isEnabled());
  QVERIFY(w.calls().isEmpty());
}

}  // namespace

class TestStartChecks : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test_support::use_fake_python(), "BRENVIK_FAKE_PYTHON_DIR is not set");
  }
  void cleanup() { fake_python::uninstall(); }

  // python itself.
  void pythonThatCannotRunTheScripts_data();
  void pythonThatCannotRunTheScripts();
  void pythonMissingFromTheSearchPath();

  // The chain's own check.
  void blockingProblemStopsTheRun_data();
  void blockingProblemStopsTheRun();
  void loweringProblemIsLoggedAndTheRunGoesOn_data();
  void loweringProblemIsLoggedAndTheRunGoesOn();
  void noAnswerToReadAndTheRunGoesOn_data();
  void noAnswerToReadAndTheRunGoesOn();
  void checkRunsAsTheStepsRun();
  void checkThatOverstaysIsEndedAndTheRunGoesOn();
  void windowStaysResponsiveDuringTheChecks();
  void listClearedDuringTheChecksStartsNothing();
  void closingDuringTheChecksEndsTheCheck();
  void closingDuringTheUpdateWaitsForIt();

  // The scripts folder and the program's copy.
  void programCopyFound_data();
  void programCopyFound();
  void oldScriptsUpdatedWithTheKeyKept();
  void acceptedUpdateKeepsFinishedWork();
  void decliningIsRememberedUntilTheCopyChanges();
  void closingTheQuestionStartsNothing();
  void unwritableFolderIsNamedAndTheRunGoesOn_data();
  void unwritableFolderIsNamedAndTheRunGoesOn();
  void upToDateFolderAsksNothing();
  void updateCutShortIsFinishedByTheNextStart();

  // Where recognition runs.
  void idleGpuIsToldAndStartingOnTheCpuRunsEveryStep();
  void idleGpuNotStartedStartsNothing();
  void failedRecognitionIsNamedAndTheBatchGoesOn_data();
  void failedRecognitionIsNamedAndTheBatchGoesOn();
};

void TestStartChecks::pythonThatCannotRunTheScripts_data() {
  QTest::addColumn<QByteArray>("out");
  QTest::addColumn<QByteArray>("err");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("says");
  // What %LOCALAPPDATA%\Microsoft\WindowsApps\python.exe prints without Python.
  QTest::newRow("the Microsoft Store's alias")
      << QByteArray() << QByteArray("Python was not found; run without arguments to install from the Microsoft "
                                    "Store, or disable this shortcut from Settings > Manage App Execution Aliases.\r\n")
      << 9009 << "python として見つかったのは Microsoft Store への案内（アプリ実行エイリアス）で、Python 本体ではありません。";
  QTest::newRow("older than 3.10") << QByteArray("Python 3.9.13\n") << QByteArray() << 0
                                   << "Python 3.9.13 が見つかりました";
}

void TestStartChecks::pythonThatCannotRunTheScripts() {
  QFETCH(QByteArray, out);
  QFETCH(QByteArray, err);
  QFETCH(int, status);
  QFETCH(QString, says);
  Window w;
  w.check_answers(answer());
  w.scenario.on(Step::Version).out(out).err(err).exit(status);
  w.install();
  w.start();
  QCOMPARE(w.boxes().size(), 1);
  QCOMPARE(w.boxes()[0].kind, QStringLiteral("warning"));
  QCOMPARE(w.boxes()[0].title, kConfirm);
  QVERIFY2(w.boxes()[0].text.startsWith(says), qPrintable(w.boxes()[0].text));
  QVERIFY(w.boxes()[0].text.contains(QStringLiteral("「Add python.exe to PATH」にチェックを入れ")));
  VERIFY_OR_RETURN(verify_not_started(w));
  // Only --version ran: neither setup_check.py nor a step.
  QCOMPARE(w.checks().size(), 1);
  QCOMPARE(w.checks()[0].argv, (QStringList{"python", "--version"}));
  QVERIFY(w.log_since_start().isEmpty());
}

void TestStartChecks::pythonMissingFromTheSearchPath() {
  Window w;
  w.check_answers(answer());
  w.install();
  const QString path = qEnvironmentVariable("PATH");
  const auto restore = qScopeGuard([&] { test_support::set_env("PATH", path); });
  test_support::set_env("PATH", w.tmp.file(QStringLiteral("videos")));
  w.start();
  QCOMPARE(w.boxes().size(), 1);
  QCOMPARE(w.boxes()[0].title, kConfirm);
  QVERIFY2(w.boxes()[0].text.startsWith(QStringLiteral("python が見つかりません（検索パスに python がありません）。\n\n"
                                                       "Python 3.10 以上をインストールしてください")),
           qPrintable(w.boxes()[0].text));
  VERIFY_OR_RETURN(verify_not_started(w));
  QVERIFY(w.checks().isEmpty());
}

void TestStartChecks::blockingProblemStopsTheRun_data() {
  QTest::addColumn<QByteArray>("out");
  QTest::addColumn<QString>("problem");
  QTest::newRow("no WhisperX") << answer({{"whisperx/found", false}})
                               << "・WhisperX がインストールされていません（python から whisperx が見つかりません）。\n"
                                  "　→ コマンドプロンプトで pip install whisperx を実行してください";
  QTest::newRow("WhisperX without --hotwords") << answer({{"whisperx/hotwords", false}, {"whisperx/version", "3.1.1"}})
                                               << "・WhisperX 3.1.1 は古く、このツールが使うオプション --hotwords がありません。\n"
                                                  "　→ コマンドプロンプトで pip install -U whisperx を実行して更新してください";
  QTest::newRow("no ffmpeg") << answer({{"ffmpeg/found", false}, {"ffmpeg/started", false}})
                             << "・ffmpeg が見つかりません（検索パスに ffmpeg がありません）。";
  QTest::newRow("no ffprobe") << answer({{"ffprobe/found", false}, {"ffprobe/started", false}})
                              << "・ffprobe が見つかりません（検索パスに ffprobe がありません）。";
  QTest::newRow("no subtitles filter") << answer({{"filters/subtitles", false}})
                                       << "・ffmpeg に字幕を焼き込む subtitles フィルタがありません。";
}

void TestStartChecks::blockingProblemStopsTheRun() {
  QFETCH(QByteArray, out);
  QFETCH(QString, problem);
  Window w;
  w.check_answers(out);
  w.install();
  w.start();
  QCOMPARE(w.boxes().size(), 1);
  QCOMPARE(w.boxes()[0].kind, QStringLiteral("warning"));
  QCOMPARE(w.boxes()[0].title, kConfirm);
  QVERIFY2(w.boxes()[0].text.contains(problem), qPrintable(w.boxes()[0].text));
  QVERIFY(w.boxes()[0].text.contains(QStringLiteral("（使用マニュアルの【準備")));
  VERIFY_OR_RETURN(verify_not_started(w));
  QVERIFY(w.log_since_start().isEmpty());
}

void TestStartChecks::loweringProblemIsLoggedAndTheRunGoesOn_data() {
  QTest::addColumn<QByteArray>("out");
  QTest::addColumn<QStringList>("lines");
  QTest::newRow("no key") << answer({{"gemini/key", QJsonObject{{"srt_correct.py", false}, {"srt_make.py", false}}}})
                          << QStringList{QString(kAccount).replace("APIキー 設定済み", "APIキー 未設定"),
                                         "  ⚠ Gemini APIキーが設定されていません: AI校正は行わず、用語集による表記の統一だけを"
                                         "行います（使用マニュアルの【準備⑦】Gemini APIキーを取得・設定する）"};
  QTest::newRow("no HDR filters") << answer({{"filters/zscale", false}})
                                  << QStringList{kAccount, "  ⚠ ffmpeg に zscale フィルタがありません: HDR動画は色を変換"
                                                           "せずに出力します（色が薄く見えることがあります）"};
  QTest::newRow("no font") << answer({{"font/found", false}})
                           << QStringList{kAccount, "  ⚠ 字幕フォント MochiyPopOne-Regular.ttf がスクリプトフォルダに"
                                                    "ありません: 代わりに Noto Sans CJK JP で字幕を描きます"};
  QTest::newRow("nothing lowers it") << answer() << QStringList{kAccount};
}

void TestStartChecks::loweringProblemIsLoggedAndTheRunGoesOn() {
  QFETCH(QByteArray, out);
  QFETCH(QStringList, lines);
  Window w;
  w.check_answers(out);
  w.install();
  w.start();
  QVERIFY(w.boxes().isEmpty());
  QVERIFY(w.app.is_running);
  QVERIFY(w.await_end());
  const QStringList log = w.log_since_start();
  // The account begins the run's log, before its first video.
  QCOMPARE(log.mid(0, lines.size()), lines);
  QCOMPARE(log.mid(lines.size(), 3), (QStringList{"", QString(42, QChar(0x2500)), run_texts::header(1, 1, "a.mp4")}));
  QCOMPARE(w.calls(), all_steps("a"));
}

void TestStartChecks::noAnswerToReadAndTheRunGoesOn_data() {
  QTest::addColumn<QByteArray>("out");
  QTest::addColumn<QByteArray>("err");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("why");
  QTest::newRow("not JSON") << QByteArray("hello\n") << QByteArray() << 0 << "答えが JSON ではありません";
  QTest::newRow("the script's error line")
      << QByteArray() << QByteArray("エラー: brenvik フォルダがありません\n") << 1
      << "終了コード 1: エラー: brenvik フォルダがありません";
}

void TestStartChecks::noAnswerToReadAndTheRunGoesOn() {
  QFETCH(QByteArray, out);
  QFETCH(QByteArray, err);
  QFETCH(int, status);
  QFETCH(QString, why);
  Window w;
  w.check_answers(out).err(err).exit(status);
  w.install();
  w.start();
  QVERIFY(w.boxes().isEmpty());
  QVERIFY(w.await_end());
  QCOMPARE(w.log_since_start().value(0),
           QStringLiteral("開始前の確認: setup_check.py の答えを読めませんでした（%1）。確認なしで処理を続けます").arg(why));
  QCOMPARE(w.calls(), all_steps("a"));
}

// With the same python, environment and working folder as the steps.
void TestStartChecks::checkRunsAsTheStepsRun() {
  Window w;
  w.check_answers(answer());
  w.install();
  w.start();
  QVERIFY(w.await_end());
  const auto checks = w.checks();
  const auto steps = w.raw_calls();
  QCOMPARE(checks.size(), 2);
  QCOMPARE(checks[0].argv, (QStringList{"python", "--version"}));
  QCOMPARE(checks[1].argv, (QStringList{"python", w.in_scripts(QStringLiteral("setup_check.py"))}));
  QCOMPARE(steps.size(), 4);
  for (const auto& check : checks) {
    QCOMPARE(check.cwd, steps[0].cwd);
    QCOMPARE(check.python_io_encoding, steps[0].python_io_encoding);
    QCOMPARE(check.python_unbuffered, steps[0].python_unbuffered);
  }
}

// The limit is shortened for the test (long enough for a process to start
// under Wine and write its id); the fake would wait a minute.
void TestStartChecks::checkThatOverstaysIsEndedAndTheRunGoesOn() {
  Window w;
  const QString pid_file = w.tmp.file(QStringLiteral("check.pid"));
  w.check_answers(answer()).write_pid(pid_file).sleep_ms(60000);
  w.install();
  w.app.start_check_setup.setup_check_limit_ms = 2000;
  const QString line = QStringLiteral("開始前の確認: setup_check.py が 2 秒以内に答えなかったため、"
                                      "確認を打ち切りました。確認なしで処理を続けます");
  QElapsedTimer took;
  took.start();
  w.mark = int(w.fx.log_lines().size());
  w.app._start_processing();
  QVERIFY(QTest::qWaitFor([&] { return w.log_since_start().contains(line); }, kLong));
  QVERIFY2(took.elapsed() < 15000, qPrintable(QString::number(took.elapsed())));
  const qint64 pid = test_support::read_pid_file(pid_file);
  QVERIFY(pid > 0);
  QVERIFY(test_support::wait_until_ended({pid}, 5000));
  QVERIFY(w.await_end());
  QCOMPARE(w.log_since_start().value(0), line);
  QCOMPARE(w.calls(), all_steps("a"));
  QVERIFY(w.boxes().isEmpty());
}

// The check runs off the window's thread: the window takes events meanwhile,
// the buttons say the run is starting, and start pressed again does nothing.
void TestStartChecks::windowStaysResponsiveDuringTheChecks() {
  Window w;
  const Hold held = w.hold(w.check_answers(answer()));
  const Hold step1 = w.hold(w.scenario.on(Step::WhisperX));
  w.install();
  w.app._start_processing();
  bool ticked = false;
  QTimer::singleShot(0, w.app.root, [&] { ticked = true; });
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(held.started) && ticked; }, kLong));
  QVERIFY(!w.app.is_running);
  QVERIFY(!w.app.start_btn->isEnabled());
  QCOMPARE(w.app.start_btn->text(), QStringLiteral("開始準備中..."));
  QVERIFY(!w.app.pause_btn->isEnabled());
  QVERIFY(!w.app.stop_btn->isEnabled());
  w.app._start_processing();
  QTest::qWait(50);
  QCOMPARE(w.checks().size(), 2);  // --version and the one setup_check.py

  Holds::release(held);
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(step1.started); }, kLong));
  QVERIFY(w.app.is_running);
  QCOMPARE(w.app.start_btn->text(), QStringLiteral("処理中..."));
  QVERIFY(w.app.pause_btn->isEnabled());
  Holds::release(step1);
  QVERIFY(w.await_end());
  QCOMPARE(w.calls(), all_steps("a"));
  QCOMPARE(w.checks().size(), 2);
}

// The list is the window's to edit while the checks run; emptied, there is
// nothing to start.
void TestStartChecks::listClearedDuringTheChecksStartsNothing() {
  Window w;
  const Hold held = w.hold(w.check_answers(answer()));
  w.install();
  w.app._start_processing();
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(held.started); }, kLong));
  w.fx.platform.yes_no_answers.push_back(true);
  w.app._clear_all();
  Holds::release(held);
  w.app.settle_start_checks();
  VERIFY_OR_RETURN(verify_not_started(w));
  QCOMPARE(w.fx.log_lines().last(), QStringLiteral("リストをクリアしました"));
}

// Closing the window while the check runs: no question (no video has begun),
// and the check's command ends with the tool as a step would.
void TestStartChecks::closingDuringTheChecksEndsTheCheck() {
  Window w;
  const QString pid_file = w.tmp.file(QStringLiteral("check.pid"));
  w.check_answers(answer()).write_pid(pid_file).sleep_ms(60000);
  w.install();
  w.app._start_processing();
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(pid_file); }, kLong));
  const qint64 pid = test_support::read_pid_file(pid_file);
  QWidget* root = w.fx.root.release();  // on_closing destroys the window
  QVERIFY_THROWS_EXCEPTION(ExitRequested, on_closing(root, &w.app, w.fx.platform));
  QVERIFY(w.boxes().isEmpty());
  QVERIFY(test_support::wait_until_ended({pid}, 5000));
  QVERIFY(w.calls().isEmpty());
}

// Closing the window while the update is written: the program ends only once
// the folder holds the new scripts whole, their version stamps included.
void TestStartChecks::closingDuringTheUpdateWaitsForIt() {
  Window w;
  w.program_copy(QStringLiteral("1.2.0"));
  write_old_scripts(w.scripts(), QStringLiteral("FAKE-key"));
  w.check_answers(answer());
  w.install();
  std::atomic<bool> writing{false};
  const auto write_update = w.app.start_services.write_update;
  w.app.start_services.write_update = [&writing, write_update](const QString& folder, const ScriptsPlan& plan,
                                                               const ScriptFiles& old, const QDate& day) {
    writing = true;
    // A slow disk: a close that does not wait ends the program before a file is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return write_update(folder, plan, old, day);
  };
  w.fx.platform.choice_answers.push_back(0);
  w.app._start_processing();
  QVERIFY(QTest::qWaitFor([&] { return writing.load(); }, kLong));
  QWidget* root = w.fx.root.release();  // on_closing destroys the window
  QVERIFY_THROWS_EXCEPTION(ExitRequested, on_closing(root, &w.app, w.fx.platform));
  const QString program = w.app.start_check_setup.program_scripts;
  for (const QString& name : QStringList{"video_render.py", "setup_check.py", "brenvik/__init__.py", "brenvik/gemini.py"})
    QCOMPARE(read(w.in_scripts(name)), read(QDir(program).filePath(name)));
  QCOMPARE(assignment_value(read(w.in_scripts(QStringLiteral("srt_make.py"))), kKeyName),
           std::optional<QString>(QStringLiteral("FAKE-key")));
  QVERIFY(w.calls().isEmpty());
}

void TestStartChecks::programCopyFound_data() {
  QTest::addColumn<QString>("app");        // the program's folder, in the test's folder
  QTest::addColumn<QStringList>("copies");  // folders holding srt_make.py
  QTest::addColumn<QString>("found");
  QTest::newRow("the ZIP's and installer's scripts beside the executable")
      << "zip" << QStringList{"zip/scripts", "share/toolchain"} << "zip/scripts";
  QTest::newRow("a build run from its build tree takes the source tree's")
      << "build/bin" << QStringList{"source/toolchain", "build/bin/scripts"} << "source/toolchain";
  QTest::newRow("the source tree's only for the build tree") << "elsewhere" << QStringList{"source/toolchain"} << "";
  QTest::newRow("the Linux package's") << "private" << QStringList{"share/toolchain"} << "share/toolchain";
  QTest::newRow("none") << "bare" << QStringList{} << "";
}

void TestStartChecks::programCopyFound() {
  QFETCH(QString, app);
  QFETCH(QStringList, copies);
  QFETCH(QString, found);
  TempFolder tmp;
  for (const QString& c : copies) tmp.write_file(c + QStringLiteral("/srt_make.py"));
  QDir().mkpath(tmp.file(app));
  const ProgramScriptsPlaces places{tmp.file(QStringLiteral("build")), tmp.file(QStringLiteral("source/toolchain")),
                                    tmp.file(QStringLiteral("share/toolchain"))};
  QCOMPARE(find_program_scripts(tmp.file(app), places), found.isEmpty() ? QString() : tmp.file(found));
}

void TestStartChecks::oldScriptsUpdatedWithTheKeyKept() {
  Window w;
  w.program_copy(QStringLiteral("1.2.0"));
  const QString key = QStringLiteral("FAKE\"Sy\\key-0123");
  write_old_scripts(w.scripts(), key);
  w.scenario.on(Step::SetupCheck).out(answer());
  w.install();
  w.fx.platform.choice_answers.push_back(0);
  w.start();

  QCOMPARE(w.boxes().size(), 1);
  const FakePlatform::Box question = w.boxes()[0];
  QCOMPARE(question.kind, QStringLiteral("choice"));
  QCOMPARE(question.title, kConfirm);
  QCOMPARE(question.buttons, (QStringList{"更新する", "更新しない"}));
  QCOMPARE(question.default_button, 0);
  QVERIFY2(question.text.contains(QStringLiteral("　スクリプトフォルダ: 1.1.0 以前\n　このツール: 1.2.0")),
           qPrintable(question.text));

  // The new scripts, with the key of the old srt_correct.py in both.
  const QString program = w.app.start_check_setup.program_scripts;
  for (const QString& name : QStringList{"srt_correct.py", "srt_make.py"}) {
    const QByteArray now = read(w.in_scripts(name));
    QCOMPARE(assignment_value(now, kKeyName), std::optional<QString>(key));
    QCOMPARE(*with_assignment(now, kKeyName, kPlaceholder), read(QDir(program).filePath(name)));
  }
  for (const QString& name : QStringList{"video_render.py", "setup_check.py", "brenvik/__init__.py", "brenvik/gemini.py"})
    QCOMPARE(read(w.in_scripts(name)), read(QDir(program).filePath(name)));
  // The old ones, as they were, in the dated folder beside them.
  const QString backup = w.in_scripts(QStringLiteral("backup-") + QDate::currentDate().toString(Qt::ISODate));
  QCOMPARE(read(backup + "/srt_correct.py"), script({}, key, "old_correct()\n"));
  QCOMPARE(read(backup + "/srt_make.py"), script({}, kPlaceholder, "old_make()\n"));
  QCOMPARE(read(backup + "/video_render.py"), script({}, {}, "old_render()\n"));
  QVERIFY(QFileInfo::exists(w.in_scripts(QStringLiteral("brenvik_common.py"))));  // not the program's: left

  QVERIFY(w.await_end());
  const QStringList log = w.log_since_start();
  QCOMPARE(log.mid(0, 6),
           (QStringList{QStringLiteral("スクリプトを更新しました（1.1.0 以前 → 1.2.0）: ") + w.scripts(),
                        "  更新: srt_correct.py, srt_make.py, video_render.py",
                        "  追加: MochiyPopOne-Regular.ttf, brenvik/__init__.py, brenvik/gemini.py, setup_check.py",
                        QStringLiteral("  元のファイル: ") + QDir::toNativeSeparators(backup),
                        "  Gemini APIキーを引き継ぎました: srt_correct.py, srt_make.py", kAccount}));
  QVERIFY(!w.fx.log_lines().join(u'\n').contains(QStringLiteral("key-0123")));
  QCOMPARE(w.calls(), all_steps("a"));
}

namespace {

// What an earlier run left, as lay_out_results() lays it out but two days
// back: older than the scripts an update writes now.
void lay_out_days_ago(const QString& video, const QList<int>& minutes) {
  test_support::lay_out_results(video, minutes);
  const VideoNames n = video_names(video);
  const QStringList files{n.video_path, n.json_path(), n.raw_srt(), n.corrected_srt(), n.subtitled_src()};
  for (qsizetype i = 0; i < files.size(); ++i)
    if (minutes[i] != test_support::kMissing)
      test_support::set_modified(files[i], test_support::at_minute(minutes[i]).addDays(-2));
}

}  // namespace

// The scripts of 1.1.0 with a key pasted; one video finished by them, one
// stopped after step 2. Taking the update keeps both: it is upkeep, not a
// request to redo the work.
void TestStartChecks::acceptedUpdateKeepsFinishedWork() {
  Window w;
  const QString b = w.tmp.write_file(QStringLiteral("videos/b.mp4"));
  w.fx.platform.files_answers.push_back({b});
  w.app._add_files();
  const QString a = w.tmp.file(QStringLiteral("videos/a.mp4"));
  lay_out_days_ago(a, {1, 2, 3, 4, 5});
  lay_out_days_ago(b, {1, 2, 3, test_support::kMissing, test_support::kMissing});
  // The finished video's record says the old scripts made it with the key;
  // the other was made before records were kept.
  const VideoNames an = video_names(a);
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    MadeWith made{QStringLiteral("1.1.0"), std::nullopt, {}};
    if (PIPELINE_STEPS[std::size_t(k)].uses_key) made.key_set = true;
    QVERIFY(record_made(an, k, made));
  }

  w.program_copy(QStringLiteral("1.2.0"));
  const QString key = QStringLiteral("FAKE-pasted-key");
  write_old_scripts(w.scripts(), key);
  w.scenario.on(Step::SetupCheck).out(answer());
  w.scenario.on(Step::SrtCorrect).create(fake_python::kOutput, "1\r\n");
  w.install();
  w.fx.platform.choice_answers.push_back(0);  // 更新する
  w.fx.platform.choice_answers.push_back(0);  // 続きから処理
  w.start();

  QCOMPARE(w.boxes().size(), 2);
  QCOMPARE(w.boxes()[0].buttons, (QStringList{"更新する", "更新しない"}));
  QCOMPARE(w.boxes()[1].buttons, (QStringList{"続きから処理", "最初から処理", "キャンセル"}));
  QVERIFY2(w.boxes()[1].text.contains(QStringLiteral("完了済み: 1件\n途中まで処理済み: 1件")),
           qPrintable(w.boxes()[1].text));
  QVERIFY(w.await_end());

  // The finished video runs nothing; the other goes on with steps 3 and 4.
  QCOMPARE(w.calls(), all_steps("b").mid(2));
  const QStringList log = w.log_since_start();
  QVERIFY(log.contains(QStringLiteral("[1/2] 完了済み: a.mp4")));
  QVERIFY(log.contains(QStringLiteral("  ↷ SRT生成: 前回の結果を使用 → output/b_raw.srt")));
  QVERIFY(std::none_of(log.cbegin(), log.cend(), [](const QString& l) { return l.startsWith(u"  ※ "); }));
  // The key is kept, in both key scripts.
  for (const QString& name : QStringList{"srt_correct.py", "srt_make.py"})
    QCOMPARE(assignment_value(read(w.in_scripts(name)), kKeyName), std::optional<QString>(key));
  // The correction made now is recorded as the set-up check found it: the
  // new scripts, a key set; the key itself is written nowhere.
  const VideoNames bn = video_names(b);
  const std::optional<MadeWith> made = made_of(read_made_record(bn), bn, 2, file_facts(bn.corrected_srt()));
  QVERIFY(made.has_value());
  QCOMPARE(made->scripts_version, QStringLiteral("1.2.0"));
  QCOMPARE(made->key_set, std::optional<bool>(true));
  QVERIFY(!read(made_record_path(bn)).contains(key.toUtf8()));
}

void TestStartChecks::decliningIsRememberedUntilTheCopyChanges() {
  Window w;
  w.program_copy(QStringLiteral("1.2.0"));
  write_old_scripts(w.scripts(), QStringLiteral("FAKE-key"));
  const QByteArray old_correct = read(w.in_scripts(QStringLiteral("srt_correct.py")));
  w.install();
  const QStringList keys_before = w.settings_keys();

  w.fx.platform.choice_answers.push_back(1);
  w.start();
  QCOMPARE(w.boxes().size(), 1);
  QVERIFY(w.await_end());
  QCOMPARE(w.log_since_start().value(0),
           QStringLiteral("スクリプトは更新せずに続けます（スクリプトフォルダ 1.1.0 以前、このツール 1.2.0）"));
  QCOMPARE(read(w.in_scripts(QStringLiteral("srt_correct.py"))), old_correct);
  QCOMPARE(w.calls(), all_steps("a"));
  // Remembered after the keys the file had, in their order.
  QCOMPARE(w.settings_keys(), keys_before + QStringList{"scripts_update_declined"});
  QCOMPARE(settings_text(load_settings(), "scripts_update_declined"), QStringLiteral("1.2.0"));

  // Not asked again, also by a window started anew.
  w.start();
  QVERIFY(w.await_end());
  QCOMPARE(w.boxes().size(), 1);
  SubtitleTool* again_window = w.run_in_a_new_window(QStringLiteral("videos/a.mp4"));
  QVERIFY(again_window);
  SubtitleTool& again = *again_window;
  QCOMPARE(w.boxes().size(), 1);

  // The program's copy changes: asked again.
  write_program_copy(w.tmp.file(QStringLiteral("app")), QStringLiteral("1.2.1"));
  again._start_processing();
  again.settle_start_checks();
  QCOMPARE(w.boxes().size(), 2);
  QVERIFY(w.boxes()[1].text.contains(QStringLiteral("このツール: 1.2.1")));
  QVERIFY(QTest::qWaitFor([&] { return !again.is_running; }, kLong));
  again.join_worker();
}

void TestStartChecks::closingTheQuestionStartsNothing() {
  Window w;
  w.program_copy(QStringLiteral("1.2.0"));
  write_old_scripts(w.scripts(), kPlaceholder);
  w.install();
  w.fx.platform.choice_answers.push_back(-1);
  w.start();
  QCOMPARE(w.boxes().size(), 1);
  VERIFY_OR_RETURN(verify_not_started(w));
  QVERIFY(!w.settings_keys().contains(QStringLiteral("scripts_update_declined")));
  QVERIFY(!QFileInfo::exists(w.in_scripts(QStringLiteral("setup_check.py"))));
}

// Tests run as root on Linux, where permissions stop nothing: the folders are
// made unwritable by what stands in their way instead.
void TestStartChecks::unwritableFolderIsNamedAndTheRunGoesOn_data() {
  QTest::addColumn<bool>("under_a_file");
  QTest::newRow("the folder cannot be made (a file where a folder should be)") << true;
  QTest::newRow("a file cannot be written: what was written is taken back") << false;
}

void TestStartChecks::unwritableFolderIsNamedAndTheRunGoesOn() {
  QFETCH(bool, under_a_file);
  Window w;
  w.program_copy(QStringLiteral("1.2.0"));
  if (under_a_file) {
    w.app.start_check_setup.scripts_folder =
        QDir::toNativeSeparators(w.tmp.write_file(QStringLiteral("plain-file")) + "/Nerimoth");
  } else {
    write_old_scripts(w.scripts(), QStringLiteral("FAKE-key"));
    // A folder where video_render.py should be: it is written after the two
    // replaced srt_*.py, which then go back to what they were.
    QFile::remove(w.in_scripts(QStringLiteral("video_render.py")));
    QDir().mkpath(w.in_scripts(QStringLiteral("video_render.py")));
  }
  const QByteArray old_correct = read(w.in_scripts(QStringLiteral("srt_correct.py")));
  w.install();
  w.fx.platform.choice_answers.push_back(0);
  w.start();

  QCOMPARE(w.boxes().size(), 2);
  const FakePlatform::Box warning = w.boxes()[1];
  QCOMPARE(warning.kind, QStringLiteral("warning"));
  QCOMPARE(warning.title, kConfirm);
  QVERIFY2(warning.text.startsWith(QStringLiteral("スクリプトフォルダ %1 に書き込めないため、スクリプトを更新"
                                                  "できませんでした。").arg(w.scripts())),
           qPrintable(warning.text));
  QVERIFY(warning.text.contains(QStringLiteral("今のスクリプトのまま処理を続けます。")));
  // The folder as it was.
  QCOMPARE(read(w.in_scripts(QStringLiteral("srt_correct.py"))), old_correct);
  QVERIFY(!QFileInfo::exists(w.in_scripts(QStringLiteral("setup_check.py"))));
  QVERIFY(!w.settings_keys().contains(QStringLiteral("scripts_update_declined")));

  QVERIFY(w.await_end());
  QCOMPARE(w.log_since_start().value(0),
           QStringLiteral("スクリプトを更新できませんでした（%1 に書き込めません）。今のスクリプトのまま続けます")
               .arg(w.scripts()));
  QCOMPARE(w.calls(), all_steps("a"));
}

void TestStartChecks::upToDateFolderAsksNothing() {
  Window w;
  w.program_copy(QStringLiteral("1.2.0"));
  const QString program = w.app.start_check_setup.program_scripts;
  for (const QString& name : read_scripts_copy(program).keys())
    write(w.in_scripts(name), read(QDir(program).filePath(name)));
  // A key pasted into the scripts of the same version is the user's: no question.
  write(w.in_scripts(QStringLiteral("srt_correct.py")), script("1.2.0", "FAKE-key", "correct()\n"));
  w.scenario.on(Step::SetupCheck).out(answer());
  w.install();
  w.start();
  QVERIFY(w.boxes().isEmpty());
  QVERIFY(w.await_end());
  QCOMPARE(w.log_since_start().value(0), kAccount);
  QCOMPARE(w.calls(), all_steps("a"));
}


void TestStartChecks::idleGpuIsToldAndStartingOnTheCpuRunsEveryStep() {
  Window w;
  w.check_answers(answer({{"gpu", QJsonObject{{"present", true}, {"name", "NVIDIA GeForce RTX 3060"},
                                              {"driver", "560.94"}}},
                          {"torch", QJsonObject{{"found", true}, {"version", "2.6.0"}, {"build", "cpu"}}}}));
  w.install();
  const QStringList keys_before = w.settings_keys();

  w.fx.platform.choice_answers.push_back(0);
  w.start();
  QCOMPARE(w.boxes().size(), 1);
  const FakePlatform::Box box = w.boxes().first();
  QCOMPARE(box.title, kConfirm);
  QCOMPARE(box.buttons, (QStringList{"CPUで開始する", "開始しない"}));
  QCOMPARE(box.default_button, 0);
  QVERIFY2(box.text.contains(QStringLiteral("NVIDIA の GPU（NVIDIA GeForce RTX 3060）")), qPrintable(box.text));
  QVERIFY(box.text.contains(QStringLiteral("--index-url https://download.pytorch.org/whl/cu126")));
  QVERIFY(w.await_end());
  // The account says where recognition runs; every step ran.
  const QStringList log = w.log_since_start();
  QVERIFY2(log.value(0).contains(QStringLiteral(" / 音声認識 CPU / ")), qPrintable(log.value(0)));
  QCOMPARE(log.filter(QStringLiteral("CPU 版のため")).size(), 1);
  QCOMPARE(w.calls(), all_steps("a"));
  QCOMPARE(w.settings_keys(), keys_before + QStringList{"idle_gpu_accepted"});

  // Not asked again for the same set-up, even by a window started anew.
  QVERIFY(w.run_in_a_new_window(QStringLiteral("videos/a.mp4")) != nullptr);
  QCOMPARE(w.boxes().size(), 1);
  QCOMPARE(w.calls(), all_steps("a") + all_steps("a"));

}

// "開始しない", or closing the box, starts nothing and remembers nothing.
void TestStartChecks::idleGpuNotStartedStartsNothing() {
  for (const int answer_given : {1, -1}) {
    Window w;
    w.check_answers(answer({{"gpu", QJsonObject{{"present", true}, {"name", "NVIDIA GeForce RTX 4070"},
                                                {"driver", "560.94"}}},
                            {"torch", QJsonObject{{"found", true}, {"version", "2.6.0"}, {"build", "cpu"}}}}));
    w.install();
    const QStringList keys_before = w.settings_keys();
    w.fx.platform.choice_answers.push_back(answer_given);
    w.start();
    QCOMPARE(w.boxes().size(), 1);
    VERIFY_OR_RETURN(verify_not_started(w));
    QCOMPARE(w.settings_keys(), keys_before);
  }
}

void TestStartChecks::failedRecognitionIsNamedAndTheBatchGoesOn_data() {
  QTest::addColumn<QByteArray>("err");
  QTest::addColumn<QString>("row");
  // Texts as WhisperX's users reported them (the recognition table's tests name the threads).
  QTest::newRow("cuDNN 9") << QByteArray("Could not locate cudnn_ops64_9.dll. Please make sure it is in your library "
                                         "path!\nInvalid handle. Cannot load symbol cudnnCreateTensorDescriptor\n")
                           << "cudnn";
  QTest::newRow("cuBLAS 12") << QByteArray("RuntimeError: Library cublas64_12.dll is not found or cannot be loaded\n")
                             << "cublas";
  QTest::newRow("out of memory") << QByteArray("torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 20.00 "
                                               "MiB. GPU 0 has a total capacity of 4.00 GiB\n")
                                 << "cuda_out_of_memory";
  QTest::newRow("torchcodec, long before the traceback")
      << (QByteArray("Could not load libtorchcodec. Likely causes:\n") +
          QByteArray("  File \"whisperx/audio.py\", line 1\n").repeated(8) + "RuntimeError: Failed to load audio\n")
      << "torchcodec";
  QTest::newRow("no network") << QByteArray("LocalEntryNotFoundError: Cannot find an appropriate cached snapshot "
                                            "folder for the specified revision on the local disk\n")
                              << "download_network";
  QTest::newRow("disk full") << QByteArray("OSError: [Errno 28] No space left on device\n") << "disk_full";
  QTest::newRow("NumPy") << QByteArray("A module that was compiled using NumPy 1.x cannot be run in\nNumPy 2.0.1 as "
                                       "it may crash.\nImportError: numpy.core.multiarray failed to import\n")
                         << "numpy";
  QTest::newRow("unrecognised: the tail alone") << QByteArray("KeyError: 'segments'\n") << QString();
}

void TestStartChecks::failedRecognitionIsNamedAndTheBatchGoesOn() {
  QFETCH(QByteArray, err);
  QFETCH(QString, row);
  Window w;
  w.fx.platform.files_answers.push_back({w.tmp.write_file(QStringLiteral("videos/b.mp4"))});
  w.app._add_files();
  w.scenario.on(Step::WhisperX).video("a").err(err).exit(1);
  w.install();
  w.start();
  QVERIFY(w.await_end());
  const QStringList log = w.log_since_start();
  const qsizetype failed = log.indexOf(QStringLiteral("  ✗ エラー: WhisperX 音声認識"));
  QVERIFY2(failed > 0, qPrintable(log.join(u'\n')));
  // The tail, then the cause and the remedy.
  qsizetype after = failed + 1;
  while (after < log.size() && log[after].startsWith(QStringLiteral("    "))) ++after;
  QVERIFY(after > failed + 1);
  const FailureRow* known = nullptr;
  for (const FailureRow& r : recognition_failures())
    if (r.name == row) known = &r;
  if (known) {
    QCOMPARE(log.mid(after, 2), failure_advice_lines(*known));
  } else {
    QVERIFY(!log.value(after).startsWith(QStringLiteral("  ※")));
  }
  // The batch went on to the next video.
  QCOMPARE(w.calls(), all_steps("a").mid(0, 1) + all_steps("b"));
  QVERIFY(log.contains(run_texts::summary(1, 2)));
}

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  TestStartChecks test;
  return QTest::qExec(&test, argc, argv);
}

// The update cut short on the disk after each of its files, as a crash or a
// power cut leaves the folder: the next start reads it as older and finishes
// it, and the folder ends as an update that ran through leaves it.
void TestStartChecks::updateCutShortIsFinishedByTheNextStart() {
  TempFolder tmp;
  write_program_copy(tmp.file(QStringLiteral("app")), QStringLiteral("1.2.0"));
  const ScriptFiles program = read_scripts_copy(tmp.file(QStringLiteral("app/scripts")));
  const QDate day = QDate::currentDate();
  // Scripts of 1.1.5: its package older, with a module the new one changes, and a key pasted.
  const auto older_folder = [&](const QString& name) {
    write_program_copy(tmp.file(name), QStringLiteral("1.1.5"));
    const QString folder = tmp.file(name + QStringLiteral("/scripts"));
    write(folder + "/brenvik/gemini.py", "MODEL = 'retired'\n");
    write(folder + "/srt_correct.py", script(QStringLiteral("1.1.5"), QStringLiteral("FAKE-key"), "correct()\n"));
    return folder;
  };
  const QString through = older_folder(QStringLiteral("through"));
  const ScriptFiles old = read_scripts_folder(through, program.keys());
  const ScriptsPlan whole = plan_scripts_update(program, old);
  QVERIFY(write_scripts_update(through, whole, old, day).ok);
  const ScriptFiles updated = read_scripts_folder(through, program.keys());
  QVERIFY(!plan_scripts_update(program, updated).needed());

  for (qsizetype cut = 0; cut < whole.writes.size(); ++cut) {
    const QString folder = older_folder(QStringLiteral("cut-%1").arg(cut));
    const ScriptFiles before = read_scripts_folder(folder, program.keys());
    ScriptsPlan cut_short = plan_scripts_update(program, before);
    cut_short.writes = cut_short.writes.first(cut);  // the program ended after that file
    QVERIFY(write_scripts_update(folder, cut_short, before, day).ok);
    const ScriptFiles left = read_scripts_folder(folder, program.keys());
    const ScriptsPlan next = plan_scripts_update(program, left);
    QVERIFY2(next.needed(), qPrintable(QStringLiteral("cut after %1 files").arg(cut)));
    QVERIFY(write_scripts_update(folder, next, left, day).ok);
    QCOMPARE(read_scripts_folder(folder, program.keys()), updated);
  }
}

#include "test_start_checks.moc"
