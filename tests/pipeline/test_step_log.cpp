// The log's words for one step: its start line, its output's lines and, on
// failure, the error line with the tail of standard error.
#include <QTest>

#include "pipeline/step_log.h"

Q_DECLARE_METATYPE(ProcessResult)

namespace {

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

}  // namespace

class TestStepLog : public QObject {
  Q_OBJECT

 private Q_SLOTS:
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
    const StepLog whole = ::step_log(u"D", result);
    QCOMPARE(whole.lines, lines);
    QCOMPARE(whole.success, success);

    // The same, both streams handed over a few bytes at a time.
    StepLogBuilder builder;
    QStringList taken;
    for (qsizetype at = 0; at < std::max(result.out.size(), result.err.size()); at += 3) {
      builder.add_output(result.out.mid(at, 3));
      builder.add_error(result.err.mid(at, 3));
      taken += lines_of(builder.take_blocks());
    }
    const StepLog pieces = builder.finish(u"D", result);
    QCOMPARE(taken + pieces.lines, lines);
    QCOMPARE(pieces.success, success);
  }

  // The failure shows the last five lines of standard error however much came
  // before them and however long the last one is.
  void failure_tail_after_megabytes() {
    StepLogBuilder builder;
    const QByteArray noise = QByteArray("warning: something slow\n").repeated(40'000);
    for (int i = 0; i < 10; ++i) builder.add_error(noise);  // about 10 MB
    builder.add_error("Traceback:\n  File \"x.py\"\n\nValueError: ");
    const QByteArray last = QByteArray(2'000'000, 'v') + "\xE3\x81";  // ends cut short
    builder.add_error(last);
    builder.add_output("done\n");
    const StepLog log = builder.finish(u"D", finished(1, {}, {}));
    QCOMPARE(log.lines, (QStringList{QStringLiteral("    done"), QStringLiteral("  \u2717 エラー: D"),
                                     QStringLiteral("    warning: something slow"),
                                     QStringLiteral("    Traceback:"),
                                     QStringLiteral("      File \"x.py\""),
                                     QStringLiteral("    ValueError: ") + QString(2'000'000, u'v') +
                                         QChar(0xFFFD)}));
    QVERIFY(!log.success);
  }
};

QTEST_APPLESS_MAIN(TestStepLog)
#include "test_step_log.moc"
