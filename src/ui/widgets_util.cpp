#include "ui/widgets_util.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "common/theme.h"
#include "common/window_fit.h"

void set_button_text(QAbstractButton* button, const QString& text) {
  button->setText(text);
  button->setAccessibleName(text);
}

QString flat_button_style(const char* bg, const char* fg, const char* active_bg,
                          const char* active_fg, int pad_x, int pad_y, const char* disabled_fg,
                          bool align_left) {
  QString css = QStringLiteral(
                    "QPushButton { background-color: %1; color: %2; border: 0px; "
                    "padding: %5px %6px; text-align: %7; }"
                    "QPushButton:hover:enabled, QPushButton:pressed:enabled { background-color: %3; color: %4; }")
                    .arg(QLatin1StringView(bg), QLatin1StringView(fg),
                         QLatin1StringView(active_bg), QLatin1StringView(active_fg))
                    .arg(pad_y)
                    .arg(pad_x)
                    .arg(align_left ? QStringLiteral("left") : QStringLiteral("center"));
  if (disabled_fg) {
    css += QStringLiteral("QPushButton:disabled { color: %1; }").arg(QLatin1StringView(disabled_fg));
  }
  return css;
}

QString label_style(const char* bg, const char* fg, int pad_x, int pad_y) {
  return QStringLiteral("QLabel { background-color: %1; color: %2; padding: %3px %4px; }")
      .arg(QLatin1StringView(bg), QLatin1StringView(fg))
      .arg(pad_y)
      .arg(pad_x);
}

QString background_style(const QString& object_name, const char* bg) {
  return QStringLiteral("#%1 { background-color: %2; }").arg(object_name, QLatin1StringView(bg));
}

void set_entry_colours(QLineEdit* entry, const Palette& T, const char* bg, const char* fg) {
  entry->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; color: %2; "
                                      "border: 1px solid %3; padding: 6px 0px; }"
                                      "QLineEdit:focus { border: 1px solid %4; }")
                           .arg(QLatin1StringView(bg), QLatin1StringView(fg),
                                QLatin1StringView(T.border), QLatin1StringView(T.accent1)));
}

void size_window_for_screen(QWidget* window, QSize wanted, QSize minimum) {
  window->setMinimumSize(minimum);
  // Creating the native window tells which screen it opens on and, on Windows,
  // how large its title bar and borders are there (they grow with the display
  // scale). Qt's frame is the visible one: Windows 10 and 11 draw the resize
  // borders at the sides and bottom invisible, and those may overlap the
  // taskbar. Where the platform learns the frame only later (X11 before the
  // window manager has framed the window), the margins are 0 and the client
  // area alone is fitted.
  window->winId();
  const QWindow* handle = window->windowHandle();
  const QScreen* screen = handle ? handle->screen() : window->screen();
  const QMargins frame = handle ? handle->frameMargins() : QMargins();
  const WindowFit fit =
      fit_window(screen ? screen->availableGeometry() : QRect(), frame, wanted, minimum);
  if (fit.position)
    window->setGeometry(QRect(*fit.position, fit.size));
  else
    window->resize(fit.size);
}
