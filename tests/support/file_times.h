// Files with the modification times a test lays out, set through Qt (the
// Windows API on Windows), never by waiting for the clock; and the results an
// earlier run left for a video.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QtGlobal>

#include "common/paths.h"
#include "pipeline/pipeline.h"

namespace test_support {

// A moment `minute` minutes after a base an hour ahead of the test's start:
// any file the test does not lay out itself (the real scripts among them) is
// older than every one it does.
inline QDateTime at_minute(int minute) {
  static const QDateTime base = QDateTime::currentDateTimeUtc().addSecs(3600);
  return base.addSecs(60LL * minute);
}

// Sets the modification time of the existing file `path`.
inline void set_modified(const QString& path, const QDateTime& when) {
  QFile file(path);
  if (!file.open(QIODevice::ReadWrite)) qFatal("cannot open %s to set its time", qPrintable(path));
  if (!file.setFileTime(when, QFileDevice::FileModificationTime))
    qFatal("cannot set the time of %s", qPrintable(path));
}

// Marks a file missing in lay_out_results().
inline constexpr int kMissing = -1;

// Sets the video's time and writes what an earlier run left beside it:
// `minutes` holds the minute (at_minute) of the video, then of each output
// in step order (json, raw subtitles, corrected subtitles, subtitled video),
// kMissing for one that is not there. The recognition result holds `json`.
inline void lay_out_results(const QString& video_path, const QList<int>& minutes,
                            const QByteArray& json = R"({"segments": []})") {
  const VideoNames n = video_names(video_path);
  set_modified(n.video_path, at_minute(minutes[0]));
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    if (minutes[k + 1] == kMissing) continue;
    const QString& output = n.outputs[std::size_t(k)];
    QDir().mkpath(paths::parent_folder(output));
    QFile file(output);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(output));
    file.write(k == 0 ? json : QByteArray("x"));
    file.close();
    set_modified(output, at_minute(minutes[k + 1]));
  }
}

}  // namespace test_support
