// Which steps a video still needs, judged from the facts of its files the way
// make judges a target: an output older than any of its inputs is stale, and
// once a step runs, every step after it runs too. Pure: the facts are read
// from the disk elsewhere (resume_facts.h). Also the log's words for what a
// run keeps from an earlier one.
#pragma once

#include <QString>
#include <QtGlobal>
#include <array>

#include "pipeline/pipeline.h"

struct FileFacts {
  bool exists = false;
  qint64 modified_ms = 0;  // last modification, ms since the epoch; 0 when missing

  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// Whether an output can be read as the next step needs it. Unknown until
// looked at: the question before a run judges by file times alone.
enum class Readable { Unknown, Yes, No };

struct OutputFacts {
  FileFacts file;
  Readable readable = Readable::Unknown;
};

// Everything the rule looks at for one video.
struct VideoFacts {
  FileFacts video;
  // The steps' outputs, in step order: {stem}.json, {stem}_raw.srt,
  // {stem}_raw_corrected.srt, {stem}_subtitled.mp4.
  std::array<OutputFacts, PIPELINE_STEP_COUNT> outputs;
  // The script each step runs. WhisperX is a module of the interpreter, not a
  // file of the tool chain: its entry never exists. A missing script counts
  // for nothing (its step fails when it runs).
  std::array<FileFacts, PIPELINE_STEP_COUNT> scripts;
  // The file name of another video in the same folder whose outputs have the
  // same names as this one's, or empty.
  QString shares_outputs_with;
};

// Why the first step to run runs although an earlier result of it is there.
enum class RedoCause {
  None,             // no earlier result of that step: nothing to explain
  SharedStem,       // another video writes the same files: no telling whose they are
  OlderThanVideo,   // the step's output is older than the video
  OlderThanInput,   // ... than the output of the step before it
  OlderThanScript,  // ... than the script the step runs (changed since)
  Unreadable,       // the output cannot be read (a WhisperX result left half-written)
};

struct ResumePlan {
  // The first step that runs (0-based); the steps before it keep their earlier
  // results. PIPELINE_STEP_COUNT: the video is finished and no step runs.
  int first_step = 0;
  RedoCause cause = RedoCause::None;
  // For RedoCause::SharedStem: the other video's file name.
  QString other_video;

  bool finished() const { return first_step == PIPELINE_STEP_COUNT; }
  // Finished or partly done: some earlier result is kept.
  bool keeps_earlier_results() const { return first_step > 0; }

  friend bool operator==(const ResumePlan&, const ResumePlan&) = default;
};

// A video is finished when its subtitled video exists and is not older than
// the video, the render script and (where they exist) the corrected
// subtitles, whatever else is missing. Otherwise its steps run from the first
// whose output is missing, older than one of its inputs or its script, or
// found unreadable. Equal times count as up to date, as in make: a step that
// ends within the file system's time resolution of its input is not stale.
ResumePlan plan_resume(const VideoFacts& facts);

// How the log names a step's output: "output/{stem}.json", ...,
// "{stem}_subtitled.mp4" (forward slashes on every platform).
QString shown_output(int step, const VideoNames& names);

// The header of a video that is finished already: "[{n}/{total}] 完了済み: {filename}".
QString finished_video_header(int n, int total, const VideoNames& names);
// "  ↷ 前回の結果を使用 → {stem}_subtitled.mp4": the only line of a finished video.
QString finished_video_line(const VideoNames& names);
// "  ↷ {description}: 前回の結果を使用 → {output}": a step kept from an earlier run.
QString kept_step_line(int step, const VideoNames& names);
// Why an earlier result is not used ("  ※ …"), or empty when there is nothing
// to explain. `scripts` are the steps' scripts (for their file names).
QString redo_note(const ResumePlan& plan, const VideoNames& names,
                  const std::array<QString, PIPELINE_STEP_COUNT>& scripts);
