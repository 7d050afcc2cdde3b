// White space in the Unicode sense, shared by the log, the HELP search and the manual.
#pragma once

#include <QString>
#include <QStringView>

// The white-space set of Python's str.isspace: U+0009–U+000D, U+001C–U+001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Wider than QChar::isSpace, which leaves out U+001C–U+001F.
constexpr bool is_unicode_space(char16_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True for an empty text and for one made only of white space.
bool is_blank(QStringView text);

// `text` without white space at either end.
QString trim_unicode_space(QStringView text);
