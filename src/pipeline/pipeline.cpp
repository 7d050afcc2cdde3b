#include "pipeline/pipeline.h"

#include <QDir>

#include "common/paths.h"

namespace {

QString script_path(QStringView file) { return paths::join(SCRIPTS_FOLDER(), file.toString()); }

const QString kPython = PYTHON_COMMAND.toString();

const PipelineStepDef& row(int step) { return PIPELINE_STEPS[std::size_t(step)]; }

// The scripts' paths, each formed once.
const std::array<QString, PIPELINE_STEP_COUNT>& script_paths() {
  static const std::array<QString, PIPELINE_STEP_COUNT> paths = [] {
    std::array<QString, PIPELINE_STEP_COUNT> out;
    for (int k = 0; k < PIPELINE_STEP_COUNT; ++k)
      if (!row(k).script.isEmpty()) out[std::size_t(k)] = script_path(row(k).script);
    return out;
  }();
  return paths;
}

}  // namespace

const QString& SCRIPTS_FOLDER() {
#ifdef Q_OS_WIN
  static const QString folder = QStringLiteral("C:\\Nerimoth");
#else
  static const QString folder = QDir::homePath() + QStringLiteral("/Nerimoth");
#endif
  return folder;
}

QString step_script_path(int step) { return script_paths()[std::size_t(step)]; }

const QString& SRT_MAKE_SCRIPT() { return script_paths()[1]; }
const QString& SRT_CORRECT_SCRIPT() { return script_paths()[2]; }
const QString& VIDEO_RENDER_SCRIPT() { return script_paths()[3]; }

VideoNames video_names(const QString& video_path) {
  VideoNames n;
  n.video_path = video_path;
  n.filename = paths::file_name(video_path);
  n.basename = paths::stem(n.filename);
  n.video_dir = paths::parent_folder(video_path);
  n.output_dir = paths::join(n.video_dir, OUTPUT_FOLDER.toString());
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    const PipelineStepDef& step = row(k);
    n.outputs[std::size_t(k)] = paths::join(step.output_beside_video ? n.video_dir : n.output_dir,
                                            n.basename + step.output_suffix.toString());
  }
  return n;
}

QString output_name_in_folder(const VideoNames& names, int step) {
  const PipelineStepDef& s = row(step);
  const QString name = names.basename + s.output_suffix.toString();
  return s.output_beside_video ? name : OUTPUT_FOLDER.toString() + u'/' + name;
}

QString subtitled_preview_path(const QString& video_path) {
  return video_names(video_path).outputs[LAST_STEP];
}

QString step_input(const VideoNames& names, int step) {
  const int from = row(step).input_step;
  return from < 0 ? names.video_path : names.outputs[std::size_t(from)];
}

QStringList step_argv(const VideoNames& names, int step) {
  const PipelineStepDef& s = row(step);
  QStringList argv{kPython};
  if (!s.module.isEmpty()) argv << QStringLiteral("-m") << s.module.toString();
  else argv << step_script_path(step);
  if (s.reads_video && s.input_step >= 0) argv << names.video_path;
  argv << step_input(names, step);
  if (s.told_output_folder) argv << QStringLiteral("--output_dir") << names.output_dir;
  for (QStringView option : s.options) argv << option.toString();
  return argv;
}

QStringList whisperx_argv(const VideoNames& names) { return step_argv(names, 0); }
QStringList srt_make_argv(const VideoNames& names) { return step_argv(names, 1); }
QStringList srt_correct_argv(const VideoNames& names) { return step_argv(names, 2); }
QStringList video_render_argv(const VideoNames& names) { return step_argv(names, 3); }

std::array<PipelineStep, PIPELINE_STEP_COUNT> pipeline_steps(const VideoNames& names) {
  std::array<PipelineStep, PIPELINE_STEP_COUNT> steps;
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k)
    steps[std::size_t(k)] = {row(k).description.toString(), step_argv(names, k)};
  return steps;
}
