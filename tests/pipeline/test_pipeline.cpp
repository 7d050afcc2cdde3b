// The names derived from a video's path and the commands of the four steps.
#include <QDir>
#include <QSet>
#include <QTest>

#include "common/paths.h"
#include "pipeline/pipeline.h"

namespace {

// Components joined with the platform's separator.
QString P(std::initializer_list<QStringView> parts) {
  QString s;
  for (QStringView part : parts) {
    if (!s.isEmpty() && !s.endsWith(paths::kSeparator)) s += QChar(paths::kSeparator);
    s += part.toString();
  }
  return s;
}

// A folder like D:\釣り on Windows, /data/釣り elsewhere.
QString fishing_folder() {
#ifdef Q_OS_WIN
  return P({u"D:", u"釣り"});
#else
  return P({u"/data", u"釣り"});
#endif
}

QString root_folder() {
#ifdef Q_OS_WIN
  return QStringLiteral("D:\\");
#else
  return QStringLiteral("/");
#endif
}

}  // namespace

class TestPipeline : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void video_names_data() {
    QTest::addColumn<QString>("video");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("stem");

    const QString f = fishing_folder();
    QTest::newRow("blank in name") << P({f, u"day 1.mp4"}) << f << QStringLiteral("day 1.mp4") << QStringLiteral("day 1");
    QTest::newRow("upper-case extension") << P({f, u"clip.MOV"}) << f << QStringLiteral("clip.MOV") << QStringLiteral("clip");
    QTest::newRow("dot in stem") << P({f, u"a.b.mp4"}) << f << QStringLiteral("a.b.mp4") << QStringLiteral("a.b");
    QTest::newRow("no extension") << P({f, u"noext"}) << f << QStringLiteral("noext") << QStringLiteral("noext");
    QTest::newRow("leading dot only") << P({f, u".hidden"}) << f << QStringLiteral(".hidden") << QStringLiteral(".hidden");
    QTest::newRow("leading dots then extension")
        << P({f, u"..x.mp4"}) << f << QStringLiteral("..x.mp4") << QStringLiteral("..x");
    QTest::newRow("japanese name") << P({f, u"シーバス 釣果.mp4"}) << f << QStringLiteral("シーバス 釣果.mp4")
                                   << QStringLiteral("シーバス 釣果");
    QTest::newRow("in the root folder")
        << root_folder() + QStringLiteral("day 1.mp4") << root_folder() << QStringLiteral("day 1.mp4") << QStringLiteral("day 1");
  }
  void video_names() {
    QFETCH(QString, video);
    QFETCH(QString, folder);
    QFETCH(QString, filename);
    QFETCH(QString, stem);

    const VideoNames n = ::video_names(video);
    QCOMPARE(n.video_path, video);
    QCOMPARE(n.filename, filename);
    QCOMPARE(n.basename, stem);
    QCOMPARE(n.video_dir, folder);
    const QString output = P({folder, u"output"});
    QCOMPARE(n.output_dir, output);
    QCOMPARE(n.json_path(), P({output, stem + QStringLiteral(".json")}));
    QCOMPARE(n.raw_srt(), P({output, stem + QStringLiteral("_raw.srt")}));
    QCOMPARE(n.corrected_srt(), P({output, stem + QStringLiteral("_raw_corrected.srt")}));
    QCOMPARE(n.subtitled_src(), P({folder, stem + QStringLiteral("_subtitled.mp4")}));
  }

  void example_paths_in_full() {
    const VideoNames n = ::video_names(P({fishing_folder(), u"day 1.mp4"}));
    QCOMPARE(n.json_path(), P({fishing_folder(), u"output", u"day 1.json"}));
    QCOMPARE(n.raw_srt(), P({fishing_folder(), u"output", u"day 1_raw.srt"}));
    QCOMPARE(n.corrected_srt(), P({fishing_folder(), u"output", u"day 1_raw_corrected.srt"}));
    QCOMPARE(n.subtitled_src(), P({fishing_folder(), u"day 1_subtitled.mp4"}));
  }

  // What the preview plays: the render's output beside the video, always in
  // lower-case ".mp4", whatever the video's extension.
  void preview_path_data() {
    QTest::addColumn<QString>("video");
    QTest::addColumn<QString>("preview");
    const auto sys = [](const char16_t* path) { return paths::to_system_separators(QString::fromUtf16(path)); };
#ifdef Q_OS_WIN
    QTest::newRow("drive path, upper-case extension") << "D:\\fishing\\trip.MOV"
                                                      << "D:\\fishing\\trip_subtitled.mp4";
#endif
    QTest::newRow("upper-case extension") << sys(u"/fishing/trip.MOV") << sys(u"/fishing/trip_subtitled.mp4");
    QTest::newRow("last dot only") << sys(u"/f/day.1.mp4") << sys(u"/f/day.1_subtitled.mp4");
    QTest::newRow("dot in the folder only") << sys(u"/f.d/clip") << sys(u"/f.d/clip_subtitled.mp4");
    QTest::newRow("leading dot is no extension") << sys(u"/f/.hidden") << sys(u"/f/.hidden_subtitled.mp4");
    QTest::newRow("only dots before the last dot: no extension") << sys(u"/f/..x") << sys(u"/f/..x_subtitled.mp4");
    QTest::newRow("bare name") << "trip.mov" << "trip_subtitled.mp4";
  }
  void preview_path() {
    QFETCH(QString, video);
    QFETCH(QString, preview);
    QCOMPARE(subtitled_preview_path(video), preview);
  }

  // The names the log shows and the record keys outputs by: within the
  // video's folder, with '/' on every platform.
  void output_names_in_folder() {
    const VideoNames n = ::video_names(P({fishing_folder(), u"day 1.MOV"}));
    QCOMPARE(output_name_in_folder(n, 0), QStringLiteral("output/day 1.json"));
    QCOMPARE(output_name_in_folder(n, 1), QStringLiteral("output/day 1_raw.srt"));
    QCOMPARE(output_name_in_folder(n, 2), QStringLiteral("output/day 1_raw_corrected.srt"));
    QCOMPARE(output_name_in_folder(n, 3), QStringLiteral("day 1_subtitled.mp4"));
  }

  void script_locations() {
#ifdef Q_OS_WIN
    QCOMPARE(SRT_MAKE_SCRIPT(), QStringLiteral("C:\\Nerimoth\\srt_make.py"));
    QCOMPARE(SRT_CORRECT_SCRIPT(), QStringLiteral("C:\\Nerimoth\\srt_correct.py"));
    QCOMPARE(VIDEO_RENDER_SCRIPT(), QStringLiteral("C:\\Nerimoth\\video_render.py"));
#else
    const QString folder = QDir::homePath() + QStringLiteral("/Nerimoth/");
    QCOMPARE(SRT_MAKE_SCRIPT(), folder + QStringLiteral("srt_make.py"));
    QCOMPARE(SRT_CORRECT_SCRIPT(), folder + QStringLiteral("srt_correct.py"));
    QCOMPARE(VIDEO_RENDER_SCRIPT(), folder + QStringLiteral("video_render.py"));
#endif
  }

  void steps_in_order() {
    const VideoNames n = ::video_names(P({fishing_folder(), u"day 1.mp4"}));
    const auto steps = pipeline_steps(n);
    QCOMPARE(steps[0].description, QStringLiteral("WhisperX 音声認識"));
    QCOMPARE(steps[1].description, QStringLiteral("SRT生成"));
    QCOMPARE(steps[2].description, QStringLiteral("Gemini校正"));
    QCOMPARE(steps[3].description, QStringLiteral("字幕付き動画生成"));

    const QStringList python{QStringLiteral("python")};
    const QStringList make = python + QStringList{SRT_MAKE_SCRIPT(), n.json_path()};
    const QStringList correct = python + QStringList{SRT_CORRECT_SCRIPT(), n.raw_srt()};
    const QStringList render =
        python + QStringList{VIDEO_RENDER_SCRIPT(), n.video_path, n.corrected_srt()};
    QCOMPARE(steps[1].argv, make);
    QCOMPARE(steps[2].argv, correct);
    QCOMPARE(steps[3].argv, render);
  }

  void whisperx_command() {
    const VideoNames n = ::video_names(P({fishing_folder(), u"day 1.mp4"}));
    const QStringList argv = pipeline_steps(n)[0].argv;
    QCOMPARE(argv.size(), 20);
    const QStringList expected_head{
        QStringLiteral("python"),     QStringLiteral("-m"),       QStringLiteral("whisperx"),
        n.video_path,                 QStringLiteral("--output_dir"), n.output_dir,
        QStringLiteral("--language"), QStringLiteral("ja"),       QStringLiteral("--output_format"),
        QStringLiteral("json"),       QStringLiteral("--compute_type"), QStringLiteral("int8"),
        QStringLiteral("--model"),    QStringLiteral("large-v2"), QStringLiteral("--vad_onset"),
        QStringLiteral("0.2"),        QStringLiteral("--vad_offset"), QStringLiteral("0.1"),
        QStringLiteral("--hotwords")};
    QCOMPARE(argv.mid(0, 19), expected_head);

    // The whole list, letter for letter, as one argument.
    const QString expected_hotwords = QString::fromUtf16(
        u"シーバス スズキ ランカー フッコ セイゴ 戻りスズキ "
        u"イナッコ ハク コノシロ カタクチイワシ エイ ヒラメ "
        u"マゴチ ウェーディング キャスティング トゥィッチ "
        u"ピクピクトゥィッチ ジャーキング リトリーブ ドリフト "
        u"ランディング フッキング バラす ブレイク ストラクチャー "
        u"ヨレ 干潟 河口 湾奥 サーフ 明暗 時合 朝マヅメ "
        u"夕マヅメ 満潮 干潮 大潮 中潮 小潮 潮位 潮目 バチ "
        u"バチ抜け ベイト ベイトパターン マイクロベイト ミノー "
        u"バイブレーション シンキングペンシル ローリングベイト "
        u"K-TEN Tuned K-TEN ダイワ シマノ "
        u"BlueBlue COREMAN ima DUO "
        u"ZENAQ Jackson Megabass Maria "
        u"APIA 房総半島 富津岬 富津新港 辰巳運河 西湘 内房 "
        u"若洲海浜公園 城ヶ島 洲崎灯台 三戸浜 剣崎 館山湾 "
        u"お台場 利根川 小貝川 涸沼 涸沼川 湾奥エリア "
        u"Brenvik ブレンヴィク ピクピクトゥィッチ");
    QCOMPARE(argv.last(), expected_hotwords);
    // Two words repeat on purpose; both occurrences stay.
    const QStringList words = argv.last().split(u' ');
    QCOMPARE(words.size(), 85);
    QCOMPARE(QSet<QString>(words.cbegin(), words.cend()).size(), 83);
  }
};

QTEST_APPLESS_MAIN(TestPipeline)
#include "test_pipeline.moc"
