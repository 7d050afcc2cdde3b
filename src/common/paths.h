// Path handling for the system's full paths. The only place that knows which
// separator the platform uses: backslashes on Windows, forward slashes elsewhere.
#pragma once

#include <QString>
#include <QStringView>

namespace paths {

#ifdef Q_OS_WIN
inline constexpr char16_t kSeparator = u'\\';
#else
inline constexpr char16_t kSeparator = u'/';
#endif

// A path from a picker or from Qt (always with '/') in the system's own form.
QString to_system_separators(const QString& path);

// The last component of a path (after the last separator).
QString file_name(const QString& path);

// The path without its last component (and without the separator before it;
// a root such as "C:\" or "/" keeps its separator).
QString parent_folder(const QString& path);

// The folder and the name joined by one separator; none is added when the
// folder already ends with one (a drive's root, "/").
QString join(const QString& folder, const QString& name);

// The file name without its extension. The extension is the part from the
// last dot on; dots at the very start of the name do not begin one, so
// ".profile" and "..x" have none.
QString stem(const QString& file_name);

// The path without the extension of its file name (same rule as stem()).
QString without_extension(const QString& path);

}  // namespace paths
