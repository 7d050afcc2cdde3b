// The settings file: its exact bytes, what loading makes of damaged files,
// and that saving never leaves a broken file behind.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <clocale>
#include <cmath>
#include <limits>
#include <memory>

#include "app/settings.h"

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/resource.h>
#endif

// QTest asks whether QDebug can print the record; on Windows that looks at
// QDebug's operator for the incomplete MSG, through json's conversion
// operator, which fails to compile. The record is not printed by QDebug.
template <>
struct QTypeTraits::has_ostream_operator<QDebug, SettingsRecord> : std::false_type {};
Q_DECLARE_METATYPE(SettingsRecord)

namespace {

// Test expectations are written with "\n"; the file uses CR LF.
QByteArray crlf(const char* text) {
  QByteArray bytes(text);
  bytes.replace("\n", "\r\n");
  return bytes;
}

QByteArray read_bytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
  return file.readAll();
}

bool write_bytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                    QDir::NoDotAndDotDot,
                                QDir::Name);
}

const QByteArray kDefaultBytes = crlf("{\n  \"theme\": \"dark\",\n  \"last_folder\": \"\"\n}");

}  // namespace

class SettingsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
  }

  void default_record() {
    const SettingsRecord record = default_settings();
    QCOMPARE(serialize_settings(record), kDefaultBytes);
    QCOMPARE(settings_theme(record), QStringLiteral("dark"));
    QCOMPARE(settings_last_folder(record), QString());
  }

  // A record read from an earlier file is written back in the fixed layout.
  void serialize_layout_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("japanese and backslashes")
        << QByteArray(R"({"theme":"light","last_folder":"D:\\動画\\釣り"})")
        << QByteArray("{\r\n  \"theme\": \"light\",\r\n  \"last_folder\": \"D:\\\\動画\\\\釣り\"\r\n}");
    QTest::newRow("empty record") << QByteArray(" {\r\n } ") << QByteArray("{}");
    // No raw literal here: moc misreads \" inside one.
    QTest::newRow("escapes") << QByteArray(
        "{\"t\":\"q\\\"b\\\\s\\/n\\nt\\tr\\rb\\bf\\fu\\u001f\\u0000d\\u007fe\\u00e9f\\ud83d\\udc1f\"}")
                             << QByteArray(
                                    "{\r\n  \"t\": \"q\\\"b\\\\s/n\\nt\\tr\\rb\\bf\\fu\\u001f\\u0000d\x7f"
                                    "eéf🐟\"\r\n}");
    QTest::newRow("keys in file order, japanese key")
        << QByteArray(R"({"z":1,"字幕":"釣り","a":-5})")
        << crlf("{\n  \"z\": 1,\n  \"字幕\": \"釣り\",\n  \"a\": -5\n}");
    QTest::newRow("nested values") << QByteArray(
        R"({"theme":"dark","window":{"size":[800,600],"pos":{},"tags":[],"flags":[true,false,null]},)"
        R"("big":123456789012345678901234567890,"ratio":0.25,"deep":[[1,[2]],{"a":{"b":"c"}}],"last_folder":""})")
                                   << crlf(R"({
  "theme": "dark",
  "window": {
    "size": [
      800,
      600
    ],
    "pos": {},
    "tags": [],
    "flags": [
      true,
      false,
      null
    ]
  },
  "big": 123456789012345678901234567890,
  "ratio": 0.25,
  "deep": [
    [
      1,
      [
        2
      ]
    ],
    {
      "a": {
        "b": "c"
      }
    }
  ],
  "last_folder": ""
})");
    QTest::newRow("numbers keep their text")
        << QByteArray(
               R"({"n":[0,-0,18446744073709551615,-9223372036854775808,1.10,1E+2,-0.0,2.5e-3,)"
               R"(-123456789012345678901234567890,18446744073709551616]})")
        << crlf(R"({
  "n": [
    0,
    0,
    18446744073709551615,
    -9223372036854775808,
    1.10,
    1E+2,
    -0.0,
    2.5e-3,
    -123456789012345678901234567890,
    18446744073709551616
  ]
})");
    QTest::newRow("top-level array") << QByteArray(R"([1,"a",[]])")
                                     << crlf("[\n  1,\n  \"a\",\n  []\n]");
    QTest::newRow("top-level number") << QByteArray(" 42 ") << QByteArray("42");
  }
  void serialize_layout() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    const auto record = parse_settings(input);
    QVERIFY(record.has_value());
    QCOMPARE(serialize_settings(*record), expected);
    // What was written reads back as the same record.
    const auto again = parse_settings(expected);
    QVERIFY(again.has_value());
    QVERIFY(*again == *record);
  }

  // Values that can only come from code, not from a file, still give a readable file.
  void serialize_values_built_in_code_data() {
    QTest::addColumn<SettingsRecord>("record");
    QTest::addColumn<QByteArray>("expected");

    SettingsRecord set_by_app = default_settings();
    settings_set_text(set_by_app, "theme", QStringLiteral("light"));
    settings_set_text(set_by_app, "last_folder", QStringLiteral(u"D:\\動画\\釣り"));
    QTest::newRow("texts set by the application")
        << set_by_app
        << QByteArray("{\r\n  \"theme\": \"light\",\r\n  \"last_folder\": \"D:\\\\動画\\\\釣り\"\r\n}");
    QTest::newRow("doubles") << SettingsRecord{{"a", 0.5}, {"b", 3.0}}
                             << crlf("{\n  \"a\": 0.5,\n  \"b\": 3.0\n}");
    QTest::newRow("non-finite double")
        << SettingsRecord{{"inf", std::numeric_limits<double>::infinity()},
                          {"nan", std::nan("")}}
        << crlf("{\n  \"inf\": null,\n  \"nan\": null\n}");
    QTest::newRow("bytes that are no number")
        << SettingsRecord{{"raw", SettingsRecord::binary({'1', 'x'}, kSettingsNumberTextSubtype)},
                          {"other", SettingsRecord::binary({'1', '2'})}}
        << crlf("{\n  \"raw\": null,\n  \"other\": null\n}");
    QTest::newRow("text that is not utf-8")
        << SettingsRecord{{"t", std::string("a\xff" "b\xe3\x81")}}
        << crlf("{\n  \"t\": \"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\"\n}");
    QTest::newRow("empty object built in code") << SettingsRecord::object() << QByteArray("{}");
  }
  void serialize_values_built_in_code() {
    QFETCH(SettingsRecord, record);
    QFETCH(QByteArray, expected);
    const QByteArray bytes = serialize_settings(record);
    QCOMPARE(bytes, expected);
    QVERIFY(parse_settings(bytes).has_value());
  }

  void parse_accepts_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<SettingsRecord>("expected");

    const SettingsRecord light{{"theme", "light"}, {"last_folder", "x"}};
    QTest::newRow("compact") << QByteArray(R"({"theme":"light","last_folder":"x"})") << light;
    QTest::newRow("white space of every kind")
        << QByteArray(" \t\r\n{ \t\"theme\"\r\n:\n\"light\" ,\t\"last_folder\"  :  \"x\"\r\n}\n\n  ")
        << light;
    QTest::newRow("lf line ends") << QByteArray("{\n  \"theme\": \"light\",\n  \"last_folder\": \"x\"\n}\n")
                                  << light;
    QTest::newRow("top-level array") << QByteArray("[1, 2]") << SettingsRecord::array({1, 2});
    QTest::newRow("top-level number") << QByteArray("7") << SettingsRecord(7);
    QTest::newRow("top-level null") << QByteArray("null") << SettingsRecord(nullptr);
    QTest::newRow("top-level string") << QByteArray("\"light\"") << SettingsRecord("light");
  }
  void parse_accepts() {
    QFETCH(QByteArray, input);
    QFETCH(SettingsRecord, expected);
    const auto record = parse_settings(input);
    QVERIFY(record.has_value());
    QVERIFY2(*record == expected, record->dump().c_str());
  }

  void parse_rejects_data() {
    QTest::addColumn<QByteArray>("input");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("white space only") << QByteArray(" \r\n");
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"theme\":\"light\"}");
    QTest::newRow("byte-order mark alone") << QByteArray("\xEF\xBB\xBF");
    QTest::newRow("latin-1 text") << QByteArray("{\"last_folder\":\"caf\xe9\"}");
    QTest::newRow("shift_jis text") << QByteArray("{\"last_folder\":\"\x93\xae\x89\xe6\"}");
    QTest::newRow("overlong utf-8") << QByteArray("{\"a\":\"\xc0\xaf\"}");
    QTest::newRow("surrogate in utf-8") << QByteArray("{\"a\":\"\xed\xa0\x80\"}");
    QTest::newRow("cut utf-8 sequence") << QByteArray("{\"a\":\"\xe3\x81\"}");
    QTest::newRow("lone surrogate escape") << QByteArray(R"({"a":"\ud800"})");
    QTest::newRow("two values") << QByteArray("{} {}");
    QTest::newRow("trailing text") << QByteArray("{\"theme\":\"light\"} x");
    QTest::newRow("trailing nul") << QByteArray("{}\0", 3);
    QTest::newRow("trailing comma") << QByteArray("{\"theme\":\"light\",}");
    QTest::newRow("single quotes") << QByteArray("{'theme':'light'}");
    QTest::newRow("comment") << QByteArray("{} // note");
    QTest::newRow("unclosed") << QByteArray("{\"theme\":\"light\"");
    QTest::newRow("raw control character") << QByteArray("{\"a\":\"x\ty\"}");
    QTest::newRow("NaN") << QByteArray("{\"a\":NaN}");
    QTest::newRow("leading zero") << QByteArray("{\"a\":01}");
    // Refused instead of overflowing the stack on a later save.
    QTest::newRow("absurd nesting") << QByteArray(100000, '[') + QByteArray(100000, ']');
  }
  void parse_rejects() {
    QFETCH(QByteArray, input);
    QVERIFY(!parse_settings(input).has_value());
  }

  void ordinary_integers_stay_numbers() {
    const auto record = parse_settings(R"({"i":-3,"u":18446744073709551615})");
    QVERIFY(record.has_value());
    QVERIFY((*record)["i"].is_number_integer());
    QCOMPARE((*record)["i"].get<int>(), -3);
    QVERIFY((*record)["u"].is_number_unsigned());
    QCOMPARE((*record)["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  }

  // The last value wins, in the place where the key first stood.
  void duplicate_keys_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("top level") << QByteArray(R"({"theme":"dark","x":1,"theme":"light"})")
                               << crlf("{\n  \"theme\": \"light\",\n  \"x\": 1\n}");
    QTest::newRow("three times") << QByteArray(R"({"a":1,"b":2,"a":3,"c":4,"a":5})")
                                 << crlf("{\n  \"a\": 5,\n  \"b\": 2,\n  \"c\": 4\n}");
    QTest::newRow("object replaced by text")
        << QByteArray(R"({"w":{"x":1},"k":0,"w":"t"})") << crlf("{\n  \"w\": \"t\",\n  \"k\": 0\n}");
    QTest::newRow("nested") << QByteArray(R"({"w":{"x":1,"y":2,"x":[3]}})")
                            << crlf("{\n  \"w\": {\n    \"x\": [\n      3\n    ],\n    \"y\": 2\n  }\n}");
  }
  void duplicate_keys() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    const auto record = parse_settings(input);
    QVERIFY(record.has_value());
    QCOMPARE(serialize_settings(*record), expected);
  }

  void decimal_point_ignores_locale() {
    // Qt applications run with the user's C locale, where the decimal point may be ','.
    const char* const previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    // The set-up script generates de_DE.UTF-8 on Linux; Windows has "de-DE".
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE") &&
        !std::setlocale(LC_NUMERIC, "de-DE"))
      QSKIP("no locale with a decimal comma installed");
    const auto record = parse_settings("{\"r\":0.25}");
    std::setlocale(LC_NUMERIC, saved.c_str());
    QVERIFY(record.has_value());
    QCOMPARE(serialize_settings(*record), crlf("{\n  \"r\": 0.25\n}"));
  }

  // Loading never creates, changes or removes anything at the path.
  void load_falls_back_to_default_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("missing file") << QStringLiteral("missing") << QByteArray();
    QTest::newRow("empty file") << QStringLiteral("file") << QByteArray();
    QTest::newRow("invalid json") << QStringLiteral("file") << QByteArray("{\"theme\": \"light\",");
    QTest::newRow("byte-order mark")
        << QStringLiteral("file") << QByteArray("\xEF\xBB\xBF{\"theme\": \"light\"}");
    QTest::newRow("not utf-8") << QStringLiteral("file")
                               << QByteArray("{\"theme\": \"light\", \"last_folder\": \"\x93\xae\"}");
    QTest::newRow("folder at the path") << QStringLiteral("folder") << QByteArray();
  }
  void load_falls_back_to_default() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    const QString path = dir_->filePath(QStringLiteral("settings.json"));
    if (kind == u"file") QVERIFY(write_bytes(path, content));
    if (kind == u"folder") QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("settings.json")));
    const QDateTime modified = QFileInfo(path).lastModified();

    const SettingsRecord record = load_settings(path);

    QVERIFY2(record == default_settings(), record.dump().c_str());
    const QFileInfo after(path);
    if (kind == u"missing") {
      QVERIFY(!after.exists());
      QVERIFY(entries(dir_->path()).isEmpty());
    } else if (kind == u"folder") {
      QVERIFY(after.isDir());
      QVERIFY(entries(path).isEmpty());
    } else {
      QCOMPARE(read_bytes(path), content);
      QCOMPARE(after.lastModified(), modified);
      QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("settings.json")});
    }
  }

  // Files that cannot be opened whoever runs the tests (permission bits do not
  // bind root): the path leads through a regular file, or the name is longer
  // than a file system allows (255 bytes).
  void load_unreadable_file_data() {
    QTest::addColumn<QString>("name");  // below the test folder
    QTest::newRow("path under a regular file") << QStringLiteral("settings.json/settings.json");
    QTest::newRow("name too long") << QString(256, u'a');
#ifndef Q_OS_WIN
    // Short in characters, too long in the bytes the file system counts.
    QTest::newRow("name too long in UTF-8") << QString(86, QChar(0x91E3));  // 258 bytes
#endif
  }
  void load_unreadable_file() {
    QFETCH(QString, name);
    const QString blocker = dir_->filePath(QStringLiteral("settings.json"));
    const QByteArray content(R"({"theme": "light"})");
    QVERIFY(write_bytes(blocker, content));
    const QString path = dir_->filePath(name);
    QVERIFY(!QFile(path).open(QIODevice::ReadOnly));

    const SettingsRecord record = load_settings(path);

    QVERIFY2(record == default_settings(), record.dump().c_str());
    QCOMPARE(read_bytes(blocker), content);
    QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("settings.json")});
  }

  // Keys other versions wrote survive in their places; new keys go last.
  void round_trip_keeps_unknown_keys() {
    const QString path = dir_->filePath(QStringLiteral("settings.json"));
    const QByteArray earlier(R"({"window": {"w": 800, "h": [1, 2.50]}, "theme": "dark",)"
                             R"( "counter": 123456789012345678901234567890, "last_folder": null})");
    QVERIFY(write_bytes(path, earlier));

    SettingsRecord record = load_settings(path);
    settings_set_text(record, "theme", QStringLiteral("light"));
    const QString folder = QStringLiteral(u"/home/釣り人/動画");
    settings_set_text(record, "last_folder", folder);
    settings_set_text(record, "language", QStringLiteral("ja"));
    QVERIFY(save_settings(record, path));

    // Plain literals: moc's lexer trips over this text inside a raw one.
    const QByteArray expected = crlf(
        "{\n"
        "  \"window\": {\n"
        "    \"w\": 800,\n"
        "    \"h\": [\n"
        "      1,\n"
        "      2.50\n"
        "    ]\n"
        "  },\n"
        "  \"theme\": \"light\",\n"
        "  \"counter\": 123456789012345678901234567890,\n"
        "  \"last_folder\": \"/home/釣り人/動画\",\n"
        "  \"language\": \"ja\"\n"
        "}");
    QCOMPARE(read_bytes(path), expected);
    const SettingsRecord reloaded = load_settings(path);
    QVERIFY(reloaded == record);
    QCOMPARE(settings_theme(reloaded), QStringLiteral("light"));
    QCOMPARE(settings_last_folder(reloaded), folder);
    QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("settings.json")});
  }

  void theme_only_file_gets_folder_after_theme() {
    const QString path = dir_->filePath(QStringLiteral("settings.json"));
    const QByteArray earlier(R"({"theme": "light"})");
    QVERIFY(write_bytes(path, earlier));
    SettingsRecord record = load_settings(path);
    settings_set_text(record, "last_folder", QStringLiteral("C:\\v"));
    QVERIFY(save_settings(record, path));
    QCOMPARE(read_bytes(path), crlf("{\n  \"theme\": \"light\",\n  \"last_folder\": \"C:\\\\v\"\n}"));
  }

  void switching_theme_twice_restores_the_file() {
    const QString path = dir_->filePath(QStringLiteral("settings.json"));
    const QByteArray original = crlf(R"({
  "theme": "dark",
  "extra": {
    "k": [
      1.5e3,
      true
    ]
  },
  "last_folder": "D:\\動画"
})");
    QVERIFY(write_bytes(path, original));

    SettingsRecord record = load_settings(path);
    settings_set_text(record, "theme", QStringLiteral("light"));
    QVERIFY(save_settings(record, path));
    QCOMPARE(settings_theme(load_settings(path)), QStringLiteral("light"));

    record = load_settings(path);
    settings_set_text(record, "theme", QStringLiteral("dark"));
    QVERIFY(save_settings(record, path));
    QCOMPARE(read_bytes(path), original);
  }

  // A save that cannot be made leaves whatever was at the path alone.
  void failed_save_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("parent is a file") << QStringLiteral("parent file");
    QTest::newRow("parent missing") << QStringLiteral("parent missing");
    QTest::newRow("folder at the path") << QStringLiteral("folder");
  }
  void failed_save() {
    QFETCH(QString, kind);
    const QString root = dir_->path();
    QString path;
    if (kind == u"parent file") {
      QVERIFY(write_bytes(dir_->filePath(QStringLiteral("program")), "old"));
      path = dir_->filePath(QStringLiteral("program/settings.json"));
    } else if (kind == u"parent missing") {
      path = dir_->filePath(QStringLiteral("gone/settings.json"));
    } else {
      QVERIFY(QDir(root).mkdir(QStringLiteral("settings.json")));
      QVERIFY(write_bytes(dir_->filePath(QStringLiteral("settings.json/inside")), "x"));
      path = dir_->filePath(QStringLiteral("settings.json"));
    }
    const QStringList before = entries(root);

    QVERIFY(!save_settings(default_settings(), path));

    QCOMPARE(entries(root), before);
    if (kind == u"parent file") QCOMPARE(read_bytes(dir_->filePath(QStringLiteral("program"))), QByteArray("old"));
    if (kind == u"folder") {
      QVERIFY(QFileInfo(path).isDir());
      QCOMPARE(read_bytes(dir_->filePath(QStringLiteral("settings.json/inside"))), QByteArray("x"));
    }
  }

#ifdef Q_OS_LINUX
  // The write fails half-way (file size limit): the old file must stay whole.
  // Elsewhere a failure is injected instead (test_settings_save.cpp).
  void interrupted_save_keeps_old_file() {
    const QString path = dir_->filePath(QStringLiteral("settings.json"));
    QVERIFY(save_settings(default_settings(), path));

    SettingsRecord big = default_settings();
    settings_set_text(big, "last_folder", QString(20000, QLatin1Char('x')));

    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = save_settings(big, path);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    QVERIFY(!written);
    QCOMPARE(read_bytes(path), kDefaultBytes);
    QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("settings.json")});
  }
#endif

  void theme_and_folder_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("folder");

    const QString dark = QStringLiteral("dark");
    QTest::newRow("light with folder") << QByteArray(R"({"theme":"light","last_folder":"D:\\動画"})")
                                       << QStringLiteral("light") << QStringLiteral(u"D:\\動画");
    QTest::newRow("dark") << QByteArray(R"({"theme":"dark","last_folder":""})") << dark << QString();
    QTest::newRow("keys missing") << QByteArray("{}") << dark << QString();
    QTest::newRow("unknown theme") << QByteArray(R"({"theme":"blue"})") << dark << QString();
    QTest::newRow("theme in other case") << QByteArray(R"({"theme":"Light"})") << dark << QString();
    QTest::newRow("theme with blank") << QByteArray(R"({"theme":"light "})") << dark << QString();
    QTest::newRow("empty theme") << QByteArray(R"({"theme":""})") << dark << QString();
    QTest::newRow("null values") << QByteArray(R"({"theme":null,"last_folder":null})") << dark
                                 << QString();
    QTest::newRow("numbers") << QByteArray(R"({"theme":1,"last_folder":2})") << dark << QString();
    QTest::newRow("containers") << QByteArray(R"({"theme":["light"],"last_folder":{"p":"x"}})")
                                << dark << QString();
    QTest::newRow("booleans") << QByteArray(R"({"theme":true,"last_folder":false})") << dark
                              << QString();
    QTest::newRow("only folder") << QByteArray(R"({"last_folder":"/v"})") << dark
                                 << QStringLiteral("/v");
    QTest::newRow("top-level array") << QByteArray(R"(["light","/v"])") << dark << QString();
    QTest::newRow("top-level text") << QByteArray(R"("light")") << dark << QString();
    QTest::newRow("top-level null") << QByteArray("null") << dark << QString();
    QTest::newRow("top-level number") << QByteArray("1") << dark << QString();
  }
  void theme_and_folder() {
    QFETCH(QByteArray, input);
    QFETCH(QString, theme);
    QFETCH(QString, folder);
    const auto record = parse_settings(input);
    QVERIFY(record.has_value());
    QCOMPARE(settings_theme(*record), theme);
    QCOMPARE(settings_last_folder(*record), folder);
  }

  void set_text_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("existing key keeps its place")
        << QByteArray(R"({"last_folder":"a","x":0,"theme":"dark"})") << QByteArray("theme")
        << QStringLiteral("light")
        << crlf("{\n  \"last_folder\": \"a\",\n  \"x\": 0,\n  \"theme\": \"light\"\n}");
    QTest::newRow("new key goes last") << QByteArray(R"({"x":0})") << QByteArray("theme")
                                       << QStringLiteral("light")
                                       << crlf("{\n  \"x\": 0,\n  \"theme\": \"light\"\n}");
    QTest::newRow("wrong type replaced") << QByteArray(R"({"last_folder":[1],"theme":"dark"})")
                                         << QByteArray("last_folder") << QStringLiteral(u"E:\\釣果")
                                         << crlf("{\n  \"last_folder\": \"E:\\\\釣果\",\n  \"theme\": \"dark\"\n}");
    QTest::newRow("top-level array") << QByteArray(R"(["light"])") << QByteArray("theme")
                                     << QStringLiteral("light")
                                     << crlf("{\n  \"theme\": \"light\",\n  \"last_folder\": \"\"\n}");
    QTest::newRow("top-level null") << QByteArray("null") << QByteArray("last_folder")
                                    << QStringLiteral("/v")
                                    << crlf("{\n  \"theme\": \"dark\",\n  \"last_folder\": \"/v\"\n}");
    QTest::newRow("top-level number") << QByteArray("3") << QByteArray("other")
                                      << QStringLiteral("y")
                                      << crlf("{\n  \"theme\": \"dark\",\n  \"last_folder\": \"\",\n  \"other\": \"y\"\n}");
  }
  void set_text() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, expected);
    auto record = parse_settings(input);
    QVERIFY(record.has_value());
    settings_set_text(*record, key.constData(), value);
    QCOMPARE(serialize_settings(*record), expected);
  }

  void settings_file_in_program_folder() {
    const QString saved = SETTINGS_FILE;
    const QString expected =
        QDir::toNativeSeparators(dir_->path() + QStringLiteral("/settings.json"));
    init_settings_file(dir_->path() + QLatin1Char('/'));
    QCOMPARE(SETTINGS_FILE, expected);
    init_settings_file(dir_->path());
    QCOMPARE(SETTINGS_FILE, expected);

    QVERIFY(load_settings() == default_settings());
    QVERIFY(!QFileInfo::exists(expected));
    SettingsRecord record = default_settings();
    settings_set_text(record, "theme", QStringLiteral("light"));
    QVERIFY(save_settings(record));
    QCOMPARE(settings_theme(load_settings(expected)), QStringLiteral("light"));
    QVERIFY(load_settings() == record);
    SETTINGS_FILE = saved;
  }

 private:
  std::unique_ptr<QTemporaryDir> dir_;
};

QTEST_GUILESS_MAIN(SettingsTest)
#include "test_settings.moc"
