// One UTF-8 sequence read from the start of some bytes: how many bytes it
// takes, whether it is well-formed, and whether only the end of the bytes
// makes it ill-formed. Whole texts with their replacement characters are
// test_text_decode's; what the settings file refuses, test_settings'.
#include <QByteArray>
#include <QTest>

#include <cstdint>

#include "common/utf8.h"

class TestUtf8 : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void read_utf8_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint>("code_point");  // 0xFFFD when ill-formed
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("cut_short");
    auto row = [](const char* name, QByteArray bytes, uint code_point, int length, bool cut_short) {
      QTest::newRow(name) << bytes << code_point << length << cut_short;
    };
    row("ASCII", "A", 'A', 1, false);
    row("NUL", QByteArray(1, '\0'), 0, 1, false);
    row("lowest two-byte", "\xC2\x80", 0x80, 2, false);
    row("highest two-byte", "\xDF\xBF", 0x7FF, 2, false);
    row("lowest three-byte", "\xE0\xA0\x80", 0x800, 3, false);
    row("last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, false);
    row("highest three-byte", "\xEF\xBF\xBF", 0xFFFF, 3, false);
    row("lowest four-byte", "\xF0\x90\x80\x80", 0x10000, 4, false);
    row("highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, false);
    row("only the first sequence", "\xE9\x87\xA3\xE9", 0x91E3, 3, false);
    // Ill-formed: the maximal part that could have begun a sequence.
    row("lone continuation", "\x80", 0xFFFD, 1, false);
    row("overlong C0", "\xC0\xAF", 0xFFFD, 1, false);
    row("overlong E0", "\xE0\x9F\xBF", 0xFFFD, 1, false);
    row("overlong F0", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, false);
    row("surrogate", "\xED\xA0\x80", 0xFFFD, 1, false);
    row("above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false);
    row("F5 lead", "\xF5\x80\x80\x80", 0xFFFD, 1, false);
    row("broken after two of three", "\xE3\x81" "A", 0xFFFD, 2, false);
    row("broken after three of four", "\xF0\x9F\x8E" "A", 0xFFFD, 3, false);
    // Cut short: every byte there fits, the rest may follow.
    row("one of two at the end", "\xC3", 0xFFFD, 1, true);
    row("two of three at the end", "\xE3\x81", 0xFFFD, 2, true);
    row("three of four at the end", "\xF0\x9F\x8E", 0xFFFD, 3, true);
    row("a lead whose second byte would not fit is not cut short", "\xE0\x80", 0xFFFD, 1, false);
  }
  void read_utf8() {
    QFETCH(QByteArray, bytes);
    QFETCH(uint, code_point);
    QFETCH(int, length);
    QFETCH(bool, cut_short);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const Utf8Sequence sequence = ::read_utf8(begin, begin + bytes.size());
    QCOMPARE(uint(sequence.code_point), code_point);
    QCOMPARE(sequence.length, length);
    QCOMPARE(sequence.well_formed, code_point != 0xFFFD);
    QCOMPARE(sequence.cut_short, cut_short);
  }
};

QTEST_APPLESS_MAIN(TestUtf8)
#include "test_utf8.moc"
