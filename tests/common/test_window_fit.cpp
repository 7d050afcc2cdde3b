// Where a window opens: its own size where that fits the screen's work area,
// otherwise the largest size that fits, placed inside the area.
#include <QTest>

#include "common/window_fit.h"

namespace {

// A Windows window's title bar and borders in logical pixels, resize borders
// included. The physical frame grows with the display scale (the title bar is
// some 46 pixels at 150 %), so in logical pixels it stays about the same.
const QMargins kWindowsFrame(8, 31, 8, 8);

const QSize kMain(700, 780), kMainMinimum(600, 650);
const QSize kManual(700, 580), kManualMinimum(600, 480);

}  // namespace

class TestWindowFit : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void fit_data() {
    QTest::addColumn<QRect>("work_area");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QSize>("wanted");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("moved");
    QTest::addColumn<QPoint>("position");

    // 1920 × 1080 with the taskbar at the bottom, at 100 %, 125 % and 150 %.
    QTest::newRow("1080p 100 %: as asked, placed by the window manager")
        << QRect(0, 0, 1920, 1040) << kWindowsFrame << kMain << kMainMinimum << kMain << false << QPoint();
    QTest::newRow("1080p 125 %: as asked, placed by the window manager")
        << QRect(0, 0, 1536, 824) << kWindowsFrame << kMain << kMainMinimum << kMain << false << QPoint();
    QTest::newRow("1080p 150 %: main window at its minimum height, title bar at the top")
        << QRect(0, 0, 1280, 688) << kWindowsFrame << kMain << kMainMinimum << QSize(700, 650) << true
        << QPoint(290, 31);
    QTest::newRow("1080p 150 %: manual window as asked")
        << QRect(0, 0, 1280, 688) << kWindowsFrame << kManual << kManualMinimum << kManual << false
        << QPoint();
    // 1366 × 768 at 100 %, taskbar 40 pixels high.
    QTest::newRow("1366x768: as high as the work area")
        << QRect(0, 0, 1366, 728) << kWindowsFrame << kMain << kMainMinimum << QSize(700, 689) << true
        << QPoint(333, 31);
    QTest::newRow("1366x768, taskbar at the top: below the taskbar")
        << QRect(0, 40, 1366, 728) << kWindowsFrame << kMain << kMainMinimum << QSize(700, 689) << true
        << QPoint(333, 71);
    // The frame just fits: nothing changes.
    QTest::newRow("frame exactly as large as the work area")
        << QRect(0, 0, 716, 819) << kWindowsFrame << kMain << kMainMinimum << kMain << false << QPoint();
    QTest::newRow("one pixel too low")
        << QRect(0, 0, 716, 818) << kWindowsFrame << kMain << kMainMinimum << QSize(700, 779) << true
        << QPoint(8, 31);
    // Smaller than the minimum: the minimum wins, the title bar stays in view.
    QTest::newRow("work area lower than the minimum")
        << QRect(0, 0, 800, 560) << kWindowsFrame << kMain << kMainMinimum << QSize(700, 650) << true
        << QPoint(50, 31);
    QTest::newRow("work area smaller than the minimum both ways")
        << QRect(0, 0, 600, 440) << kWindowsFrame << kMain << kMainMinimum << QSize(600, 650) << true
        << QPoint(8, 31);
    QTest::newRow("manual window, work area smaller than its minimum")
        << QRect(0, 0, 560, 400) << kWindowsFrame << kManual << kManualMinimum << QSize(600, 480) << true
        << QPoint(8, 31);
    // Only the width is short: the height stays as asked.
    QTest::newRow("narrow work area: narrower, as high as asked")
        << QRect(0, 0, 640, 1000) << kWindowsFrame << kMain << kMainMinimum << QSize(624, 780) << true
        << QPoint(8, 121);
    // Taskbar on the left: the work area starts right of it.
    QTest::newRow("taskbar on the left, 1080p 100 %: as asked")
        << QRect(62, 0, 1858, 1080) << kWindowsFrame << kMain << kMainMinimum << kMain << false << QPoint();
    QTest::newRow("taskbar on the left, 1080p 150 %: right of the taskbar")
        << QRect(41, 0, 1239, 720) << kWindowsFrame << kMain << kMainMinimum << QSize(700, 681) << true
        << QPoint(310, 31);
    QTest::newRow("second screen right of the first, 150 %")
        << QRect(1920, 0, 1280, 688) << kWindowsFrame << kMain << kMainMinimum << QSize(700, 650) << true
        << QPoint(2210, 31);
    // A platform that knows no frame yet: the client area alone is fitted.
    QTest::newRow("no frame known, 1080p 150 %")
        << QRect(0, 0, 1280, 688) << QMargins() << kMain << kMainMinimum << QSize(700, 688) << true
        << QPoint(290, 0);
    QTest::newRow("a screen without a work area: as asked")
        << QRect() << kWindowsFrame << kMain << kMainMinimum << kMain << false << QPoint();
  }

  void fit() {
    QFETCH(QRect, work_area);
    QFETCH(QMargins, frame);
    QFETCH(QSize, wanted);
    QFETCH(QSize, minimum);
    QFETCH(QSize, size);
    QFETCH(bool, moved);
    QFETCH(QPoint, position);

    const WindowFit fit = fit_window(work_area, frame, wanted, minimum);
    QCOMPARE(fit.size, size);
    QCOMPARE(fit.position.has_value(), moved);
    if (!moved) return;
    QCOMPARE(*fit.position, position);

    // Whatever the numbers: the title bar's corner is in the work area, and the
    // whole frame is unless the minimum is larger than the area.
    const QRect frame_rect = QRect(*fit.position, fit.size).marginsAdded(frame);
    QVERIFY(work_area.contains(frame_rect.topLeft()));
    const bool minimum_fits = minimum.width() + frame.left() + frame.right() <= work_area.width() &&
                              minimum.height() + frame.top() + frame.bottom() <= work_area.height();
    if (minimum_fits) QVERIFY2(work_area.contains(frame_rect), "the frame leaves the work area");
  }
};

QTEST_GUILESS_MAIN(TestWindowFit)
#include "test_window_fit.moc"
