// The fake python's scenarios, as other tests rely on them: which rule a call
// meets, the files it derives from its arguments, holding a step open.
#include <QDir>
#include <QFile>
#include <QTest>

#include <chrono>
#include <future>

#include "captured_run.h"
#include "pipeline/process_runner.h"
#include "test_support.h"

using fake_python::Scenario;
using fake_python::Step;
using test_support::capture_process;
using test_support::TempFolder;

namespace {

const QString kPython = QStringLiteral("python");

// Joins with '/' first and converts at the end, so an argument has the platform's own separators,
// as on a real command line. The views may point at temporaries such as `QString(stem + ...)`:
// these live until the caller's full expression ends, and toString() copies them before that.
QString sep(std::initializer_list<QStringView> parts) {
  QStringList list;
  for (QStringView p : parts) list.append(p.toString());
  return QDir::toNativeSeparators(list.join(u'/'));
}

// The commands of the four steps for `folder`/`stem`.mp4, as the tool runs them.
QStringList whisperx(const QString& folder, const QString& stem) {
  return {kPython,
          QStringLiteral("-m"),
          QStringLiteral("whisperx"),
          sep({folder, QString(stem + QStringLiteral(".mp4"))}),
          QStringLiteral("--output_dir"),
          sep({folder, u"output"}),
          QStringLiteral("--language"),
          QStringLiteral("ja")};
}
// Takes the json from the output folder, not the video, so the stem has to be read from a name
// like "b.json".
QStringList srt_make(const QString& folder, const QString& stem) {
  return {kPython, QStringLiteral("/scripts/srt_make.py"),
          sep({folder, u"output", QString(stem + QStringLiteral(".json"))})};
}
// The stem is followed by "_raw" here: for video "b" the argument ends in "b_raw.srt".
QStringList srt_correct(const QString& folder, const QString& stem) {
  return {kPython, QStringLiteral("/scripts/srt_correct.py"),
          sep({folder, u"output", QString(stem + QStringLiteral("_raw.srt"))})};
}
// The one command that names two files, the video beside the output folder and the corrected srt
// inside it. Both carry the same stem.
QStringList video_render(const QString& folder, const QString& stem) {
  return {kPython, QStringLiteral("/scripts/video_render.py"),
          sep({folder, QString(stem + QStringLiteral(".mp4"))}),
          sep({folder, u"output", QString(stem + QStringLiteral("_raw_corrected.srt"))})};
}

// The "<missing>" text keeps a file that can't be opened apart from an empty one when a comparison
// fails.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row.
class TestFakePython : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A failure here makes Qt Test skip the test functions, so none of them runs without the fake in
  // place.
  void initTestCase() { QVERIFY2(test_support::use_fake_python(), "BRENVIK_FAKE_PYTHON_DIR is not set"); }
  // Qt Test calls this after each test function and each data row, also after a failed one, so a
  // scenario does not carry over into the next.
  void cleanup() { fake_python::uninstall(); }

  // "Step 2 of video b fails with exit 1 after printing X", among other rules.
  void first_matching_rule_applies() {
    TempFolder dir;
    const QString v = dir.path();
    Scenario s;
    // Order matters: srt_make of "b" also fits the any-rule below and would exit with 6 if that
    // one came first.
    s.on(Step::SrtMake).video(QStringLiteral("b")).out("X\n").exit(1);
    s.on(Step::WhisperX).video(QStringLiteral("c")).nth(2).err("second c\n").exit(4);
    s.on(Step::SrtCorrect).path_contains(QStringLiteral("keep")).exit(5);
    s.on(Step::Any).video(QStringLiteral("b")).exit(6);
    test_support::install_scenario(s, dir);

    struct Call {
      QStringList argv;
      int exit_code;
      QByteArray out, err;
    };
    // The order of the calls is part of the test because of nth(2). Of the three whisperx calls
    // for "c", the first exits with 0, the second with 4 and the third with 0 again, so the rule
    // applies to exactly one call.
    const QList<Call> calls{
        {srt_make(v, QStringLiteral("b")), 1, "X\n", ""},
        {srt_make(v, QStringLiteral("bb")), 0, "", ""},       // the stem, not a part of it
        {srt_make(v, QStringLiteral("a.b")), 0, "", ""},
        {whisperx(v, QStringLiteral("b")), 6, "", ""},        // falls through to the any-rule
        {whisperx(v, QStringLiteral("c")), 0, "", ""},
        {srt_make(v, QStringLiteral("c")), 0, "", ""},        // another step: not counted
        {whisperx(v, QStringLiteral("c")), 4, "", "second c\n"},
        {whisperx(v, QStringLiteral("c")), 0, "", ""},
        {srt_correct(v, QStringLiteral("keep me")), 5, "", ""},
        {srt_correct(v, QStringLiteral("b")), 6, "", ""},     // "b_raw.srt" is video b
        {video_render(v, QStringLiteral("b")), 6, "", ""},
        {{kPython, QStringLiteral("other.py")}, 0, "", ""},   // no step: only step=any rules
    };
    for (const Call& c : calls) {
      const auto [r, out, err] = capture_process(c.argv);
      // Checked before the exit code, so that a process that never started reports its start error
      // and not a misleading number.
      QVERIFY2(r.started, qPrintable(r.start_error));
      QCOMPARE(r.exit_code, c.exit_code);
      QCOMPARE(out, c.out);
      QCOMPARE(err, c.err);
    }
    const auto recorded = test_support::read_fake_calls(test_support::calls_file(dir));
    // Calls that met no rule are recorded too. The size check also guards the loop below, since a
    // failed QCOMPARE leaves the function before recorded[i] could run past the end.
    QCOMPARE(recorded.size(), calls.size());
    for (qsizetype i = 0; i < calls.size(); ++i) QCOMPARE(recorded[i].argv, calls[i].argv);
  }

  // The checks before a run have rules of their own and a record of their own.
  void answers_the_checks_apart_from_the_steps() {
    TempFolder dir;
    const QString v = dir.path();
    Scenario s;
    s.on(Step::Version).out("Python 3.12.1\n");
    // The narrower rule stands first. The first check does not meet nth(2) and falls through to
    // the rule below; the second stops here with "{}" and 7. nth() limits the whole rule although
    // it follows out().
    s.on(Step::SetupCheck).out("{}\n").nth(2).exit(7);
    s.on(Step::SetupCheck).out("{\"format\": 1}\n");
    test_support::install_scenario(s, dir);
    const QString check = QDir(v).filePath(QStringLiteral("Nerimoth/setup_check.py"));
    struct Call {
      QStringList argv;
      int exit_code;
      QByteArray out;
    };
    const QList<Call> calls{
        {{kPython, QStringLiteral("--version")}, 0, "Python 3.12.1\n"},
        {{kPython, check}, 0, "{\"format\": 1}\n"},
        {whisperx(v, QStringLiteral("a")), 0, ""},
        {{kPython, check}, 7, "{}\n"},  // the second of its kind, steps not counted
    };
    for (const Call& c : calls) {
      const auto r = capture_process(c.argv);
      QCOMPARE(r.result.exit_code, c.exit_code);
      QCOMPARE(r.out, c.out);
    }
    // The whisperx call at index 2 goes to the step record, so the checks close up: checks[2] is
    // calls[3].
    const auto steps = test_support::read_fake_calls(test_support::calls_file(dir));
    const auto checks = test_support::read_fake_calls(test_support::check_calls_file(dir));
    QCOMPARE(steps.size(), 1);
    QCOMPARE(steps[0].argv, calls[2].argv);
    QCOMPARE(checks.size(), 3);
    QCOMPARE(checks[0].argv, calls[0].argv);
    QCOMPARE(checks[2].argv, calls[3].argv);
  }

  void creates_what_the_step_writes_data() {
    // The step is kept as an int, which the test casts back to Step and also uses to pick a
    // command.
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("product");
    QTest::newRow("whisperx: the json") << int(Step::WhisperX) << QStringLiteral("output/day 1.json");
    QTest::newRow("srt_make: the raw srt") << int(Step::SrtMake) << QStringLiteral("output/day 1_raw.srt");
    QTest::newRow("srt_correct: the corrected srt")
        << int(Step::SrtCorrect) << QStringLiteral("output/day 1_raw_corrected.srt");
    QTest::newRow("video_render: the subtitled video")
        << int(Step::VideoRender) << QStringLiteral("day 1_subtitled.mp4");
  }
  void creates_what_the_step_writes() {
    QFETCH(int, step);
    QFETCH(QString, product);
    TempFolder dir;
    Scenario s;
    // The rule names only a placeholder, so the path has to come from the call's arguments:
    // srt_correct is given "day 1_raw.srt" and must make "day 1_raw_corrected.srt".
    s.on(static_cast<Step>(step)).video(QStringLiteral("day 1")).create(fake_python::kOutput, "made");
    test_support::install_scenario(s, dir);

    const QString v = dir.path();
    const QString stem = QStringLiteral("day 1");
    const QStringList argv[] = {whisperx(v, stem), srt_make(v, stem), srt_correct(v, stem),
                                video_render(v, stem)};
    // Relies on the four steps having consecutive values from WhisperX on, in the order of argv
    // above. A step added or moved between them would run the wrong command.
    const auto [r, out, err] = capture_process(argv[step - int(Step::WhisperX)]);
    QVERIFY2(r.started && r.exit_code == 0, err.constData());
    QCOMPARE(read_all(dir.file(QDir::toNativeSeparators(product))), QByteArray("made"));
  }

  // "Step 2 waits for release file R and touches started-marker S."
  void holds_a_step_until_released() {
    TempFolder dir;
    const QString started = dir.file(QStringLiteral("S"));
    const QString release = dir.file(QStringLiteral("R"));
    Scenario s;
    // The marker is touched before the wait, so its appearance shows that the step is running and
    // has yet to be released.
    s.on(Step::SrtMake).touch(started).wait_for(release).out("released\n");
    test_support::install_scenario(s, dir);

    // capture_process blocks until the process ends, hence the thread. With launch::async the
    // wait_for calls below can't return `deferred`. `run` is declared after `dir`, so its
    // destructor joins the thread while the folder still exists.
    auto run = std::async(std::launch::async,
                          [&] { return capture_process(srt_make(dir.path(), QStringLiteral("a"))); });
    QVERIFY(test_support::wait_for_file(started));
    // Still running after 200 ms with no release file, so the step is really held. The 20 seconds
    // further down are only an upper limit; that wait returns as soon as the process ends.
    QCOMPARE(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    test_support::touch_file(release);
    QCOMPARE(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    QCOMPARE(run.get().out, QByteArray("released\n"));
  }

  void scenario_errors_are_loud_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("exit_code");
    QTest::newRow("unknown action") << QByteArray("rule step=any\n  shout hi\n") << 98;
    QTest::newRow("unknown step") << QByteArray("rule step=ffmpeg\n") << 98;
    QTest::newRow("action before a rule") << QByteArray("out x\n") << 98;
    QTest::newRow("bad escape") << QByteArray("rule\n  out %4\n") << 98;
    QTest::newRow("placeholder unknown for the call")
        << QByteArray("rule\n  create {subtitled}\n") << 98;
  }
  void scenario_errors_are_loud() {
    QFETCH(QByteArray, text);
    QFETCH(int, exit_code);
    TempFolder dir;
    const QString file = dir.write_file(QStringLiteral("scenario.txt"), text);
    // The text is set directly, not built through Scenario, because these rows need malformed
    // input.
    test_support::set_env(fake_python::kScenarioVar, file);
    // All rows run the same command, which belongs to no step. The rows with a bare "rule" set no
    // condition, so that rule applies to this call as well.
    const auto [r, out, err] = capture_process({kPython, QStringLiteral("other.py")});
    QCOMPARE(r.exit_code, exit_code);
    QVERIFY(err.startsWith("fake python: "));
  }

  void missing_scenario_file() {
    TempFolder dir;
    test_support::set_env(fake_python::kScenarioVar, dir.file(QStringLiteral("none.txt")));
    test_support::set_env(fake_python::kCallsVar, dir.file(QStringLiteral("calls.jsonl")));
    // 97 keeps a scenario file that can't be found apart from one with errors in it, which gives
    // 98.
    QCOMPARE(capture_process(srt_make(dir.path(), QStringLiteral("a"))).result.exit_code, 97);
  }
};

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestFakePython)
#include "test_fake_python.moc"
