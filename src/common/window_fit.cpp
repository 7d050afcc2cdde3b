#include "common/window_fit.h"

#include <algorithm>

namespace {

// The frame's offset from the area's start on one axis: centred, never before it.
int place(int area_length, int frame_length) { return std::max(0, (area_length - frame_length) / 2); }

}  // namespace

WindowFit fit_window(const QRect& work_area, const QMargins& frame, QSize wanted, QSize minimum) {
  // A screen that reports no area gives nothing to fit to.
  if (work_area.isEmpty()) return {wanted, std::nullopt};

  const QSize room(work_area.width() - frame.left() - frame.right(),
                   work_area.height() - frame.top() - frame.bottom());
  if (wanted.width() <= room.width() && wanted.height() <= room.height()) return {wanted, std::nullopt};

  const QSize size(std::max(std::min(wanted.width(), room.width()), minimum.width()),
                   std::max(std::min(wanted.height(), room.height()), minimum.height()));
  const int frame_width = size.width() + frame.left() + frame.right();
  const int frame_height = size.height() + frame.top() + frame.bottom();
  const QPoint frame_corner(work_area.x() + place(work_area.width(), frame_width),
                            work_area.y() + place(work_area.height(), frame_height));
  return {size, frame_corner + QPoint(frame.left(), frame.top())};
}
