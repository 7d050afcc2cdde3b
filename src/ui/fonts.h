// Fonts of both windows. "Yu Gothic UI" and "Consolas" are Windows fonts; the
// family lists fall back to Noto fonts that hold Japanese glyphs and colour emoji.
#pragma once

#include <QFont>

QFont ui_font(int point_size, bool bold = false);
QFont log_font(int point_size);
