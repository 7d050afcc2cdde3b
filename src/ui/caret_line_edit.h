// A line entry whose insertion cursor is drawn in a colour of its own: Qt
// draws its cursor by inverting the background, so it cannot take a palette
// colour such as accent1.
#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QLineEdit>

class CaretLineEdit final : public QLineEdit {
 public:
  CaretLineEdit(QWidget* parent, const QColor& caret);
  void set_caret_colour(const QColor& caret);
  QColor caret_colour() const { return caret_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void restart_blink();

  QColor caret_;
  QBasicTimer blink_;
  bool caret_on_ = false;
};
