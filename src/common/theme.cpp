#include "common/theme.h"

bool is_theme_name(QStringView name) {
  for (const auto& entry : THEMES) {
    if (name == QLatin1StringView(entry.name.data(), qsizetype(entry.name.size()))) return true;
  }
  return false;
}

const Palette& theme_palette(QStringView name) {
  for (const auto& entry : THEMES) {
    if (name == QLatin1StringView(entry.name.data(), qsizetype(entry.name.size())))
      return entry.palette;
  }
  return THEMES[0].palette;
}

const char* list_hover_background(const Palette& T) {
  return &T == &theme_palette(u"light") ? T.bg_main : T.border;
}

const char* row_status_colour(const Palette& T, QStringView status) {
  if (status == u"処理中...") return T.yellow;
  if (status == u"完了") return T.green;
  if (status == u"エラー") return T.red;
  return T.text_main;
}
