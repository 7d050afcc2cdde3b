// The video list of the main window, driven through the scripted platform.
#include <QApplication>
#include <QListWidget>

#include "app_fixture.h"
#include "common/paths.h"

namespace {

const QString kPlaceholder = QStringLiteral("  動画ファイルが見つかりません（MP4・MOV対応）");

QColor rgb(const char* hex) { return QColor(QLatin1StringView(hex)); }

// A folder of (empty) files, given as names relative to it.
struct VideoFolder {
  QTemporaryDir dir;
  QString path;
  explicit VideoFolder(const QStringList& names, const QString& sub = QStringLiteral("videos")) {
    path = QDir::toNativeSeparators(dir.path() + u'/' + sub);
    QDir().mkpath(path);
    for (const QString& n : names) touch(n);
  }
  QString file(const QString& name) const { return paths::join(path, name); }
  void touch(const QString& name) const {
    QFile f(file(name));
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot create file");
  }
};

QString row(const QString& name, const QString& status = QStringLiteral("待機中")) {
  return QStringLiteral("  ") + name + QStringLiteral("  [") + status + u']';
}

}  // namespace

class TestVideoListOps : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void chosenFolderIsSavedThenScanned();
  void cancelledPickersChangeNothing();
  void scanWithoutVideosShowsThePlaceholderUntilFilesAreAdded();
  void addingSkipsDuplicatesAndSubtitledFiles_data();
  void addingSkipsDuplicatesAndSubtitledFiles();
  void deleting();
  void clearing();
  void refreshDropsAddedFilesAndRestoresWaitingRows();
  void refreshWithoutAFolderOnlyLogs();
  void statusUpdateRewritesOneRow_data();
  void statusUpdateRewritesOneRow();
  void previewPrefersTheSubtitledVideo();
  void previewFailureIsLogged();
};

void TestVideoListOps::chosenFolderIsSavedThenScanned() {
  VideoFolder videos({"b.mp4", "A.MOV", "c.Mp4", "x_subtitled.mp4", ".hidden.mp4", "note.txt"},
                     QStringLiteral("動画 [new]"));
  AppFixture fx;
  SubtitleTool& app = fx.start();
  // Pickers hand back paths with forward slashes on every platform.
  fx.platform.folder_answers.push_back(QDir::fromNativeSeparators(videos.path));
  app._select_folder();

  QCOMPARE(fx.platform.folder_titles, QStringList{"処理対象フォルダを選択してください"});
  QCOMPARE(app.folder_path, videos.path);
  const SettingsRecord saved = load_settings();
  QCOMPARE(settings_last_folder(saved), videos.path);
  QCOMPARE(settings_theme(saved), QStringLiteral("dark"));

  QCOMPARE(fx.entries(), (QStringList{videos.file("A.MOV"), videos.file("b.mp4"),
                                      videos.file("c.Mp4")}));
  QCOMPARE(fx.rows(), (QStringList{row("A.MOV"), row("b.mp4"), row("c.Mp4")}));
  QCOMPARE(app.count_label->text(), QStringLiteral("3件"));
  QCOMPARE(app.status_var(), QStringLiteral("3件の動画ファイルを検出しました"));
  QCOMPARE(fx.log_lines(), QStringList{"3件の動画ファイルを検出しました（MP4/MOV対応）"});
}

void TestVideoListOps::cancelledPickersChangeNothing() {
  AppFixture fx;
  SubtitleTool& app = fx.start();
  app._select_folder();
  app._add_files();
  QVERIFY(!QFile::exists(SETTINGS_FILE));
  QCOMPARE(app.listbox->count(), 0);
  QCOMPARE(app.log_text->toPlainText(), QString());
  QCOMPARE(app.status_var(), QStringLiteral("動画ファイルを選択してください"));
  // The file picker was asked with its four filters, the first in effect.
  QCOMPARE(fx.platform.file_picks.size(), 1);
  const auto& pick = fx.platform.file_picks[0];
  QCOMPARE(pick.title, QStringLiteral("追加する動画ファイルを選択してください"));
  QCOMPARE(pick.filters.size(), 4);
  const QStringList labels{"動画ファイル", "MP4ファイル", "MOVファイル", "全てのファイル"};
  const QStringList patterns{"*.mp4 *.MP4 *.mov *.MOV", "*.mp4 *.MP4", "*.mov *.MOV", "*.*"};
  for (int i = 0; i < 4; ++i) {
    QCOMPARE(pick.filters[i].label, labels[i]);
    QCOMPARE(pick.filters[i].patterns, patterns[i]);
  }
}

void TestVideoListOps::scanWithoutVideosShowsThePlaceholderUntilFilesAreAdded() {
  VideoFolder full({"1.mp4", "2.mp4", "3.mp4", "4.mov", "5.MOV"});
  VideoFolder empty({"readme.txt"});
  AppFixture fx;
  SubtitleTool& app = fx.start();
  fx.platform.folder_answers = {full.path, empty.path};
  app._select_folder();
  QCOMPARE(app.listbox->count(), 5);
  const int log_before = fx.log_lines().size();

  app._select_folder();
  QCOMPARE(fx.rows(), QStringList{kPlaceholder});
  QCOMPARE(app.video_files->size(), 0);
  QCOMPARE(app.count_label->text(), QStringLiteral("0件"));
  QCOMPARE(app.status_var(), QStringLiteral("動画ファイルが見つかりません"));
  QCOMPARE(fx.log_lines().size(), log_before);

  // Nothing addable: the placeholder stays.
  fx.platform.files_answers.push_back({empty.file("x_subtitled.mp4")});
  app._add_files();
  QCOMPARE(fx.rows(), QStringList{kPlaceholder});

  fx.platform.files_answers.push_back({full.file("1.mp4"), full.file("4.mov")});
  app._add_files();
  QCOMPARE(fx.rows(), (QStringList{row("1.mp4"), row("4.mov")}));
  QCOMPARE(app.count_label->text(), QStringLiteral("2件"));
  QCOMPARE(app.status_var(), QStringLiteral("2件の動画ファイルが登録されています"));
  QCOMPARE(fx.log_lines().last(), QStringLiteral("2件の動画ファイルを追加しました"));

  app._update_listbox_status(0, QStringLiteral("完了"));
  QCOMPARE(fx.rows(), (QStringList{row("1.mp4", "完了"), row("4.mov")}));
}

void TestVideoListOps::addingSkipsDuplicatesAndSubtitledFiles_data() {
  QTest::addColumn<QStringList>("listed");
  QTest::addColumn<QStringList>("picked");
  QTest::addColumn<QStringList>("expected");
  QTest::addColumn<QString>("log");

  QTest::newRow("one of three added")
      << QStringList{"a.mp4"} << QStringList{"A.MP4", "b_subtitled.mp4", "c.mov"}
      << QStringList{"a.mp4", "c.mov"} << "1件の動画ファイルを追加しました";
  QTest::newRow("same file twice in one pick")
      << QStringList{} << QStringList{"d.mp4", "D.mp4", "e.mp4"}
      << QStringList{"d.mp4", "e.mp4"} << "2件の動画ファイルを追加しました";
  QTest::newRow("only duplicates")
      << QStringList{"a.mp4"} << QStringList{"a.mp4", "A.mp4"} << QStringList{"a.mp4"}
      << "追加できるファイルがありませんでした（重複または字幕付き動画）";
  QTest::newRow("capital Subtitled is a source")
      << QStringList{} << QStringList{"X_Subtitled.mp4", "x_subtitled.mp4"}
      << QStringList{"X_Subtitled.mp4"} << "1件の動画ファイルを追加しました";
  QTest::newRow("what the scan would not list, under the filter for all files")
      << QStringList{} << QStringList{"notes.txt", ".clip.mp4"} << QStringList{}
      << "追加できるファイルがありませんでした（重複または字幕付き動画）";
}

void TestVideoListOps::addingSkipsDuplicatesAndSubtitledFiles() {
  QFETCH(QStringList, listed);
  QFETCH(QStringList, picked);
  QFETCH(QStringList, expected);
  QFETCH(QString, log);
  // Only names: the folder may be named like a subtitled video.
  VideoFolder folder({}, QStringLiteral("trip_subtitled"));
  AppFixture fx;
  SubtitleTool& app = fx.start();
  auto full = [&](const QStringList& names) {
    QStringList out;
    for (const QString& n : names) out << folder.file(n);
    return out;
  };
  if (!listed.isEmpty()) {
    fx.platform.files_answers.push_back(full(listed));
    app._add_files();
  }
  const VideoList* before = app.video_files.get();
  fx.platform.files_answers.push_back(full(picked));
  app._add_files();
  QCOMPARE(fx.entries(), full(expected));
  QCOMPARE(app.video_files.get(), before);  // changed in place
  QStringList rows;
  for (const QString& n : expected) rows << row(n);
  QCOMPARE(fx.rows(), rows);
  QCOMPARE(fx.log_lines().last(), log);
  QCOMPARE(app.count_label->text(), QString::number(expected.size()) + QStringLiteral("件"));
}

void TestVideoListOps::deleting() {
  VideoFolder folder({"a.mp4", "b.mp4", "c.mp4"});
  AppFixture fx;
  SubtitleTool& app = fx.start();

  app._delete_selected();  // empty list, nothing selected
  QCOMPARE(fx.platform.boxes.size(), 1);
  QCOMPARE(fx.platform.boxes[0].kind, QStringLiteral("info"));
  QCOMPARE(fx.platform.boxes[0].title, QStringLiteral("確認"));
  QCOMPARE(fx.platform.boxes[0].text, QStringLiteral("削除する動画を選択してください。"));

  fx.platform.folder_answers.push_back(folder.path);
  app._select_folder();
  const VideoList* before = app.video_files.get();
  app.listbox->setCurrentRow(1);
  app._delete_selected();
  QCOMPARE(fx.entries(), (QStringList{folder.file("a.mp4"), folder.file("c.mp4")}));
  QCOMPARE(app.video_files.get(), before);
  QCOMPARE(fx.rows(), (QStringList{row("a.mp4"), row("c.mp4")}));
  QVERIFY(app.listbox->selectedItems().isEmpty());
  QCOMPARE(app.count_label->text(), QStringLiteral("2件"));
  QCOMPARE(app.status_var(), QStringLiteral("2件の動画ファイルが登録されています"));
  QCOMPARE(fx.log_lines().last(), QStringLiteral("削除しました: b.mp4"));

  app.listbox->setCurrentRow(0);
  app._delete_selected();
  app.listbox->setCurrentRow(0);
  app._delete_selected();
  QCOMPARE(app.listbox->count(), 0);
  QCOMPARE(app.count_label->text(), QStringLiteral("0件"));
  QCOMPARE(app.status_var(), QStringLiteral("0件の動画ファイルが登録されています"));
  QCOMPARE(fx.log_lines().last(), QStringLiteral("削除しました: c.mp4"));

  // The placeholder row cannot be deleted.
  VideoFolder empty({});
  fx.platform.folder_answers.push_back(empty.path);
  app._select_folder();
  app.listbox->setCurrentRow(0);
  const int boxes = fx.platform.boxes.size();
  const int lines = fx.log_lines().size();
  app._delete_selected();
  QCOMPARE(fx.rows(), QStringList{kPlaceholder});
  QCOMPARE(fx.platform.boxes.size(), boxes);
  QCOMPARE(fx.log_lines().size(), lines);
}

void TestVideoListOps::clearing() {
  VideoFolder folder({"a.mp4", "b.mp4"});
  AppFixture fx;
  SubtitleTool& app = fx.start();
  app._clear_all();  // empty: no question
  QVERIFY(fx.platform.boxes.isEmpty());

  fx.platform.folder_answers.push_back(folder.path);
  app._select_folder();
  const VideoListPtr old_list = app.video_files;

  fx.platform.yes_no_answers = {false};
  app._clear_all();
  QCOMPARE(fx.platform.boxes.size(), 1);
  QCOMPARE(fx.platform.boxes[0].kind, QStringLiteral("question"));
  QCOMPARE(fx.platform.boxes[0].title, QStringLiteral("確認"));
  QCOMPARE(fx.platform.boxes[0].text, QStringLiteral("リスト内の全ての動画を削除しますか？"));
  QCOMPARE(app.listbox->count(), 2);
  QCOMPARE(app.video_files, old_list);

  fx.platform.yes_no_answers = {true};
  app._clear_all();
  QVERIFY(app.video_files != old_list);
  QCOMPARE(old_list->size(), 2);  // a run holding the old list keeps its entries
  QCOMPARE(app.video_files->size(), 0);
  QCOMPARE(app.listbox->count(), 0);
  QCOMPARE(app.count_label->text(), QStringLiteral("0件"));
  QCOMPARE(app.status_var(), QStringLiteral("動画ファイルを選択してください"));
  QCOMPARE(fx.log_lines().last(), QStringLiteral("リストをクリアしました"));
  QCOMPARE(settings_last_folder(load_settings()), folder.path);

  app._refresh_files();  // the same folder again
  QCOMPARE(app.listbox->count(), 2);
}

void TestVideoListOps::refreshDropsAddedFilesAndRestoresWaitingRows() {
  VideoFolder folder({"a.mp4", "b.mp4"});
  VideoFolder other({"z.mp4"});
  AppFixture fx;
  SubtitleTool& app = fx.start();
  fx.platform.folder_answers.push_back(folder.path);
  app._select_folder();
  fx.platform.files_answers.push_back({other.file("z.mp4")});
  app._add_files();
  app._update_listbox_status(0, QStringLiteral("完了"));
  app._update_listbox_status(1, QStringLiteral("エラー"));

  app._refresh_files();
  QCOMPARE(fx.rows(), (QStringList{row("a.mp4"), row("b.mp4")}));
  for (int i = 0; i < app.listbox->count(); ++i)
    QCOMPARE(app.listbox->item(i)->foreground().style(), Qt::NoBrush);
}

void TestVideoListOps::refreshWithoutAFolderOnlyLogs() {
  AppFixture fx;
  SubtitleTool& app = fx.start();
  app._refresh_files();
  QCOMPARE(fx.log_lines(), QStringList{"フォルダが見つかりません。フォルダを選択してください。"});
  QCOMPARE(app.listbox->count(), 0);
  QCOMPARE(app.status_var(), QStringLiteral("動画ファイルを選択してください"));

  // A folder that has gone since it was chosen: the old rows stay.
  auto folder = std::make_unique<VideoFolder>(QStringList{"a.mp4"});
  fx.platform.folder_answers.push_back(folder->path);
  app._select_folder();
  folder.reset();
  app._refresh_files();
  QCOMPARE(fx.rows(), QStringList{row("a.mp4")});
  QCOMPARE(fx.log_lines().last(), QStringLiteral("フォルダが見つかりません。フォルダを選択してください。"));
}

void TestVideoListOps::statusUpdateRewritesOneRow_data() {
  QTest::addColumn<QString>("theme");
  QTest::addColumn<qsizetype>("index");
  QTest::addColumn<QString>("status");
  QTest::addColumn<int>("role");  // offset of the expected colour's role in Palette

  const int yellow = int(offsetof(Palette, yellow) / sizeof(const char*));
  const int green = int(offsetof(Palette, green) / sizeof(const char*));
  const int red = int(offsetof(Palette, red) / sizeof(const char*));
  const int text_main = int(offsetof(Palette, text_main) / sizeof(const char*));
  for (const char* theme : {"dark", "light"}) {
    const QString t = QString::fromLatin1(theme);
    QTest::addRow("%s running", theme) << t << qsizetype(1) << "処理中..." << yellow;
    QTest::addRow("%s done", theme) << t << qsizetype(0) << "完了" << green;
    QTest::addRow("%s error", theme) << t << qsizetype(2) << "エラー" << red;
    QTest::addRow("%s waiting", theme) << t << qsizetype(1) << "待機中" << text_main;
    QTest::addRow("%s other text", theme) << t << qsizetype(1) << "何か" << text_main;
    QTest::addRow("%s past the end", theme) << t << qsizetype(3) << "完了" << -1;
    QTest::addRow("%s far past the end", theme) << t << qsizetype(1000) << "完了" << -1;
    QTest::addRow("%s negative", theme) << t << qsizetype(-1) << "完了" << -1;
  }
}

void TestVideoListOps::statusUpdateRewritesOneRow() {
  QFETCH(QString, theme);
  QFETCH(qsizetype, index);
  QFETCH(QString, status);
  QFETCH(int, role);
  VideoFolder folder({"a.mp4", "b.mp4", "c.mp4"});
  AppFixture fx;
  if (theme == u"light") fx.write_settings(R"({"theme": "light"})");
  SubtitleTool& app = fx.start();
  fx.platform.folder_answers.push_back(folder.path);
  app._select_folder();
  app.listbox->setCurrentRow(int(std::clamp<qsizetype>(index, 0, 2)));
  const QStringList before = fx.rows();

  app._update_listbox_status(index, status);
  QStringList expected = before;
  if (role >= 0) {
    expected[index] = row(QStringList{"a.mp4", "b.mp4", "c.mp4"}[index], status);
    const auto* roles = reinterpret_cast<const char* const*>(app.T);
    QCOMPARE(app.listbox->item(int(index))->foreground().color(), rgb(roles[role]));
    QVERIFY(!app.listbox->item(int(index))->isSelected());
  }
  QCOMPARE(fx.rows(), expected);
  QCOMPARE(app.listbox->count(), 3);
}

void TestVideoListOps::previewPrefersTheSubtitledVideo() {
  VideoFolder folder({"trip.MOV", "trip_subtitled.mp4", "plain.mp4"});
  AppFixture fx;
  SubtitleTool& app = fx.start();
  fx.platform.files_answers.push_back({folder.file("trip.MOV"), folder.file("plain.mp4")});
  app._add_files();

  app._preview_video();  // nothing selected
  QVERIFY(fx.platform.opened.isEmpty());

  app.listbox->setCurrentRow(0);
  app._preview_video();
  app.listbox->setCurrentRow(1);
  app._preview_video();
  QCOMPARE(fx.platform.opened,
           (QStringList{folder.file("trip_subtitled.mp4"), folder.file("plain.mp4")}));
  QCOMPARE(fx.log_lines().mid(1),
           (QStringList{"プレビュー再生: trip_subtitled.mp4", "プレビュー再生: plain.mp4"}));
  // A double click on the list reaches the preview.
  app.root->show();
  QVERIFY(QTest::qWaitForWindowExposed(app.root));
  const QRect r = app.listbox->visualItemRect(app.listbox->item(1));
  // A user's double click: a click that selects, then the second press.
  QTest::mouseClick(app.listbox->viewport(), Qt::LeftButton, {}, r.center());
  QTest::mouseDClick(app.listbox->viewport(), Qt::LeftButton, {}, r.center());
  QCOMPARE(fx.platform.opened.size(), 3);
  QCOMPARE(fx.platform.opened.last(), folder.file("plain.mp4"));

  // The placeholder row plays nothing.
  VideoFolder empty({});
  fx.platform.folder_answers.push_back(empty.path);
  app._select_folder();
  app.listbox->setCurrentRow(0);
  app._preview_video();
  QCOMPARE(fx.platform.opened.size(), 3);
}

void TestVideoListOps::previewFailureIsLogged() {
  VideoFolder folder({"gone.mp4"});
  AppFixture fx;
  SubtitleTool& app = fx.start();
  fx.platform.folder_answers.push_back(folder.path);
  app._select_folder();
  QFile::remove(folder.file("gone.mp4"));  // stays listed
  fx.platform.open_results.push_back(QStringLiteral("No such file or directory"));
  app.listbox->setCurrentRow(0);
  app._preview_video();
  QCOMPARE(fx.rows(), QStringList{row("gone.mp4")});
  QCOMPARE(fx.log_lines().mid(1), (QStringList{"プレビュー再生: gone.mp4",
                                               "再生エラー: No such file or directory"}));
}

QTEST_MAIN(TestVideoListOps)
#include "test_video_list_ops.moc"
