#include "common/paths.h"

namespace paths {
namespace {

// Windows accepts both separators in a path; elsewhere only the slash separates.
bool is_separator(QChar c) {
#ifdef Q_OS_WIN
  return c == u'\\' || c == u'/';
#else
  return c == u'/';
#endif
}

qsizetype last_separator(const QString& path) {
  for (qsizetype i = path.size() - 1; i >= 0; --i) {
    if (is_separator(path[i])) return i;
  }
  return -1;
}

// Index of the dot that begins the extension in a file name, or -1.
qsizetype extension_dot(QStringView name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot <= 0) return -1;
  for (qsizetype i = 0; i < dot; ++i) {
    if (name[i] != u'.') return dot;
  }
  return -1;  // only dots stand before the last dot
}

}  // namespace

QString to_system_separators(const QString& path) {
#ifdef Q_OS_WIN
  QString out = path;
  out.replace(u'/', u'\\');
  return out;
#else
  return path;
#endif
}

QString file_name(const QString& path) { return path.mid(last_separator(path) + 1); }

QString parent_folder(const QString& path) {
  const qsizetype sep = last_separator(path);
  if (sep < 0) return QString();
  // Keep the separator of a root ("/" or "C:\").
  if (sep == 0) return path.left(1);
#ifdef Q_OS_WIN
  if (sep == 2 && path[1] == u':') return path.left(3);
#endif
  return path.left(sep);
}

QString join(const QString& folder, const QString& name) {
  if (folder.isEmpty()) return name;
  if (is_separator(folder.back())) return folder + name;
  return folder + QChar(kSeparator) + name;
}

QString stem(const QString& file_name) {
  const qsizetype dot = extension_dot(file_name);
  return dot < 0 ? file_name : file_name.left(dot);
}

QString without_extension(const QString& path) {
  const qsizetype start = last_separator(path) + 1;
  const qsizetype dot = extension_dot(QStringView(path).mid(start));
  return dot < 0 ? path : path.left(start + dot);
}

}  // namespace paths
