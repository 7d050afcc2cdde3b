// Where a new top-level window opens: the size it asks for where that fits the
// work area of its screen, otherwise the largest size that does.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

struct WindowFit {
  // The client area's size, as QWidget::resize takes it.
  QSize size;
  // The client area's top-left corner, as QWidget::setGeometry takes it; none
  // when the window fits and the window manager chooses where it goes.
  std::optional<QPoint> position;
};

// `work_area` is the screen without its taskbar; `frame` is the title bar and
// borders around the client area. All in the same (logical) pixels.
//
// The whole frame has to fit the work area, not only the client area. Where it
// does not, each side becomes as large as the area allows but never smaller
// than `minimum`, and the frame is moved inside the area: centred where there
// is room, at its top-left corner where there is not (the title bar stays in
// view even when the minimum is larger than the screen).
WindowFit fit_window(const QRect& work_area, const QMargins& frame, QSize wanted, QSize minimum);
