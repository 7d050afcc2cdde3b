// Files and folders dropped onto the video list of the main window, with the
// events delivered to the window as the platform delivers them: what only the
// window shows. How a drop is sorted, what it adds and whether it is taken at
// all are test_video_drop's.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QImage>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "app_fixture.h"
#include "common/paths.h"
#include "common/theme.h"
#include "drag_drop.h"
#include "test_support.h"

using test_support::TempFolder;

namespace {

QString row(const QString& name, const QString& status = QStringLiteral("待機中")) {
  return QStringLiteral("  ") + name + QStringLiteral("  [") + status + u']';
}

QColor rgb(const char* hex) {
  return QColor(QLatin1StringView(hex));
}

// A shown window and a folder tree to drag from:
//   videos/  釣り 動画.MP4, b.mov, a.mp4, x_subtitled.mp4, X_Subtitled.mov, note.txt, clip.mkv
//   more/    m1.mp4, M2.MOV        other/  o.mp4        empty/  readme.txt
struct DropWindow {
  TempFolder tmp;
  AppFixture fx;
  SubtitleTool& app;

  explicit DropWindow(const char* theme = "dark") : app(start(fx, theme)) {
    for (const char* name :
         {"videos/釣り 動画.MP4", "videos/b.mov", "videos/a.mp4", "videos/x_subtitled.mp4",
          "videos/X_Subtitled.mov", "videos/note.txt", "videos/clip.mkv", "more/m1.mp4",
          "more/M2.MOV", "other/o.mp4", "empty/readme.txt"}) {
      tmp.write_file(QString::fromUtf8(name));
    }
    app.root->show();
    if (!QTest::qWaitForWindowExposed(app.root)) qFatal("window not shown");
  }
  static SubtitleTool& start(AppFixture& fx, const char* theme) {
    fx.write_settings(QByteArray(R"({"theme": ")") + theme + "\"}");
    return fx.start();
  }

  // `name` below the tree, in the system's form; a trailing '/' is dropped.
  QString path(QString name) const {
    if (name.endsWith(u'/')) name.chop(1);
    return tmp.file(name);
  }
  // What Explorer or a file manager puts in the drag: file URLs, or links as given.
  QList<QUrl> urls(const QStringList& names) const {
    QList<QUrl> out;
    for (const QString& n : names)
      out << (n.contains(u"://") ? QUrl(n)
                                 : QUrl::fromLocalFile(QDir::fromNativeSeparators(path(n))));
    return out;
  }
  // Fills the list as a user would first: a name ending in '/' chosen with the
  // folder button, the others with the file picker.
  void fill(const QStringList& names) {
    QStringList picked;
    for (const QString& n : names) {
      if (n.endsWith(u'/')) {
        fx.platform.folder_answers.push_back(QDir::fromNativeSeparators(path(n)));
        app._select_folder();
      } else {
        picked << QDir::fromNativeSeparators(path(n));
      }
    }
    if (!picked.isEmpty()) {
      fx.platform.files_answers.push_back(picked);
      app._add_files();
    }
  }
  // Drops onto the list and carries out what the drop queued.
  bool drop(const QStringList& names) {
    const bool taken = drop_urls(app.listbox->viewport(), urls(names));
    app.flush_ui_updates();
    return taken;
  }

  // The list's colours as drawn: its outline (the frame's pixel and the list's
  // own edge inside it), and its ground below the rows.
  QColor outline() const { return app.list_outer->grab().toImage().pixelColor(0, 0); }
  QColor inner_edge() const { return app.listbox->grab().toImage().pixelColor(0, 0); }
  QColor ground() const {
    const QImage image = app.listbox->viewport()->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() - 2);
  }
};

}  // namespace

class TestListDrop : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void dropAddsAsThePickerOrScansAsTheFolderButton_data();
  void dropAddsAsThePickerOrScansAsTheFolderButton();
  void refusedDragChangesNothing_data();
  void refusedDragChangesNothing();
  void dropAnswersCopyNeverMove_data();
  void dropAnswersCopyNeverMove();
  void listShowsItTakesTheDragInThePaletteColours_data();
  void listShowsItTakesTheDragInThePaletteColours();
  void dragOverOtherPartsOfTheWindowIsNotTheList();
};

void TestListDrop::dropAddsAsThePickerOrScansAsTheFolderButton_data() {
  QTest::addColumn<QStringList>("before");   // filled first (see DropWindow::fill)
  QTest::addColumn<QStringList>("dropped");  // '/' ends a folder; "://" makes a link
  QTest::addColumn<QStringList>("entries");  // the list afterwards
  QTest::addColumn<QStringList>("rows");     // only where they differ from the entries' rows
  QTest::addColumn<QStringList>("log");      // lines the drop adds
  QTest::addColumn<QString>("status");
  QTest::addColumn<QString>("last_folder");  // saved setting afterwards

  const QString none;
  QTest::newRow("Japanese names with blanks, any letter case")
      << QStringList{} << QStringList{"videos/釣り 動画.MP4", "videos/b.mov"}
      << QStringList{"videos/釣り 動画.MP4", "videos/b.mov"} << QStringList{}
      << QStringList{"2件の動画ファイルを追加しました"} << "2件の動画ファイルが登録されています"
      << none;
  QTest::newRow("appended after the listed, duplicates and subtitled left to the picker's rule")
      << QStringList{"videos/a.mp4"}
      << QStringList{"videos/A.MP4", "videos/x_subtitled.mp4", "videos/X_Subtitled.mov",
                     "videos/b.mov"}
      << QStringList{"videos/a.mp4", "videos/X_Subtitled.mov", "videos/b.mov"} << QStringList{}
      << QStringList{"2件の動画ファイルを追加しました"} << "3件の動画ファイルが登録されています"
      << none;
  QTest::newRow("other kinds of file left out and logged")
      << QStringList{} << QStringList{"videos/note.txt", "videos/a.mp4", "videos/clip.mkv"}
      << QStringList{"videos/a.mp4"} << QStringList{}
      << QStringList{"1件の動画ファイルを追加しました",
                     "ドロップされた2件は追加しませんでした（MP4/MOV以外のファイル）"}
      << "1件の動画ファイルが登録されています" << none;
  QTest::newRow("one folder alone is chosen and scanned")
      << QStringList{"videos/a.mp4"} << QStringList{"more/"}
      << QStringList{"more/M2.MOV", "more/m1.mp4"} << QStringList{}
      << QStringList{"2件の動画ファイルを検出しました（MP4/MOV対応）"}
      << "2件の動画ファイルを検出しました"
      << "more";
  QTest::newRow("one folder without videos shows the placeholder")
      << QStringList{"videos/"} << QStringList{"empty/"} << QStringList{}
      << QStringList{"  動画ファイルが見つかりません（MP4・MOV対応）"} << QStringList{}
      << "動画ファイルが見つかりません"
      << "empty";
  QTest::newRow("videos dropped on the placeholder row replace it")
      << QStringList{"empty/"} << QStringList{"other/o.mp4"} << QStringList{"other/o.mp4"}
      << QStringList{} << QStringList{"1件の動画ファイルを追加しました"}
      << "1件の動画ファイルが登録されています"
      << "empty";
}

void TestListDrop::dropAddsAsThePickerOrScansAsTheFolderButton() {
  QFETCH(QStringList, before);
  QFETCH(QStringList, dropped);
  QFETCH(QStringList, entries);
  QFETCH(QStringList, rows);
  QFETCH(QStringList, log);
  QFETCH(QString, status);
  QFETCH(QString, last_folder);
  DropWindow w;
  w.fill(before);
  const QString folder_before = w.app.folder_path;
  const qsizetype log_before = w.fx.log_lines().size();
  const VideoList* list_before = w.app.video_files.get();

  QVERIFY(w.drop(dropped));

  QStringList expected_entries;
  QStringList expected_rows = rows;
  for (const QString& e : entries) {
    expected_entries << w.path(e);
    if (rows.isEmpty()) expected_rows << row(paths::file_name(e));
  }
  QCOMPARE(w.fx.entries(), expected_entries);
  QCOMPARE(w.fx.rows(), expected_rows);
  QCOMPARE(w.app.count_label->text(), QString::number(entries.size()) + QStringLiteral("件"));
  QCOMPARE(w.fx.log_lines().mid(log_before), log);
  QCOMPARE(w.app.status_var(), status);
  const QString saved = settings_last_folder(load_settings());
  if (dropped.size() == 1 && dropped[0].endsWith(u'/')) {
    // As the folder button: saved, and a new list object (a run keeps its own).
    QCOMPARE(w.app.folder_path, w.path(last_folder));
    QCOMPARE(saved, w.path(last_folder));
    QVERIFY(w.app.video_files.get() != list_before);
  } else {
    // As the file picker: the folder stays, the list grows in place.
    QCOMPARE(w.app.folder_path, folder_before);
    QCOMPARE(saved, last_folder.isEmpty() ? QString() : w.path(last_folder));
    QCOMPARE(w.app.video_files.get(), list_before);
  }
}

void TestListDrop::refusedDragChangesNothing_data() {
  QTest::addColumn<QStringList>("before");
  QTest::addColumn<QStringList>("dropped");

  QTest::newRow("only other kinds of file")
      << QStringList{} << QStringList{"videos/note.txt", "videos/clip.mkv"};
  // The window's own list decides.
  QTest::newRow("only listed videos, in other letter case")
      << QStringList{"videos/a.mp4", "videos/b.mov"} << QStringList{"videos/A.mp4", "videos/B.MOV"};
  QTest::newRow("nothing") << QStringList{"videos/a.mp4"} << QStringList{};
}

void TestListDrop::refusedDragChangesNothing() {
  QFETCH(QStringList, before);
  QFETCH(QStringList, dropped);
  DropWindow w;
  w.fill(before);
  const QStringList entries = w.fx.entries();
  const QStringList rows = w.fx.rows();
  const QString log = w.app.log_text->toPlainText();
  const QString status = w.app.status_var();
  const QString folder = w.app.folder_path;
  const QColor outline = w.outline();

  ExternalDrag drag(w.app.listbox->viewport(), w.urls(dropped));
  QVERIFY(!drag.enter());
  QCOMPARE(w.outline(), outline);  // no sign of taking it
  QVERIFY(!drag.drop());
  w.app.flush_ui_updates();

  QCOMPARE(w.fx.entries(), entries);
  QCOMPARE(w.fx.rows(), rows);
  QCOMPARE(w.app.log_text->toPlainText(), log);
  QCOMPARE(w.app.status_var(), status);
  QCOMPARE(w.app.folder_path, folder);
}

void TestListDrop::dropAnswersCopyNeverMove_data() {
  QTest::addColumn<int>("offered");
  QTest::addColumn<int>("answer");  // IgnoreAction: refused
  QTest::newRow("Explorer's copy, move and link")
      << int(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction) << int(Qt::CopyAction);
  QTest::newRow("move and link") << int(Qt::MoveAction | Qt::LinkAction) << int(Qt::LinkAction);
  // Answering move could have the source delete the file after the drop.
  QTest::newRow("move only") << int(Qt::MoveAction) << int(Qt::IgnoreAction);
}

void TestListDrop::dropAnswersCopyNeverMove() {
  QFETCH(int, offered);
  QFETCH(int, answer);
  DropWindow w;
  ExternalDrag drag(w.app.listbox->viewport(), w.urls({"videos/a.mp4"}), Qt::DropActions(offered));
  QCOMPARE(drag.enter(), answer != Qt::IgnoreAction);
  QCOMPARE(int(drag.action()), answer);
  QCOMPARE(drag.drop(), answer != Qt::IgnoreAction);
  w.app.flush_ui_updates();
  QCOMPARE(w.fx.entries().size(), answer != Qt::IgnoreAction ? 1 : 0);
  QVERIFY(QFileInfo::exists(w.path("videos/a.mp4")));
}

void TestListDrop::listShowsItTakesTheDragInThePaletteColours_data() {
  QTest::addColumn<QString>("theme");
  QTest::newRow("dark") << "dark";
  QTest::newRow("light") << "light";
}

void TestListDrop::listShowsItTakesTheDragInThePaletteColours() {
  QFETCH(QString, theme);
  DropWindow w(theme == u"dark" ? "dark" : "light");
  const Palette& t = theme_palette(theme);
  QCOMPARE(w.outline(), rgb(t.border));
  QCOMPARE(w.ground(), rgb(t.bg_card));

  {
    ExternalDrag drag(w.app.listbox->viewport(), w.urls({"videos/a.mp4"}));
    QVERIFY(drag.enter());
    QCOMPARE(w.outline(), rgb(t.accent1));
    QCOMPARE(w.inner_edge(), rgb(t.accent1));
    QCOMPARE(w.ground(), rgb(list_hover_background(t)));
    drag.leave();
    QCOMPARE(w.outline(), rgb(t.border));
    QCOMPARE(w.inner_edge(), rgb(t.bg_card));
    QCOMPARE(w.ground(), rgb(t.bg_card));
  }
  {
    // Over the list's scroll bar too.
    ExternalDrag drag(w.app.scrollbar, w.urls({"more/"}));
    QVERIFY(drag.enter());
    QCOMPARE(w.outline(), rgb(t.accent1));
    QVERIFY(drag.drop());
    QCOMPARE(w.outline(), rgb(t.border));
    QCOMPARE(w.ground(), rgb(t.bg_card));
  }
  w.app.flush_ui_updates();
  QCOMPARE(w.fx.entries().size(), 2);
}

void TestListDrop::dragOverOtherPartsOfTheWindowIsNotTheList() {
  DropWindow w;
  for (QWidget* other :
       {static_cast<QWidget*>(w.app.status_label), static_cast<QWidget*>(w.app.folder_btn)}) {
    ExternalDrag drag(other, w.urls({"videos/a.mp4"}));
    QVERIFY(!drag.enter());
    QVERIFY(!drag.drop());
  }
  w.app.flush_ui_updates();
  QCOMPARE(w.fx.entries(), QStringList{});
  QCOMPARE(w.outline(), rgb(w.app.T->border));
}

QTEST_MAIN(TestListDrop)
#include "test_list_drop.moc"
