// The log's words for one step: its start line, its output's lines and, on
// failure, the error line with the tail of standard error.
#include <QTest>

#include "captured_run.h"
#include "pipeline/step_log.h"

Q_DECLARE_METATYPE(ProcessResult)

using test_support::lines_of;

namespace {

QStringList sl(std::initializer_list<QStringView> list) {
  QStringList l;
  for (QStringView v : list) l.append(v.toString());
  return l;
}

ProcessResult finished(int exit_code) {
  ProcessResult r;
  r.started = true;
  r.exit_code = exit_code;
  return r;
}

}  // namespace

class TestStepLog : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void step_start_line() {
    QCOMPARE(::step_start_line(u"SRT生成"), QStringLiteral("  \u25B7 SRT生成"));
  }

  // The log's own rules; how the output is cut into lines and decoded is
  // test_text_decode's.
  void step_log_data() {
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<ProcessResult>("result");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("success");

    const QString error = QStringLiteral("  \u2717 エラー: D");
    QTest::newRow("output indented, blank lines left out, own blanks kept")
        << QByteArray("  x\n\n \t\n\xE3\x80\x80\ny  \n") << QByteArray() << finished(0)
        << sl({u"      x", u"    y  "}) << true;
    QTest::newRow("success with only stderr")
        << QByteArray() << QByteArray("warning\nmore\n") << finished(0) << QStringList() << true;
    QTest::newRow("failure tail with blanks")
        << QByteArray("a\n\nb\n") << QByteArray("e1\ne2\ne3\ne4\ne5\n\n\n") << finished(2)
        << sl({u"    a", u"    b", error, u"    e3", u"    e4", u"    e5"}) << false;
    QTest::newRow("failure keeps last five")
        << QByteArray() << QByteArray("e1\ne2\ne3\ne4\ne5\ne6\ne7\ne8") << finished(1)
        << sl({error, u"    e4", u"    e5", u"    e6", u"    e7", u"    e8"}) << false;
    QTest::newRow("failure tail white space lines")
        << QByteArray() << QByteArray("x\r\n \t\r\n\xE3\x80\x80\r\n  y \r\n") << finished(1)
        << sl({error, u"    x", u"      y "}) << false;
    QTest::newRow("failure with empty stderr")
        << QByteArray() << QByteArray() << finished(1) << sl({error}) << false;
    ProcessResult crashed = finished(0);
    crashed.crashed = true;
    QTest::newRow("crash even with status 0")
        << QByteArray("partial\n") << QByteArray() << crashed << sl({u"    partial", error}) << false;
    ProcessResult not_started;
    not_started.start_error = QStringLiteral("python が見つかりません（検索パスに python がありません）");
    QTest::newRow("not started")
        << QByteArray() << QByteArray() << not_started
        << sl({error, u"    python が見つかりません（検索パスに python がありません）"})
        << false;
  }
  void step_log() {
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(ProcessResult, result);
    QFETCH(QStringList, lines);
    QFETCH(bool, success);
    QCOMPARE(step_succeeded(result), success);

    // Both streams handed over at once, and a few bytes at a time with the
    // lines taken on the way.
    StepLogBuilder whole;
    whole.add_output(out);
    whole.add_error(err);
    QCOMPARE(lines_of(whole.finish(u"D", result)), lines);

    StepLogBuilder builder;
    QStringList taken;
    for (qsizetype at = 0; at < std::max(out.size(), err.size()); at += 3) {
      builder.add_output(out.mid(at, 3));
      builder.add_error(err.mid(at, 3));
      taken += lines_of(builder.take_blocks());
    }
    QCOMPARE(taken + lines_of(builder.finish(u"D", result)), lines);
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
    QCOMPARE(lines_of(builder.finish(u"D", finished(1))),
             (QStringList{QStringLiteral("    done"), QStringLiteral("  \u2717 エラー: D"),
                          QStringLiteral("    warning: something slow"),
                          QStringLiteral("    Traceback:"), QStringLiteral("      File \"x.py\""),
                          QStringLiteral("    ValueError: ") + QString(2'000'000, u'v') +
                              QChar(0xFFFD)}));
  }
};

QTEST_APPLESS_MAIN(TestStepLog)
#include "test_step_log.moc"
