// The white space the log skips, the HELP search ignores and the manual search trims.
#include <QTest>

#include "common/unicode_text.h"

using namespace Qt::StringLiterals;

class TestUnicodeText : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void is_blank_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("blank");
    QTest::newRow("empty") << QString() << true;
    const char16_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                               0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char16_t s : spaces)
      QTest::addRow("space U+%04X", unsigned(s)) << QString(3, QChar{s}) << true;
    const char16_t not_spaces[] = {0x08, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0x180E,
                                   0x1FFF, 0x200B, 0x2030, 0x205E, 0xFEFF, 0x3001};
    for (char16_t s : not_spaces)
      QTest::addRow("not space U+%04X", unsigned(s))
          << QStringLiteral(" ") + QChar{s} + QStringLiteral(" ") << false;
    QTest::newRow("text between blanks") << QStringLiteral(" \u3000x\t") << false;
  }
  void is_blank() {
    QFETCH(QString, line);
    QFETCH(bool, blank);
    QCOMPARE(::is_blank(line), blank);
  }

  void trim_keeps_inner_blanks() {
    QCOMPARE(trim_unicode_space(u"\u001C\u3000pip  install\u00A0\u2003"), u"pip  install"_qs);
    QCOMPARE(trim_unicode_space(u"\u200Bx\u200B"), u"\u200Bx\u200B"_qs);
  }
};

QTEST_GUILESS_MAIN(TestUnicodeText)
#include "test_unicode_text.moc"
