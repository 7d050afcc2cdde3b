// Decoding of captured output and the log lines a finished step produces.
#include <QRandomGenerator>
#include <QTest>

#include "pipeline/text_decode.h"

Q_DECLARE_METATYPE(ProcessResult)

namespace {

QString cps(std::initializer_list<char32_t> code_points) {
  QString s;
  for (char32_t c : code_points) s.append(QString::fromUcs4(&c, 1));
  return s;
}

QByteArray bytes(std::initializer_list<unsigned char> list) {
  QByteArray b;
  for (unsigned char c : list) b.append(static_cast<char>(c));
  return b;
}

constexpr char32_t R = 0xFFFD;

QStringList sl(std::initializer_list<QStringView> list) {
  QStringList l;
  for (QStringView v : list) l.append(v.toString());
  return l;
}

ProcessResult finished(int exit_code, const QByteArray& out, const QByteArray& err) {
  ProcessResult r;
  r.started = true;
  r.exit_code = exit_code;
  r.out = out;
  r.err = err;
  return r;
}

// The log lines of a finished step, computed the plain way: the whole output
// decoded, normalised and split at once.
QStringList plain_output_lines(const QByteArray& out) {
  QStringList lines;
  const QString text = normalize_newlines(decode_utf8(out));
  for (QStringView line : split_lines(text))
    if (!is_blank(line)) lines.append(QStringLiteral("    ") + line.toString());
  return lines;
}

}  // namespace

class TestTextDecode : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void decode_utf8_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ascii") << QByteArray("fish 123") << QStringLiteral("fish 123");
    QTest::newRow("two-byte") << bytes({0xC3, 0xA9}) << cps({0xE9});
    QTest::newRow("three-byte") << bytes({0xE9, 0x87, 0xA3}) << cps({0x91E3});
    QTest::newRow("four-byte emoji") << bytes({0xF0, 0x9F, 0x8E, 0xA3}) << cps({0x1F3A3});
    QTest::newRow("mixed valid") << QByteArray("a\xF0\x9F\x8E\xA3\xE9\x87\xA3\xC3\xA9z")
                                 << cps({'a', 0x1F3A3, 0x91E3, 0xE9, 'z'});
    QTest::newRow("lowest and highest")
        << bytes({0x00, 0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF, 0xF0,
                  0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF})
        << cps({0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF});
    QTest::newRow("last before surrogates") << bytes({0xED, 0x9F, 0xBF}) << cps({0xD7FF});

    // A sequence cut short is one replacement, however much of it is there.
    QTest::newRow("truncated 2 of 3 at end") << bytes({0xE3, 0x81}) << cps({R});
    QTest::newRow("truncated 3 of 4 at end") << bytes({0xF0, 0x9F, 0x8E}) << cps({R});
    QTest::newRow("truncated 1 of 2 at end") << bytes({'a', 0xC2}) << cps({'a', R});
    QTest::newRow("truncated then ascii") << bytes({0xE3, 0x81, 'A'}) << cps({R, 'A'});
    QTest::newRow("truncated 4 then ascii") << bytes({0xF0, 0x9F, 'A'}) << cps({R, 'A'});
    QTest::newRow("truncated then new sequence")
        << bytes({0xE3, 0x81, 0xE3, 0x81, 0x82}) << cps({R, 0x3042});

    QTest::newRow("lone continuation") << bytes({0x80}) << cps({R});
    QTest::newRow("two continuations") << bytes({0x80, 0xBF, 'x'}) << cps({R, R, 'x'});

    // Ill-formed leads and second bytes: one replacement per byte.
    QTest::newRow("overlong C0") << bytes({0xC0, 0xAF}) << cps({R, R});
    QTest::newRow("overlong C1") << bytes({0xC1, 0xBF}) << cps({R, R});
    QTest::newRow("overlong E0") << bytes({0xE0, 0x80, 0xAF}) << cps({R, R, R});
    QTest::newRow("overlong E0 9F") << bytes({0xE0, 0x9F, 0xBF}) << cps({R, R, R});
    QTest::newRow("overlong F0") << bytes({0xF0, 0x80, 0x80, 0xAF}) << cps({R, R, R, R});
    QTest::newRow("overlong F0 8F") << bytes({0xF0, 0x8F, 0xBF, 0xBF}) << cps({R, R, R, R});
    QTest::newRow("surrogate D800") << bytes({0xED, 0xA0, 0x80}) << cps({R, R, R});
    QTest::newRow("surrogate DFFF") << bytes({0xED, 0xBF, 0xBF}) << cps({R, R, R});
    QTest::newRow("above 10FFFF F4 90") << bytes({0xF4, 0x90, 0x80, 0x80}) << cps({R, R, R, R});
    QTest::newRow("F5 lead") << bytes({0xF5, 0x80, 0x80, 0x80}) << cps({R, R, R, R});
    QTest::newRow("FE FF") << bytes({0xFE, 0xFF}) << cps({R, R});
    QTest::newRow("lead then lead") << bytes({0xC2, 0xC3, 0xA9}) << cps({R, 0xE9});

    // The example of the Unicode standard's U+FFFD substitution section.
    QTest::newRow("unicode example")
        << bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64})
        << cps({'a', R, R, R, 'b', R, 'c', R, R, 'd'});

    // Shift-JIS (cp932) output of a Python left in the ANSI code page.
    QTest::newRow("cp932 シーバス")
        << bytes({0x83, 0x56, 0x81, 0x5B, 0x83, 0x6F, 0x83, 0x58})
        << cps({R, 'V', R, '[', R, 'o', R, 'X'});
    QTest::newRow("cp932 釣り") << bytes({0x92, 0xDE, 0x82, 0xE8}) << cps({R, 0x782, R});
  }
  void decode_utf8() {
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    QCOMPARE(::decode_utf8(input), expected);
  }

  // The ASCII run is copied in blocks; whatever follows it must be found at
  // every position within and after a block.
  void decode_utf8_after_ascii_runs() {
    for (int run = 0; run <= 40; ++run) {
      const QByteArray ascii(run, 'k');
      const QByteArray input = ascii + "\xE9\x87\xA3\xF0\x9F\x8E\xA3\xE3\x81" + ascii;
      const QString expected = QString::fromLatin1(ascii) + cps({0x91E3, 0x1F3A3, R}) +
                               QString::fromLatin1(ascii);
      QCOMPARE(::decode_utf8(input), expected);
    }
  }

  void decode_utf8_round_trips_valid_text() {
    QRandomGenerator rng(20240611);
    for (int round = 0; round < 200; ++round) {
      QString text;
      const int length = rng.bounded(1, 200);
      for (int i = 0; i < length; ++i) {
        char32_t c;
        switch (rng.bounded(4)) {
          case 0: c = rng.bounded(0x80); break;
          case 1: c = rng.bounded(0x80, 0x800); break;
          case 2: c = rng.bounded(0x800, 0xD800); break;
          default: c = rng.bounded(0x10000, 0x110000); break;
        }
        text.append(QString::fromUcs4(&c, 1));
      }
      QCOMPARE(::decode_utf8(text.toUtf8()), text);
    }
  }

  void normalize_newlines_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << QStringLiteral("a\nb") << QStringLiteral("a\nb");
    QTest::newRow("crlf") << QStringLiteral("a\r\nb\r\n") << QStringLiteral("a\nb\n");
    QTest::newRow("lone cr") << QStringLiteral("50%\r75%\r") << QStringLiteral("50%\n75%\n");
    QTest::newRow("cr cr lf") << QStringLiteral("a\r\r\nb") << QStringLiteral("a\n\nb");
    QTest::newRow("lf cr") << QStringLiteral("a\n\rb") << QStringLiteral("a\n\nb");
    QTest::newRow("cr at end") << QStringLiteral("a\r") << QStringLiteral("a\n");
  }
  void normalize_newlines() {
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(::normalize_newlines(input), expected);
  }

  void split_lines_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("one line") << QStringLiteral("a") << sl({u"a"});
    QTest::newRow("final separator") << QStringLiteral("a\n") << sl({u"a"});
    QTest::newRow("empty last line kept") << QStringLiteral("a\n\n") << sl({u"a", u""});
    QTest::newRow("only separator") << QStringLiteral("\n") << sl({u""});
    QTest::newRow("inner empty") << QStringLiteral("a\n\nb") << sl({u"a", u"", u"b"});
    const char16_t separators[] = {0x0A, 0x0B, 0x0C, 0x1C, 0x1D, 0x1E, 0x85, 0x2028, 0x2029};
    for (char16_t s : separators) {
      const QString sep(QChar{s});
      QTest::addRow("separator U+%04X", unsigned(s))
          << QStringLiteral("a") + sep + QStringLiteral("b") + sep << sl({u"a", u"b"});
    }
    const char16_t others[] = {0x09, 0x1F, 0x20, 0xA0, 0x3000, 0x2027, 0x202A};
    for (char16_t s : others) {
      const QString text = QStringLiteral("a") + QChar{s} + QStringLiteral("b");
      QTest::addRow("no separator U+%04X", unsigned(s)) << text << sl({text});
    }
  }
  void split_lines() {
    QFETCH(QString, input);
    QFETCH(QStringList, expected);
    QStringList got;
    for (QStringView line : ::split_lines(input)) got.append(line.toString());
    QCOMPARE(got, expected);
  }

  void step_start_line() {
    QCOMPARE(::step_start_line(u"SRT生成"), QStringLiteral("  \u25B7 SRT生成"));
  }

  void step_log_data() {
    QTest::addColumn<ProcessResult>("result");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("success");

    const QString error = QStringLiteral("  \u2717 エラー: D");
    QTest::newRow("progress with CR")
        << finished(0, "50%\r75%\r100%\n", "") << sl({u"    50%", u"    75%", u"    100%"})
        << true;
    QTest::newRow("CRLF lines") << finished(0, "a\r\nb\r\n", "") << sl({u"    a", u"    b"})
                                << true;
    QTest::newRow("blank and ideographic-space lines skipped")
        << finished(0, "a\n\n \t\n\xE3\x80\x80\nb", "") << sl({u"    a", u"    b"}) << true;
    QTest::newRow("own blanks kept") << finished(0, "  x\ny  \n", "")
                                     << sl({u"      x", u"    y  "}) << true;
    QTest::newRow("other separators") << finished(0, "a\vb\xE2\x80\xA8" "c\xC2\x85", "")
                                      << sl({u"    a", u"    b", u"    c"}) << true;
    QTest::newRow("invalid bytes replaced") << finished(0, "a\xE3\x81" "b\n", "")
                                            << sl({u"    a\uFFFDb"}) << true;
    QTest::newRow("success with only stderr") << finished(0, "", "warning\nmore\n")
                                              << QStringList() << true;
    QTest::newRow("failure tail with blanks")
        << finished(2, "a\n\nb\n", "e1\ne2\ne3\ne4\ne5\n\n\n")
        << sl({u"    a", u"    b", error, u"    e3", u"    e4", u"    e5"}) << false;
    QTest::newRow("failure keeps last five")
        << finished(1, "", "e1\ne2\ne3\ne4\ne5\ne6\ne7\ne8")
        << sl({error, u"    e4", u"    e5", u"    e6", u"    e7", u"    e8"}) << false;
    QTest::newRow("failure tail white space lines")
        << finished(1, "", "x\r\n \t\r\n\xE3\x80\x80\r\n  y \r\n")
        << sl({error, u"    x", u"      y "}) << false;
    QTest::newRow("failure with empty stderr") << finished(1, "", "") << sl({error})
                                               << false;
    ProcessResult crashed = finished(0, "partial\n", "");
    crashed.crashed = true;
    QTest::newRow("crash even with status 0") << crashed << sl({u"    partial", error})
                                              << false;
    ProcessResult not_started;
    not_started.start_error = QStringLiteral("python が見つかりません（検索パスに python がありません）");
    QTest::newRow("not started")
        << not_started
        << sl({error, u"    python が見つかりません（検索パスに python がありません）"})
        << false;
  }
  void step_log() {
    QFETCH(ProcessResult, result);
    QFETCH(QStringList, lines);
    QFETCH(bool, success);
    const StepLog kept = ::step_log(u"D", result);
    QCOMPARE(kept.lines, lines);
    QCOMPARE(kept.success, success);
    const StepLog consumed = ::step_log(u"D", std::move(result));
    QCOMPARE(consumed.lines, lines);
    QCOMPARE(consumed.success, success);
  }

  // Megabytes of output are taken in pieces (from the back when the output is
  // consumed); the lines must be those of the whole taken at once, also where
  // pieces meet CR LF, multi-byte characters and a line longer than a piece.
  void step_log_large_output_matches_whole() {
    QByteArray out;
    QRandomGenerator rng(7);
    const QByteArray endings[] = {"\n", "\r\n", "\r", "\n\n", "\xE2\x80\xA8"};
    const QByteArray words[] = {"釣果", "シーバス", "abc", "  ", "\xE3\x80\x80", "\xF0\x9F\x8E\xA3",
                                "\xE3\x81", "\x80"};
    while (out.size() < 3'500'000) {
      const int n = rng.bounded(1, 40);
      for (int i = 0; i < n; ++i) out += words[rng.bounded(8)];
      out += endings[rng.bounded(5)];
      if (out.size() > 1'200'000 && out.size() < 1'300'000) out += QByteArray(1'500'000, 'L');
    }
    const QStringList expected = plain_output_lines(out);

    ProcessResult shared = finished(0, out, "");
    QCOMPARE(::step_log(u"D", shared).lines, expected);
    const QByteArray other_owner = shared.out;  // shared data must stay as it is
    QCOMPARE(::step_log(u"D", std::move(shared)).lines, expected);
    QCOMPARE(other_owner, out);

    ProcessResult owned = finished(0, out, "");
    owned.out.detach();
    QCOMPARE(::step_log(u"D", std::move(owned)).lines, expected);
  }

  // Output handed over while it arrives comes in pieces cut anywhere: inside a
  // multi-byte character, between CR and LF, inside NEL or LS.
  void builder_matches_whole_for_any_cuts() {
    const QByteArray words[] = {"釣果", "abc", "  ", "\xE3\x80\x80", "\xF0\x9F\x8E\xA3", "\xE3\x81",
                                "\x80", "\r", "\n", "\r\n", "\xC2\x85", "\xE2\x80\xA8",
                                "\xE2\x80\xA9", "\xE2\x80", "\xC2", "\t", "\x1C", "\xE2\x80\x8A"};
    QRandomGenerator rng(5);
    for (int round = 0; round < 500; ++round) {
      QByteArray out;
      for (int n = rng.bounded(0, 120); n > 0; --n) out += words[rng.bounded(18)];
      const QStringList expected = plain_output_lines(out);
      StepLogBuilder builder;
      for (qsizetype pos = 0; pos < out.size();) {
        const qsizetype n = std::min<qsizetype>(rng.bounded(1, 6), out.size() - pos);
        builder.add_output(QByteArrayView(out).sliced(pos, n));
        pos += n;
      }
      QCOMPARE(builder.take_lines(), expected);
    }
  }

  void builder_finish_adds_the_error_lines() {
    StepLogBuilder builder;
    builder.add_output("out 1\nout");
    builder.add_output(" 2");
    const StepLog log = builder.finish(u"D", finished(1, "ignored\n", "e\n"));
    QCOMPARE(log.lines, sl({u"    out 1", u"    out 2", u"  \u2717 エラー: D", u"    e"}));
    QVERIFY(!log.success);
  }

  // last_lines() decodes only the end of the bytes; the result must be the
  // same as for the whole, wherever its window starts.
  void last_lines_matches_whole() {
    const QByteArray endings[] = {"\r\n", "\n", "\r", "\xE2\x80\xA8"};
    const QByteArray fill[] = {"釣", "\xF0\x9F\x8E\xA3", "\xE3\x81", "x", " ", "\x80"};
    QRandomGenerator rng(11);
    for (int round = 0; round < 400; ++round) {
      QByteArray err;
      const int size = rng.bounded(3000, 20000);
      const int longest = rng.bounded(2) ? 60 : 2500;  // many short lines, or few long ones
      while (err.size() < size) {
        for (int n = rng.bounded(longest); n > 0; --n) err += fill[rng.bounded(6)];
        err += endings[rng.bounded(4)];
      }
      if (rng.bounded(2)) err.chop(1);
      QStringList whole;
      const QString text = ::normalize_newlines(::decode_utf8(err));
      for (QStringView line : ::split_lines(text)) whole.append(line.toString());
      const QStringList expected = whole.mid(std::max<qsizetype>(0, whole.size() - 5));
      QCOMPARE(last_lines(err, 5), expected);
    }
  }

  void last_lines_long_multibyte_lines() {
    QByteArray err;
    for (int i = 0; i < 7; ++i) err += QByteArray(20'000, 'a') + "\xE9\x87\xA3" + QByteArray::number(i) + "\r\n";
    err += QByteArray("釣").repeated(9'000);  // no ASCII at all
    const QStringList lines = last_lines(err, 5);
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.last(), QString(9'000, QChar(0x91E3)));
    QCOMPARE(lines.first(), QString(20'000, u'a') + QChar(0x91E3) + u'3');
  }
};

QTEST_APPLESS_MAIN(TestTextDecode)
#include "test_text_decode.moc"
