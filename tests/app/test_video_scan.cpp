// The folder scan against real folders, and the rules by which the video list
// compares, orders and names paths (what a video is: tests/common).
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <array>

#include "app/video_scan.h"
#include "common/paths.h"

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace {

QString sys(const QString& path) {
  return paths::to_system_separators(path);
}

// Creates entries below `root`: a trailing '/' makes a folder, anything else an
// empty file (its folders are made as needed).
void make_entries(const QString& root, const QStringList& entries) {
  for (const QString& entry : entries) {
    const QString full = root + u'/' + entry;
    if (entry.endsWith(u'/')) {
      QVERIFY2(QDir().mkpath(full), qPrintable(full));
      continue;
    }
    QVERIFY2(QDir().mkpath(full.left(full.lastIndexOf(u'/'))), qPrintable(full));
    QFile file(full);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(full));
  }
}

// Entry names of `folder` in the order the system lists them.
QStringList listing_order(const QString& folder) {
  QStringList names;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  while (it.hasNext()) {
    it.next();
    names.append(it.fileName());
  }
  return names;
}

}  // namespace

class TestVideoScan : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void scan_lists_videos_in_code_point_order_data();
  void scan_lists_videos_in_code_point_order();
  void scan_of_unusable_folder_is_empty_data();
  void scan_of_unusable_folder_is_empty();
#ifndef Q_OS_WIN
  // Windows file systems cannot hold two names that differ only in case.
  void scan_keeps_first_listed_of_case_variants_data();
  void scan_keeps_first_listed_of_case_variants();
  void scan_drops_output_before_case_clashes();
#endif
#ifdef Q_OS_LINUX
  // Only Linux file systems store names that are not UTF-8.
  void scan_survives_names_that_are_not_utf8();
#endif

  void picker_patterns_are_the_scans();
  void path_key_ignores_case_data();
  void path_key_ignores_case();
  void codepoint_order_data();
  void codepoint_order();
  void row_text_data();
  void row_text();
};

void TestVideoScan::scan_lists_videos_in_code_point_order_data() {
  QTest::addColumn<QStringList>("entries");   // below the temporary root
  QTest::addColumn<QString>("folder");        // the scanned folder, below the root
  QTest::addColumn<QStringList>("expected");  // names in the folder, in result order

  QTest::newRow("videos among other entries")
      << QStringList{u"v/b.mp4"_s,           u"v/A.MOV"_s,       u"v/c.Mp4"_s,
                     u"v/x_subtitled.mp4"_s, u"v/.hidden.mp4"_s, u"v/note.txt"_s}
      << "v" << QStringList{u"A.MOV"_s, u"b.mp4"_s, u"c.Mp4"_s};
  QTest::newRow("_subtitled counts in lower case only")
      << QStringList{u"v/X_Subtitled.mp4"_s, u"v/y_subtitled.MOV"_s, u"v/z_SUBTITLED.mov"_s,
                     u"v/old_subtitled_v2.mp4"_s}
      << "v" << QStringList{u"X_Subtitled.mp4"_s, u"z_SUBTITLED.mov"_s};
  QTest::newRow("digits are characters, not numbers")
      << QStringList{u"v/clip2.mp4"_s, u"v/clip10.mp4"_s} << "v"
      << QStringList{u"clip10.mp4"_s, u"clip2.mp4"_s};
  QTest::newRow("upper case before lower case")
      << QStringList{u"v/clip1.mp4"_s, u"v/a.mp4"_s, u"v/Clip2.mp4"_s, u"v/B.mov"_s} << "v"
      << QStringList{u"B.mov"_s, u"Clip2.mp4"_s, u"a.mp4"_s, u"clip1.mp4"_s};
  QTest::newRow("latin before japanese before full-width")
      << QStringList{u"v/Ａ.mp4"_s, u"v/釣り.mp4"_s, u"v/z.mp4"_s} << "v"
      << QStringList{u"z.mp4"_s, u"釣り.mp4"_s, u"Ａ.mp4"_s};
  // UTF-16 unit order would put the surrogate pairs first.
  QTest::newRow("characters above U+FFFF after full-width")
      << QStringList{u"v/🎣.mp4"_s, u"v/𠀋.mov"_s, u"v/Ｚ.mp4"_s} << "v"
      << QStringList{u"Ｚ.mp4"_s, u"🎣.mp4"_s, u"𠀋.mov"_s};
  QTest::newRow("extension must end the name")
      << QStringList{u"v/a.mp4.txt"_s, u"v/a.mp"_s, u"v/mp4"_s,   u"v/a.mkv"_s,
                     u"v/a_mp4"_s,     u"v/.mp4"_s, u"v/..mov"_s, u"v/b.MoV"_s}
      << "v" << QStringList{u"b.MoV"_s};
  QTest::newRow("brackets in the folder name are literal")
      << QStringList{u"videos[new]/a.mp4"_s, u"videos[new]/b.mov"_s, u"videosn/decoy.mp4"_s,
                     u"videose/decoy.mp4"_s}
      << "videos[new]" << QStringList{u"a.mp4"_s, u"b.mov"_s};
#ifndef Q_OS_WIN
  // Windows allows neither character in a name.
  QTest::newRow("* and ? in the folder name are literal")
      << QStringList{u"clips*?/a.mp4"_s, u"clipsXY/decoy.mp4"_s, u"clips/decoy.mp4"_s} << "clips*?"
      << QStringList{u"a.mp4"_s};
#endif
  QTest::newRow("matching sub-folder listed, not entered")
      << QStringList{u"v/dir.mp4/inner.mp4"_s, u"v/top.mov"_s} << "v"
      << QStringList{u"dir.mp4"_s, u"top.mov"_s};
  QTest::newRow("other sub-folders not entered")
      << QStringList{u"v/sub/a.mp4"_s, u"v/sub/b.mov"_s, u"v/c.txt"_s} << "v" << QStringList{};
  QTest::newRow("folder itself named _subtitled")
      << QStringList{u"trip_subtitled/a.mp4"_s} << "trip_subtitled" << QStringList{u"a.mp4"_s};
  QTest::newRow("folder given with a trailing separator")
      << QStringList{u"v/a.mp4"_s} << "v/" << QStringList{u"a.mp4"_s};
  QTest::newRow("empty folder") << QStringList{u"v/"_s} << "v" << QStringList{};

  const QString long_name = QString(200, u'x') + u".mp4"_s;
  QStringList awkward{u"v/my clip.mp4"_s, u"v/[1] a.mp4"_s,    u"v/it's.mp4"_s,
                      u"v/-rf.mp4"_s,     u"v/"_s + long_name, u"v/🎣 釣り (2).MOV"_s};
  QStringList awkward_order{u"-rf.mp4"_s,     u"[1] a.mp4"_s, u"it's.mp4"_s,
                            u"my clip.mp4"_s, long_name,      u"🎣 釣り (2).MOV"_s};
#ifndef Q_OS_WIN
  awkward << u"v/say \"hi\".mov"_s;
  awkward_order.insert(4, u"say \"hi\".mov"_s);
#endif
  QTest::newRow("blanks, brackets, quotes, leading dash, long name")
      << awkward << "v" << awkward_order;
}

void TestVideoScan::scan_lists_videos_in_code_point_order() {
  QFETCH(QStringList, entries);
  QFETCH(QString, folder);
  QFETCH(QStringList, expected);

  QTemporaryDir root;
  QVERIFY(root.isValid());
  make_entries(root.path(), entries);
  if (QTest::currentTestFailed()) return;

  // Written out rather than built with paths::join, so a doubled or missing
  // separator shows.
  QString bare_folder = root.path() + u'/' + folder;
  if (bare_folder.endsWith(u'/')) bare_folder.chop(1);
  QStringList expected_paths;
  for (const QString& name : expected) expected_paths << sys(bare_folder + u'/' + name);

  QCOMPARE(scan_folder(sys(root.path() + u'/' + folder)), expected_paths);
}

void TestVideoScan::scan_of_unusable_folder_is_empty_data() {
  QTest::addColumn<QStringList>("entries");
  QTest::addColumn<QString>("folder");  // below the root; "<empty>" for the empty path

  // Folders no one can list, root included (permission bits would not bind it).
  QTest::newRow("missing folder") << QStringList{u"v/a.mp4"_s} << "gone";
  QTest::newRow("path of a video file") << QStringList{u"v/a.mp4"_s} << "v/a.mp4";
  QTest::newRow("path under a regular file") << QStringList{u"v/a.mp4"_s} << "v/a.mp4/w";
  QTest::newRow("name too long") << QStringList{u"v/a.mp4"_s} << QString(256, u'v');
#ifndef Q_OS_WIN
  // Short in characters, too long in the bytes the file system counts.
  QTest::newRow("name too long in UTF-8") << QStringList{u"v/a.mp4"_s}
                                          << QString(86, QChar(0x91E3));  // 258 bytes
#endif
  QTest::newRow("empty path") << QStringList{u"v/a.mp4"_s} << "<empty>";
}

void TestVideoScan::scan_of_unusable_folder_is_empty() {
  QFETCH(QStringList, entries);
  QFETCH(QString, folder);

  QTemporaryDir root;
  QVERIFY(root.isValid());
  make_entries(root.path(), entries);
  if (QTest::currentTestFailed()) return;
  const QString path = folder == u"<empty>"_s ? QString() : sys(root.path() + u'/' + folder);

  QCOMPARE(scan_folder(path), QStringList{});
}

#ifndef Q_OS_WIN
void TestVideoScan::scan_keeps_first_listed_of_case_variants_data() {
  QTest::addColumn<QStringList>("names");  // created in one folder, equal in lower case

  QTest::newRow("name in two cases") << QStringList{u"a.mp4"_s, u"A.mp4"_s};
  QTest::newRow("extension in two cases") << QStringList{u"clip.mp4"_s, u"clip.MP4"_s};
  QTest::newRow("three variants") << QStringList{u"Trip.MOV"_s, u"TRIP.mov"_s, u"trip.mov"_s};
  QTest::newRow("non-ASCII letters") << QStringList{u"Ätna.mp4"_s, u"ätna.mp4"_s};
  // Lower-cases to plain ASCII, so it must clash with the ASCII name.
  QTest::newRow("Kelvin sign and k") << QStringList{u"\u212A.mp4"_s, u"k.mp4"_s};
  QTest::newRow("full-width letters") << QStringList{u"Ｆｉｓｈ.mov"_s, u"ｆｉｓｈ.mov"_s};
}

void TestVideoScan::scan_keeps_first_listed_of_case_variants() {
  QFETCH(QStringList, names);

  QTemporaryDir root;
  QVERIFY(root.isValid());
  const QString folder = root.path() + u"/v"_s;
  QStringList entries;
  for (const QString& name : names) entries << u"v/"_s + name;
  make_entries(root.path(), entries);
  if (QTest::currentTestFailed()) return;
  const QStringList listed = listing_order(folder);
  if (listed.size() != names.size()) QSKIP("the file system does not tell these names apart");

  // Which variant the system lists first is up to the file system; the scan
  // must keep exactly that one.
  QCOMPARE(scan_folder(sys(folder)), QStringList{sys(folder + u'/' + listed.first())});
}

void TestVideoScan::scan_drops_output_before_case_clashes() {
  // Each pair clashes in lower case; the lower-case variant is output and must
  // not shadow its partner, whichever of the two the system lists first.
  QTemporaryDir root;
  QVERIFY(root.isValid());
  QStringList entries;
  QStringList expected;
  for (const QString& stem : {u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s, u"f"_s, u"g"_s, u"h"_s}) {
    entries << u"v/"_s + stem + u"_subtitled.mp4"_s
            << u"v/"_s + stem.toUpper() + u"_SUBTITLED.mp4"_s;
    expected << sys(root.path() + u"/v/"_s + stem.toUpper() + u"_SUBTITLED.mp4"_s);
  }
  make_entries(root.path(), entries);
  if (QTest::currentTestFailed()) return;
  if (listing_order(root.path() + u"/v"_s).size() != entries.size()) {
    QSKIP("the file system does not tell these names apart");
  }
  QCOMPARE(scan_folder(sys(root.path() + u"/v"_s)), expected);
}

#endif  // Q_OS_WIN

#ifdef Q_OS_LINUX
void TestVideoScan::scan_survives_names_that_are_not_utf8() {
  QTemporaryDir root;
  QVERIFY(root.isValid());
  const QByteArray folder = QFile::encodeName(root.path());
  const std::array<const char*, 5> raw_names{"/\xff\xfe.mp4", "/bad\xc3(_subtitled.mp4",
                                             "/bad\xff.txt", "/\xe9t\xe9.MOV", "/ok.mp4"};
  // QTemporaryDir removes by decoded name, which misses these; remove them here.
  const auto remove_raw = qScopeGuard([&] {
    for (const char* raw : raw_names) ::unlink((folder + raw).constData());
  });
  for (const char* raw : raw_names) {
    const int fd = ::open((folder + raw).constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY2(fd >= 0, raw);
    ::close(fd);
  }

  const QStringList found = scan_folder(root.path());

  // How the broken names read back is the decoder's business; only the two
  // videos that are not output may come back, the valid name first.
  QCOMPARE(found.size(), 3);
  QCOMPARE(found.first(), root.path() + u"/ok.mp4"_s);
  for (const QString& path : found) {
    QVERIFY2(path.startsWith(root.path() + u'/'), qPrintable(path));
    QVERIFY2(is_video_name(paths::file_name(path)), qPrintable(path));
    QVERIFY2(!is_subtitled_name(path), qPrintable(path));
  }
}
#endif  // Q_OS_LINUX

void TestVideoScan::picker_patterns_are_the_scans() {
  QCOMPARE(video_patterns(), u"*.mp4 *.MP4 *.mov *.MOV"_s);
  QCOMPARE(video_patterns(u".mp4"), u"*.mp4 *.MP4"_s);
  QCOMPARE(video_patterns(u".MOV"), u"*.mov *.MOV"_s);
  QCOMPARE(video_patterns(u".mkv"), QString());
}

void TestVideoScan::path_key_ignores_case_data() {
  QTest::addColumn<QString>("a");
  QTest::addColumn<QString>("b");
  QTest::addColumn<bool>("same");

  QTest::newRow("ASCII case") << "/V/Trip.MP4"
                              << "/v/trip.mp4" << true;
  QTest::newRow("non-ASCII case") << "/v/ÄTNA.mp4"
                                  << "/v/ätna.mp4" << true;
  QTest::newRow("Kelvin sign lowers to k") << "/v/\u212A.mp4"
                                           << "/v/k.mp4" << true;
  QTest::newRow("full-width case") << "/v/Ａ.mp4"
                                   << "/v/ａ.mp4" << true;
  QTest::newRow("sharp s is not SS") << "/v/ß.mp4"
                                     << "/v/SS.mp4" << false;
  QTest::newRow("trailing blank") << "/v/a.mp4"
                                  << "/v/a.mp4 " << false;
  QTest::newRow("other separator") << "/v/a.mp4"
                                   << "/v\\a.mp4" << false;
}

void TestVideoScan::path_key_ignores_case() {
  QFETCH(QString, a);
  QFETCH(QString, b);
  QFETCH(bool, same);
  QCOMPARE(path_key(a) == path_key(b), same);
}

void TestVideoScan::codepoint_order_data() {
  QTest::addColumn<QString>("a");
  QTest::addColumn<QString>("b");
  QTest::addColumn<int>("order");  // -1: a before b, 0: equal, 1: a after b

  QTest::newRow("equal") << "clip.mp4"
                         << "clip.mp4" << 0;
  QTest::newRow("both empty") << ""
                              << "" << 0;
  QTest::newRow("empty first") << ""
                               << "a" << -1;
  QTest::newRow("prefix first") << "clip"
                                << "clip.mp4" << -1;
  QTest::newRow("upper case first") << "B"
                                    << "a" << -1;
  QTest::newRow("no numeric order") << "clip10"
                                    << "clip2" << -1;
  QTest::newRow("latin before kanji") << "z"
                                      << "釣" << -1;
  QTest::newRow("U+E000 before U+10000") << "\uE000"
                                         << "\U00010000" << -1;
  QTest::newRow("U+FFFF before emoji") << "\uFFFF"
                                       << "🎣" << -1;
  QTest::newRow("full-width before emoji") << "Ｚ.mp4"
                                           << "🎣.mp4" << -1;
  QTest::newRow("U+D7FF before emoji") << "\uD7FF"
                                       << "🎣" << -1;
  QTest::newRow("two emoji, same lead unit") << "🎣"
                                             << "🐟" << -1;
  QTest::newRow("two emoji, different lead units") << "🎣"
                                                   << "𠀋" << -1;
  QTest::newRow("difference after a surrogate pair") << "🎣a"
                                                     << "🎣b" << -1;
}

void TestVideoScan::codepoint_order() {
  QFETCH(QString, a);
  QFETCH(QString, b);
  QFETCH(int, order);
  QCOMPARE(codepoint_less(a, b), order < 0);
  QCOMPARE(codepoint_less(b, a), order > 0);
}

void TestVideoScan::row_text_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("status");
  QTest::addColumn<QString>("text");

  QTest::newRow("full path") << sys(u"/v/trip.mp4"_s) << "待機中"
                             << "  trip.mp4  [待機中]";
  QTest::newRow("blanks and brackets in the name") << sys(u"/v w/[1] my clip.MOV"_s) << "完了"
                                                   << "  [1] my clip.MOV  [完了]";
  QTest::newRow("bare name, empty status") << "a.mp4"
                                           << ""
                                           << "  a.mp4  []";
}

void TestVideoScan::row_text() {
  QFETCH(QString, path);
  QFETCH(QString, status);
  QFETCH(QString, text);
  QCOMPARE(video_row_text(path, status), text);
}

QTEST_GUILESS_MAIN(TestVideoScan)
#include "test_video_scan.moc"
