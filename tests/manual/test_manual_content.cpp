// The manual's fixed text: page order, line structure and the exact lines
// that the search and the window rely on.
#include <QtTest>

#include "manual/manual_content.h"

namespace {

QStringList lines_of(QStringView body) {
  QStringList lines;
  for (QStringView line : body.split(u'\n')) lines << line.toString();
  return lines;
}

qsizetype code_points(const QString& text) {
  return text.toUcs4().size();
}

// Every body with its name, for checks that hold for all nine texts.
QList<std::pair<QString, QStringView>> all_bodies() {
  QList<std::pair<QString, QStringView>> bodies;
  for (const ManualPage& page : MANUAL_CONTENT)
    bodies.append({page.title.toString(), page.content});
  bodies.append({SPECS_TITLE.toString(), SPECS_CONTENT});
  return bodies;
}

const QString kHeavy(28, QChar(0x2501));
const QString kLight(25, QChar(0x2500));

}  // namespace

class TestManualContent : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void page_table_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("title");
    QTest::addColumn<uint>("icon");
    QTest::addColumn<int>("lines");
    QTest::newRow("1") << 0 << u"はじめに"_qs << 0x1F3A3u << 112;
    QTest::newRow("2") << 1 << u"基本的な使い方"_qs << 0x1F4CBu << 30;
    QTest::newRow("3") << 2 << u"ボタンの説明"_qs << 0x1F518u << 38;
    QTest::newRow("4") << 3 << u"出力ファイルの説明"_qs << 0x1F4C2u << 20;
    QTest::newRow("5") << 4 << u"HELP検索の使い方"_qs << 0x1F50Du << 11;
    QTest::newRow("6") << 5 << u"処理時間の目安"_qs << 0x23F1u << 17;
    QTest::newRow("7") << 6 << u"エラーが出たときは"_qs << 0x26A0u << 15;
    QTest::newRow("8") << 7 << u"動画のプレビュー再生"_qs << 0x25B6u << 11;
  }
  void page_table() {
    QFETCH(int, index);
    QFETCH(QString, title);
    QFETCH(uint, icon);
    QFETCH(int, lines);
    const ManualPage& page = MANUAL_CONTENT[std::size_t(index)];
    QCOMPARE(page.title.toString(), title);
    // One code point, no variation selector.
    QCOMPARE(page.icon.toString().toUcs4(), QList<uint>{icon});
    QCOMPARE(lines_of(page.content).size(), lines);
    QVERIFY(!page.content.endsWith(u'\n'));
    QCOMPARE(find_manual_page(title), &page);
  }

  void requirements_page() {
    QCOMPARE(SPECS_TITLE.toString(), u"動作環境・スペック条件"_qs);
    QCOMPARE(SPECS_ICON.toString().toUcs4(), QList<uint>{0x1F4BBu});
    QVERIFY(SPECS_CONTENT.endsWith(u'\n'));
    // The final line feed ends line 34; it does not start a 35th line.
    const QStringList lines = lines_of(SPECS_CONTENT.chopped(1));
    QCOMPARE(lines.size(), 34);
    QCOMPARE(lines.first(), u"■ 動作環境（必須条件）"_qs);
    QCOMPARE(lines.last(), u"Windows 11 Pro / Python 3.11.9"_qs);
    // The requirements page stays outside the table.
    QCOMPARE(find_manual_page(SPECS_TITLE), nullptr);
    QCOMPARE(find_manual_page(u"存在しないページ"), nullptr);
  }

  // Lines the search results and the window depend on, quoted exactly.
  void quoted_lines_data() {
    QTest::addColumn<int>("page");  // index into MANUAL_CONTENT, 8 for the requirements text
    QTest::addColumn<int>("line");  // 1-based
    QTest::addColumn<QString>("text");
    QTest::newRow("welcome") << 0 << 1 << u"Brenvik 字幕自動生成ツールへようこそ！"_qs;
    QTest::newRow("warning with emoji selector")
        << 0 << 7 << u"\u26A0\uFE0F  【重要】使用前に必ず準備が必要です"_qs;
    QTest::newRow("order") << 0 << 11 << u"以下の準備を【①〜⑦の順番通り】に行ってください。"_qs;
    QTest::newRow("first steps label") << 0 << 16 << u"手順："_qs;
    QTest::newRow("step continuation") << 0 << 20 << u"   →「新規作成」→「フォルダー」を選択"_qs;
    QTest::newRow("font file") << 0 << 27 << u"   ・MochiyPopOne-Regular.ttf"_qs;
    QTest::newRow("python page") << 0 << 33 << u"1. https://www.python.org/downloads/ を開く"_qs;
    QTest::newRow("section 3 heading")
        << 0 << 40 << u"【準備③】黒い画面（コマンドプロンプト）の"_qs;
    QTest::newRow("ideographic indent")
        << 0 << 41 << u"\u3000\u3000\u3000\u3000\u3000開き方を覚える"_qs;
    QTest::newRow("open label") << 0 << 43 << u"開き方："_qs;
    QTest::newRow("plus sign") << 0 << 44 << u"1. キーボードの「Windowsキー」+「R」を同時押し"_qs;
    QTest::newRow("whisperx") << 0 << 54 << u"   pip install whisperx"_qs;
    QTest::newRow("genai") << 0 << 64 << u"   pip install google-genai"_qs;
    QTest::newRow("torch") << 0 << 65 << u"   pip install torch"_qs;
    QTest::newRow("pillow") << 0 << 66 << u"   pip install pillow"_qs;
    QTest::newRow("ffmpeg page") << 0 << 72 << u"1. https://ffmpeg.org/download.html を開く"_qs;
    QTest::newRow("backslashes") << 0 << 77 << u"   C:\\ffmpeg\\bin という場所に配置する"_qs;
    QTest::newRow("ai studio") << 0 << 85 << u"1. https://aistudio.google.com/ を開く"_qs;
    QTest::newRow("script path") << 0 << 89 << u"5. C:\\Nerimoth\\srt_correct.py を"_qs;
    QTest::newRow("key placeholder") << 0 << 91 << u"   API_KEY = \"ここに貼り付ける\""_qs;
    QTest::newRow("free") << 0 << 97 << u"※ 無料で使えます（月に一定量まで）"_qs;
    QTest::newRow("done") << 0 << 100 << u"準備①〜⑦が全て完了したら使えます！"_qs;
    QTest::newRow("features") << 0 << 103 << u"■ このツールでできること"_qs;
    QTest::newRow("mov item") << 0 << 108 << u"・MP4・MOV形式の動画に対応"_qs;
    QTest::newRow("last item") << 0 << 112 << u"・処理の一時停止・再開が可能"_qs;
    QTest::newRow("method a") << 1 << 3 << u"■ 方法A：フォルダを選択して一括追加"_qs;
    QTest::newRow("method b") << 1 << 8 << u"■ 方法B：個別にファイルを選択して追加"_qs;
    QTest::newRow("delete") << 1 << 15 << u"■ 動画を削除する"_qs;
    QTest::newRow("start") << 1 << 24 << u"「▶ 字幕追加を開始」ボタンをクリックします。"_qs;
    QTest::newRow("srt place") << 1 << 30
                               << u"・校正済みSRTファイル（元動画フォルダ内のoutputフォルダ）"_qs;
    QTest::newRow("refresh") << 2 << 16 << u"■ ↺ 更新"_qs;
    QTest::newRow("stop") << 2 << 27 << u"■ ■ 中止"_qs;
    QTest::newRow("specs button") << 2 << 34 << u"■ 💻 動作環境"_qs;
    QTest::newRow("theme button") << 2 << 37 << u"■ ☀ ライト / 🌙 ダーク"_qs;
    QTest::newRow("srt heading") << 3 << 9 << u"■ 校正済みSRTファイル"_qs;
    QTest::newRow("six blanks") << 3 << 13 << u"      記録されたテキストファイル"_qs;
    QTest::newRow("two blanks") << 3 << 20 << u"  字幕ファイルとして使用できます"_qs;
    QTest::newRow("example mov") << 4 << 7 << u"・「MOV」→ MOVファイルの対応方法"_qs;
    QTest::newRow("example delete") << 4 << 11 << u"・「削除」→ リストから動画を削除する方法"_qs;
    QTest::newRow("step1") << 5 << 9 << u"STEP1 音声認識（WhisperX）：最も時間がかかります"_qs;
    QTest::newRow("step4") << 5 << 12 << u"STEP4 動画レンダリング：5〜10分"_qs;
    QTest::newRow("disk space") << 6 << 7 << u"   （元の動画の3倍以上の空き容量が必要）"_qs;
    QTest::newRow("no subtitles yet") << 7 << 7 << u"■ 字幕付き動画がまだない場合"_qs;
    QTest::newRow("longest") << 8 << 33 << u"GEEKOM GT1 Mega（Intel Ultra 5 / 32GB RAM）"_qs;
  }
  void quoted_lines() {
    QFETCH(int, page);
    QFETCH(int, line);
    QFETCH(QString, text);
    const QStringView body = page < 8 ? MANUAL_CONTENT[std::size_t(page)].content : SPECS_CONTENT;
    const QStringList lines = lines_of(body);
    QVERIFY(line <= lines.size());
    QCOMPARE(lines[line - 1], text);
  }

  void rules_only_on_first_page() {
    const QStringList lines = lines_of(MANUAL_CONTENT[0].content);
    QList<int> heavy;
    QList<int> light;
    for (int i = 0; i < lines.size(); ++i) {
      if (lines[i] == kHeavy) heavy << i + 1;
      if (lines[i] == kLight) light << i + 1;
    }
    QCOMPARE(heavy, (QList<int>{6, 8, 99, 101}));
    // Each preparation section opens with a rule, its heading and a rule.
    QCOMPARE(light, (QList<int>{13, 15, 29, 31, 39, 42, 48, 50, 57, 59, 68, 70, 81, 83}));
    for (const auto& [name, body] : all_bodies()) {
      if (name == MANUAL_CONTENT[0].title) continue;
      QVERIFY2(!body.contains(QChar(0x2501)) && !body.contains(QChar(0x2500)), qPrintable(name));
    }
  }

  void sections_end_with_empty_lines() {
    const QStringList lines = lines_of(MANUAL_CONTENT[0].content);
    for (int n : {2, 5, 9, 12, 28, 38, 47, 56, 67, 80, 96, 98, 102}) {
      QVERIFY2(lines[n - 1].isEmpty(), qPrintable(QString::number(n)));
    }
  }

  void line_conventions() {
    for (const auto& [name, body] : all_bodies()) {
      const QStringList lines = lines_of(body);
      for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const QByteArray where = (name + u':' + QString::number(i + 1)).toUtf8();
        QVERIFY2(!line.contains(u'\t') && !line.contains(u'\r'), where.constData());
        // Empty lines hold nothing; no line ends in a blank.
        QVERIFY2(line.isEmpty() || !line.back().isSpace(), where.constData());
        // The longest quoted line has 41 characters; prose is kept shorter.
        QVERIFY2(code_points(line) <= 41, where.constData());
        // The emoji variation selector appears on the warning line only.
        const bool warning_line = name == MANUAL_CONTENT[0].title && i + 1 == 7;
        QVERIFY2(line.contains(QChar(0xFE0F)) == warning_line, where.constData());
      }
    }
    QCOMPARE(code_points(lines_of(SPECS_CONTENT)[32]), 41);
  }
};

QTEST_GUILESS_MAIN(TestManualContent)
#include "test_manual_content.moc"
