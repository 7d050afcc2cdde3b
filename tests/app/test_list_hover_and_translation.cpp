// Two things the native Windows desktop brings out: the row under the pointer
// in the video list, and which Japanese translation file of Qt is loaded.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>
#include <algorithm>
#include <cmath>

#include "app/startup.h"
#include "app_fixture.h"
#include "common/theme.h"

namespace {

// WCAG contrast ratio of two "#rrggbb" colours.
double contrast(const char* a, const char* b) {
  const auto luminance = [](const char* hex) {
    const QColor c(QLatin1StringView{hex});
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

class TestListHoverAndTranslation : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void hover_keeps_rows_readable_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << QStringLiteral("dark");
    QTest::newRow("light") << QStringLiteral("light");
  }
  // The hover fill is visibly a fill of its own, the main text stays easy to
  // read on it, and no status colour loses much of its contrast against the
  // list's own background.
  void hover_keeps_rows_readable() {
    QFETCH(QString, theme);
    const Palette& t = theme_palette(theme);
    const char* hover = list_hover_background(t);
    QVERIFY(QColor(QLatin1StringView{hover}) != QColor(QLatin1StringView{t.bg_card}));
    QVERIFY2(contrast(t.text_main, hover) >= 4.5, hover);
    for (const char* status : {t.text_main, t.green, t.yellow, t.red}) {
      const double on_hover = contrast(status, hover);
      const double on_row = contrast(status, t.bg_card);
      QVERIFY2(on_hover >= 0.7 * on_row,
               qPrintable(QStringLiteral("%1 on %2: %3 against %4 on the row")
                              .arg(QLatin1StringView{status}, QLatin1StringView{hover})
                              .arg(on_hover, 0, 'f', 2)
                              .arg(on_row, 0, 'f', 2)));
    }
  }

  // The list's style sheet carries the hover rule and keeps the selection
  // colours for a selected row under the pointer, in both themes.
  void list_style_has_hover_rule() {
    AppFixture fx;
    SubtitleTool& app = fx.start();
    for (int round = 0; round < 2; ++round) {
      const Palette& t = *app.T;
      const QString sheet = app.listbox->styleSheet();
      QVERIFY2(sheet.contains(QStringLiteral("QListWidget::item:hover { background-color: %1; }")
                                  .arg(QLatin1StringView{list_hover_background(t)})),
               qPrintable(sheet));
      QVERIFY2(sheet.contains(QStringLiteral("QListWidget::item:selected, QListWidget::item:selected:hover "
                                             "{ background-color: %1; color: %2; }")
                                  .arg(QLatin1StringView{t.accent1}, QLatin1StringView{kWhite})),
               qPrintable(sheet));
      app._toggle_theme();
    }
  }

  void translation_file_data() {
    QTest::addColumn<QStringList>("beside_program");  // files in the first folder
    QTest::addColumn<QStringList>("in_qt");            // files in the second
    QTest::addColumn<QString>("expected");             // "first/NAME", "second/NAME" or ""
    QTest::newRow("qt_ja beside the program") << QStringList{"qt_ja.qm"} << QStringList{"qtbase_ja.qm"}
                                              << QStringLiteral("first/qt_ja.qm");
    QTest::newRow("only qtbase_ja beside the program")
        << QStringList{"qtbase_ja.qm"} << QStringList{"qt_ja.qm"} << QStringLiteral("first/qtbase_ja.qm");
    QTest::newRow("both beside the program: qt_ja")
        << QStringList{"qtbase_ja.qm", "qt_ja.qm"} << QStringList{} << QStringLiteral("first/qt_ja.qm");
    QTest::newRow("nothing beside the program: Qt's qtbase_ja")
        << QStringList{} << QStringList{"qtbase_ja.qm"} << QStringLiteral("second/qtbase_ja.qm");
    QTest::newRow("other languages only") << QStringList{"qt_de.qm"} << QStringList{"qtbase_fr.qm"}
                                          << QString();
  }
  void translation_file() {
    QFETCH(QStringList, beside_program);
    QFETCH(QStringList, in_qt);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("first"));
    const QString second = dir.filePath(QStringLiteral("second"));
    QDir().mkpath(first);
    QDir().mkpath(second);
    for (const QString& name : beside_program) QVERIFY(QFile(QDir(first).filePath(name)).open(QIODevice::WriteOnly));
    for (const QString& name : in_qt) QVERIFY(QFile(QDir(second).filePath(name)).open(QIODevice::WriteOnly));
    const QString found = find_japanese_translation({first, QDir(dir.path()).filePath(QStringLiteral("missing")), second});
    QCOMPARE(found, expected.isEmpty() ? QString() : QDir(dir.path()).filePath(expected));
  }

  // Debian ships both files; the real ones load and speak Japanese.
  void qt_translation_loads() {
    // Under Wine, Qt for MinGW has no translations of its own; Debian's
    // folder is reached through the drive that maps the Linux root.
    const QString file = find_japanese_translation(
        {QLibraryInfo::path(QLibraryInfo::TranslationsPath), QStringLiteral("/usr/share/qt6/translations")});
    if (file.isEmpty()) QSKIP("Qt's translations are not installed here");
    QTranslator translator;
    QVERIFY(translator.load(file));
    QCOMPARE(translator.translate("QPlatformTheme", "Cancel"), QStringLiteral("キャンセル"));
  }
};

QTEST_MAIN(TestListHoverAndTranslation)
#include "test_list_hover_and_translation.moc"
