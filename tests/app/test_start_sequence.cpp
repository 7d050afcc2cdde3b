// The start sequence without a window: each way through it as a row of a
// table, against services that answer as the case says, with every box
// answered as the window answers it (shown from the event loop, its button
// sent back through a queued call); then the commands of the checks for real,
// against the fake python: a command that overstays its limit and a sequence
// destroyed during a check end their own command and nothing else.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "app/start_sequence.h"
#include "run_folder.h"
#include "start_check_fixtures.h"
#include "test_support.h"

using fake_python::Step;
using namespace start_check_fixtures;
using test_support::kLong;

namespace {

const QString kPlaceholder = kKeyPlaceholder.toString();
// How long a stop may take on a loaded machine: generous, but far below the
// limits and the fakes' own waits, which a stop that does not work runs into.
constexpr int kStopBoundMs = 10000;

// The scripts as the copy of one version holds them.
ScriptFiles scripts_of(const QString& version) {
  return {{"srt_make.py", script(version, kPlaceholder, "make()\n")},
          {"srt_correct.py", script(version, kPlaceholder, "correct()\n")},
          {"video_render.py", script(version, {}, "render()\n")},
          {"setup_check.py", script(version, {}, "check()\n")},
          {"brenvik/__init__.py", package_init(version)}};
}
ScriptFiles program_copy() { return scripts_of(QStringLiteral("1.3.0")); }
ScriptFiles same_as_program() { return program_copy(); }
ScriptFiles older_folder() { return scripts_of(QStringLiteral("1.2.0")); }

SetupCheckRun answered(const QJsonObject& answer) {
  SetupCheckRun run;
  run.script = QStringLiteral("/scripts/setup_check.py");
  run.limit_seconds = 15;
  run.started = true;
  run.exit_code = 0;
  run.out = line_of(answer);
  return run;
}

// What the services of a case answer, and how the user answers the boxes.
struct Case {
  PythonProbe probe = python_found();
  bool python_overstays = false;  // python --version runs until its stopper ends it
  ScriptFiles folder = same_as_program();
  bool write_fails = false;
  SetupCheckRun setup = answered(good_answer());
  bool setup_overstays = false;  // runs until its stopper ends it
  bool scan_overstays = false;   // counts until it is cancelled
  EarlierResultsFound found;
  bool list_emptied = false;     // the window's list is empty once the checks are over
  QString declined;              // the copy declined before
  QString idle_gpu_accepted;     // the set-up whose idle GPU was accepted before
  int idle_gpu_answer = 0;
  int scripts_answer = 0;
  int earlier_answer = 0;
};

// Every signal of the sequence and every call of its services as a line, in
// the order they came; the services call from the sequence's thread.
struct Recorder {
  QObject window;  // the boxes' slots run in its name, as in the window's
  StartOutcome outcome;
  std::atomic<bool> setup_ended{false};
  std::atomic<bool> scan_started{false};
  std::atomic<bool> scan_saw_cancel{false};
  std::atomic<bool> scan_returned{false};
  std::atomic<bool> on_ui_thread{false};
  // What the scan was handed: the set-up's verdict comes along.
  QStringList scan_account;

  void add(const QString& event) {
    std::lock_guard lock(mutex_);
    events_ << event;
  }
  QStringList events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The boxes answered as `c` says.
  void attach(StartSequence& s, const Case& c) {
    QObject::connect(&s, &StartSequence::log_line, &s, [this](const QString& l) { add("log " + l); });
    box(s, &StartSequence::warning, [](const QString& t) { return "warning " + t.section(u'\n', 0, 0); },
        [](StartSequence& seq) { seq.warning_closed(); });
    box(s, &StartSequence::scripts_question, [](const QString&) { return QStringLiteral("ask scripts"); },
        [c](StartSequence& seq) { seq.answer_scripts(c.scripts_answer); });
    QObject::connect(&s, &StartSequence::scripts_declined, &s,
                     [this](const QString& v) { add("declined " + v); });
    box(s, &StartSequence::idle_gpu_question, [](const QString&) { return QStringLiteral("ask idle gpu"); },
        [c](StartSequence& seq) { seq.answer_idle_gpu(c.idle_gpu_answer); });
    QObject::connect(&s, &StartSequence::idle_gpu_accepted, &s,
                     [this](const QString& setup) { add("accepted " + setup); });
    box(s, &StartSequence::earlier_results_question,
        [](const QString& t) { return "ask earlier " + t.section(u'\n', 2, 3); },
        [c](StartSequence& seq) { seq.answer_earlier_results(c.earlier_answer); });
    QObject::connect(&s, &StartSequence::ready, &s, [this](const StartOutcome& o) {
      outcome = o;
      add(o.use_earlier_results ? QStringLiteral("ready, continuing") : QStringLiteral("ready"));
    });
    QObject::connect(&s, &StartSequence::given_up, &s, [this] { add(QStringLiteral("given up")); });
  }

 private:
  template <class Signal>
  void box(StartSequence& s, Signal signal, std::function<QString(const QString&)> seen,
           std::function<void(StartSequence&)> answer) {
    const QPointer<StartSequence> alive(&s);
    QObject::connect(
        &s, signal, &window,
        [this, alive, seen, answer](const QString& text) {
          add(seen(text));
          if (alive)
            QMetaObject::invokeMethod(
                alive.data(), [seq = alive.data(), answer] { answer(*seq); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
  }

  std::mutex mutex_;
  QStringList events_;
};

// Waits, polling `stopper`, as a command that never ends by itself would;
// true once it was ended.
bool wait_to_be_ended(const StepStopper* stopper) {
  for (int i = 0; i < 6000 && !stopper->ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return stopper->ended();
}

StartServices fake_services(const Case& c, Recorder& rec) {
  StartServices s;
  auto off_ui = [&rec] {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) rec.on_ui_thread = true;
  };
  s.probe_python = [c, &rec, off_ui](StepStopper* stopper) {
    off_ui();
    rec.add(QStringLiteral("python --version"));
    if (c.python_overstays) wait_to_be_ended(stopper);
    return c.probe;
  };
  s.read_program_scripts = [&rec](const QString&) {
    rec.add(QStringLiteral("read scripts"));
    return program_copy();
  };
  s.read_folder_scripts = [c](const QString&, const QStringList&) { return c.folder; };
  s.write_update = [c, &rec, off_ui](const QString&, const ScriptsPlan&, const ScriptFiles&, const QDate&) {
    off_ui();
    rec.add(QStringLiteral("write update"));
    ScriptsUpdateResult r;
    r.ok = !c.write_fails;
    if (c.write_fails) {
      r.failed_path = QStringLiteral("/s/srt_make.py");
      r.reason = QStringLiteral("Permission denied");
    } else {
      r.backup_folder = QStringLiteral("/s/backup");
    }
    return r;
  };
  s.run_setup_check = [c, &rec, off_ui](const QString&, double, StepStopper* stopper) {
    off_ui();
    rec.add(QStringLiteral("setup_check.py"));
    if (!c.setup_overstays) return c.setup;
    // A command that answers only when it is ended, as a hung one would.
    rec.setup_ended = wait_to_be_ended(stopper);
    SetupCheckRun run;
    run.started = true;
    return run;
  };
  s.scan = [c, &rec, off_ui](const QStringList&, const ResumeOptions&, const SetupVerdict& verdict,
                             const std::atomic<bool>& cancelled) {
    off_ui();
    rec.add(QStringLiteral("scan"));
    rec.scan_account = verdict.log_lines;
    rec.scan_started = true;
    for (int i = 0; c.scan_overstays && i < 6000 && !cancelled; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rec.scan_saw_cancel = cancelled.load();
    rec.scan_returned = true;
    return c.found;
  };
  return s;
}

StartRequest request_for(const Case& c, Recorder& rec) {
  StartRequest r;
  r.checks.scripts_folder = QStringLiteral("/s");
  r.checks.program_scripts = QStringLiteral("/program");
  // Only the command that is meant to overstay gets a short limit: the
  // others answer at once but may take long on a loaded machine.
  r.checks.python_limit_ms = c.python_overstays ? 300 : 60000;
  r.checks.setup_check_limit_ms = c.setup_overstays ? 300 : 60000;
  r.services = fake_services(c, rec);
  r.videos = [list_emptied = c.list_emptied] { return list_emptied ? QStringList() : QStringList{"/v/a.mp4"}; };
  r.declined_version = c.declined;
  r.idle_gpu_accepted = c.idle_gpu_accepted;
  return r;
}

const QString kAsked = QStringLiteral("完了済み: 1件\n途中まで処理済み: 2件");

}  // namespace

Q_DECLARE_METATYPE(Case)

class TestStartSequence : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test_support::use_fake_python(), "BRENVIK_FAKE_PYTHON_DIR is not set");
  }
  void cleanup() { fake_python::uninstall(); }
  void eachWayThrough_data();
  void eachWayThrough();
  void pressesAndAnswersOutOfTurnDoNothing();
  void endedDuringItsWork_data();
  void endedDuringItsWork();
  void realScanStopsWhenCancelled();
  void overdueCheckEndsItsOwnCommandOnly();
  void overduePythonIsEndedAndTheUpdateGoesUnasked();
  void destroyedDuringACheckEndsItsCommand();
};

void TestStartSequence::eachWayThrough_data() {
  QTest::addColumn<Case>("c");
  QTest::addColumn<QStringList>("events");

  const QStringList python{"python --version", "read scripts"};
  const QStringList checks = python + QStringList{"setup_check.py", "scan"};
  const QString kept = "log " + scripts_kept_line(plan_scripts_update(program_copy(), older_folder()));
  {
    Case c;
    c.probe = {};
    QTest::newRow("python missing")
        << c
        << QStringList{"python --version", "warning " + judge_python(c.probe).box_text.section(u'\n', 0, 0),
                       "given up"};
  }
  QTest::newRow("everything in place, no earlier results") << Case{} << checks + QStringList{"ready"};
  {
    Case c;
    c.folder = older_folder();
    QTest::newRow("update answered 更新する")
        << c
        << python + QStringList{"ask scripts", "write update",
                                "log スクリプトを更新しました（1.2.0 → 1.3.0）: /s",
                                "log   更新: brenvik/__init__.py, setup_check.py, srt_correct.py, srt_make.py, "
                                "video_render.py",
                                "log   元のファイル: /s/backup", "setup_check.py", "scan", "ready"};
  }
  {
    Case c;
    c.folder = older_folder();
    c.scripts_answer = 1;
    QTest::newRow("update answered 更新しない")
        << c
        << python + QStringList{"ask scripts", "declined 1.3.0", kept, "setup_check.py", "scan", "ready"};
  }
  {
    Case c;
    c.folder = older_folder();
    c.scripts_answer = -1;
    QTest::newRow("update question closed") << c << python + QStringList{"ask scripts", "given up"};
  }
  {
    Case c;
    c.folder = older_folder();
    c.declined = QStringLiteral("1.3.0");
    QTest::newRow("update declined before") << c << python + QStringList{kept, "setup_check.py", "scan", "ready"};
  }
  {
    Case c;
    c.folder = older_folder();
    c.write_fails = true;
    QTest::newRow("update cannot be written: the run goes on after the box")
        << c
        << python + QStringList{"ask scripts", "write update",
                                "warning " + scripts_unwritable_text("/s", "/s/srt_make.py", "Permission denied")
                                                 .section(u'\n', 0, 0),
                                "log " + scripts_unwritable_line("/s"), "setup_check.py", "scan", "ready"};
  }
  {
    Case c;
    c.setup = answered(with(good_answer(), "whisperx/found", false));
    QTest::newRow("set-up check finds a blocking problem")
        << c
        << python + QStringList{"setup_check.py",
                                "warning " + blocking_box_text(judge_setup_check(c.setup, "3.11.7").blocking)
                                                 .section(u'\n', 0, 0),
                                "given up"};
  }
  {
    Case c;
    c.setup_overstays = true;
    QTest::newRow("set-up check overstays: the run goes on") << c << checks + QStringList{"ready"};
  }
  {
    Case c;
    c.python_overstays = true;
    c.folder = older_folder();
    QTest::newRow("python --version overstays: the update goes unasked, and the log says so")
        << c
        << QStringList{"python --version", "log " + scripts_unchecked_line(0.3), "setup_check.py", "scan",
                       "ready"};
  }
  {
    Case c;
    c.list_emptied = true;
    QTest::newRow("list emptied during the checks")
        << c << python + QStringList{"setup_check.py", "given up"};
  }
  {
    Case c;
    c.found = {1, 2};
    QTest::newRow("earlier results, 続きから処理")
        << c << checks + QStringList{"ask earlier " + kAsked, "ready, continuing"};
  }
  {
    Case c;
    c.found = {1, 2};
    c.earlier_answer = 1;
    QTest::newRow("earlier results, 最初から処理") << c << checks + QStringList{"ask earlier " + kAsked, "ready"};
  }
  {
    Case c;
    c.found = {1, 2};
    c.earlier_answer = 2;
    QTest::newRow("earlier results, キャンセル") << c << checks + QStringList{"ask earlier " + kAsked, "given up"};
  }
  // An NVIDIA GPU beside a CPU build of torch: asked once per set-up.
  const QJsonObject idle = with(with(good_answer(), "gpu",
                                     QJsonObject{{"present", true}, {"name", "NVIDIA GeForce RTX 3060"},
                                                 {"driver", "560.94"}}),
                                "torch", QJsonObject{{"found", true}, {"version", "2.6.0"}, {"build", "cpu"}});
  const QString setup_key = QStringLiteral("NVIDIA GeForce RTX 3060|560.94|2.6.0+cpu");
  const QStringList asked_idle_gpu = python + QStringList{"setup_check.py", "ask idle gpu"};
  {
    Case c;
    c.setup = answered(idle);
    QTest::newRow("idle GPU, started on the CPU")
        << c << asked_idle_gpu + QStringList{"accepted " + setup_key, "scan", "ready"};
  }
  {
    Case c;
    c.setup = answered(idle);
    c.idle_gpu_answer = 1;
    QTest::newRow("idle GPU, not started") << c << asked_idle_gpu + QStringList{"given up"};
  }
  {
    Case c;
    c.setup = answered(idle);
    c.idle_gpu_answer = -1;
    QTest::newRow("idle GPU, question closed") << c << asked_idle_gpu + QStringList{"given up"};
  }
  {
    Case c;
    c.setup = answered(idle);
    c.idle_gpu_accepted = setup_key;
    QTest::newRow("idle GPU accepted before for this set-up") << c << checks + QStringList{"ready"};
  }
  {
    Case c;
    c.setup = answered(with(idle, "torch/version", "2.7.1"));
    c.idle_gpu_accepted = setup_key;
    QTest::newRow("idle GPU accepted for another set-up")
        << c
        << asked_idle_gpu +
               QStringList{"accepted NVIDIA GeForce RTX 3060|560.94|2.7.1+cpu", "scan", "ready"};
  }
}

void TestStartSequence::eachWayThrough() {
  QFETCH(Case, c);
  QFETCH(QStringList, events);
  Recorder rec;
  StartSequence s;
  rec.attach(s, c);

  QElapsedTimer took;
  took.start();
  s.start(request_for(c, rec));
  QVERIFY(s.busy());
  QVERIFY(QTest::qWaitFor([&] { return !s.busy(); }, kLong));
  QCOMPARE(rec.events(), events);
  QVERIFY(!rec.on_ui_thread);
  if (c.setup_overstays || c.python_overstays)
    QVERIFY2(took.elapsed() < kStopBoundMs, qPrintable(QString::number(took.elapsed())));
  if (c.setup_overstays) {
    QVERIFY(rec.setup_ended);
    // The time-out's own line stands in the account that the run logs.
    QCOMPARE(rec.outcome.setup.log_lines.value(0),
             QStringLiteral("開始前の確認: setup_check.py が 0.3 秒以内に答えなかったため、"
                            "確認を打ち切りました。確認なしで処理を続けます"));
  } else if (events.last().startsWith("ready") && !c.setup.out.contains("\"gpu\"")) {
    QCOMPARE(rec.outcome.setup.log_lines, QStringList{kGoodAccount});
    // The scan was handed what the set-up check found.
    QCOMPARE(rec.scan_account, QStringList{kGoodAccount});
  }
}

// Start pressed again while the sequence runs, and buttons of boxes that are
// not open, do nothing: one python, no write, no move.
void TestStartSequence::pressesAndAnswersOutOfTurnDoNothing() {
  Case c;
  c.setup_overstays = true;
  c.folder = older_folder();
  c.scripts_answer = 1;
  Recorder rec;
  StartSequence s;
  rec.attach(s, c);
  StartRequest request = request_for(c, rec);
  request.checks.setup_check_limit_ms = 60000;
  s.start(request);
  QVERIFY(QTest::qWaitFor([&] { return rec.events().contains("setup_check.py"); }, kLong));
  const QStringList before = rec.events();
  s.start(request_for(c, rec));
  s.answer_scripts(0);
  s.answer_idle_gpu(0);
  s.answer_earlier_results(0);
  s.warning_closed();
  QCoreApplication::processEvents();
  QCOMPARE(rec.events(), before);
  QVERIFY(s.busy());
  s.cancel();
  QCOMPARE(rec.events(), before + QStringList{"given up"});
  QVERIFY(!s.busy());
}

// The window closes (cancel) or the sequence goes with it (destroyed) while
// a command or the scan runs: the work is stopped, far sooner than its limit
// or its own end, and what it answers is not carried out.
void TestStartSequence::endedDuringItsWork_data() {
  QTest::addColumn<bool>("in_scan");  // else during setup_check.py
  QTest::addColumn<bool>("destroyed");
  QTest::newRow("set-up check, cancelled") << false << false;
  QTest::newRow("set-up check, destroyed") << false << true;
  QTest::newRow("scan, cancelled") << true << false;
  QTest::newRow("scan, destroyed") << true << true;
}

void TestStartSequence::endedDuringItsWork() {
  QFETCH(bool, in_scan);
  QFETCH(bool, destroyed);
  Case c;
  c.setup_overstays = !in_scan;
  c.scan_overstays = in_scan;
  c.found = {1, 2};  // carried out, it would ask
  Recorder rec;
  auto s = std::make_unique<StartSequence>();
  rec.attach(*s, c);
  StartRequest request = request_for(c, rec);
  request.checks.setup_check_limit_ms = 60000;
  s->start(request);
  const QString working = in_scan ? QStringLiteral("scan") : QStringLiteral("setup_check.py");
  QVERIFY(QTest::qWaitFor([&] { return rec.events().contains(working); }, kLong));
  const QStringList before = rec.events();
  QCOMPARE(before.last(), working);

  QElapsedTimer took;
  took.start();
  if (destroyed) {
    s.reset();
  } else {
    s->cancel();
    QVERIFY(!s->busy());
  }
  QVERIFY(QTest::qWaitFor([&] { return in_scan ? rec.scan_saw_cancel.load() : rec.setup_ended.load(); },
                          kStopBoundMs));
  QVERIFY2(took.elapsed() < kStopBoundMs, qPrintable(QString::number(took.elapsed())));
  if (!destroyed) {
    // The work's answer comes just after it returns; the events are taken
    // a while longer, so that a carried-out answer would show.
    QVERIFY(QTest::qWaitFor([&] { return !in_scan || rec.scan_returned.load(); }, kStopBoundMs));
    QTest::qWait(200);
  }
  QCoreApplication::processEvents();
  QCOMPARE(rec.events(), destroyed ? before : before + QStringList{"given up"});
}

// The program's scan looks at the flag between its parts: once it is set,
// earlier results found or not, nothing is counted.
void TestStartSequence::realScanStopsWhenCancelled() {
  RunFolder f;
  QStringList videos;
  for (int i = 0; i < 100; ++i) videos << f.video(QStringLiteral("v%1.mp4").arg(i));
  f.earlier(QStringLiteral("v0.mp4"), {1, 2, 3, test_support::kMissing, test_support::kMissing});
  const auto scan = real_start_services().scan;
  std::atomic<bool> cancelled{false};
  QCOMPARE(scan(videos, {}, {}, cancelled).partly_done, 1);
  cancelled = true;
  QCOMPARE(scan(videos, {}, {}, cancelled).any(), 0);
}

// The real commands: setup_check.py overstays its limit while a step of
// another caller runs. The check's process is ended, the step's is not.
void TestStartSequence::overdueCheckEndsItsOwnCommandOnly() {
  RunFolder f;
  const QString check_pid = f.tmp.file(QStringLiteral("check.pid"));
  const QString other_pid = f.tmp.file(QStringLiteral("other.pid"));
  f.tmp.write_file(QStringLiteral("scripts/setup_check.py"), "# the fake python answers\n");
  f.scenario.on(Step::SetupCheck).write_pid(check_pid).sleep_ms(60000);
  const Hold other = f.hold(f.scenario.on(Step::SrtMake).write_pid(other_pid));
  f.install();

  // Another command, started without the sequence's stopper.
  std::thread other_thread([&] {
    run_process({QStringLiteral("python"), QStringLiteral("srt_make.py"), QStringLiteral("x.json")}, {}, {});
  });
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(other.started); }, kLong));

  StartRequest request;
  request.checks.scripts_folder = f.tmp.file(QStringLiteral("scripts"));
  // Long enough for the fake to start and write its id on a loaded machine;
  // python --version is not what is tested here and has all the time it needs.
  request.checks.setup_check_limit_ms = 3000;
  request.checks.python_limit_ms = 60000;
  request.services = real_start_services();
  request.videos = [&] { return QStringList{f.video("a.mp4")}; };
  Recorder rec;
  StartSequence s;
  rec.attach(s, {});
  s.start(request);
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(check_pid); }, kLong));
  const qint64 check = test_support::read_pid_file(check_pid);
  QVERIFY(check > 0);
  QVERIFY(QTest::qWaitFor([&] { return !s.busy(); }, kLong));
  QCOMPARE(rec.events(), QStringList{"ready"});
  QCOMPARE(rec.outcome.setup.log_lines.value(0),
           QStringLiteral("開始前の確認: setup_check.py が 3 秒以内に答えなかったため、"
                          "確認を打ち切りました。確認なしで処理を続けます"));
  QVERIFY(test_support::wait_until_ended({check}, kStopBoundMs));

  const qint64 step = test_support::read_pid_file(other_pid);
  QVERIFY(step > 0);
  QVERIFY(test_support::process_running(step));
  Holds::release(other);
  other_thread.join();
}

// The real python --version overstays: it is ended, the scripts folder is
// neither compared nor written, and the log says the update went unasked.
void TestStartSequence::overduePythonIsEndedAndTheUpdateGoesUnasked() {
  RunFolder f;
  const QString version_pid = f.tmp.file(QStringLiteral("version.pid"));
  const ScriptFiles program = program_copy(), folder = older_folder();
  for (const QString& name : program.keys()) f.tmp.write_file(QStringLiteral("program/") + name, program[name]);
  // Without setup_check.py, the set-up goes unchecked and the run goes on.
  for (const QString& name : folder.keys())
    if (name != u"setup_check.py") f.tmp.write_file(QStringLiteral("scripts/") + name, folder[name]);
  f.scenario.on(Step::Version).write_pid(version_pid).sleep_ms(60000);
  f.install();

  StartRequest request;
  request.checks.scripts_folder = f.tmp.file(QStringLiteral("scripts"));
  request.checks.program_scripts = f.tmp.file(QStringLiteral("program"));
  request.checks.python_limit_ms = 3000;
  request.services = real_start_services();
  request.videos = [&] { return QStringList{f.video("a.mp4")}; };
  Recorder rec;
  StartSequence s;
  rec.attach(s, {});
  s.start(request);
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(version_pid); }, kLong));
  const qint64 version = test_support::read_pid_file(version_pid);
  QVERIFY(version > 0);
  QVERIFY(QTest::qWaitFor([&] { return !s.busy(); }, kLong));
  QCOMPARE(rec.events(),
           (QStringList{"log ⚠ python --version が 3 秒以内に答えなかったため、"
                        "スクリプトの更新を確認せずに続けます（次の開始でもう一度確認します）",
                        "ready"}));
  QVERIFY(test_support::wait_until_ended({version}, kStopBoundMs));
  // No backup folder, nothing added, nothing replaced.
  QCOMPARE(QDir(f.tmp.file(QStringLiteral("scripts"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
           (QStringList{"brenvik", "srt_correct.py", "srt_make.py", "video_render.py"}));
  QFile make(f.tmp.file(QStringLiteral("scripts/srt_make.py")));
  QVERIFY(make.open(QIODevice::ReadOnly));
  QCOMPARE(make.readAll(), folder.value("srt_make.py"));
}

// Destroyed while setup_check.py runs: its process is gone.
void TestStartSequence::destroyedDuringACheckEndsItsCommand() {
  RunFolder f;
  const QString check_pid = f.tmp.file(QStringLiteral("check.pid"));
  f.tmp.write_file(QStringLiteral("scripts/setup_check.py"), "# the fake python answers\n");
  f.scenario.on(Step::SetupCheck).write_pid(check_pid).sleep_ms(60000);
  f.install();
  StartRequest request;
  request.checks.scripts_folder = f.tmp.file(QStringLiteral("scripts"));
  request.services = real_start_services();
  request.videos = [&] { return QStringList{f.video("a.mp4")}; };
  qint64 check = 0;
  QElapsedTimer took;
  {
    StartSequence s;
    s.start(request);
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(check_pid); }, kLong));
    check = test_support::read_pid_file(check_pid);
    took.start();
  }
  QVERIFY(check > 0);
  QVERIFY(test_support::wait_until_ended({check}, kStopBoundMs));
  QVERIFY2(took.elapsed() < kStopBoundMs, qPrintable(QString::number(took.elapsed())));
}

QTEST_GUILESS_MAIN(TestStartSequence)
#include "test_start_sequence.moc"
