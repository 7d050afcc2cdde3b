// Times deciding the question about earlier results before a run: the file
// times of every video of the list and of its four outputs, and a listing of
// each folder for videos that share a stem. Goal: under 0.5 s for 1,000 videos.
// The files are made by the benchmark itself, so the system's file cache holds
// them: the figure is for a folder the user has just looked at, not for a
// disk that has to spin up.
// Usage: bench_earlier_results [videos] [runs] [folders]
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/paths.h"
#include "pipeline/pipeline.h"
#include "pipeline/resume_facts.h"

namespace {

bool write_at(const QString& path, const QDateTime& when) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write("x", 1) == 1 &&
         file.setFileTime(when, QFileDevice::FileModificationTime);
}

}  // namespace

int main(int argc, char** argv) {
  const int videos = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const int folders = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;

  // A quarter each: finished, stopped after step 2, output folder emptied
  // (only the subtitled video left), never run. The last three of every
  // hundred share a stem with another video of their folder.
  const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
  QStringList list;
  for (int i = 0; i < videos; ++i) {
    const QString folder = paths::to_system_separators(
        dir.path() + QStringLiteral("/釣行 %1").arg(i % folders, 3, 10, QLatin1Char('0')));
    QDir().mkpath(paths::join(folder, QStringLiteral("output")));
    const bool clash = i % 100 >= 97;
    const QString name = QStringLiteral("GX01%1.%2")
                             .arg(clash ? i - 3 : i, 4, 10, QLatin1Char('0'))
                             .arg(clash ? QStringLiteral("MOV") : QStringLiteral("MP4"));
    const VideoNames n = video_names(paths::join(folder, name));
    bool ok = write_at(n.video_path, base);
    const int state = i % 4;
    if (state == 0 || state == 1) {
      ok = ok && write_at(n.json_path, base.addSecs(60)) && write_at(n.raw_srt, base.addSecs(120));
    }
    if (state == 0) ok = ok && write_at(n.corrected_srt, base.addSecs(180));
    if (state == 0 || state == 2) ok = ok && write_at(n.subtitled_src, base.addSecs(240));
    if (!ok) {
      std::fprintf(stderr, "cannot lay out %s\n", qPrintable(n.video_path));
      return 1;
    }
    list << n.video_path;
  }

  ResumeOptions options;
  std::vector<double> ms;
  std::vector<double> floor_ms;
  EarlierResultsFound found;
  for (int r = 0; r < runs; ++r) {
    QElapsedTimer timer;
    timer.start();
    found = find_earlier_results(list, options);
    ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    // The floor: whether each of the five files exists, nothing more.
    timer.restart();
    int existing = 0;
    for (const QString& video : list) {
      const VideoNames n = video_names(video);
      for (const QString* path :
           {&n.video_path, &n.json_path, &n.raw_srt, &n.corrected_srt, &n.subtitled_src})
        existing += QFileInfo::exists(*path) ? 1 : 0;
    }
    floor_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    if (existing == 0) return 1;
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::sort(floor_ms.begin(), floor_ms.end());
  std::printf("earlier results of %d videos in %d folder(s): %d finished, %d partly done\n", videos,
              folders, found.finished, found.partly_done);
  std::printf(
      "deciding the question: first run %.1f ms, median %.1f ms, worst %.1f ms "
      "(%d runs; goal < 500 ms)\n",
      first, ms[ms.size() / 2], ms.back(), runs);
  std::printf("floor, testing that the same files exist: median %.1f ms\n",
              floor_ms[floor_ms.size() / 2]);
  return ms.back() < 500.0 ? 0 : 2;
}
