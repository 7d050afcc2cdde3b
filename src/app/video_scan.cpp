#include "app/video_scan.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QVarLengthArray>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/paths.h"
#include "pipeline/pipeline.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#else
#include <dirent.h>
#endif

using namespace Qt::StringLiterals;

namespace {

#ifdef Q_OS_WIN
// FindFirstFileExW is limited to MAX_PATH unless the path carries the "\\?\"
// prefix, which in turn switches off the usual clean-up of the path: only add
// it to long absolute paths, whose separators have been made backslashes.
QString long_path_form(const QString& path) {
  if (path.size() < MAX_PATH) return path;
  const QString native = paths::to_system_separators(path);
  if (native.startsWith(u"\\\\?\\"_s) || native.startsWith(u"\\\\.\\"_s)) return native;
  if (native.startsWith(u"\\\\"_s)) return u"\\\\?\\UNC\\"_s + native.mid(2);
  if (native.size() >= 3 && native[1] == u':' && native[2] == u'\\') return u"\\\\?\\"_s + native;
  return native;
}
#endif

// Calls `take` with the name of every entry of `folder` that matches a video
// pattern, in the order the system lists them. No stat per entry: the entry's
// type does not matter, a matching sub-folder counts like a file.
template <typename Take>
void for_each_video_entry(const QString& folder, Take take) {
  if (folder.isEmpty()) return;
#ifdef Q_OS_WIN
  const QString pattern = long_path_form(paths::join(folder, u"*"_s));
  WIN32_FIND_DATAW data;
  const HANDLE handle =
      FindFirstFileExW(reinterpret_cast<const wchar_t*>(pattern.utf16()), FindExInfoBasic, &data,
                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (handle == INVALID_HANDLE_VALUE) return;
  do {
    const std::size_t len = wcslen(data.cFileName);
    if (is_video_entry_name(data.cFileName, len)) {
      take(QString::fromWCharArray(data.cFileName, qsizetype(len)));
    }
  } while (FindNextFileW(handle, &data));
  FindClose(handle);
#else
  // opendir takes the folder literally; a glob would read brackets in its name.
  DIR* dir = ::opendir(QFile::encodeName(folder).constData());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (is_video_entry_name(name, std::strlen(name))) take(QFile::decodeName(name));
  }
  ::closedir(dir);
#endif
}

// A name lower-cased as QString::toLower() does it. Most names are ASCII, which
// lower-cases without the Unicode tables and without an allocation.
class LowerName {
 public:
  explicit LowerName(const QString& name) {
    ascii_.resize(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
      const char16_t c = name[i].unicode();
      if (c >= 0x80) {
        owned_ = name.toLower();
        view_ = owned_;
        return;
      }
      ascii_[i] = char16_t(ascii_lower(c));
    }
    view_ = QStringView(ascii_.constData(), ascii_.size());
  }
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;

  QStringView view() const { return view_; }

 private:
  QVarLengthArray<char16_t, 256> ascii_;
  QString owned_;
  QStringView view_;
};

// Rank of a UTF-16 code unit such that comparing ranks at the first differing
// unit gives code-point order: surrogates (U+10000 and up) move above U+E000..U+FFFF.
constexpr char32_t code_unit_rank(char16_t u) {
  if (u < 0xD800) return u;
  return u >= 0xE000 ? char32_t(u) - 0x800 : char32_t(u) + 0x2000;
}

}  // namespace

QString video_patterns(QStringView suffix) {
  QStringList patterns;
  for (QStringView pattern : VIDEO_EXTENSIONS) {
    if (suffix.isEmpty() || pattern.mid(1).compare(suffix, Qt::CaseInsensitive) == 0)
      patterns.append(pattern.toString());
  }
  return patterns.join(u' ');
}

QStringList scan_folder(const QString& folder) {
  // The folder is common to every path, so filtering, de-duplicating and
  // ordering by entry name gives what doing it on the full paths would, with
  // shorter strings. Lower-casing is per character, so the lower-cased name
  // decides a clash of lower-cased paths.
  std::vector<QString> names;
  for_each_video_entry(folder, [&](QString name) {
    if (!name.contains(SUBTITLED_MARKER)) names.push_back(std::move(name));
  });

  // Each kept name under the hash of its lower-cased form; names that merely
  // share a hash only cost a second look.
  QMultiHash<std::size_t, std::size_t> kept_by_hash;
  kept_by_hash.reserve(qsizetype(names.size()));
  std::size_t kept = 0;
  for (QString& name : names) {
    const LowerName key(name);
    const std::size_t hash = qHash(key.view());
    bool clash = false;
    for (auto [it, end] = kept_by_hash.equal_range(hash); it != end && !clash; ++it) {
      clash = LowerName(names[*it]).view() == key.view();
    }
    if (clash) continue;  // a case variant listed earlier wins
    kept_by_hash.insert(hash, kept);
    if (&names[kept] != &name) names[kept] = std::move(name);
    ++kept;
  }
  names.resize(kept);

  std::sort(names.begin(), names.end(),
            [](const QString& a, const QString& b) { return codepoint_less(a, b); });

  // join() with an empty name gives the folder followed by exactly one
  // separator; appending names to it costs one allocation per path, not two.
  const QString prefix = paths::join(folder, QString());
  QStringList result;
  result.reserve(qsizetype(names.size()));
  for (const QString& name : names) {
    QString path;
    path.reserve(prefix.size() + name.size());
    path.append(prefix).append(name);
    result.append(std::move(path));
  }
  return result;
}

QString path_key(const QString& path) {
  return path.toLower();
}

QStringList files_to_add(const VideoList& listed, const QStringList& picked) {
  QSet<QString> keys;
  keys.reserve(listed.size() + picked.size());
  for (const VideoEntry& e : listed.entries) keys.insert(path_key(e.path));
  QStringList out;
  for (const QString& raw : picked) {
    QString path = paths::to_system_separators(raw);
    if (!is_video_name(paths::file_name(path)) || is_subtitled_name(path)) continue;
    const QString key = path_key(path);
    if (keys.contains(key)) continue;
    keys.insert(key);
    out.append(std::move(path));
  }
  return out;
}

bool codepoint_less(QStringView a, QStringView b) {
  // The sort of a big folder spends its time here: skip the equal start four
  // units at a time, then rank the first unit that differs.
  const char16_t* pa = a.utf16();
  const char16_t* pb = b.utf16();
  const qsizetype n = std::min(a.size(), b.size());
  qsizetype i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint64_t wa;
    std::uint64_t wb;
    std::memcpy(&wa, pa + i, sizeof wa);
    std::memcpy(&wb, pb + i, sizeof wb);
    if (wa != wb) break;
  }
  for (; i < n; ++i) {
    if (pa[i] != pb[i]) return code_unit_rank(pa[i]) < code_unit_rank(pb[i]);
  }
  return a.size() < b.size();  // one is a prefix of the other
}


QString video_row_text(const QString& path, const QString& status) {
  return u"  "_s + paths::file_name(path) + u"  ["_s + status + u']';
}
