// The dispatcher's batches: log entries that hold several lines are measured
// in lines, nothing is lost, doubled or reordered on the way, work items
// included, and a batch takes as many lines as fit in the turn's time.
#include <QCoreApplication>
#include <QElapsedTimer>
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

    // The first batch holds items_per_turn lines at most, unless its first
    // entry alone is larger.
    QVERIFY(!batch_sizes.isEmpty());
    QVERIFY2(batch_sizes.first() <= std::max(100, entry_lines.first()),
             qPrintable(QString::number(batch_sizes.first())));
  }

  // A flood goes in batches sized to the time a turn may take: one that is
  // slow to show keeps its batches small, one that is cheap gets large ones.
  void batchesFollowThePaceOfShowingThem_data() {
    QTest::addColumn<int>("us_per_line");
    QTest::newRow("slow pane") << 40;
    QTest::newRow("fast pane") << 0;
  }
  void batchesFollowThePaceOfShowingThem() {
    QFETCH(int, us_per_line);
    constexpr int kLines = 6000;
    QList<qsizetype> batch_sizes;
    qsizetype shown = 0;
    UiDispatcher dispatcher([&](const QString& lines) {
      const qsizetype n = lines.count(u'\n') + 1;
      QElapsedTimer busy;
      busy.start();
      while (busy.nsecsElapsed() < qint64(n) * us_per_line * 1000) {
      }
      batch_sizes << n;
      shown += n;
    });
    dispatcher.items_per_turn = 10;
    dispatcher.turn_budget_ms = 2;
    for (int i = 0; i < kLines; ++i) dispatcher.post_log(QStringLiteral("line %1").arg(i));
    QTRY_COMPARE_WITH_TIMEOUT(shown, qsizetype(kLines), 20000);
    const qsizetype largest = *std::max_element(batch_sizes.cbegin(), batch_sizes.cend());
    if (us_per_line > 0) {
      // No batch takes more lines than its pace fits into the 2 ms.
      QVERIFY2(largest <= 2000 / us_per_line, qPrintable(QString::number(largest)));
    } else {
      QVERIFY2(largest >= 8 * dispatcher.items_per_turn, qPrintable(QString::number(largest)));
      QVERIFY2(batch_sizes.size() < kLines / 80, qPrintable(QString::number(batch_sizes.size())));
    }
  }
};

QTEST_GUILESS_MAIN(TestUiDispatcher)
#include "test_ui_dispatcher.moc"
