// Decoding of captured output into lines, whole and piece by piece, with each
// decoding kernel this machine runs.
#include <QRandomGenerator>
#include <QTest>

#include "captured_run.h"
#include "common/unicode_text.h"
#include "pipeline/text_decode.h"

using test_support::lines_of;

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

const char* name_of(DecodeKernel kernel) {
  switch (kernel) {
    case DecodeKernel::scalar: return "scalar";
    case DecodeKernel::sse2: return "SSE2";
    case DecodeKernel::avx2: return "AVX2";
  }
  return "?";
}

// The oracle, written apart from the code under test: the whole output
// decoded at once, then cut as Python's str.splitlines() cuts (CR LF and a
// lone CR as LF; LF, VT, FF, FS, GS, RS, NEL, LS, PS end a line; a separator
// at the very end starts no empty line). With `log`, the lines as the log
// shows them: blank ones left out, four blanks in front.
QStringList whole_lines(const QByteArray& out, bool log = false) {
  const QString text = decode_utf8(out, DecodeKernel::scalar);
  QStringList lines;
  QString line;
  bool open = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    const bool separator = c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x1C ||
                           c == 0x1D || c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!separator) {
      line += QChar(c);
      open = true;
      continue;
    }
    if (c == 0x0D && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    lines.append(line);
    line.clear();
    open = false;
  }
  if (open) lines.append(line);
  if (!log) return lines;
  QStringList shown;
  for (const QString& l : lines) {
    if (!is_blank(l)) shown.append(QStringLiteral("    ") + l);
  }
  return shown;
}

// The lines of blocks taken from a splitter, each block checked to hold its
// count of lines and no more than `per_block`.
bool take_blocks(LineSplitter& splitter, qsizetype per_block, QStringList& into) {
  for (const LineBlock& block : splitter.take_blocks()) {
    const QStringList lines = block.lines();
    if (block.count < 1 || block.count > per_block || lines.size() != block.count) {
      qWarning("a block of %lld lines holds %lld", qlonglong(block.count), qlonglong(lines.size()));
      return false;
    }
    into += lines;
  }
  return true;
}

// Feeds `out` cut at `cuts` (ascending positions) to a splitter and a tail,
// checking on the way that every line is handed over once its LF has come.
// The log's splitter gathers its lines in blocks of two, so that block ends
// fall everywhere.
struct Fed {
  QStringList lines;      // plain
  QStringList log_lines;  // as the log shows them
  QStringList tail;       // the last five
};
Fed feed(const QByteArray& out, const QList<qsizetype>& cuts, DecodeKernel kernel) {
  LineSplitter plain({}, false, kLinesPerBlock, kernel);
  LineSplitter log(QStringLiteral("    "), true, 2, kernel);
  LineTail tail(5, kernel);
  Fed fed;
  qsizetype at = 0;
  QList<qsizetype> ends = cuts;
  ends.append(out.size());
  for (const qsizetype end : ends) {
    const QByteArrayView piece = QByteArrayView(out).sliced(at, end - at);
    plain.add(piece);
    log.add(piece);
    tail.add(piece);
    at = end;
    fed.lines += lines_of(plain.take_blocks());
    if (!take_blocks(log, 2, fed.log_lines)) return {};
    // Past an LF every line up to it is out: nothing waits for a later piece.
    if (at > 0 && out[at - 1] == '\n' && at < out.size()) {
      const QStringList so_far = whole_lines(out.first(at));
      if (fed.lines != so_far) {
        qWarning("after %lld bytes: %lld lines out, %lld expected", qlonglong(at),
                 qlonglong(fed.lines.size()), qlonglong(so_far.size()));
        return {};
      }
    }
  }
  fed.lines += lines_of(plain.finish());
  fed.log_lines += lines_of(log.finish());
  fed.tail = tail.finish();
  return fed;
}

}  // namespace

class TestTextDecode : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QByteArray names;
    for (const DecodeKernel kernel : runnable_decode_kernels()) names += QByteArray(" ") + name_of(kernel);
    qInfo("kernels this machine runs:%s", names.constData());
    QCOMPARE(runnable_decode_kernels().first(), DecodeKernel::scalar);
    QCOMPARE(runnable_decode_kernels().last(), best_decode_kernel());
  }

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
    for (const DecodeKernel kernel : runnable_decode_kernels()) {
      QCOMPARE(::decode_utf8(input, kernel), expected);
      // Cut into lines, the same characters: input without a separator is one
      // line, whether fed whole or a byte at a time.
      if (whole_lines(input) != QStringList{expected}) continue;
      LineSplitter whole({}, false, kLinesPerBlock, kernel);
      whole.add(input);
      LineSplitter bytewise({}, false, kLinesPerBlock, kernel);
      for (const char c : input) bytewise.add(QByteArrayView(&c, 1));
      QCOMPARE(lines_of(whole.finish()), QStringList{expected});
      QCOMPARE(lines_of(bytewise.finish()), QStringList{expected});
    }
  }

  // The ASCII run is copied in blocks; whatever follows it must be found at
  // every position within and after a block.
  void decode_utf8_after_ascii_runs() {
    for (int run = 0; run <= 40; ++run) {
      const QByteArray ascii(run, 'k');
      const QByteArray input = ascii + "\xE9\x87\xA3\xF0\x9F\x8E\xA3\xE3\x81" + ascii;
      const QString expected = QString::fromLatin1(ascii) + cps({0x91E3, 0x1F3A3, R}) +
                               QString::fromLatin1(ascii);
      for (const DecodeKernel kernel : runnable_decode_kernels())
        QCOMPARE(::decode_utf8(input, kernel), expected);
    }
  }

  // The kernels take plain ASCII in blocks of 8, 16 or 32 bytes; a byte that
  // needs a look (a control character, a separator, a character of more than
  // one byte, an ill-formed byte) must be found at every place in a block.
  void special_bytes_after_plain_runs_of_every_length() {
    const QByteArray specials[] = {"\t",   "\n", "\r\n", "\r",   "\x1F", "\x7F", "\x80",
                                   "\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA6",
                                   "\xE3\x81\x82", "\xF0\x9F\x8E\xA3"};
    for (int run = 0; run <= 70; ++run) {
      for (const QByteArray& special : specials) {
        const QByteArray out = QByteArray(run, 'k') + special + QByteArray(run % 7, 'z') + "\n";
        const QStringList expected = whole_lines(out);
        for (const DecodeKernel kernel : runnable_decode_kernels()) {
          LineSplitter splitter({}, false, kLinesPerBlock, kernel);
          splitter.add(out);
          QCOMPARE(lines_of(splitter.finish()), expected);
        }
      }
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
      for (const DecodeKernel kernel : runnable_decode_kernels())
        QCOMPARE(::decode_utf8(text.toUtf8(), kernel), text);
    }
  }

  // Where a line ends, spelled out: the rule the oracle above states too.
  void lines_end_as_python_splitlines_data() {
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("nothing") << QByteArray() << QStringList();
    QTest::newRow("one line") << QByteArray("a") << sl({u"a"});
    QTest::newRow("final separator") << QByteArray("a\n") << sl({u"a"});
    QTest::newRow("empty last line kept") << QByteArray("a\n\n") << sl({u"a", u""});
    QTest::newRow("only a separator") << QByteArray("\n") << sl({u""});
    QTest::newRow("inner empty line") << QByteArray("a\n\nb") << sl({u"a", u"", u"b"});
    QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << sl({u"a", u"b"});
    QTest::newRow("lone CR") << QByteArray("50%\r75%\r") << sl({u"50%", u"75%"});
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << sl({u"a", u"", u"b"});
    QTest::newRow("LF CR") << QByteArray("a\n\rb") << sl({u"a", u"", u"b"});
    QTest::newRow("CR at the end") << QByteArray("a\r") << sl({u"a"});
    const char* separators[] = {"\x0B", "\x0C", "\x1C", "\x1D", "\x1E", "\xC2\x85", "\xE2\x80\xA8",
                                "\xE2\x80\xA9"};
    for (const char* sep : separators) {
      QTest::addRow("separator %s", QByteArray(sep).toHex(' ').constData())
          << QByteArray("a") + sep + "b" + sep << sl({u"a", u"b"});
    }
    const char* others[] = {"\t", "\x1F", " ", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA7",
                            "\xE2\x80\xAA", "\xE2\x81\xA8"};
    for (const char* other : others) {
      const QByteArray out = QByteArray("a") + other + "b";
      QTest::addRow("no separator %s", QByteArray(other).toHex(' ').constData())
          << out << QStringList{QString::fromUtf8(out)};
    }
  }
  void lines_end_as_python_splitlines() {
    QFETCH(QByteArray, out);
    QFETCH(QStringList, lines);
    QCOMPARE(whole_lines(out), lines);
    for (const DecodeKernel kernel : runnable_decode_kernels()) {
      LineSplitter splitter({}, false, kLinesPerBlock, kernel);
      splitter.add(out);
      QCOMPARE(lines_of(splitter.finish()), lines);
      QCOMPARE(last_lines(out, 100, kernel), lines);
    }
  }

  // Output handed over while it arrives comes in pieces cut anywhere. Each
  // sequence is fed in every split into two parts and in random pieces of 1
  // to N bytes; the lines must be those of the whole decoded at once.
  void pieces_match_whole_data() {
    QTest::addColumn<QByteArray>("out");
    auto row = [](const char* name, QByteArrayView bytes) {
      QTest::newRow(name) << bytes.toByteArray();
    };
    row("empty", "");
    row("one line without end", "a");
    row("LF", "a\nb\n");
    row("final empty line", "a\n\n");
    row("only LF", "\n");
    row("CRLF", "a\r\nb\r\n");
    row("lone CR progress", "50%\r75%\r100%");
    row("CR then CRLF", "a\r\r\nb");
    row("LF CR", "a\n\rb");
    row("CR at the end", "a\r");
    row("lone CRLF", "\r\n");
    row("VT FF FS GS RS", "a\vb\fc\x1c" "d\x1d" "e\x1e" "f");
    row("NEL LS PS", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d");
    row("NEL at the end", "a\xC2\x85");
    row("near separators are none", "a\tb\x1f" "c\xC2\xA0" "d\xE2\x80\x8A" "e\xE2\x80\xAF" "f\xE2\x81\x9F" "g\n");
    row("multi-byte characters", "釣果\nシーバス🎣\n潮目");
    row("truncated three-byte before LF", "\xE3\x81\nx");
    row("truncated LS lead before LF", "\xE2\x80\nx\xE2\n");
    row("lone C2 before LF", "\xC2\ny");
    row("C2 before NEL", "\xC2\xC2\x85" "x");
    row("E2 before LS", "\xE2\xE2\x80\xA8" "x");
    row("continuation 85 is no NEL", "a\x80\x85" "b\n");
    row("truncated four-byte", "\xF0\x9F\x8E\nz\xF0\x9F");
    row("surrogate and overlong LF", "\xED\xA0\x80\n\xC0\x8A" "a\xE0\x80\x8A\n");
    row("cp932", "\x83\x56\x81\x5B\x83\x6F\x83\x58\r\n\x92\xDE\x82\xE8");
    row("blank lines", " \t\n\xE3\x80\x80\n\xC2\xA0\n\x1f\nx\n  \n");
    row("own blanks kept", "  lead\ntrail  \n");
    row("colour sequences", "\x1b[31mred\x1b[0m\n");
    row("many short lines", "1\n2\r\n3\r4\xE2\x80\xA8" "5\n6\n7\n8\n9");
    row("three-byte runs around separators",
        "釣果\xE2\x80\xA8シーバス\xE2\x80\x94潮目\xE2\x80\xA9\xEF\xBC\x81\xED\x9F\xBF"
        "\xE3\x81\n\xE0\xA0\x80\xEE\x80\x80\xE3\x80\r\n明暗");
  }
  void pieces_match_whole() {
    QFETCH(QByteArray, out);
    const QStringList lines = whole_lines(out);
    const QStringList log_lines = whole_lines(out, true);
    const QStringList tail = lines.mid(std::max<qsizetype>(0, lines.size() - 5));

    for (const DecodeKernel kernel : runnable_decode_kernels()) {
      QCOMPARE(last_lines(out, 5, kernel), tail);
      for (qsizetype cut = 0; cut <= out.size(); ++cut) {
        const Fed fed = feed(out, {cut}, kernel);
        if (fed.lines != lines || fed.log_lines != log_lines || fed.tail != tail)
          QFAIL(qPrintable(QStringLiteral("%1: cut at %2").arg(name_of(kernel)).arg(cut)));
      }
      for (const int longest : {1, 2, 3, 7}) {
        for (quint32 seed = 1; seed <= 20; ++seed) {
          QRandomGenerator rng(seed);
          QList<qsizetype> cuts;
          for (qsizetype at = rng.bounded(1, longest + 1); at < out.size();
               at += rng.bounded(1, longest + 1))
            cuts.append(at);
          const Fed fed = feed(out, cuts, kernel);
          QCOMPARE(fed.lines, lines);
          QCOMPARE(fed.log_lines, log_lines);
          QCOMPARE(fed.tail, tail);
        }
      }
    }
  }

  // Random output of every kind of piece, in random pieces.
  void random_output_in_random_pieces() {
    const QByteArray words[] = {"釣果", "abc", "  ", "\xE3\x80\x80", "\xF0\x9F\x8E\xA3", "\xE3\x81",
                                "\x80", "\r", "\n", "\r\n", "\xC2\x85", "\xE2\x80\xA8",
                                "\xE2\x80\xA9", "\xE2\x80", "\xC2", "\t", "\x1C", "\xE2\x80\x8A"};
    QRandomGenerator rng(5);
    for (int round = 0; round < 500; ++round) {
      QByteArray out;
      for (int n = rng.bounded(0, 120); n > 0; --n) out += words[rng.bounded(18)];
      QList<qsizetype> cuts;
      for (qsizetype at = rng.bounded(1, 6); at < out.size(); at += rng.bounded(1, 6)) cuts.append(at);
      const QStringList lines = whole_lines(out);
      for (const DecodeKernel kernel : runnable_decode_kernels()) {
        const Fed fed = feed(out, cuts, kernel);
        QCOMPARE(fed.lines, lines);
        QCOMPARE(fed.log_lines, whole_lines(out, true));
        QCOMPARE(fed.tail, lines.mid(std::max<qsizetype>(0, lines.size() - 5)));
      }
    }
  }

  // Megabytes at once are cut in pieces inside; the lines must be those of the
  // whole, also where pieces meet CR LF, multi-byte characters and a line
  // longer than a piece.
  void large_output_matches_whole() {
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
    const QStringList expected = whole_lines(out, true);
    for (const DecodeKernel kernel : runnable_decode_kernels()) {
      LineSplitter log(QStringLiteral("    "), true, kLinesPerBlock, kernel);
      log.add(out);
      QCOMPARE(lines_of(log.finish()), expected);
      // The same in reads of 64 KiB taken after each, as a step's output.
      LineSplitter read(QStringLiteral("    "), true, kLinesPerBlock, kernel);
      QStringList taken;
      for (qsizetype at = 0; at < out.size(); at += 65536) {
        read.add(QByteArrayView(out).sliced(at, std::min<qsizetype>(65536, out.size() - at)));
        taken += lines_of(read.take_blocks());
      }
      QCOMPARE(taken + lines_of(read.finish()), expected);
    }
  }

  // The tail holds the last lines and the one being written, not the output:
  // megabytes of short lines cost it about one piece, and a last line of any
  // length still comes out whole.
  void tail_holds_only_the_last_lines() {
    LineTail tail(5);
    QByteArray lines;
    for (int i = 0; i < 1000; ++i) lines += "error line " + QByteArray::number(i) + " ........\n";
    qsizetype most = 0;
    for (int round = 0; round < 300; ++round) {  // about 10 MB in 32 KiB reads
      for (qsizetype at = 0; at < lines.size(); at += 32 * 1024) {
        tail.add(QByteArrayView(lines).sliced(at, std::min<qsizetype>(32 * 1024, lines.size() - at)));
        most = std::max(most, tail.held());
      }
    }
    QVERIFY2(most <= 2 * 32 * 1024, qPrintable(QString::number(most)));
    QCOMPARE(tail.finish(), (QStringList{"error line 995 ........", "error line 996 ........",
                                        "error line 997 ........", "error line 998 ........",
                                        "error line 999 ........"}));

    // A last line of 3 MB without an end, its first character split from the
    // lines before, its last one cut short.
    QByteArray huge = QByteArray("釣").repeated(1'000'000);
    huge.chop(1);
    tail.add("\xE9");
    for (qsizetype at = 1; at < huge.size(); at += 65536)
      tail.add(QByteArrayView(huge).sliced(at, std::min<qsizetype>(65536, huge.size() - at)));
    const QStringList last = tail.finish();
    QCOMPARE(last.size(), 5);
    QCOMPARE(last[3], QStringLiteral("error line 999 ........"));
    QCOMPARE(last[4], QString(999'999, QChar(0x91E3)) + QChar(0xFFFD));
    QVERIFY(tail.held() < 2 * huge.size() + 65536);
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
      const QStringList whole = whole_lines(err);
      const QStringList expected = whole.mid(std::max<qsizetype>(0, whole.size() - 5));
      for (const DecodeKernel kernel : runnable_decode_kernels())
        QCOMPARE(last_lines(err, 5, kernel), expected);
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
