#include "ui/caret_line_edit.h"

#include <QGuiApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleHints>
#include <QTimerEvent>

namespace {

// Hides the toolkit's own insertion cursor, which is drawn by inverting the
// background and so cannot take a palette colour.
class NoCaretStyle final : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_TextCursorWidth) return 0;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

}  // namespace

CaretLineEdit::CaretLineEdit(QWidget* parent, const QColor& caret)
    : QLineEdit(parent), caret_(caret) {
  auto* style = new NoCaretStyle;
  style->setParent(this);
  setStyle(style);
  auto restart = [this] { restart_blink(); };
  connect(this, &QLineEdit::cursorPositionChanged, this, restart);
  connect(this, &QLineEdit::textChanged, this, restart);
}

void CaretLineEdit::set_caret_colour(const QColor& caret) {
  caret_ = caret;
  update();
}

void CaretLineEdit::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  if (!hasFocus() || !caret_on_ || isReadOnly()) return;
  // cursorRect() is 9 pixels wide around the insertion point, which lies
  // 5 pixels in from its left edge when the toolkit's cursor has width 0.
  const QRect around = cursorRect();
  QPainter painter(this);
  painter.fillRect(QRect(around.x() + 5, around.y(), 1, around.height() - 1), caret_);
}

void CaretLineEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  restart_blink();
}

void CaretLineEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  blink_.stop();
  caret_on_ = false;
  update();
}

void CaretLineEdit::timerEvent(QTimerEvent* event) {
  if (event->timerId() != blink_.timerId()) {
    QLineEdit::timerEvent(event);
    return;
  }
  caret_on_ = !caret_on_;
  update();
}

void CaretLineEdit::restart_blink() {
  caret_on_ = true;
  const int half = QGuiApplication::styleHints()->cursorFlashTime() / 2;
  if (hasFocus() && half > 0)
    blink_.start(half, this);
  else
    blink_.stop();
  update();
}
