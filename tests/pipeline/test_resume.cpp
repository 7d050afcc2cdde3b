// Which steps a video still needs: the rule as a table over its files' facts,
// the log's words for it, and the facts as they are read from the disk.
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <algorithm>

#include "common/paths.h"
#include "file_times.h"
#include "pipeline/pipeline.h"
#include "pipeline/resume.h"
#include "pipeline/resume_facts.h"
#include "test_support.h"

using test_support::at_minute;
using test_support::set_modified;
using test_support::TempFolder;

Q_DECLARE_METATYPE(RedoCause)

namespace {

constexpr int M = test_support::kMissing;
constexpr int kFinished = PIPELINE_STEP_COUNT;

FileFacts at(int minute) {
  if (minute == M) return {};
  return {true, 1'800'000'000'000LL + 60'000LL * minute};
}

// `times`: video, {stem}.json, {stem}_raw.srt, {stem}_raw_corrected.srt,
// {stem}_subtitled.mp4; `scripts`: srt_make.py, srt_correct.py,
// video_render.py; `unreadable`: the step whose output cannot be read, or -1.
VideoFacts facts_of(const QList<int>& times, const QList<int>& scripts, int unreadable,
                    const QString& shares) {
  VideoFacts f;
  f.video = at(times[0]);
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    f.outputs[std::size_t(k)].file = at(times[k + 1]);
    if (k == unreadable) f.outputs[std::size_t(k)].readable = Readable::No;
  }
  for (int k = 1; k < PIPELINE_STEP_COUNT; ++k) f.scripts[std::size_t(k)] = at(scripts[k - 1]);
  f.shares_outputs_with = shares;
  return f;
}

// Whether the output of step k may be kept: there, not older than what the
// step reads or the script it runs, and not known to be unreadable.
bool sound_to_keep(const VideoFacts& f, int k) {
  const FileFacts& out = f.outputs[std::size_t(k)].file;
  if (!out.exists || f.outputs[std::size_t(k)].readable == Readable::No) return false;
  QList<FileFacts> inputs{k == 0 ? f.video : f.outputs[std::size_t(k - 1)].file};
  if (k == PIPELINE_STEP_COUNT - 1) inputs << f.video;
  if (f.scripts[std::size_t(k)].exists) inputs << f.scripts[std::size_t(k)];
  return std::all_of(inputs.cbegin(), inputs.cend(),
                     [&](const FileFacts& in) { return out.modified_ms >= in.modified_ms; });
}

VideoNames names_of(const QString& video) {
  return video_names(paths::to_system_separators(video));
}

}  // namespace

class TestResume : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The rule.
  void planFromFacts_data();
  void planFromFacts();
  void keptResultsAreNeverStale();

  // The log's words.
  void logLines();
  void redoNotes_data();
  void redoNotes();

  // The facts from the disk.
  void factsCarryTheFilesTimes();
  void whisperxResultMustParseWithSegments_data();
  void whisperxResultMustParseWithSegments();
  void changedScriptIsSeenOnDisk();
  void videosSharingAStemInAFolder();
  void earlierResultsAreCountedByTimesAlone();
};

void TestResume::planFromFacts_data() {
  QTest::addColumn<QList<int>>("times");    // video, json, raw, corrected, subtitled
  QTest::addColumn<QList<int>>("scripts");  // srt_make.py, srt_correct.py, video_render.py
  QTest::addColumn<int>("unreadable");
  QTest::addColumn<QString>("shares");
  QTest::addColumn<int>("first_step");
  QTest::addColumn<RedoCause>("cause");

  const QList<int> none{M, M, M};
  using C = RedoCause;
  auto row = [&](const char* name, QList<int> times, int first, C cause, QList<int> scripts = {},
                 int unreadable = -1, const QString& shares = {}) {
    QTest::newRow(name) << times << (scripts.isEmpty() ? none : scripts) << unreadable << shares
                        << first << cause;
  };

  // Present, missing, older and newer along the chain.
  row("no results", {10, M, M, M, M}, 0, C::None);
  row("video missing, results there", {M, 20, 30, 40, 50}, 0, C::None);
  row("every output newer than the one before", {10, 20, 30, 40, 50}, kFinished, C::None);
  row("every file of the same time", {10, 10, 10, 10, 10}, kFinished, C::None);
  row("stopped after step 1", {10, 20, M, M, M}, 1, C::None);
  row("stopped after step 2", {10, 20, 30, M, M}, 2, C::None);
  row("stopped after step 3", {10, 20, 30, 40, M}, 3, C::None);
  row("recognition older than the video", {10, 5, M, M, M}, 0, C::OlderThanVideo);
  row("recognition older than a replaced video, the rest newer", {30, 20, 40, 50, M}, 0,
      C::OlderThanVideo);
  row("raw subtitles older than the recognition", {10, 30, 20, M, M}, 1, C::OlderThanInput);
  row("corrected subtitles older than the raw ones", {10, 20, 40, 30, M}, 2, C::OlderThanInput);
  row("corrected subtitles edited after the render", {10, 20, 30, 50, 40}, 3, C::OlderThanInput);
  row("subtitled video older than the video, the rest newer", {45, 50, 55, 60, 40}, 3,
      C::OlderThanVideo);
  row("everything older than a replaced video", {60, 20, 30, 40, 50}, 0, C::OlderThanVideo);
  row("recognition missing, later results there", {10, M, 30, 40, M}, 0, C::None);
  row("raw subtitles missing, later results there", {10, 20, M, 40, M}, 1, C::None);
  // The subtitled video alone decides a finished video.
  row("output folder emptied", {10, M, M, M, 50}, kFinished, C::None);
  row("only the recognition left beside the subtitled video", {10, 20, M, M, 50}, kFinished,
      C::None);
  row("output folder emptied, subtitled video older than the video", {60, M, M, M, 50}, 0, C::None);

  // Changed scripts.
  row("srt_make.py changed", {10, 20, 30, M, M}, 1, C::OlderThanScript, {35, M, M});
  row("key pasted into srt_correct.py", {10, 20, 30, 40, M}, 2, C::OlderThanScript, {M, 45, M});
  row("srt_correct.py changed after the video was finished", {10, 20, 30, 40, 50}, kFinished,
      C::None, {M, 45, M});
  row("video_render.py changed", {10, 20, 30, 40, 50}, 3, C::OlderThanScript, {M, M, 55});
  row("video_render.py changed, output folder emptied", {10, M, M, M, 50}, 0, C::None, {M, M, 55});
  row("scripts older than every result", {10, 20, 30, 40, 50}, kFinished, C::None, {5, 5, 5});

  // Results that cannot be read.
  row("half-written recognition result", {10, 20, M, M, M}, 0, C::Unreadable, {}, 0);
  row("half-written recognition result, later results newer", {10, 20, 30, 40, M}, 0, C::Unreadable,
      {}, 0);
  row("half-written recognition result beside a finished video", {10, 20, 30, 40, 50}, kFinished,
      C::None, {}, 0);
  row("unreadable raw subtitles", {10, 20, 30, 40, M}, 1, C::Unreadable, {}, 1);

  // Two videos that write the same files.
  row("shared stem, results there", {10, 20, 30, 40, 50}, 0, C::SharedStem, {}, -1, "clip.MOV");
  row("shared stem, no results", {10, M, M, M, M}, 0, C::None, {}, -1, "clip.MOV");
}

void TestResume::planFromFacts() {
  QFETCH(QList<int>, times);
  QFETCH(QList<int>, scripts);
  QFETCH(int, unreadable);
  QFETCH(QString, shares);
  QFETCH(int, first_step);
  QFETCH(RedoCause, cause);
  const ResumePlan plan = plan_resume(facts_of(times, scripts, unreadable, shares));
  QCOMPARE(plan.first_step, first_step);
  QCOMPARE(plan.cause, cause);
  QCOMPARE(plan.other_video, cause == RedoCause::SharedStem ? shares : QString());
}

// Over every combination of missing, older and newer files, readable or not,
// with and without changed scripts: nothing stale is ever kept, and a video
// whose outputs are all sound to keep is finished.
void TestResume::keptResultsAreNeverStale() {
  const QList<int> choices{M, 1, 2, 3};
  int checked = 0;
  for (int video : choices)
    for (int json : choices)
      for (int raw : choices)
        for (int corrected : choices)
          for (int subtitled : choices)
            for (int script : QList<int>{M, 2, 3})
              for (int unreadable : {-1, 0, 1}) {
                // One script at a time changes; the others keep their old times.
                for (int changed = 0; changed < 3; ++changed) {
                  QList<int> scripts{M, M, M};
                  scripts[changed] = script;
                  const VideoFacts f =
                      facts_of({video, json, raw, corrected, subtitled}, scripts, unreadable, {});
                  const ResumePlan plan = plan_resume(f);
                  const QByteArray where =
                      QStringLiteral("video %1, outputs %2 %3 %4 %5, script %6 = %7, unreadable %8")
                          .arg(video)
                          .arg(json)
                          .arg(raw)
                          .arg(corrected)
                          .arg(subtitled)
                          .arg(changed + 2)
                          .arg(script)
                          .arg(unreadable)
                          .toUtf8();
                  QVERIFY2(plan.first_step >= 0 && plan.first_step <= kFinished, where);
                  if (plan.finished()) {
                    const FileFacts& sub = f.outputs[3].file;
                    QVERIFY2(f.video.exists && sub.modified_ms >= f.video.modified_ms, where);
                    QVERIFY2(!f.outputs[2].file.exists ||
                                 sub.modified_ms >= f.outputs[2].file.modified_ms,
                             where);
                    QVERIFY2(!f.scripts[3].exists || sub.modified_ms >= f.scripts[3].modified_ms,
                             where);
                  } else {
                    for (int k = 0; k < plan.first_step; ++k) QVERIFY2(sound_to_keep(f, k), where);
                  }
                  bool all_sound = f.video.exists;
                  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k)
                    all_sound = all_sound && sound_to_keep(f, k);
                  if (all_sound) QVERIFY2(plan.finished(), where);
                  ++checked;
                }
              }
  QCOMPARE(checked, 4 * 4 * 4 * 4 * 4 * 3 * 3 * 3);
}

void TestResume::logLines() {
  const VideoNames n = names_of(QStringLiteral("/v/day 1.MOV"));
  QCOMPARE(finished_video_header(3, 12, n), QStringLiteral("[3/12] 完了済み: day 1.MOV"));
  QCOMPARE(finished_video_line(n), QStringLiteral("  ↷ 前回の結果を使用 → day 1_subtitled.mp4"));
  QCOMPARE(kept_step_line(0, n),
           QStringLiteral("  ↷ WhisperX 音声認識: 前回の結果を使用 → output/day 1.json"));
  QCOMPARE(kept_step_line(1, n),
           QStringLiteral("  ↷ SRT生成: 前回の結果を使用 → output/day 1_raw.srt"));
  QCOMPARE(kept_step_line(2, n),
           QStringLiteral("  ↷ Gemini校正: 前回の結果を使用 → output/day 1_raw_corrected.srt"));
}

void TestResume::redoNotes_data() {
  QTest::addColumn<int>("first_step");
  QTest::addColumn<RedoCause>("cause");
  QTest::addColumn<QString>("note");
  using C = RedoCause;
  QTest::newRow("nothing to explain") << 2 << C::None << QString();
  QTest::newRow("finished") << kFinished << C::None << QString();
  QTest::newRow("shared stem")
      << 0 << C::SharedStem
      << QStringLiteral(
             "  ※ 同じフォルダの clip.MOV と出力ファイル名が重なるため、前回の結果は使いません");
  QTest::newRow("older than the video")
      << 0 << C::OlderThanVideo
      << QStringLiteral(
             "  ※ output/clip.json が clip.mp4 より古いため、WhisperX 音声認識からやり直します");
  QTest::newRow("older than its input")
      << 3 << C::OlderThanInput
      << QStringLiteral(
             "  ※ clip_subtitled.mp4 が output/clip_raw_corrected.srt より古いため、"
             "字幕付き動画生成からやり直します");
  QTest::newRow("older than its script")
      << 2 << C::OlderThanScript
      << QStringLiteral(
             "  ※ output/clip_raw_corrected.srt が srt_correct.py より古いため、"
             "Gemini校正からやり直します");
  QTest::newRow("unreadable")
      << 0 << C::Unreadable
      << QStringLiteral(
             "  ※ output/clip.json が読み取れないため、WhisperX 音声認識からやり直します");
}

void TestResume::redoNotes() {
  QFETCH(int, first_step);
  QFETCH(RedoCause, cause);
  QFETCH(QString, note);
  const ResumePlan plan{first_step, cause,
                        cause == RedoCause::SharedStem ? QStringLiteral("clip.MOV") : QString()};
  QCOMPARE(redo_note(plan, names_of(QStringLiteral("/v/clip.mp4")), step_scripts()), note);
}

void TestResume::factsCarryTheFilesTimes() {
  TempFolder tmp;
  const QString video = tmp.write_file(QStringLiteral("v/a.mp4"));
  const VideoNames n = names_of(video);
  tmp.write_file(QStringLiteral("v/output/a.json"), "{}");
  tmp.write_file(QStringLiteral("v/a_subtitled.mp4"));
  // A folder where an output should be is no result.
  QVERIFY(QDir().mkpath(n.raw_srt));
  set_modified(video, at_minute(1));
  set_modified(n.json_path, at_minute(2));
  set_modified(n.subtitled_src, at_minute(4));
  const QString script = tmp.write_file(QStringLiteral("scripts/video_render.py"));
  set_modified(script, at_minute(3));

  StemClashes clashes;
  const VideoFacts f = video_facts(
      n, script_facts({QString(), tmp.file("scripts/none.py"), QString(), script}), clashes);
  QCOMPARE(f.video, (FileFacts{true, at_minute(1).toMSecsSinceEpoch()}));
  QCOMPARE(f.outputs[0].file, (FileFacts{true, at_minute(2).toMSecsSinceEpoch()}));
  QCOMPARE(f.outputs[1].file, FileFacts{});
  QCOMPARE(f.outputs[2].file, FileFacts{});
  QCOMPARE(f.outputs[3].file, (FileFacts{true, at_minute(4).toMSecsSinceEpoch()}));
  QCOMPARE(f.scripts[0], FileFacts{});
  QCOMPARE(f.scripts[1], FileFacts{});
  QCOMPARE(f.scripts[3], (FileFacts{true, at_minute(3).toMSecsSinceEpoch()}));
  // Times alone: nothing was opened.
  for (const OutputFacts& o : f.outputs) QCOMPARE(o.readable, Readable::Unknown);
  QVERIFY(f.shares_outputs_with.isEmpty());
}

void TestResume::whisperxResultMustParseWithSegments_data() {
  QTest::addColumn<QByteArray>("json");
  QTest::addColumn<int>("first_step");
  QTest::newRow("whole result") << QByteArray(R"({"segments": [{"start": 0.0, "text": "釣れた"}]})")
                                << 2;
  QTest::newRow("no speech") << QByteArray(R"({"segments": [], "language": "ja"})") << 2;
  QTest::newRow("cut off while written")
      << QByteArray(R"({"segments": [{"start": 0.0, "text": "釣)") << 0;
  QTest::newRow("empty file") << QByteArray() << 0;
  QTest::newRow("no segments") << QByteArray(R"({"language": "ja"})") << 0;
  QTest::newRow("segments not a list") << QByteArray(R"({"segments": {"0": "x"}})") << 0;
  QTest::newRow("a list at the top") << QByteArray(R"([{"segments": []}])") << 0;
}

// Looked into when the video's turn comes: the raw subtitles are kept only
// on a recognition result that parses.
void TestResume::whisperxResultMustParseWithSegments() {
  QFETCH(QByteArray, json);
  QFETCH(int, first_step);
  TempFolder tmp;
  const VideoNames n = names_of(tmp.write_file(QStringLiteral("a.mp4")));
  tmp.write_file(QStringLiteral("output/a.json"), json);
  tmp.write_file(QStringLiteral("output/a_raw.srt"), "1\r\n");
  set_modified(n.video_path, at_minute(1));
  set_modified(n.json_path, at_minute(2));
  set_modified(n.raw_srt, at_minute(3));

  ResumeOptions options;
  options.use_earlier_results = true;
  options.scripts = {};
  const ResumePlan plan = plan_at_turn(n, options);
  QCOMPARE(plan.first_step, first_step);
  QCOMPARE(plan.cause, first_step == 0 ? RedoCause::Unreadable : RedoCause::None);
  // The question before the run reads no file: by times, step 3 comes next.
  StemClashes clashes;
  QCOMPARE(plan_resume(video_facts(n, {}, clashes)).first_step, 2);
}

void TestResume::changedScriptIsSeenOnDisk() {
  TempFolder tmp;
  const VideoNames n = names_of(tmp.write_file(QStringLiteral("a.mp4")));
  tmp.write_file(QStringLiteral("output/a.json"), R"({"segments": []})");
  tmp.write_file(QStringLiteral("output/a_raw.srt"));
  tmp.write_file(QStringLiteral("output/a_raw_corrected.srt"));
  const QString correct = tmp.write_file(QStringLiteral("scripts/srt_correct.py"));
  set_modified(n.video_path, at_minute(0));
  set_modified(n.json_path, at_minute(1));
  set_modified(n.raw_srt, at_minute(2));
  set_modified(n.corrected_srt, at_minute(3));
  ResumeOptions options;
  options.use_earlier_results = true;
  options.scripts = {QString(), tmp.file(QStringLiteral("scripts/srt_make.py")), correct,
                     tmp.file(QStringLiteral("scripts/video_render.py"))};

  set_modified(correct, at_minute(2));
  QCOMPARE(plan_at_turn(n, options), (ResumePlan{3, RedoCause::None, {}}));
  // The key pasted after the run: correction and render again.
  set_modified(correct, at_minute(5));
  QCOMPARE(plan_at_turn(n, options), (ResumePlan{2, RedoCause::OlderThanScript, {}}));
}

void TestResume::videosSharingAStemInAFolder() {
  TempFolder tmp;
  for (const char* name : {"clip.mp4", "clip.MOV", "solo.mp4", "solo.THM", "solo.mp4.mov",
                           "Case.mp4", "case.mov", "x.mp4"})
    tmp.write_file(QStringLiteral("v/") + QString::fromLatin1(name));
  tmp.write_file(QStringLiteral("other/clip.mov"));
  StemClashes clashes;
  auto other = [&](const char* path) {
    return clashes.other_video(names_of(tmp.file(QString::fromLatin1(path))));
  };
  QCOMPARE(other("v/clip.mp4"), QStringLiteral("clip.MOV"));
  QCOMPARE(other("v/clip.MOV"), QStringLiteral("clip.mp4"));
  // Not a video, another stem, another folder: no clash.
  QCOMPARE(other("v/solo.mp4"), QString());
  QCOMPARE(other("other/clip.mov"), QString());
  QCOMPARE(other("v/x.mp4"), QString());
  // Names compare as the file system compares them.
#ifdef Q_OS_WIN
  QCOMPARE(other("v/Case.mp4"), QStringLiteral("case.mov"));
  // The list may spell a video otherwise than the folder: still itself.
  QCOMPARE(other("v/X.MP4"), QString());
#else
  QCOMPARE(other("v/Case.mp4"), QString());
#endif
}

void TestResume::earlierResultsAreCountedByTimesAlone() {
  TempFolder tmp;
  QStringList videos;
  // Every recognition result half-written: the question opens none of them.
  auto video = [&](const QString& stem, const QList<int>& times) {
    const QString path = tmp.write_file(stem + QStringLiteral(".mp4"));
    videos << path;
    test_support::lay_out_results(path, times, "{\"segm");
  };
  video("done", {1, 2, 3, 4, 5});
  video("emptied", {1, M, M, M, 5});
  video("half", {1, 2, 3, M, M});
  video("edited", {1, 2, 3, 6, 5});
  video("stale", {5, 2, 3, M, M});
  video("none", {1, M, M, M, M});
  video("clip", {1, 2, 3, 4, 5});
  const QString clip_mov = tmp.write_file(QStringLiteral("clip.MOV"));
  set_modified(clip_mov, at_minute(1));
  videos << clip_mov;
  ResumeOptions options;
  options.scripts = {};
  const EarlierResultsFound found = find_earlier_results(videos, options);
  QCOMPARE(found.finished, 2);
  QCOMPARE(found.partly_done, 2);
}

QTEST_GUILESS_MAIN(TestResume)
#include "test_resume.moc"
