// The table of steps as the one word on a step. This test is built from the
// pipeline's own sources against the table with one row edited (the render
// leaves "_subtitled.mkv" and asks the Gemini service: see CMakeLists.txt),
// and shows that what reads the table follows that one edit: the preview, the
// resume rule and its record, the checks before a run and the scripts' update.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "common/paths.h"
#include "file_times.h"
#include "pipeline/made_record.h"
#include "pipeline/pipeline.h"
#include "pipeline/resume.h"
#include "pipeline/resume_facts.h"
#include "pipeline/scripts_update.h"
#include "pipeline/setup_check.h"
#include "start_check_fixtures.h"
#include "test_support.h"

using namespace start_check_fixtures;
using test_support::TempFolder;

// Built against the edited table only: with the table as it ships, every
// check below would fail for the wrong reason.
static_assert(PIPELINE_STEPS[LAST_STEP].uses_key, "this test is built against the edited table");

namespace {

VideoNames names_of(const QString& video) { return video_names(paths::to_system_separators(video)); }

QJsonObject keys(bool make, bool correct, bool render) {
  return QJsonObject{{"srt_make.py", make}, {"srt_correct.py", correct}, {"video_render.py", render}};
}

const QString kKeyStep = QStringLiteral("（使用マニュアルの【準備⑦】Gemini APIキーを取得・設定する）");

}  // namespace

class TestStepsTableEdited : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The preview plays, and the log names, the render's output as the row says.
  void previewAndLogFollowTheSuffix() {
    const QString video = paths::to_system_separators(QStringLiteral("/v/clip.MOV"));
    QCOMPARE(subtitled_preview_path(video), paths::to_system_separators(QStringLiteral("/v/clip_subtitled.mkv")));
    const VideoNames n = video_names(video);
    QCOMPARE(n.subtitled_src(), subtitled_preview_path(video));
    QCOMPARE(finished_video_line(n), QStringLiteral("  ↷ 前回の結果を使用 → clip_subtitled.mkv"));
    QCOMPARE(output_name_in_folder(n, 2), QStringLiteral("output/clip_raw_corrected.srt"));
  }

  // A subtitled video under the old name is not the render's result; one
  // under the new name is, the record keys it by that name, and a render
  // made without the key is made again once a key is set.
  void resumeRuleAndRecordFollowTheRow() {
    TempFolder tmp;
    const VideoNames n = names_of(tmp.write_file(QStringLiteral("v/a.mp4")));
    test_support::lay_out_results(n.video_path, {0, 1, 2, 3, test_support::kMissing});
    test_support::set_modified(tmp.write_file(QStringLiteral("v/a_subtitled.mp4")), test_support::at_minute(4));
    ResumeOptions options;
    options.use_earlier_results = true;
    QCOMPARE(plan_at_turn(n, options), (ResumePlan{LAST_STEP, RedoCause::None, {}}));

    test_support::lay_out_results(n.video_path, {0, 1, 2, 3, 4});
    QVERIFY(QFile::exists(tmp.file(QStringLiteral("v/a_subtitled.mkv"))));
    QVERIFY(plan_at_turn(n, options).finished());
    QVERIFY(record_made(n, LAST_STEP, MadeWith{QStringLiteral("1.3.0"), false, {}}));
    QFile record(made_record_path(n));
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QJsonObject results = QJsonDocument::fromJson(record.readAll()).object().value("results").toObject();
    QCOMPARE(results.keys(), QStringList{"a_subtitled.mkv"});

    for (auto& now : options.made_now)
      now.key_set = true;
    const ResumePlan plan = plan_at_turn(n, options);
    QCOMPARE(plan, (ResumePlan{LAST_STEP, RedoCause::MadeWithoutKey, {}}));
    QCOMPARE(redo_note(plan, n),
             QStringLiteral("  ※ a_subtitled.mkv が APIキーの設定前に作られたため、字幕付き動画生成からやり直します"));
  }

  // The checks read the render's key, and name what it does without one.
  void checksFollowTheNewKeyStep_data() {
    QTest::addColumn<QJsonValue>("answered");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QList<int>>("key_set");  // per step: -1 not known or no key used, 0, 1
    QTest::newRow("every key script has one") << QJsonValue(keys(true, true, true)) << "設定済み" << QStringList()
                                              << QList<int>{-1, 1, 1, 1};
    QTest::newRow("the render has none")
        << QJsonValue(keys(true, true, false)) << "srt_make.py, srt_correct.py のみ設定済み"
        << QStringList{"  ⚠ Gemini APIキーが設定されていません: 字幕を焼き込みます" + kKeyStep} << QList<int>{-1, 1, 1, 0};
    QTest::newRow("only the render has one")
        << QJsonValue(keys(false, false, true)) << "video_render.py のみ設定済み"
        << QStringList{"  ⚠ srt_make.py に Gemini APIキーがありません: 句読点を補わずに字幕を作ります" + kKeyStep,
                       "  ⚠ srt_correct.py に Gemini APIキーがありません: AI校正は行わず、用語集による表記の統一だけを行います" +
                           kKeyStep}
        << QList<int>{-1, 0, 0, 1};
    // An answer of scripts that do not know the render uses a key.
    QTest::newRow("the render's key not told")
        << QJsonValue(QJsonObject{{"srt_make.py", true}, {"srt_correct.py", true}}) << "不明" << QStringList()
        << QList<int>{-1, 1, 1, -1};
  }
  void checksFollowTheNewKeyStep() {
    QFETCH(QJsonValue, answered);
    QFETCH(QString, state);
    QFETCH(QStringList, warnings);
    QFETCH(QList<int>, key_set);
    const SetupVerdict v = judge_setup_check(check_answered(with(good_answer(), "gemini/key", answered)), {});
    QCOMPARE(v.log_lines.value(0), QString(kGoodAccount).replace("設定済み", state));
    QCOMPARE(v.log_lines.mid(1), warnings);
    for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
      const std::optional<bool> key = key_set[k] < 0 ? std::nullopt : std::optional<bool>(key_set[k] == 1);
      QCOMPARE(v.made_now[std::size_t(k)].key_set, key);
    }
  }

  // The update counts the render among the key scripts and carries a key
  // pasted into another one into it.
  void scriptsUpdateCarriesTheKeyIntoTheNewKeyScript() {
    QCOMPARE(std::size(kKeyScripts), std::size_t(3));
    QCOMPARE(kKeyScripts[2], u"video_render.py");
    const QString placeholder = kKeyPlaceholder.toString();
    const ScriptFiles program{{"srt_make.py", script("1.3.0", placeholder, "make()\n")},
                              {"srt_correct.py", script("1.3.0", placeholder, "correct()\n")},
                              {"video_render.py", script("1.3.0", placeholder, "render()\n")},
                              {"setup_check.py", script("1.3.0", {}, "check()\n")}};
    const ScriptFiles folder{{"srt_make.py", script({}, placeholder, "old_make()\n")},
                             {"srt_correct.py", script({}, QStringLiteral("FAKE-key"), "old_correct()\n")},
                             {"video_render.py", script({}, {}, "old_render()\n")}};
    const ScriptsPlan plan = plan_scripts_update(program, folder);
    QCOMPARE(plan.key_carried, (QStringList{"srt_correct.py", "srt_make.py", "video_render.py"}));
    for (const ScriptsWrite& w : plan.writes) {
      if (w.name == u"setup_check.py") continue;
      QCOMPARE(assignment_value(w.content, kKeyName), std::optional<QString>(QStringLiteral("FAKE-key")));
    }
  }
};

QTEST_GUILESS_MAIN(TestStepsTableEdited)
#include "test_steps_table_edited.moc"
