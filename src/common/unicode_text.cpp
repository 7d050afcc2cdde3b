#include "common/unicode_text.h"

bool is_blank(QStringView text) {
  for (QChar c : text) {
    if (!is_unicode_space(c.unicode())) return false;
  }
  return true;
}

QString trim_unicode_space(QStringView text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && is_unicode_space(text[begin].unicode())) ++begin;
  while (end > begin && is_unicode_space(text[end - 1].unicode())) --end;
  return text.mid(begin, end - begin).toString();
}
