#include "ui/fonts.h"

#include <QStringList>

QFont ui_font(int point_size, bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("Yu Gothic UI"), QStringLiteral("Noto Sans CJK JP"),
                    QStringLiteral("Noto Color Emoji")});
  font.setPointSize(point_size);
  font.setBold(bold);
  return font;
}

QFont log_font(int point_size) {
  QFont font;
  font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("Noto Sans Mono CJK JP"),
                    QStringLiteral("Noto Color Emoji")});
  font.setStyleHint(QFont::Monospace);
  font.setPointSize(point_size);
  return font;
}
