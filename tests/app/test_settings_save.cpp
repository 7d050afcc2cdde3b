// Saving the settings file when things go wrong: the write in place where no
// temporary file can be made beside the file, failures in the middle of a
// write, and (on Windows) files that are read-only or held open by another
// program.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

#include "app/settings.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

QByteArray read_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

[[maybe_unused]] bool write_bytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Which file a path names: the same number after a write in place, a new one
// after a replacement.
std::optional<quint64> file_identity(const QString& path) {
#ifdef Q_OS_WIN
  const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
#else
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  return quint64(st.st_ino);
#endif
}

SettingsRecord record_with_folder(int length) {
  SettingsRecord r = default_settings();
  settings_set_text(r, "last_folder", QString(length, QLatin1Char('x')));
  return r;
}

#ifdef Q_OS_WIN
// Another program's handle on the file, with the sharing it allows.
class HeldFile {
 public:
  HeldFile(const QString& path, DWORD share)
      : h_(CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                       GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool is_open() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

bool set_read_only(const QString& path, bool read_only) {
  const std::wstring p = QDir::toNativeSeparators(path).toStdWString();
  return SetFileAttributesW(p.c_str(), read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}
#endif

}  // namespace

class TestSettingsSave : public QObject {
  Q_OBJECT

  std::optional<QTemporaryDir> dir_;
  QString path_;

 private Q_SLOTS:
  void init() {
    dir_.emplace();
    QVERIFY(dir_->isValid());
    path_ = dir_->filePath(QStringLiteral("settings.json"));
  }
  void cleanup() {
#ifdef Q_OS_WIN
    set_read_only(path_, false);
#endif
    dir_.reset();
  }

  // No temporary file can be made: the file itself is rewritten, whether the
  // new content is shorter, as long or longer than the old.
  void in_place_when_no_temporary_file_data() {
    QTest::addColumn<int>("old_length");
    QTest::addColumn<int>("new_length");
    QTest::newRow("shorter") << 500 << 3;
    QTest::newRow("same length") << 40 << 40;
    QTest::newRow("longer") << 0 << 5000;
  }
  void in_place_when_no_temporary_file() {
    QFETCH(int, old_length);
    QFETCH(int, new_length);
    QVERIFY(save_settings(record_with_folder(old_length), path_));
    const auto before = file_identity(path_);
    QVERIFY(before.has_value());

    const SettingsRecord record = record_with_folder(new_length);
    QVERIFY(save_settings(record, path_, {.no_temp_file = true}));
    QCOMPARE(read_bytes(path_), serialize_settings(record));
    QCOMPARE(file_identity(path_), before);  // the same file, written in place
    QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("settings.json")});
  }

  // The write in place stops in the middle: the old bytes are written back,
  // and the file has its old length again.
  void in_place_failure_keeps_old_content_data() {
    QTest::addColumn<int>("old_length");
    QTest::addColumn<int>("new_length");
    QTest::addColumn<qint64>("stop_after");
    QTest::newRow("longer, nothing written") << 100 << 3000 << qint64(0);
    QTest::newRow("longer, stops in the tail") << 100 << 3000 << qint64(1000);
    QTest::newRow("longer, stops over the old bytes") << 100 << 3000 << qint64(2950);
    QTest::newRow("shorter, stops at once") << 3000 << 100 << qint64(0);
    QTest::newRow("shorter, stops at the last byte") << 3000 << 100 << qint64(140);
    QTest::newRow("same length, half written") << 200 << 200 << qint64(120);
  }
  void in_place_failure_keeps_old_content() {
    QFETCH(int, old_length);
    QFETCH(int, new_length);
    QFETCH(qint64, stop_after);
    QVERIFY(save_settings(record_with_folder(old_length), path_));
    const QByteArray old = read_bytes(path_);
    QVERIFY(serialize_settings(record_with_folder(new_length)).size() > stop_after);

    QVERIFY(!save_settings(record_with_folder(new_length), path_,
                           {.no_temp_file = true, .stop_after = stop_after}));
    QCOMPARE(read_bytes(path_), old);
    QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("settings.json")});
  }

  // Where the file does not exist, the write in place does not create it: a
  // folder that refuses a temporary file refuses a new file as well.
  void in_place_never_creates_the_file() {
    QVERIFY(!save_settings(default_settings(), path_, {.no_temp_file = true}));
    QVERIFY(entries(dir_->path()).isEmpty());
  }

  // The usual replacement stops in the middle: the old file stays whole and
  // no temporary file is left.
  void interrupted_replacement_keeps_old_file() {
    QVERIFY(save_settings(default_settings(), path_));
    const QByteArray old = read_bytes(path_);
    QVERIFY(!save_settings(record_with_folder(20000), path_, {.stop_after = 100}));
    QCOMPARE(read_bytes(path_), old);
    QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("settings.json")});
  }

#ifdef Q_OS_WIN
  // A save puts a new, complete file in the old one's place (a new file
  // identity) rather than writing over the old bytes, and leaves nothing else.
  void save_replaces_the_file() {
    QVERIFY(save_settings(default_settings(), path_));
    const auto before = file_identity(path_);
    QVERIFY(before.has_value());
    const SettingsRecord record = record_with_folder(50);
    QVERIFY(save_settings(record, path_));
    QCOMPARE(read_bytes(path_), serialize_settings(record));
    QVERIFY(file_identity(path_).has_value());
    QVERIFY(file_identity(path_) != before);
    QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("settings.json")});
  }

  // The file cannot be replaced or written: every save fails in silence and
  // leaves the old content, with or without a temporary file.
  void blocked_file_keeps_old_content_data() {
    QTest::addColumn<QString>("block");
    QTest::addColumn<bool>("no_temp_file");
    for (const bool no_temp : {false, true}) {
      const char* how = no_temp ? ", no temporary file" : "";
      QTest::addRow("read-only%s", how) << QStringLiteral("read-only") << no_temp;
      QTest::addRow("held, shared for reading only%s", how) << QStringLiteral("share-read") << no_temp;
      QTest::addRow("held, not shared%s", how) << QStringLiteral("share-none") << no_temp;
    }
  }
  void blocked_file_keeps_old_content() {
    QFETCH(QString, block);
    QFETCH(bool, no_temp_file);
    QVERIFY(save_settings(default_settings(), path_));
    const QByteArray old = read_bytes(path_);

    std::unique_ptr<HeldFile> held;
    if (block == u"read-only") QVERIFY(set_read_only(path_, true));
    if (block == u"share-read") held = std::make_unique<HeldFile>(path_, FILE_SHARE_READ);
    if (block == u"share-none") held = std::make_unique<HeldFile>(path_, 0);
    if (held) QVERIFY(held->is_open());

    QVERIFY(!save_settings(record_with_folder(300), path_, {.no_temp_file = no_temp_file}));
    held.reset();
    set_read_only(path_, false);
    QCOMPARE(read_bytes(path_), old);
    QCOMPARE(entries(dir_->path()), QStringList{QStringLiteral("settings.json")});
  }

  // A file that another program holds without letting others read it: the
  // default record, and the file is left as it is.
  void load_of_a_file_held_without_sharing() {
    const QByteArray content(R"({"theme": "light"})");
    QVERIFY(write_bytes(path_, content));
    {
      HeldFile held(path_, 0);
      QVERIFY(held.is_open());
      QVERIFY(load_settings(path_) == default_settings());
    }
    QCOMPARE(read_bytes(path_), content);
    QVERIFY(load_settings(path_) != default_settings());
  }
#endif
};

QTEST_GUILESS_MAIN(TestSettingsSave)
#include "test_settings_save.moc"
