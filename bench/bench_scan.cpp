// Times scan_folder() on a folder of 100,000 videos against the floor any scan
// has to pay: listing the folder's names and sorting them. Goal: at most twice
// the floor. Usage: bench_scan [video count] [runs]
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "app/video_scan.h"
#include "common/paths.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#endif

using namespace Qt::StringLiterals;

namespace {

// The bare listing: every name of the folder, decoded, then sorted. No
// filtering, no paths, no case handling.
QStringList bare_listing(const QString& folder) {
  QStringList names;
#ifdef Q_OS_WIN
  WIN32_FIND_DATAW data;
  const QString pattern = paths::join(folder, u"*"_s);
  const HANDLE handle =
      FindFirstFileExW(reinterpret_cast<const wchar_t*>(pattern.utf16()), FindExInfoBasic, &data,
                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (handle == INVALID_HANDLE_VALUE) return names;
  do {
    names.append(QString::fromWCharArray(data.cFileName));
  } while (FindNextFileW(handle, &data));
  FindClose(handle);
#else
  DIR* dir = ::opendir(QFile::encodeName(folder).constData());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) names.append(QFile::decodeName(entry->d_name));
  ::closedir(dir);
#endif
  std::sort(names.begin(), names.end());
  return names;
}

// Names in several shapes and letter cases, so that lower-casing and the
// code-point order have real work; every 20th entry is not a video and every
// 50th video is an earlier result.
QString video_name(int i) {
  static const char16_t* const kStems[] = {u"trip_", u"Clip",     u"釣り_",
                                           u"GOPR",  u"🎣 catch ", u"Ｆｉｓｈ"};
  static const char16_t* const kExtensions[] = {u".mp4", u".MP4", u".mov", u".MOV", u".Mp4"};
  QString name = QString::fromUtf16(kStems[i % 6]) + QString::number(i);
  if (i % 50 == 7) name += u"_subtitled"_s;
  return name + QString::fromUtf16(kExtensions[(i / 6) % 5]);
}

bool create_file(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly);
}

// Nanoseconds one call of `fn` took; `count` gets the size of what it returned.
template <typename Fn>
qint64 time_once(Fn fn, qsizetype* count) {
  QElapsedTimer timer;
  timer.start();
  const QStringList result = fn();
  const qint64 elapsed = timer.nsecsElapsed();
  *count = result.size();
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int videos = argc > 1 ? std::max(1, atoi(argv[1])) : 100000;
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 15;
  QTextStream out(stdout);

  QTemporaryDir root;  // removed with everything in it on return
  if (!root.isValid()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  const QString folder = paths::to_system_separators(root.path());
  for (int i = 0; i < videos; ++i) {
    if (!create_file(paths::join(folder, video_name(i)))) {
      std::fprintf(stderr, "cannot create file %d\n", i);
      return 1;
    }
    if (i % 20 == 0 &&
        !create_file(paths::join(folder, u"notes_"_s + QString::number(i) + u".txt"_s))) {
      std::fprintf(stderr, "cannot create note %d\n", i);
      return 1;
    }
  }

  // Warm the directory cache so neither side pays for the first read.
  bare_listing(folder);
  scan_folder(folder);

  // Alternate the two so drift in the machine's load hits both alike.
  qint64 bare = std::numeric_limits<qint64>::max();
  qint64 scan = std::numeric_limits<qint64>::max();
  qsizetype bare_count = 0;
  qsizetype scan_count = 0;
  for (int r = 0; r < runs; ++r) {
    bare = std::min(bare, time_once([&] { return bare_listing(folder); }, &bare_count));
    scan = std::min(scan, time_once([&] { return scan_folder(folder); }, &scan_count));
  }

  out << "entries in folder:   " << bare_count - 2 << " (" << videos << " videos)\n";
  out << "videos found:        " << scan_count << "\n";
  out << "bare listing + sort: " << QString::number(bare / 1e6, 'f', 2) << " ms (best of " << runs
      << ")\n";
  out << "scan_folder:         " << QString::number(scan / 1e6, 'f', 2) << " ms (best of " << runs
      << ")\n";
  const double ratio = double(scan) / double(bare);
  out << "ratio scan / bare:   " << QString::number(ratio, 'f', 2)
      << (ratio <= 2.0 ? "  (goal <= 2.00 met)\n" : "  (goal <= 2.00 MISSED)\n");
  return 0;
}
