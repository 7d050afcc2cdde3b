#include "app/widgets_util.h"

#include <QAbstractButton>

void set_button_text(QAbstractButton* button, const QString& text) {
  button->setText(text);
  button->setAccessibleName(text);
}

QString flat_button_style(const char* bg, const char* fg, const char* active_bg,
                          const char* active_fg, int pad_x, int pad_y, const char* disabled_fg) {
  QString css = QStringLiteral(
                    "QPushButton { background-color: %1; color: %2; border: 0px; "
                    "padding: %5px %6px; }"
                    "QPushButton:hover:enabled, QPushButton:pressed:enabled { background-color: %3; color: %4; }")
                    .arg(QLatin1StringView(bg), QLatin1StringView(fg),
                         QLatin1StringView(active_bg), QLatin1StringView(active_fg))
                    .arg(pad_y)
                    .arg(pad_x);
  if (disabled_fg) {
    css += QStringLiteral("QPushButton:disabled { color: %1; }").arg(QLatin1StringView(disabled_fg));
  }
  return css;
}
