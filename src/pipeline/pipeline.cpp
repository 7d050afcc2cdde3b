#include "pipeline/pipeline.h"

#include <QDir>

#include "common/paths.h"

namespace {

QString script_path(QStringView file) { return paths::join(SCRIPTS_FOLDER(), file.toString()); }

const QString kPython = PYTHON_COMMAND.toString();

}  // namespace

const QString& SCRIPTS_FOLDER() {
#ifdef Q_OS_WIN
  static const QString folder = QStringLiteral("C:\\Nerimoth");
#else
  static const QString folder = QDir::homePath() + QStringLiteral("/Nerimoth");
#endif
  return folder;
}

const QString& SRT_MAKE_SCRIPT() {
  static const QString path = script_path(u"srt_make.py");
  return path;
}

const QString& SRT_CORRECT_SCRIPT() {
  static const QString path = script_path(u"srt_correct.py");
  return path;
}

const QString& VIDEO_RENDER_SCRIPT() {
  static const QString path = script_path(u"video_render.py");
  return path;
}

VideoNames video_names(const QString& video_path) {
  VideoNames n;
  n.video_path = video_path;
  n.filename = paths::file_name(video_path);
  n.basename = paths::stem(n.filename);
  n.video_dir = paths::parent_folder(video_path);
  n.output_dir = paths::join(n.video_dir, QStringLiteral("output"));
  n.json_path = paths::join(n.output_dir, n.basename + QStringLiteral(".json"));
  n.raw_srt = paths::join(n.output_dir, n.basename + QStringLiteral("_raw.srt"));
  n.corrected_srt = paths::join(n.output_dir, n.basename + QStringLiteral("_raw_corrected.srt"));
  n.subtitled_src = paths::join(n.video_dir, n.basename + QStringLiteral("_subtitled.mp4"));
  return n;
}

QStringList whisperx_argv(const VideoNames& names) {
  QStringList argv{kPython, QStringLiteral("-m"), QStringLiteral("whisperx"), names.video_path,
                   QStringLiteral("--output_dir"), names.output_dir};
  for (QStringView option : WHISPERX_OPTIONS) argv.append(option.toString());
  return argv;
}

QStringList srt_make_argv(const VideoNames& names) {
  return {kPython, SRT_MAKE_SCRIPT(), names.json_path};
}

QStringList srt_correct_argv(const VideoNames& names) {
  return {kPython, SRT_CORRECT_SCRIPT(), names.raw_srt};
}

QStringList video_render_argv(const VideoNames& names) {
  return {kPython, VIDEO_RENDER_SCRIPT(), names.video_path, names.corrected_srt};
}

std::array<PipelineStep, PIPELINE_STEP_COUNT> pipeline_steps(const VideoNames& names) {
  return {{
      {STEP_WHISPERX.toString(), whisperx_argv(names)},
      {STEP_SRT_MAKE.toString(), srt_make_argv(names)},
      {STEP_SRT_CORRECT.toString(), srt_correct_argv(names)},
      {STEP_VIDEO_RENDER.toString(), video_render_argv(names)},
  }};
}
