// Small helpers shared by the widget code of both windows.
#pragma once

#include <QEvent>
#include <QObject>
#include <QSize>
#include <QString>
#include <functional>

class QAbstractButton;
class QLineEdit;
struct Palette;
class QWidget;

// Forwards the events of one object to a function; returning true eats the event.
class EventHook : public QObject {
 public:
  EventHook(QObject* target, std::function<bool(QEvent*)> handler)
      : QObject(target), handler_(std::move(handler)) {
    target->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override { return handler_(event); }

 private:
  std::function<bool(QEvent*)> handler_;
};

// Sets a button's text and the name screen readers announce for it.
void set_button_text(QAbstractButton* button, const QString& text);

// Style sheet of a flat button: no border, padding x / y, colours and the
// colours it shows while active (pressed or under the pointer).
QString flat_button_style(const char* bg, const char* fg, const char* active_bg,
                          const char* active_fg, int pad_x, int pad_y,
                          const char* disabled_fg = nullptr, bool align_left = false);

// Style sheet of a label: background, text colour and padding x / y.
QString label_style(const char* bg, const char* fg, int pad_x = 0, int pad_y = 0);

// Style sheet that colours only the widget named `object_name`, so the colour
// does not cascade onto its children.
QString background_style(const QString& object_name, const char* bg);

// Colours a search entry: background `bg`, text `fg`, a 1-pixel outline in
// border, accent1 while focused, and 6 pixels above and below the text.
void set_entry_colours(QLineEdit* entry, const Palette& T, const char* bg, const char* fg);

// Gives a top-level window, before it is shown, its minimum size and the size
// it asks for, or the largest size its screen's work area allows with the
// window moved inside that area (see fit_window).
void size_window_for_screen(QWidget* window, QSize wanted, QSize minimum);
