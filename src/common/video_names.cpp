#include "common/video_names.h"

#include "common/paths.h"

bool is_subtitled_name(const QString& path) {
  return paths::file_name(path).contains(SUBTITLED_MARKER);
}

QString subtitled_preview_path(const QString& video_path) {
  return paths::without_extension(video_path) + SUBTITLED_MARKER.toString() + QStringLiteral(".mp4");
}
