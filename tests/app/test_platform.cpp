// The real desktop side of the platform seam, where it can run headless.
#include <cerrno>
#include <cstring>
#include <QTemporaryDir>
#include <QTest>

#include "app/platform.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

class TestPlatform : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void filterStringKeepsOrderAndLabels() {
    const QString filter = qt_filter_string({{QStringLiteral("動画ファイル"), QStringLiteral("*.mp4 *.MP4")},
                                             {QStringLiteral("全てのファイル"), QStringLiteral("*.*")}});
    QCOMPARE(filter, QStringLiteral("動画ファイル (*.mp4 *.MP4);;全てのファイル (*.*)"));
  }

  void openingAMissingFileSaysWhy() {
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("gone 釣り.mp4"));
    DesktopPlatform platform;
    const QString error = platform.open_with_default_app(missing);
#ifdef Q_OS_WIN
    // The system's own words for the failure, as FormatMessage gives them.
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, ERROR_FILE_NOT_FOUND, 0,
                                   reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QVERIFY(n > 0);
    const QString expected = QString::fromWCharArray(text, int(n)).trimmed();
    LocalFree(text);
    QCOMPARE(error, expected);
#else
    QCOMPARE(error, QString::fromLocal8Bit(std::strerror(ENOENT)) + QStringLiteral(": ") + missing);
#endif
  }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
