// Times deciding the question about earlier results before a run: the file
// times of every video of the list and of its four outputs, each folder's
// record of how its results were made, and a listing of each folder for
// videos that share a stem. Goal: under 0.5 s for 1,000 videos.
// The files are made by the benchmark itself, so the system's file cache holds
// them: the figure is for a folder the user has just looked at, not for a
// disk that has to spin up.
// Usage: bench_earlier_results [videos] [runs] [folders] [--no-records]
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/paths.h"
#include "pipeline/made_record.h"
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
  QStringList args;
  bool records = true;
  for (int i = 1; i < argc; ++i) {
    if (QByteArray(argv[i]) == "--no-records") records = false;
    else args << QString::fromLocal8Bit(argv[i]);
  }
  const int videos = args.size() > 0 ? args[0].toInt() : 1000;
  const int runs = args.size() > 1 ? args[1].toInt() : 20;
  const int folders = args.size() > 2 ? std::max(1, args[2].toInt()) : 1;
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;

  // A quarter each: finished, stopped after step 2, output folder emptied
  // (only the subtitled video left), never run. The last three of every
  // hundred share a stem with another video of their folder. Every result is
  // in its folder's record, half of the finished ones made without a key,
  // which is set now: those count as partly done.
  ResumeOptions options;
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    options.made_now[std::size_t(k)].scripts_version = QStringLiteral("1.2.0");
    if (PIPELINE_STEPS[std::size_t(k)].uses_key) options.made_now[std::size_t(k)].key_set = true;
  }
  QHash<QString, MadeRecord> folder_records;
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
      ok = ok && write_at(n.json_path(), base.addSecs(60)) && write_at(n.raw_srt(), base.addSecs(120));
    }
    if (state == 0) ok = ok && write_at(n.corrected_srt(), base.addSecs(180));
    if (state == 0 || state == 2) ok = ok && write_at(n.subtitled_src(), base.addSecs(240));
    if (!ok) {
      std::fprintf(stderr, "cannot lay out %s\n", qPrintable(n.video_path));
      return 1;
    }
    MadeRecord& record = folder_records[n.video_dir];
    for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
      const FileFacts file = file_facts(n.outputs[std::size_t(k)]);
      if (!file.exists) continue;
      MadeWith made = options.made_now[std::size_t(k)];
      made.scripts_version = QStringLiteral("1.1.0");
      if (made.key_set) made.key_set = i % 8 != 0;
      record.entries.insert(output_name_in_folder(n, k), {file.modified_ms, file.size, made});
    }
    list << n.video_path;
  }
  for (auto it = folder_records.cbegin(); records && it != folder_records.cend(); ++it) {
    VideoNames any;
    any.output_dir = paths::join(it.key(), QStringLiteral("output"));
    QFile file(made_record_path(any));
    const QByteArray text = made_record_text(it.value(), it.key());
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) return 1;
  }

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
           {&n.video_path, &n.json_path(), &n.raw_srt(), &n.corrected_srt(), &n.subtitled_src()})
        existing += QFileInfo::exists(*path) ? 1 : 0;
    }
    floor_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    if (existing == 0) return 1;
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::sort(floor_ms.begin(), floor_ms.end());
  std::printf("earlier results of %d videos in %d folder(s), %s: %d finished, %d partly done\n",
              videos, folders, records ? "with records" : "without records", found.finished,
              found.partly_done);
  std::printf(
      "deciding the question: first run %.1f ms, median %.1f ms, worst %.1f ms "
      "(%d runs; goal < 500 ms)\n",
      first, ms[ms.size() / 2], ms.back(), runs);
  std::printf("floor, testing that the same files exist: median %.1f ms\n",
              floor_ms[floor_ms.size() / 2]);
  return ms.back() < 500.0 ? 0 : 2;
}
