// The whole chain through the window's own batch run: the real `python` runs
// the real scripts (copied into the scripts folder of a temporary home), a
// stand-in whisperx module answers step 1, the fake Gemini service step 3's
// requests, and the real ffmpeg renders two generated videos.
#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <memory>

#include "app_fixture.h"
#include "pipeline/pipeline.h"
#include "test_support.h"

using test_support::TempFolder;

namespace {

constexpr int kRunTimeoutMs = 180000;

QString row(const QString& name, const QString& status) {
  return QStringLiteral("  ") + name + QStringLiteral("  [") + status + u']';
}

bool run_tool(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    qWarning().noquote() << program << args.join(u' ') << p.readAllStandardError();
    return false;
  }
  if (out) *out = p.readAllStandardOutput();
  return true;
}

// A test pattern with a tone, 3 seconds long unless told.
bool make_clip(const QString& path, int seconds = 3) {
  const QString d = QString::number(seconds);
  return run_tool(QStringLiteral("ffmpeg"),
                  {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc2=size=320x240:rate=30:duration=" + d, "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", QStringLiteral("file:") + path});
}

// The grey picture at `seconds`, one byte per pixel.
QByteArray grey_frame(const QString& video, const QString& seconds) {
  QByteArray out;
  run_tool(QStringLiteral("ffmpeg"),
           {"-hide_banner", "-loglevel", "error", "-ss", seconds, "-i", QStringLiteral("file:") + video,
            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
           &out);
  return out;
}

// Share of pixels in rows [from, to) of a 320-wide frame that clearly differ.
double changed_share(const QByteArray& a, const QByteArray& b, int from, int to) {
  const int w = 320;
  int changed = 0;
  for (int i = from * w; i < to * w; ++i)
    if (std::abs(int(quint8(a[i])) - int(quint8(b[i]))) > 48) ++changed;
  return double(changed) / ((to - from) * w);
}

// The scripts and their package brenvik/, as the installers lay them out.
bool copy_scripts(const QString& into) {
  const QDir top(QStringLiteral(BRENVIK_TOOLCHAIN_DIR));
  for (const QString& sub : {QString(), QStringLiteral("brenvik")}) {
    const QDir src(top.filePath(sub)), dst(QDir(into).filePath(sub));
    if (!QDir().mkpath(dst.path())) return false;
    for (const QString& name : src.entryList({QStringLiteral("*.py")}, QDir::Files))
      if (!QFile::copy(src.filePath(name), dst.filePath(name))) return false;
  }
  return true;
}

// The render's temporary outputs in `folder` (video_render.py's PARTIAL_PREFIX).
QStringList render_leftovers(const QString& folder) {
  return QDir(folder).entryList({QStringLiteral(".brenvik-render~*")}, QDir::Files | QDir::Hidden);
}

}  // namespace

class TestToolchainEndToEnd : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase();
  void cleanupTestCase() { tmp.reset(); }
  void init();
  void cleanup();
  void twoVideosComeOutSubtitled();
  void stopDuringTheRenderLeavesNothing();

 private:
  std::unique_ptr<TempFolder> tmp;
  QString scripts;
  std::unique_ptr<QProcess> gemini;
};

// The scripts in a temporary home, for every case.
void TestToolchainEndToEnd::initTestCase() {
  if (QStandardPaths::findExecutable(QStringLiteral("python")).isEmpty())
    QFAIL("no `python` on the search path (scripts/setup.sh installs python-is-python3)");
  if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
    QFAIL("no ffmpeg on the search path (scripts/setup.sh installs it)");

  tmp = std::make_unique<TempFolder>();
  QVERIFY(tmp->is_valid());

  // The scripts folder is ~/Nerimoth, fixed at first use: point the home at
  // the temporary folder for that moment only, so that the steps themselves
  // run with the real home and environment.
  const QByteArray real_home = qgetenv("HOME");
  qputenv("HOME", QFile::encodeName(tmp->file(QStringLiteral("home"))));
  scripts = QFileInfo(SRT_MAKE_SCRIPT()).path();
  QCOMPARE(QFileInfo(SRT_CORRECT_SCRIPT()).path(), scripts);
  QCOMPARE(QFileInfo(VIDEO_RENDER_SCRIPT()).path(), scripts);
  qputenv("HOME", real_home);
  QCOMPARE(scripts, tmp->file(QStringLiteral("home/Nerimoth")));
  QVERIFY(copy_scripts(scripts));
}

// The fake Gemini service, the stand-in whisperx, and the environment the
// steps inherit.
void TestToolchainEndToEnd::init() {
  // The fake Gemini service, a child that ends when its standard input closes.
  gemini = std::make_unique<QProcess>();
  gemini->setProgram(QStringLiteral("python"));
  gemini->setArguments({QStringLiteral(BRENVIK_TOOLCHAIN_TESTS_DIR "/fake_gemini.py"),
                        QStringLiteral("--replace"), QStringLiteral("しーばす=シーバス"),
                        QStringLiteral("--lifetime"), QStringLiteral("600")});
  gemini->start();
  QVERIFY(gemini->waitForStarted(10000));
  QVERIFY(QTest::qWaitFor([&] { return gemini->canReadLine() || gemini->state() != QProcess::Running; }, 20000));
  const QString port = QString::fromLatin1(gemini->readLine()).trimmed();
  QVERIFY2(port.toInt() > 0, qPrintable(port));

  test_support::set_env("PYTHONPATH", QStringLiteral(BRENVIK_TOOLCHAIN_TESTS_DIR "/whisperx_standin"));
  test_support::set_env("GEMINI_API_KEY", QStringLiteral("e2e-test-key"));
  test_support::set_env("GEMINI_API_BASE", QStringLiteral("http://127.0.0.1:") + port);
  test_support::unset_env("GEMINI_MODEL");  // the scripts' own model
}

void TestToolchainEndToEnd::cleanup() {
  if (gemini) {
    gemini->closeWriteChannel();
    if (!gemini->waitForFinished(10000)) gemini->kill();
  }
  gemini.reset();
}

void TestToolchainEndToEnd::twoVideosComeOutSubtitled() {
  const QString folder = tmp->file(QStringLiteral("釣り 動画"));
  QVERIFY(QDir().mkpath(folder));
  const QStringList names{QStringLiteral("day1.mp4"), QStringLiteral("富津岬 朝マヅメ 1.mp4")};
  QStringList videos;
  for (const QString& n : names) {
    videos << QDir(folder).filePath(n);
    QVERIFY(make_clip(videos.last()));
  }

  AppFixture fx;
  SubtitleTool& app = fx.start();
  // The real setup_check.py checks the real chain in the scripts folder.
  app.start_check_setup.scripts_folder = scripts;
  fx.platform.files_answers.push_back(videos);
  app._add_files();
  app._start_processing();
  app.settle_start_checks();
  QVERIFY2(app.is_running, qPrintable(fx.log_lines().join(u'\n')));
  const bool ended = QTest::qWaitFor([&] { return !app.is_running; }, kRunTimeoutMs);
  gemini->closeWriteChannel();
  const QStringList log = fx.log_lines();
  QVERIFY2(ended, qPrintable(log.join(u'\n')));
  app.join_worker();

  QCOMPARE(fx.rows(), (QStringList{row(names[0], "完了"), row(names[1], "完了")}));
  QVERIFY2(log.contains(QStringLiteral("全処理終了  成功:2 / 全2件")), qPrintable(log.join(u'\n')));
  // The real setup_check.py answered before the run: the account leads the log.
  const QStringList account = log.filter(QStringLiteral("開始前の確認: "));
  QCOMPARE(account.size(), 1);
  QVERIFY2(account[0].startsWith(QStringLiteral("開始前の確認: Python 3.")) &&
               account[0].contains(QStringLiteral(" / APIキー 設定済み / モデル ")),
           qPrintable(account[0]));
  // The scripts' own lines, copied into the log behind four blanks.
  const QList<QPair<QString, int>> expected_lines{
      {"    stand-in whisperx: day1.json", 1},
      {"    句読点を補いました（Gemini）: 1 区間", 2},
      {"    Gemini: gemini-3.5-flash-lite で句読点を補いました（依頼 1 回）", 2},
      {"    字幕 1 件を作成しました: day1_raw.srt", 1},
      {"    字幕 1 件を作成しました: 富津岬 朝マヅメ 1_raw.srt", 1},
      {"    Gemini校正が完了しました: 1 件中 1 件を修正", 2},
      {"    Gemini: gemini-3.5-flash-lite で校正しました（依頼 1 回）", 2},
      {"    進捗: 3.0 / 3.0 秒 (100%)", 2},
      {"    出力: 富津岬 朝マヅメ 1_subtitled.mp4", 1},
      {"  ✓ 字幕付き動画 → 富津岬 朝マヅメ 1_subtitled.mp4", 1},
  };
  QStringList wrong;
  for (const auto& [line, n] : expected_lines)
    if (log.count(line) != n) wrong << QStringLiteral("%1 x%2: ").arg(n).arg(log.count(line)) + line;
  QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n') + QStringLiteral("\n--- log:\n") + log.join(u'\n')));

  for (const QString& video : videos) {
    const QString stem = QFileInfo(video).completeBaseName();
    QFile corrected(QDir(folder).filePath(QStringLiteral("output/") + stem + QStringLiteral("_raw_corrected.srt")));
    QVERIFY(corrected.open(QIODevice::ReadOnly));
    // The stand-in heard "しーばすが釣れた"; srt_make had the service add the
    // full stop, srt_correct the katakana.
    QCOMPARE(QString::fromUtf8(corrected.readAll()),
             QStringLiteral("1\r\n00:00:00,300 --> 00:00:01,600\r\nシーバスが釣れた。\r\n"));
    const QString subtitled = QDir(folder).filePath(stem + QStringLiteral("_subtitled.mp4"));
    QVERIFY(QFileInfo::exists(subtitled));
    const QByteArray before = grey_frame(video, QStringLiteral("1.0"));
    const QByteArray after = grey_frame(subtitled, QStringLiteral("1.0"));
    QCOMPARE(before.size(), 320 * 240);
    QCOMPARE(after.size(), 320 * 240);
    QVERIFY(changed_share(before, after, 170, 240) > 0.01);
    QVERIFY(changed_share(grey_frame(video, "2.5"), grey_frame(subtitled, "2.5"), 170, 240) < 0.002);
  }
  QVERIFY(gemini->waitForFinished(10000));
  const QString served = QString::fromUtf8(gemini->readAllStandardError());
  QVERIFY2(!served.contains(u"Traceback"), qPrintable(served));
}

// "■ 中止" during the render: ffmpeg and the script end at once, and neither
// the subtitled video nor the render's temporary file is left beside the video.
void TestToolchainEndToEnd::stopDuringTheRenderLeavesNothing() {
  const QString folder = tmp->file(QStringLiteral("videos"));
  QVERIFY(QDir().mkpath(folder));
  const QString video = QDir(folder).filePath(QStringLiteral("long take.mp4"));
  // Long enough that the render is still at work when the test sees it begin.
  QVERIFY(make_clip(video, 120));

  AppFixture fx;
  SubtitleTool& app = fx.start();
  app.start_check_setup.scripts_folder = scripts;
  fx.platform.files_answers.push_back({video});
  app._add_files();
  app._start_processing();
  app.settle_start_checks();
  QVERIFY2(app.is_running, qPrintable(fx.log_lines().join(u'\n')));
  const bool rendering = QTest::qWaitFor(
      [&] { return !render_leftovers(folder).isEmpty() || !app.is_running; }, kRunTimeoutMs);
  QVERIFY2(rendering && app.is_running, qPrintable(fx.log_lines().join(u'\n')));

  QElapsedTimer took;
  took.start();
  fx.platform.yes_no_answers.push_back(true);
  app._stop_processing();
  QVERIFY(QTest::qWaitFor([&] { return !app.is_running; }, 10000));
  app.join_worker();
  QVERIFY2(took.elapsed() < 3000, qPrintable(QString::number(took.elapsed())));

  const QStringList log = fx.log_lines();
  QVERIFY2(log.count(QStringLiteral("処理を中止しました。")) == 1, qPrintable(log.join(u'\n')));
  QVERIFY2(log.filter(QStringLiteral("✗ エラー")).isEmpty(), qPrintable(log.join(u'\n')));
  QCOMPARE(fx.rows(), QStringList{row(QStringLiteral("long take.mp4"), QStringLiteral("待機中"))});
  QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("long take_subtitled.mp4"))));
  QCOMPARE(render_leftovers(folder), QStringList());
}

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  TestToolchainEndToEnd test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_toolchain_end_to_end.moc"
