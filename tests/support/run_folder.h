// What the tests of a batch run share, whether they drive the engine alone or
// the window: the videos in a temporary folder, the fake python's scenario,
// held steps, the calls the fake saw, and the whole runs both check, each
// from its own side.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "fake_python_scenario.h"
#include "file_times.h"
#include "run_texts.h"
#include "test_support.h"

struct RunFolder {
  test_support::TempFolder tmp;
  fake_python::Scenario scenario;
  Holds holds{tmp};

  RunFolder() = default;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  // A fixture built on this lets its held steps go before it waits for its
  // worker; what is left here is the fake's scenario.
  ~RunFolder() {
    holds.release_all();
    fake_python::uninstall();
  }

  QString video(const QString& name, const QString& folder = QStringLiteral("videos")) const {
    return tmp.write_file(folder + u'/' + name);
  }
  Hold hold(fake_python::Rule& rule) { return holds.hold(rule); }
  static void release(const Hold& h) { Holds::release(h); }
  void install() const { test_support::install_scenario(scenario, tmp); }
  // What an earlier run left for `name` in the videos folder (lay_out_results).
  void earlier(const QString& name, const QList<int>& minutes,
               const QByteArray& json = R"({"segments": []})") const {
    test_support::lay_out_results(tmp.file(QStringLiteral("videos/") + name), minutes, json);
  }

  QList<test_support::FakeCall> raw_calls() const {
    return test_support::read_fake_calls(test_support::calls_file(tmp));
  }
  QStringList calls() const {
    QStringList out;
    for (const auto& c : raw_calls()) out << test_support::describe(c);
    return out;
  }
};

// A whole run as a scenario and what it must end in. The engine's tests check
// its log and reports, the window's tests its rows, buttons and message.
struct WholeRun {
  QStringList videos;      // the list, in this order
  QStringList outcomes;    // each video's row at the end: "完了" or "エラー"
  int success = 0;
  QStringList calls;       // the steps the fake saw, as describe() writes them
  Hold held;               // b's first step, held until the test lets it go
};

namespace whole_runs {

// a prints during recognition and leaves its files; b's recognition is held,
// then its SRT step prints and fails; c's steps succeed without files.
inline WholeRun three_videos_one_failure(RunFolder& f) {
  using fake_python::Step;
  WholeRun run;
  run.videos = {"a.mp4", "b.mp4", "c.mp4"};
  run.outcomes = {"完了", "エラー", "完了"};
  run.success = 2;
  run.calls = test_support::all_steps("a") + test_support::all_steps("b").mid(0, 2) +
              test_support::all_steps("c");
  f.scenario.on(Step::WhisperX).video("a").out("progress 100%\n");
  f.scenario.on(Step::SrtCorrect).video("a").create(fake_python::kOutput, "1\n");
  f.scenario.on(Step::VideoRender).video("a").create(fake_python::kOutput, "mp4");
  run.held = f.hold(f.scenario.on(Step::WhisperX).video("b"));
  f.scenario.on(Step::SrtMake)
      .video("b")
      .out("変換中\n")
      .err("Traceback (most recent call last):\nValueError: bad json\n")
      .exit(1);
  return run;
}

// a's recognition fails; b gets to its last step and crashes there.
inline WholeRun every_video_fails(RunFolder& f) {
  using fake_python::Step;
  WholeRun run;
  run.videos = {"a.mp4", "b.mp4"};
  run.outcomes = {"エラー", "エラー"};
  run.success = 0;
  run.calls = test_support::all_steps("a").mid(0, 1) + test_support::all_steps("b");
  f.scenario.on(Step::WhisperX).video("a").exit(2);
  f.scenario.on(Step::VideoRender).video("b").crash();
  return run;
}

}  // namespace whole_runs
