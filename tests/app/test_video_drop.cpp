// Which paths join the video list, whether picked or dropped, and how a drop
// is sorted into what is taken and what is left out. Pure functions: the
// folders of a drop are named by the test, not looked up on a disk.
#include <QMimeData>
#include <QSet>
#include <QtTest>

#include "app/video_drop.h"
#include "app/video_scan.h"
#include "common/paths.h"

using namespace Qt::StringLiterals;

namespace {

// A full path below an imagined root, as Qt spells it ('/'), and in the system's form.
#ifdef Q_OS_WIN
const QString kRoot = u"C:/釣り/"_s;
#else
const QString kRoot = u"/釣り/"_s;
#endif
QString qt_path(const QString& name) {
  return kRoot + name;
}
QString sys(const QString& name) {
  return paths::to_system_separators(qt_path(name));
}
QStringList sys(const QStringList& names) {
  QStringList out;
  for (const QString& n : names) out << sys(n);
  return out;
}

VideoList list_of(const QStringList& names) {
  VideoList list;
  for (const QString& n : names) list.append(sys(n));
  return list;
}

// The plan of a drop of `dropped`: a name ending in '/' is a folder, one with
// a scheme a link.
DropPlan plan_of(const QStringList& dropped) {
  QList<QUrl> urls;
  QSet<QString> folders;
  for (const QString& entry : dropped) {
    if (entry.contains(u"://"_s)) {
      urls << QUrl(entry);
    } else if (entry.endsWith(u'/')) {
      folders.insert(qt_path(entry.chopped(1)));
      urls << QUrl::fromLocalFile(qt_path(entry.chopped(1)));
    } else {
      urls << QUrl::fromLocalFile(qt_path(entry));
    }
  }
  return plan_drop(urls, [&](const QString& path) { return folders.contains(path); });
}

}  // namespace

class TestVideoDrop : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void filesToAddSkipDuplicatesAndSubtitledNames_data();
  void filesToAddSkipDuplicatesAndSubtitledNames();
  void dropIsSortedIntoTakenAndLeftOut_data();
  void dropIsSortedIntoTakenAndLeftOut();
  void dragIsTakenOnlyWhenItAddsSomething_data();
  void dragIsTakenOnlyWhenItAddsSomething();
  void percentEncodedUrlsGiveTheirFiles();
};

void TestVideoDrop::filesToAddSkipDuplicatesAndSubtitledNames_data() {
  QTest::addColumn<QStringList>("listed");
  QTest::addColumn<QStringList>("picked");  // as the picker gives them, with '/'
  QTest::addColumn<QStringList>("added");

  QTest::newRow("new files keep the picked order")
      << QStringList{"z.mp4"} << QStringList{"c.mp4", "a.MOV", "b.mp4"}
      << QStringList{"c.mp4", "a.MOV", "b.mp4"};
  QTest::newRow("listed in other letter case")
      << QStringList{"Clip.mp4"} << QStringList{"CLIP.MP4", "clip.mp4", "new.mp4"}
      << QStringList{"new.mp4"};
  QTest::newRow("twice in one pick: the first stays")
      << QStringList{} << QStringList{"d.mp4", "D.mp4", "e.mp4"} << QStringList{"d.mp4", "e.mp4"};
  QTest::newRow("letter case beyond ASCII")
      << QStringList{"Ärger.mp4"} << QStringList{"ärger.MP4", "ＡＢ.mp4", "ａｂ.mp4"}
      << QStringList{"ＡＢ.mp4"};
  QTest::newRow("subtitled names left out, other spellings kept")
      << QStringList{} << QStringList{"x_subtitled.mp4", "X_Subtitled.mp4", "y_SUBTITLED.mov"}
      << QStringList{"X_Subtitled.mp4", "y_SUBTITLED.mov"};
  QTest::newRow("only the file name counts") << QStringList{} << QStringList{"trip_subtitled/a.mp4"}
                                             << QStringList{"trip_subtitled/a.mp4"};
  // Whatever the picker's filter showed, only what the folder scan would list.
  QTest::newRow("only videos, as the scan counts them")
      << QStringList{} << QStringList{"notes.txt", "noext", ".clip.mp4", "a.mov", "b.mp4.part"}
      << QStringList{"a.mov"};
  QTest::newRow("nothing new") << QStringList{"a.mp4"} << QStringList{"A.mp4", "a_subtitled.mp4"}
                               << QStringList{};
}

void TestVideoDrop::filesToAddSkipDuplicatesAndSubtitledNames() {
  QFETCH(QStringList, listed);
  QFETCH(QStringList, picked);
  QFETCH(QStringList, added);
  QStringList raw;
  for (const QString& n : picked) raw << qt_path(n);
  // Separators are the system's: backslashes on Windows.
  QCOMPARE(files_to_add(list_of(listed), raw), sys(added));
}

void TestVideoDrop::dropIsSortedIntoTakenAndLeftOut_data() {
  // Entries: a name ending in '/' is a folder; one with a scheme is a link.
  QTest::addColumn<QStringList>("dropped");
  QTest::addColumn<QString>("folder");
  QTest::addColumn<QStringList>("videos");
  QTest::addColumn<QString>("log");

  QTest::newRow("videos in any letter case, Japanese names and blanks")
      << QStringList{"動画 1.MP4", "b c.Mov", "d.mp4", "e.mOV"} << QString()
      << QStringList{"動画 1.MP4", "b c.Mov", "d.mp4", "e.mOV"} << QString();
  QTest::newRow("subtitled files go on to the picker's rule")
      << QStringList{"a_subtitled.mp4", "a.mp4"} << QString()
      << QStringList{"a_subtitled.mp4", "a.mp4"} << QString();
  QTest::newRow("other kinds of file")
      << QStringList{"a.mp4", "note.txt", "clip.mkv", "mp4", "x.mp4.txt", "動画.mp４"} << QString()
      << QStringList{"a.mp4"}
      << u"ドロップされた5件は追加しませんでした（MP4/MOV以外のファイル）"_s;
  QTest::newRow("a hidden video is none, as for the folder scan")
      << QStringList{".clip.mp4", "b.mp4"} << QString() << QStringList{"b.mp4"}
      << u"ドロップされた1件は追加しませんでした（MP4/MOV以外のファイル）"_s;
  QTest::newRow("one folder alone")
      << QStringList{"釣行 2024/"} << u"釣行 2024"_s << QStringList{} << QString();
  QTest::newRow("a folder named like a video is a folder")
      << QStringList{"trip.mp4/"} << u"trip.mp4"_s << QStringList{} << QString();
  QTest::newRow("a folder with files")
      << QStringList{"f/", "a.mp4", "b.txt"} << QString() << QStringList{"a.mp4"}
      << u"ドロップされた2件は追加しませんでした（MP4/MOV以外のファイル1件、ファイルと一緒のフォルダ1件）"_s;
  QTest::newRow("a folder with files that are not videos")
      << QStringList{"b.txt", "f/"} << QString() << QStringList{}
      << u"ドロップされた2件は追加しませんでした（MP4/MOV以外のファイル1件、ファイルと一緒のフォルダ1件）"_s;
  QTest::newRow("several folders") << QStringList{"f/", "g/", "h/"} << QString() << QStringList{}
                                   << u"ドロップされた3件は追加しませんでした（複数のフォルダ）"_s;
  QTest::newRow("several folders and a video")
      << QStringList{"f/", "a.mov", "g/"} << QString() << QStringList{"a.mov"}
      << u"ドロップされた2件は追加しませんでした（複数のフォルダ）"_s;
  QTest::newRow("links that are not local files")
      << QStringList{"https://example.com/a.mp4", "a.mp4", "ftp://example.com/b.mov"} << QString()
      << QStringList{"a.mp4"} << u"ドロップされた2件は追加しませんでした（ローカルファイル以外）"_s;
  QTest::newRow("every reason at once")
      << QStringList{"f/", "g/", "n.txt", "https://example.com/a.mp4", "v.mp4"} << QString()
      << QStringList{"v.mp4"}
      << u"ドロップされた4件は追加しませんでした（MP4/MOV以外のファイル1件、複数のフォルダ2件、ローカルファイル以外1件）"_s;
  QTest::newRow("nothing") << QStringList{} << QString() << QStringList{} << QString();
}

void TestVideoDrop::dropIsSortedIntoTakenAndLeftOut() {
  QFETCH(QStringList, dropped);
  QFETCH(QString, folder);
  QFETCH(QStringList, videos);
  QFETCH(QString, log);
  const DropPlan plan = plan_of(dropped);
  QCOMPARE(plan.folder, folder.isEmpty() ? QString() : sys(folder));
  QCOMPARE(plan.videos, sys(videos));
  QCOMPARE(drop_left_out_line(plan), log);
  QCOMPARE(plan.left_out() == 0, log.isEmpty());
}

// The list answers a drag by whether the drop would change it; a drag it
// refuses shows no sign of being taken (tests/app/test_list_drop.cpp).
void TestVideoDrop::dragIsTakenOnlyWhenItAddsSomething_data() {
  QTest::addColumn<QStringList>("listed");
  QTest::addColumn<QStringList>("dropped");
  QTest::addColumn<bool>("taken");

  QTest::newRow("a video") << QStringList{} << QStringList{"a.mp4"} << true;
  QTest::newRow("one folder alone, even without videos")
      << QStringList{"a.mp4"} << QStringList{"empty/"} << true;
  QTest::newRow("a new video among listed ones")
      << QStringList{"a.mp4"} << QStringList{"A.MP4", "b.mov"} << true;
  QTest::newRow("only other kinds of file")
      << QStringList{} << QStringList{"note.txt", "clip.mkv", ".clip.mp4"} << false;
  QTest::newRow("only subtitled videos") << QStringList{} << QStringList{"x_subtitled.mp4"} << false;
  QTest::newRow("only listed videos, in other letter case")
      << QStringList{"a.mp4", "b.mov"} << QStringList{"A.mp4", "B.MOV"} << false;
  QTest::newRow("several folders") << QStringList{} << QStringList{"f/", "g/"} << false;
  QTest::newRow("a folder with a file that is no video")
      << QStringList{} << QStringList{"f/", "note.txt"} << false;
  QTest::newRow("only a link") << QStringList{} << QStringList{"https://example.com/a.mp4"} << false;
  QTest::newRow("nothing") << QStringList{"a.mp4"} << QStringList{} << false;
}

void TestVideoDrop::dragIsTakenOnlyWhenItAddsSomething() {
  QFETCH(QStringList, listed);
  QFETCH(QStringList, dropped);
  QFETCH(bool, taken);
  QCOMPARE(drop_adds_something(plan_of(dropped), list_of(listed)), taken);
}

void TestVideoDrop::percentEncodedUrlsGiveTheirFiles() {
  // What a file manager puts in text/uri-list: UTF-8, percent-encoded.
  QMimeData mime;
#ifdef Q_OS_WIN
  mime.setData(u"text/uri-list"_s,
               "file:///C:/%E9%87%A3%E3%82%8A/%E5%8B%95%E7%94%BB%20a.MP4\r\n"
               "file://server/share/b%23c.mov\r\n");
  const QStringList expected{u"C:\\釣り\\動画 a.MP4"_s, u"\\\\server\\share\\b#c.mov"_s};
#else
  mime.setData(u"text/uri-list"_s,
               "file:///%E9%87%A3%E3%82%8A/%E5%8B%95%E7%94%BB%20a.MP4\r\n"
               "file:///tmp/b%23c.mov\r\n");
  const QStringList expected{u"/釣り/動画 a.MP4"_s, u"/tmp/b#c.mov"_s};
#endif
  const DropPlan plan = plan_drop(mime.urls(), [](const QString&) { return false; });
  QCOMPARE(plan.videos, expected);
  QCOMPARE(plan.left_out(), 0);
}

QTEST_APPLESS_MAIN(TestVideoDrop)
#include "test_video_drop.moc"
