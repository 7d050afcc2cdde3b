// The dispatcher's batches: log entries that hold several lines are measured
// in lines, so one turn never takes a flood of them at once, and nothing is
// lost, doubled or reordered on the way, work items included.
#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <thread>

#include "app/ui_dispatcher.h"

class TestUiDispatcher : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void batchesAreCountedInLinesAndKeepOrder_data() {
    QTest::addColumn<QList<int>>("entry_lines");  // 0: a work item
    QTest::newRow("single lines") << QList<int>(1000, 1);
    QTest::newRow("chunks of 64") << QList<int>(100, 64);
    QTest::newRow("mixed, with work between") << QList<int>{64, 1, 0, 64, 64, 64, 3, 0, 0, 200, 1, 64};
    QTest::newRow("one entry larger than a batch") << QList<int>{1, 500, 1};
  }
  void batchesAreCountedInLinesAndKeepOrder() {
    QFETCH(QList<int>, entry_lines);
    QStringList shown;
    QList<qsizetype> batch_sizes;
    UiDispatcher dispatcher([&](const QString& lines) {
      const QStringList got = lines.split(u'\n');
      batch_sizes << got.size();
      shown << got;
    });
    dispatcher.items_per_turn = 100;

    QStringList expected;
    int next = 0;
    for (int n : entry_lines) {
      if (n == 0) {
        expected << QStringLiteral("work %1").arg(next);
        continue;
      }
      for (int i = 0; i < n; ++i) expected << QStringLiteral("line %1").arg(next + i);
      next += n;
    }

    std::thread worker([&] {
      int at = 0;
      for (int n : entry_lines) {
        if (n == 0) {
          const QString text = QStringLiteral("work %1").arg(at);
          dispatcher.post([&shown, &batch_sizes, text] {
            shown << text;
            batch_sizes << 0;
          });
          continue;
        }
        QStringList lines;
        for (int i = 0; i < n; ++i) lines << QStringLiteral("line %1").arg(at + i);
        at += n;
        dispatcher.post_log(lines.join(u'\n'));
      }
    });
    worker.join();
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), expected.size(), 5000);
    QCOMPARE(shown, expected);

    // A batch holds at most items_per_turn lines, unless one entry alone is larger.
    const int largest_entry = *std::max_element(entry_lines.cbegin(), entry_lines.cend());
    for (qsizetype size : batch_sizes)
      QVERIFY2(size <= std::max(100, largest_entry), qPrintable(QString::number(size)));
  }
};

QTEST_GUILESS_MAIN(TestUiDispatcher)
#include "test_ui_dispatcher.moc"
