// Which steps a video still needs: the rule as a table over its files' facts,
// the log's words for it, and the facts as they are read from the disk.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <algorithm>

#include "common/paths.h"
#include "file_times.h"
#include "pipeline/made_record.h"
#include "pipeline/pipeline.h"
#include "pipeline/resume.h"
#include "pipeline/resume_facts.h"
#include "test_support.h"

using test_support::at_minute;
using test_support::set_modified;
using test_support::TempFolder;

Q_DECLARE_METATYPE(RedoCause)
Q_DECLARE_METATYPE(RenderWhen)

namespace {

constexpr int M = test_support::kMissing;
constexpr int kFinished = PIPELINE_STEP_COUNT;

FileFacts at(int minute) {
  if (minute == M) return {};
  return {true, 1'800'000'000'000LL + 60'000LL * minute};
}

// What a record says of an output: none, made without a key, made with one,
// or made as another file of that name (rewritten since, by the user).
// The record's scripts are older and its model another than the run's now.
constexpr int N = -1;
constexpr int kNoKey = 0;
constexpr int kKey = 1;
constexpr int kRewritten = 2;

MadeWith recorded(int made, int step) {
  MadeWith m{QStringLiteral("1.1.0"), std::nullopt, {}};
  if (PIPELINE_STEPS[std::size_t(step)].uses_key) {
    m.key_set = made == kKey;
    if (made == kKey) m.model = QStringLiteral("gemini-2.5-flash");
  }
  return m;
}

// How the steps make their results now: the newer scripts, another model,
// and the key set (1), not set (0) or not known (N).
ChainMadeWith now_with(int key) {
  ChainMadeWith now;
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    now[std::size_t(k)].scripts_version = QStringLiteral("1.2.0");
    if (!PIPELINE_STEPS[std::size_t(k)].uses_key || key == N) continue;
    now[std::size_t(k)].key_set = key == kKey;
    if (key == kKey) now[std::size_t(k)].model = QStringLiteral("gemini-3.5-flash-lite");
  }
  return now;
}

// `times`: video, {stem}.json, {stem}_raw.srt, {stem}_raw_corrected.srt,
// {stem}_subtitled.mp4; `made`: what the record says of each output that
// exists (N, kNoKey, kKey), empty for no record at all; `unreadable`: the
// step whose output cannot be read, or -1.
VideoFacts facts_of(const QList<int>& times, const QList<int>& made, int unreadable,
                    const QString& shares) {
  VideoFacts f;
  f.video = at(times[0]);
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    OutputFacts& out = f.outputs[std::size_t(k)];
    out.file = at(times[k + 1]);
    if (k == unreadable) out.readable = Readable::No;
    if (!out.file.exists || made.isEmpty() || made[k] == N) continue;
    if (made[k] == kRewritten) out.rewritten_since_made = true;
    else out.made = recorded(made[k], k);
  }
  f.shares_outputs_with = shares;
  return f;
}

// Subtitles the user approved or rewrote since their step made them: a key
// set later makes nothing of theirs again.
bool users_subtitles(const VideoFacts& f) {
  const OutputFacts& corrected = f.outputs[2];
  return corrected.file.exists && (f.approved || corrected.rewritten_since_made);
}

bool key_stale(const VideoFacts& f, int k, const ChainMadeWith& now) {
  const OutputFacts& out = f.outputs[std::size_t(k)];
  return !users_subtitles(f) && out.made && out.made->key_set == false &&
         now[std::size_t(k)].key_set == true;
}

// Whether the output of step k may be kept by its data: there, not older
// than what the step reads, and not known to be unreadable.
bool sound_by_data(const VideoFacts& f, int k) {
  const FileFacts& out = f.outputs[std::size_t(k)].file;
  if (!out.exists || f.outputs[std::size_t(k)].readable == Readable::No) return false;
  QList<FileFacts> inputs{k == 0 ? f.video : f.outputs[std::size_t(k - 1)].file};
  if (k == PIPELINE_STEP_COUNT - 1) inputs << f.video;
  return std::all_of(inputs.cbegin(), inputs.cend(),
                     [&](const FileFacts& in) { return out.modified_ms >= in.modified_ms; });
}

// ... and by how it was made.
bool sound_to_keep(const VideoFacts& f, int k, const ChainMadeWith& now) {
  return sound_by_data(f, k) && !key_stale(f, k, now);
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
  void renderHeldForTheReview_data();
  void renderHeldForTheReview();
  void reviewOpensTheSubtitlesTheRenderReads_data();
  void reviewOpensTheSubtitlesTheRenderReads();

  // The log's words.
  void logLines();
  void redoNotes_data();
  void redoNotes();

  // The facts from the disk.
  void factsCarryTheFilesTimesAndTheirRecord();
  void whisperxResultMustParseWithSegments_data();
  void whisperxResultMustParseWithSegments();
  void keyPastedAfterTheRunIsSeenThroughTheRecord();
  void recordCountsOnlyForTheFilesItDescribes_data();
  void recordCountsOnlyForTheFilesItDescribes();
  void recordFollowsAMovedFolder();
  void recordIsWrittenWholeAndKeepsNoKey();
  void recordsOfEarlierVersionsAreRead_data();
  void recordsOfEarlierVersionsAreRead();
  void videosSharingAStemInAFolder();
  void earlierResultsAreCountedByTimesAndRecordsAlone();
  void approvalHoldsOnlyForTheBytesApproved();
  void editedSubtitlesAreNotMadeAgainForAKey_data();
  void editedSubtitlesAreNotMadeAgainForAKey();
  void videosWaitingForTheReviewAreCountedApart();
};

void TestResume::planFromFacts_data() {
  QTest::addColumn<QList<int>>("times");  // video, json, raw, corrected, subtitled
  QTest::addColumn<QList<int>>("made");   // the record of json, raw, corrected, subtitled
  QTest::addColumn<int>("key_now");       // N, kNoKey, kKey
  QTest::addColumn<int>("unreadable");
  QTest::addColumn<QString>("shares");
  QTest::addColumn<int>("first_step");
  QTest::addColumn<RedoCause>("cause");

  using C = RedoCause;
  auto row = [&](const char* name, QList<int> times, int first, C cause, QList<int> made = {},
                 int key_now = N, int unreadable = -1, const QString& shares = {}) {
    QTest::newRow(name) << times << made << key_now << unreadable << shares << first << cause;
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

  // How the results were made. The scripts' files have no say: an update
  // rewrites them all, and the rule does not look at them.
  row("scripts newer than every result, key set now", {10, 20, 30, 40, 50}, kFinished, C::None,
      {kKey, kKey, kKey, kKey}, kKey);
  row("scripts newer, stopped after step 2", {10, 20, 30, M, M}, 2, C::None, {kKey, kKey, N, N},
      kKey);
  row("made without a key, key set now", {10, 20, 30, M, M}, 1, C::MadeWithoutKey,
      {kNoKey, kNoKey, N, N}, kKey);
  row("made without a key, none now", {10, 20, 30, M, M}, 2, C::None, {kNoKey, kNoKey, N, N},
      kNoKey);
  row("made without a key, not known now", {10, 20, 30, M, M}, 2, C::None,
      {kNoKey, kNoKey, N, N}, N);
  row("finished without a key, key set now", {10, 20, 30, 40, 50}, 1, C::MadeWithoutKey,
      {kNoKey, kNoKey, kNoKey, kNoKey}, kKey);
  row("finished without a key, none now", {10, 20, 30, 40, 50}, kFinished, C::None,
      {kNoKey, kNoKey, kNoKey, kNoKey}, kNoKey);
  row("only the correction made without a key", {10, 20, 30, 40, 50}, 2, C::MadeWithoutKey,
      {kKey, kKey, kNoKey, kKey}, kKey);
  row("finished without a key, recognition gone", {10, M, 30, 40, 50}, kFinished, C::None,
      {N, kNoKey, kNoKey, kNoKey}, kKey);
  row("finished without a key, output folder emptied", {10, M, M, M, 50}, kFinished, C::None,
      {N, N, N, kNoKey}, kKey);
  row("finished without a key, recognition unreadable", {10, 20, 30, 40, 50}, kFinished, C::None,
      {kNoKey, kNoKey, kNoKey, kNoKey}, kKey, 0);
  row("made without a key and older than its input", {10, 30, 20, M, M}, 1, C::OlderThanInput,
      {kNoKey, kNoKey, N, N}, kKey);
  row("made with another model", {10, 20, 30, 40, 50}, kFinished, C::None,
      {kKey, kKey, kKey, kKey}, kKey);
  row("no record, key set now", {10, 20, 30, 40, 50}, kFinished, C::None, {}, kKey);
  row("no record, stopped after step 2, key set now", {10, 20, 30, M, M}, 2, C::None, {}, kKey);
  // Corrected subtitles rewritten since their step made them were changed by
  // the user: a key set since makes neither them nor the raw ones again.
  // Left by a failed correction (never recorded), they are no one's.
  row("corrected subtitles edited since, made without a key, key set now", {10, 20, 30, 40, M}, 3,
      C::None, {kNoKey, kNoKey, kRewritten, N}, kKey);
  row("rendered from edited subtitles without a key, key set now", {10, 20, 30, 40, 50}, kFinished,
      C::None, {kNoKey, kNoKey, kRewritten, kNoKey}, kKey);
  row("corrected subtitles never recorded, key set now", {10, 20, 30, 40, M}, 1,
      C::MadeWithoutKey, {kNoKey, kNoKey, N, N}, kKey);
  row("raw subtitles edited since, key set now", {10, 20, 30, 40, M}, 2, C::MadeWithoutKey,
      {kNoKey, kRewritten, kNoKey, N}, kKey);

  // Results that cannot be read.
  row("half-written recognition result", {10, 20, M, M, M}, 0, C::Unreadable, {}, N, 0);
  row("half-written recognition result, later results newer", {10, 20, 30, 40, M}, 0, C::Unreadable,
      {}, N, 0);
  row("half-written recognition result beside a finished video", {10, 20, 30, 40, 50}, kFinished,
      C::None, {}, N, 0);
  row("unreadable raw subtitles", {10, 20, 30, 40, M}, 1, C::Unreadable, {}, N, 1);

  // Two videos that write the same files.
  row("shared stem, results there", {10, 20, 30, 40, 50}, 0, C::SharedStem, {}, N, -1, "clip.MOV");
  row("shared stem, no results", {10, M, M, M, M}, 0, C::None, {}, N, -1, "clip.MOV");
}

void TestResume::planFromFacts() {
  QFETCH(QList<int>, times);
  QFETCH(QList<int>, made);
  QFETCH(int, key_now);
  QFETCH(int, unreadable);
  QFETCH(QString, shares);
  QFETCH(int, first_step);
  QFETCH(RedoCause, cause);
  const ResumePlan plan = plan_resume(facts_of(times, made, unreadable, shares), now_with(key_now));
  QCOMPARE(plan.first_step, first_step);
  QCOMPARE(plan.cause, cause);
  QCOMPARE(plan.other_video, cause == RedoCause::SharedStem ? shares : QString());
}

// Over every combination of missing, older and newer files, readable or not,
// recorded as made with or without a key, rewritten since or not recorded at
// all, with a key set now or not, approved or not: nothing stale is ever
// kept, a video whose outputs are all sound to keep is finished, a key never
// sends a video back to WhisperX nor makes the user's subtitles again,
// records change nothing unless a key is set now, and the review holds only
// the render.
void TestResume::keptResultsAreNeverStale() {
  const QList<int> choices{M, 1, 2, 3};
  const QList<int> mades{N, kNoKey, kKey, kRewritten};
  int checked = 0;
  for (int video : choices)
    for (int json : choices)
      for (int raw : choices)
        for (int corrected : choices)
          for (int subtitled : choices)
            for (int unreadable : {-1, 0, 1})
              for (int raw_made : mades)
                for (int corrected_made : mades)
                  for (int key_now : {N, kNoKey, kKey})
                  for (bool approved : {false, true}) {
                    const ChainMadeWith now = now_with(key_now);
                    const QList<int> times{video, json, raw, corrected, subtitled};
                    VideoFacts f = facts_of(times, {kKey, raw_made, corrected_made, N}, unreadable, {});
                    f.approved = approved && f.outputs[2].file.exists;
                    const ResumePlan plan = plan_resume(f, now);
                    const QByteArray where =
                        QStringLiteral("video %1, outputs %2 %3 %4 %5, unreadable %6, made %7 %8, key %9, approved %10")
                            .arg(video)
                            .arg(json)
                            .arg(raw)
                            .arg(corrected)
                            .arg(subtitled)
                            .arg(unreadable)
                            .arg(raw_made)
                            .arg(corrected_made)
                            .arg(key_now)
                            .arg(approved)
                            .toUtf8();
                    QVERIFY2(plan.first_step >= 0 && plan.first_step <= kFinished, where);
                    if (plan.finished()) {
                      const FileFacts& sub = f.outputs[3].file;
                      QVERIFY2(f.video.exists && sub.modified_ms >= f.video.modified_ms, where);
                      QVERIFY2(!f.outputs[2].file.exists ||
                                   sub.modified_ms >= f.outputs[2].file.modified_ms,
                               where);
                      // Subtitles made without the key now set that can be
                      // made again from what is kept are made again.
                      for (int k = 1; k <= 2; ++k) {
                        bool before_sound = true;
                        for (int j = 0; j < k; ++j) before_sound = before_sound && sound_to_keep(f, j, now);
                        QVERIFY2(!(before_sound && sound_by_data(f, k) && key_stale(f, k, now)), where);
                      }
                    } else {
                      for (int k = 0; k < plan.first_step; ++k)
                        QVERIFY2(sound_to_keep(f, k, now), where);
                    }
                    if (plan.cause == RedoCause::MadeWithoutKey) {
                      QVERIFY2(plan.first_step > 0, where);
                      QVERIFY2(key_stale(f, plan.first_step, now), where);
                    }
                    bool all_sound = f.video.exists;
                    for (int k = 0; k < PIPELINE_STEP_COUNT; ++k)
                      all_sound = all_sound && sound_to_keep(f, k, now);
                    if (all_sound) QVERIFY2(plan.finished(), where);
                    if (key_now != kKey) {
                      VideoFacts unrecorded = facts_of(times, {}, unreadable, {});
                      unrecorded.approved = f.approved;
                      QVERIFY2(plan == plan_resume(unrecorded, now), where);
                    }
                    // Holding the render for the review changes which steps
                    // run only by leaving the render out; what is kept stays.
                    const ResumePlan held = plan_resume(f, now, RenderWhen::AfterApproval);
                    QVERIFY2(held.first_step == plan.first_step && held.cause == plan.cause, where);
                    QVERIFY2(held.render_held == (!plan.finished() &&
                                                  !(plan.first_step == LAST_STEP && f.approved)),
                             where);
                    ++checked;
                  }
  QCOMPARE(checked, 4 * 4 * 4 * 4 * 4 * 3 * 4 * 4 * 3 * 2);
}

void TestResume::renderHeldForTheReview_data() {
  QTest::addColumn<QList<int>>("times");  // video, json, raw, corrected, subtitled
  QTest::addColumn<QList<int>>("made");
  QTest::addColumn<int>("key_now");
  QTest::addColumn<bool>("approved");  // the corrected subtitles, byte for byte as approved
  QTest::addColumn<RenderWhen>("when");
  QTest::addColumn<int>("first_step");
  QTest::addColumn<bool>("held");
  QTest::addColumn<bool>("awaiting");  // only the held render is left

  const auto on = RenderWhen::AfterApproval;
  const auto off = RenderWhen::AtOnce;
  auto row = [&](const char* name, QList<int> times, bool approved, RenderWhen when, int first,
                 bool held, QList<int> made = {}, int key_now = N) {
    QTest::newRow(name) << times << made << key_now << approved << when << first << held
                        << (held && first == LAST_STEP);
  };
  // Held: subtitles not yet approved, or made in this very run.
  row("box on, nothing made yet", {10, M, M, M, M}, false, on, 0, true);
  row("box on, stopped after step 2", {10, 20, 30, M, M}, false, on, 2, true);
  row("box on, subtitles made, not approved", {10, 20, 30, 40, M}, false, on, 3, true);
  row("box on, edited after the render, not approved", {10, 20, 30, 50, 40}, false, on, 3, true);
  row("box on, approved subtitles, a stale step before them", {10, 20, 15, 40, M}, true, on, 1, true);
  // Approved as they are: the render runs, and only the render.
  row("box on, approved", {10, 20, 30, 40, M}, true, on, 3, false);
  row("box on, approved after an edit made after the render", {10, 20, 30, 50, 40}, true, on, 3,
      false);
  row("box on, approved subtitles made without a key, key set now", {10, 20, 30, 40, M}, true, on,
      3, false, {kNoKey, kNoKey, kNoKey, N}, kKey);
  // Finished stays finished, whatever the box.
  row("box on, finished", {10, 20, 30, 40, 50}, false, on, kFinished, false);
  // Box off: every video renders as it always did, reviewed or not.
  row("box off, not approved", {10, 20, 30, 40, M}, false, off, 3, false);
  row("box off, edited after the render", {10, 20, 30, 50, 40}, false, off, 3, false);
  row("box off, nothing made yet", {10, M, M, M, M}, false, off, 0, false);
}

void TestResume::renderHeldForTheReview() {
  QFETCH(QList<int>, times);
  QFETCH(QList<int>, made);
  QFETCH(int, key_now);
  QFETCH(bool, approved);
  QFETCH(RenderWhen, when);
  QFETCH(int, first_step);
  QFETCH(bool, held);
  QFETCH(bool, awaiting);
  VideoFacts f = facts_of(times, made, -1, {});
  f.approved = approved;
  const ResumePlan plan = plan_resume(f, now_with(key_now), when);
  QCOMPARE(plan.first_step, first_step);
  QCOMPARE(plan.render_held, held);
  QCOMPARE(plan.awaiting_review(), awaiting);
  QCOMPARE(plan.end_step(), held ? LAST_STEP : kFinished);
}

void TestResume::reviewOpensTheSubtitlesTheRenderReads_data() {
  QTest::addColumn<QList<int>>("times");
  QTest::addColumn<int>("step");
  QTest::newRow("corrected subtitles") << QList<int>{10, 20, 30, 40, M} << 2;
  QTest::newRow("corrected subtitles, raw ones gone") << QList<int>{10, 20, M, 40, 50} << 2;
  QTest::newRow("no correction: the raw subtitles") << QList<int>{10, 20, 30, M, M} << 1;
  QTest::newRow("only the recognition") << QList<int>{10, 20, M, M, M} << -1;
  QTest::newRow("only the subtitled video") << QList<int>{10, M, M, M, 50} << -1;
  QTest::newRow("nothing") << QList<int>{10, M, M, M, M} << -1;
}

void TestResume::reviewOpensTheSubtitlesTheRenderReads() {
  QFETCH(QList<int>, times);
  QFETCH(int, step);
  QCOMPARE(review_step(facts_of(times, {}, -1, {})), step);
  // The same read from the disk.
  TempFolder tmp;
  const VideoNames n = names_of(tmp.write_file(QStringLiteral("a.mp4")));
  test_support::lay_out_results(n.video_path, times);
  QCOMPARE(review_step_now(n), step);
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
  QCOMPARE(awaiting_review_header(2, 5, n), QStringLiteral("[2/5] 確認待ち: day 1.MOV"));
  QCOMPARE(awaiting_review_summary(3),
           QStringLiteral("確認待ち: 3件（承認した動画は次の「続きから処理」で焼き込みます）"));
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
  QTest::newRow("made without the key now set")
      << 1 << C::MadeWithoutKey
      << QStringLiteral(
             "  ※ output/clip_raw.srt が APIキーの設定前に作られたため、SRT生成からやり直します");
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
  QCOMPARE(redo_note(plan, names_of(QStringLiteral("/v/clip.mp4"))), note);
}

void TestResume::factsCarryTheFilesTimesAndTheirRecord() {
  TempFolder tmp;
  const QString video = tmp.write_file(QStringLiteral("v/a.mp4"));
  const VideoNames n = names_of(video);
  tmp.write_file(QStringLiteral("v/output/a.json"), "{}");
  tmp.write_file(QStringLiteral("v/a_subtitled.mp4"));
  // A folder where an output should be is no result.
  QVERIFY(QDir().mkpath(n.raw_srt()));
  set_modified(video, at_minute(1));
  set_modified(n.json_path(), at_minute(2));
  set_modified(n.subtitled_src(), at_minute(4));
  const MadeWith render{QStringLiteral("1.2.0"), std::nullopt, {}};
  QVERIFY(record_made(n, 3, render));

  StemClashes clashes;
  const VideoFacts f = video_facts(n, read_made_record(n), clashes);
  QCOMPARE(f.video, (FileFacts{true, at_minute(1).toMSecsSinceEpoch()}));
  QCOMPARE(f.outputs[0].file, (FileFacts{true, at_minute(2).toMSecsSinceEpoch(), 2}));
  QCOMPARE(f.outputs[1].file, FileFacts{});
  QCOMPARE(f.outputs[2].file, FileFacts{});
  QCOMPARE(f.outputs[3].file, (FileFacts{true, at_minute(4).toMSecsSinceEpoch()}));
  QVERIFY(!f.outputs[0].made.has_value());
  QCOMPARE(f.outputs[3].made, std::optional<MadeWith>(render));
  // Times and the record alone: no result was opened.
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
  set_modified(n.json_path(), at_minute(2));
  set_modified(n.raw_srt(), at_minute(3));

  ResumeOptions options;
  options.use_earlier_results = true;
  const ResumePlan plan = plan_at_turn(n, options);
  QCOMPARE(plan.first_step, first_step);
  QCOMPARE(plan.cause, first_step == 0 ? RedoCause::Unreadable : RedoCause::None);
  // The question before the run reads no file: by times, step 3 comes next.
  StemClashes clashes;
  QCOMPARE(plan_resume(video_facts(n, read_made_record(n), clashes)).first_step, 2);
}

namespace {

// A finished video whose subtitles were made without a key, recorded as its
// steps would record them; the scripts there are newer than every result.
struct KeylessFinished {
  TempFolder tmp;
  VideoNames n = names_of(tmp.write_file(QStringLiteral("v/a.mp4")));
  ChainMadeWith then = now_with(kNoKey);

  KeylessFinished() {
    test_support::lay_out_results(n.video_path, {0, 1, 2, 3, 4});
    for (auto& m : then) m.scripts_version = QStringLiteral("1.1.0");
    for (int k = 0; k < PIPELINE_STEP_COUNT; ++k)
      if (!record_made(n, k, then[std::size_t(k)])) qFatal("cannot write the record");
    for (const char* script : {"srt_make.py", "srt_correct.py", "video_render.py"})
      set_modified(tmp.write_file(QStringLiteral("scripts/") + QLatin1StringView(script)), at_minute(9));
  }
  ResumeOptions options(int key_now) const {
    ResumeOptions o;
    o.use_earlier_results = true;
    o.made_now = now_with(key_now);
    return o;
  }
};

}  // namespace

// The key pasted after a run without one: the record says how the subtitles
// were made, and the set-up says a key is set now.
void TestResume::keyPastedAfterTheRunIsSeenThroughTheRecord() {
  KeylessFinished v;
  QCOMPARE(plan_at_turn(v.n, v.options(kNoKey)), (ResumePlan{kFinished, RedoCause::None, {}}));
  QCOMPARE(plan_at_turn(v.n, v.options(N)), (ResumePlan{kFinished, RedoCause::None, {}}));
  QCOMPARE(plan_at_turn(v.n, v.options(kKey)), (ResumePlan{1, RedoCause::MadeWithoutKey, {}}));
  // Counted as partly done by the question.
  const EarlierResultsFound found = find_earlier_results({v.n.video_path}, v.options(kKey));
  QCOMPARE(found.finished, 0);
  QCOMPARE(found.partly_done, 1);

  // Made again with the key: finished once more.
  const ChainMadeWith now = now_with(kKey);
  test_support::lay_out_results(v.n.video_path, {0, 1, 5, 6, 7});
  for (int k = 1; k < PIPELINE_STEP_COUNT; ++k) QVERIFY(record_made(v.n, k, now[std::size_t(k)]));
  QCOMPARE(plan_at_turn(v.n, v.options(kKey)), (ResumePlan{kFinished, RedoCause::None, {}}));
}

void TestResume::recordCountsOnlyForTheFilesItDescribes_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<int>("first_step");
  QTest::newRow("the folder's own record") << "" << 1;
  QTest::newRow("no record") << "remove" << kFinished;
  QTest::newRow("an unreadable record") << "garbage" << kFinished;
  QTest::newRow("a record cut off while written") << "cut" << kFinished;
  QTest::newRow("a record of another shape") << "format" << kFinished;
  QTest::newRow("a record naming another folder: its times and sizes still tell the files") << "folder" << 1;
  QTest::newRow("the subtitles rewritten since without a record") << "rewritten" << 2;
  QTest::newRow("the subtitles replaced by a file of another size at the same time") << "size" << 2;
  QTest::newRow("an entry written before sizes were kept") << "no sizes" << 1;
  QTest::newRow("an entry without a size, of another folder") << "no sizes, folder" << kFinished;
}

// A record that cannot be trusted to describe these very files leaves the
// results to be judged by their data alone.
void TestResume::recordCountsOnlyForTheFilesItDescribes() {
  QFETCH(QString, change);
  QFETCH(int, first_step);
  KeylessFinished v;
  const QString path = made_record_path(v.n);
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QByteArray text = file.readAll();
  file.close();
  if (change == u"remove") {
    QVERIFY(QFile::remove(path));
  } else if (change == u"rewritten") {
    // A run of an earlier version of the tool made the raw subtitles again.
    set_modified(v.n.raw_srt(), at_minute(2).addSecs(1));
  } else if (change == u"size") {
    // Copied in from elsewhere, with its time kept.
    const QDateTime when = QFileInfo(v.n.raw_srt()).lastModified();
    QFile raw(v.n.raw_srt());
    QVERIFY(raw.open(QIODevice::Append));
    QVERIFY(raw.write("\n2\n00:00:01,000 --> 00:00:02,000\nother\n") > 0);
    raw.close();
    set_modified(v.n.raw_srt(), when);
    QCOMPARE(file_facts(v.n.raw_srt()).modified_ms, when.toMSecsSinceEpoch());
  } else {
    if (change == u"garbage") text = "\xff\xfe not a record";
    if (change == u"cut") text.chop(text.size() / 2);
    if (change == u"format") text.replace("\"format\": 1", "\"format\": 2");
    if (change.startsWith(u"no sizes")) {
      // As this format was written before it kept sizes.
      QJsonObject top = QJsonDocument::fromJson(text).object();
      QJsonObject results = top.value("results").toObject();
      for (const QString& name : results.keys()) {
        QJsonObject entry = results.value(name).toObject();
        QVERIFY(entry.contains("size"));
        entry.remove("size");
        results.insert(name, entry);
      }
      top.insert("results", results);
      text = QJsonDocument(top).toJson();
    }
    if (change.endsWith(u"folder")) {
      // Written when the folder was elsewhere: another drive letter, or moved whole.
      QJsonObject top = QJsonDocument::fromJson(text).object();
      top.insert("folder", v.n.video_dir + QStringLiteral("-elsewhere"));
      text = QJsonDocument(top).toJson();
    }
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
  }
  QCOMPARE(plan_at_turn(v.n, v.options(kKey)).first_step, first_step);
}

// A folder moved whole, as a USB drive that comes back under another letter
// is: the record still tells how each result was made, and a step run there
// records its own entry beside the others.
void TestResume::recordFollowsAMovedFolder() {
  KeylessFinished v;
  QVERIFY(QDir().mkpath(v.tmp.file(QStringLiteral("E"))));
  const QString moved = v.tmp.file(QStringLiteral("E/v"));
  QVERIFY(QDir().rename(v.n.video_dir, moved));
  const VideoNames n = names_of(QDir(moved).filePath(QStringLiteral("a.mp4")));
  QCOMPARE(plan_at_turn(n, v.options(kKey)), (ResumePlan{1, RedoCause::MadeWithoutKey, {}}));

  const MadeRecord before = read_made_record(n);
  QCOMPARE(before.entries.size(), qsizetype(PIPELINE_STEP_COUNT));
  const ChainMadeWith now = now_with(kKey);
  QVERIFY(record_made(n, 1, now[1]));
  const MadeRecord after = read_made_record(n);
  QCOMPARE(after.entries.size(), before.entries.size());
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    const std::optional<MadeWith> made = made_of(after, n, k, file_facts(n.outputs[std::size_t(k)]));
    QCOMPARE(made, std::optional<MadeWith>(k == 1 ? now[1] : v.then[std::size_t(k)]));
  }
  // The corrected subtitles, still recorded as made without a key, come next.
  QCOMPARE(plan_at_turn(n, v.options(kKey)), (ResumePlan{2, RedoCause::MadeWithoutKey, {}}));
  // The record now names the folder where it is.
  QFile file(made_record_path(n));
  QVERIFY(file.open(QIODevice::ReadOnly));
  QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("folder").toString(), n.video_dir);
}

void TestResume::recordIsWrittenWholeAndKeepsNoKey() {
  TempFolder tmp;
  const VideoNames n = names_of(tmp.write_file(QStringLiteral("v/a.mp4")));
  test_support::lay_out_results(n.video_path, {0, 1, 2, M, M});
  // A key set as the steps find it, for the whole of this run.
  const QString key = QStringLiteral("FAKE-record-key_0123456789");
  test_support::set_env("GEMINI_API_KEY", key);
  const ChainMadeWith now = now_with(kKey);
  const bool recorded = record_made(n, 0, now[0]) && record_made(n, 1, now[1]) &&
                        // A step that ended with status 0 but left nothing
                        // is forgotten, not recorded.
                        record_made(n, 2, now[2]);
  test_support::unset_env("GEMINI_API_KEY");
  QVERIFY(recorded);
  const MadeRecord r = read_made_record(n);
  QVERIFY(r.usable);
  QCOMPARE(r.entries.size(), 2);
  QCOMPARE(made_of(r, n, 1, file_facts(n.raw_srt())), std::optional<MadeWith>(now[1]));
  QVERIFY(!made_of(r, n, 2, file_facts(n.corrected_srt())).has_value());
  // Written through a temporary file beside it, which is gone; the key is
  // named nowhere, only whether one was set.
  QCOMPARE(QDir(n.output_dir).entryList(QDir::Files | QDir::Hidden),
           (QStringList{kMadeRecordFile.toString(), "a.json", "a_raw.srt"}));
  QFile file(made_record_path(n));
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  QVERIFY(text.contains("\"key_set\": true"));
  QVERIFY2(!text.contains(key.toUtf8()), text.constData());
}

namespace {

// A record as 1.2.0 and 1.3.0 wrote it, for a.mp4 in `folder` (and b.mp4,
// whose entry no step here touches): 1.2.0 kept no sizes and no approvals.
// %1: the folder, as JSON spells it; %2-%5: the outputs' times; %6-%9 their
// sizes; %10: the SHA-256 of the approved subtitles.
const char* const kRecordOf120 = R"({
    "folder": "%1",
    "format": 1,
    "results": {
        "a_subtitled.mp4": {"key_set": null, "modified_ms": %5, "scripts_version": "1.2.0"},
        "output/a.json": {"key_set": null, "modified_ms": %2, "scripts_version": "1.2.0"},
        "output/a_raw.srt": {"key_set": false, "modified_ms": %3, "scripts_version": "1.2.0"},
        "output/a_raw_corrected.srt": {"key_set": true, "model": "gemini-2.5-flash", "modified_ms": %4, "scripts_version": "1.2.0"},
        "output/b.json": {"key_set": null, "modified_ms": 1700000000000, "scripts_version": "1.2.0"}
    }
}
)";
const char* const kRecordOf130 = R"({
    "approved": {
        "output/a_raw_corrected.srt": {"modified_ms": %4, "sha256": "%10"}
    },
    "folder": "%1",
    "format": 1,
    "results": {
        "a_subtitled.mp4": {"key_set": null, "modified_ms": %5, "scripts_version": "1.3.0", "size": %9},
        "output/a.json": {"key_set": null, "modified_ms": %2, "scripts_version": "1.3.0", "size": %6},
        "output/a_raw.srt": {"key_set": false, "modified_ms": %3, "scripts_version": "1.3.0", "size": %7},
        "output/a_raw_corrected.srt": {"key_set": true, "model": "gemini-3.5-flash-lite", "modified_ms": %4, "scripts_version": "1.3.0", "size": %8},
        "output/b.json": {"key_set": null, "modified_ms": 1700000000000, "scripts_version": "1.3.0", "size": 2}
    }
}
)";

QStringList keys_of(const QJsonObject& o) {
  QStringList keys = o.keys();
  keys.sort();
  return keys;
}

}  // namespace

void TestResume::recordsOfEarlierVersionsAreRead_data() {
  QTest::addColumn<QString>("version");
  QTest::addColumn<QString>("model");
  QTest::addColumn<bool>("approved");
  QTest::newRow("1.2.0: no sizes") << "1.2.0" << "gemini-2.5-flash" << false;
  QTest::newRow("1.3.0: sizes and an approval") << "1.3.0" << "gemini-3.5-flash-lite" << true;
}

// Records already on users' disks read as they were written, and a step run
// now keeps their entries and their approval under the names they had.
void TestResume::recordsOfEarlierVersionsAreRead() {
  QFETCH(QString, version);
  QFETCH(QString, model);
  QFETCH(bool, approved);
  TempFolder tmp;
  const VideoNames n = names_of(tmp.write_file(QStringLiteral("v/a.mp4")));
  test_support::lay_out_results(n.video_path, {0, 1, 2, 3, 4});
  QString text = QString::fromUtf8(approved ? kRecordOf130 : kRecordOf120);
  QString folder = n.video_dir;
  text = text.arg(folder.replace(u'\\', QStringLiteral("\\\\")));
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k)
    text = text.arg(file_facts(n.outputs[std::size_t(k)]).modified_ms);
  if (approved) {
    for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) text = text.arg(file_facts(n.outputs[std::size_t(k)]).size);
    QFile corrected(n.corrected_srt());
    QVERIFY(corrected.open(QIODevice::ReadOnly));
    text = text.arg(QString::fromLatin1(QCryptographicHash::hash(corrected.readAll(), QCryptographicHash::Sha256).toHex()));
  }
  QFile file(made_record_path(n));
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(text.toUtf8());
  file.close();

  const MadeRecord r = read_made_record(n);
  QVERIFY(r.usable);
  const std::optional<bool> key_of[] = {std::nullopt, false, true, std::nullopt};
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    const MadeWith expected{version, key_of[k], k == 2 ? model : QString()};
    QCOMPARE(made_of(r, n, k, file_facts(n.outputs[std::size_t(k)])), std::optional<MadeWith>(expected));
  }
  QCOMPARE(approved_as_is(r, n, 2, file_facts(n.corrected_srt())), approved);

  // The render made now: its entry changes; the others, another video's
  // included, and the approval of the subtitles it read stay as they were.
  QVERIFY(record_made(n, 3, MadeWith{QStringLiteral("1.4.0"), std::nullopt, {}}));
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QJsonObject top = QJsonDocument::fromJson(file.readAll()).object();
  QCOMPARE(top.value("format").toInt(), 1);
  const QJsonObject results = top.value("results").toObject();
  QCOMPARE(keys_of(results), (QStringList{"a_subtitled.mp4", "output/a.json", "output/a_raw.srt",
                                          "output/a_raw_corrected.srt", "output/b.json"}));
  QCOMPARE(results.value("a_subtitled.mp4").toObject().value("scripts_version").toString(), QStringLiteral("1.4.0"));
  QCOMPARE(results.value("output/a_raw.srt").toObject().value("scripts_version").toString(), version);
  QCOMPARE(keys_of(top.value("approved").toObject()),
           approved ? QStringList{"output/a_raw_corrected.srt"} : QStringList());
  QCOMPARE(approved_as_is(read_made_record(n), n, 2, file_facts(n.corrected_srt())), approved);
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

void TestResume::earlierResultsAreCountedByTimesAndRecordsAlone() {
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
  const EarlierResultsFound found = find_earlier_results(videos, options);
  QCOMPARE(found.finished, 2);
  QCOMPARE(found.partly_done, 2);
}

namespace {

// Rewrites a file's bytes and sets its time, as a text editor (or the
// review's save) leaves it.
void rewrite(const QString& path, const QByteArray& bytes, int minute) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
  file.write(bytes);
  file.close();
  set_modified(path, at_minute(minute));
}

ResumeOptions review_options(int key_now = N) {
  ResumeOptions o;
  o.use_earlier_results = true;
  o.made_now = now_with(key_now);
  o.render = RenderWhen::AfterApproval;
  return o;
}

}  // namespace

// An approval is of the very bytes approved: an edit since, even one that
// keeps the time, needs approving again; a restart reads it from the record.
void TestResume::approvalHoldsOnlyForTheBytesApproved() {
  TempFolder tmp;
  const VideoNames n = names_of(tmp.write_file(QStringLiteral("v/a.mp4")));
  test_support::lay_out_results(n.video_path, {0, 1, 2, M, M});
  for (int k = 0; k < 2; ++k) QVERIFY(record_made(n, k, now_with(kKey)[std::size_t(k)]));
  const QByteArray ai = "1\r\n00:00:01,000 --> 00:00:02,000\r\nシーバス\r\n";
  rewrite(n.corrected_srt(), ai, 3);
  QVERIFY(record_made(n, 2, now_with(kKey)[2]));
  QCOMPARE(plan_at_turn(n, review_options()), (ResumePlan{3, RedoCause::None, {}, true}));

  // Mended in the review and approved: the render, and nothing else, runs.
  const QByteArray mended = "1\r\n00:00:01,000 --> 00:00:02,000\r\nスズキ\r\n";
  rewrite(n.corrected_srt(), mended, 4);
  QVERIFY(record_approval(n, 2));
  QCOMPARE(plan_at_turn(n, review_options()), (ResumePlan{3, RedoCause::None, {}, false}));
  StemClashes clashes;
  QVERIFY(video_facts(n, read_made_record(n), clashes).approved);

  // Edited in a text editor afterwards: waits again, with a new time or with
  // the approved time put back over other bytes.
  rewrite(n.corrected_srt(), "1\r\n00:00:01,000 --> 00:00:02,500\r\nスズキ\r\n", 5);
  QCOMPARE(plan_at_turn(n, review_options()).render_held, true);
  rewrite(n.corrected_srt(), "1\r\n00:00:01,000 --> 00:00:02,000\r\nスズメ\r\n", 4);
  QCOMPARE(plan_at_turn(n, review_options()).render_held, true);
  // The approved bytes at the approved time are the approved file again.
  rewrite(n.corrected_srt(), mended, 4);
  QCOMPARE(plan_at_turn(n, review_options()).render_held, false);

  // The render's own record keeps the approval; the record read back holds it.
  test_support::lay_out_results(n.video_path, {0, 1, 2, M, 6});
  QVERIFY(record_made(n, 3, now_with(kKey)[3]));
  const MadeRecord r = read_made_record(n);
  QCOMPARE(r.approvals.size(), 1);
  QCOMPARE(parse_made_record(made_record_text(r, n.video_dir), n.video_dir).approvals, r.approvals);
  QVERIFY(plan_at_turn(n, review_options()).finished());

  // The correction made anew forgets it: those subtitles were never seen.
  rewrite(n.corrected_srt(), ai, 7);
  QVERIFY(record_made(n, 2, now_with(kKey)[2]));
  QVERIFY(read_made_record(n).approvals.isEmpty());
  QCOMPARE(plan_at_turn(n, review_options()), (ResumePlan{3, RedoCause::OlderThanInput, {}, true}));

  // Nothing to approve: no record is written for a missing file.
  QVERIFY(QFile::remove(n.corrected_srt()));
  QVERIFY(!record_approval(n, 2));
}

void TestResume::editedSubtitlesAreNotMadeAgainForAKey_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<int>("first_step");
  QTest::newRow("untouched") << "" << 1;
  QTest::newRow("corrected subtitles edited after the render") << "edit" << 3;
  QTest::newRow("corrected subtitles approved as they were") << "approve" << kFinished;
}

// Subtitles made without a key, then a key pasted: the correction runs again
// unless the user has made the subtitles theirs, by editing or approving them.
void TestResume::editedSubtitlesAreNotMadeAgainForAKey() {
  QFETCH(QString, change);
  QFETCH(int, first_step);
  KeylessFinished v;
  if (change == u"edit") rewrite(v.n.corrected_srt(), "1\r\n", 5);
  if (change == u"approve") QVERIFY(record_approval(v.n, 2));
  const ResumePlan plan = plan_at_turn(v.n, v.options(kKey));
  QCOMPARE(plan.first_step, first_step);
  // An edit after the render sends the video to the render, for the data's reason.
  QCOMPARE(plan.cause, change == u"edit"     ? RedoCause::OlderThanInput
                       : change.isEmpty()    ? RedoCause::MadeWithoutKey
                                             : RedoCause::None);
}

void TestResume::videosWaitingForTheReviewAreCountedApart() {
  TempFolder tmp;
  QStringList videos;
  auto video = [&](const QString& stem, const QList<int>& times) {
    const QString path = tmp.write_file(stem + QStringLiteral(".mp4"));
    videos << path;
    test_support::lay_out_results(path, times);
    return names_of(path);
  };
  video("done", {1, 2, 3, 4, 5});
  video("waiting", {1, 2, 3, 4, M});
  video("edited", {1, 2, 3, 6, 5});
  QVERIFY(record_approval(video("approved", {1, 2, 3, 4, M}), 2));
  video("half", {1, 2, 3, M, M});
  video("none", {1, M, M, M, M});

  ResumeOptions options = review_options();
  EarlierResultsFound found = find_earlier_results(videos, options);
  QCOMPARE(found.finished, 1);
  QCOMPARE(found.awaiting_review, 2);
  QCOMPARE(found.partly_done, 2);  // the approved one and the half done one
  QCOMPARE(found.any(), 5);
  // Box off: they are all partly done, as before.
  options.render = RenderWhen::AtOnce;
  found = find_earlier_results(videos, options);
  QCOMPARE(found.awaiting_review, 0);
  QCOMPARE(found.partly_done, 4);
}

QTEST_GUILESS_MAIN(TestResume)
#include "test_resume.moc"
