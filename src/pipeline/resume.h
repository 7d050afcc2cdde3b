// Which steps a video still needs, judged the way a build tool judges a
// target: from the data (an output older than what its step reads is stale,
// and once a step runs, every step after it runs too) and from the record of
// how each result was made (a result made without the Gemini key is stale
// once a key is set), and whether the render waits for the user to approve
// the subtitles. The time of the scripts' own files counts for nothing:
// an update is upkeep, not a request to redo work. Pure: the facts are read
// from the disk elsewhere (resume_facts.h, made_record.h). Also the log's
// words for what a run keeps from an earlier one and for a render held.
#pragma once

#include <QString>
#include <QtGlobal>
#include <array>
#include <optional>

#include "pipeline/file_facts.h"
#include "pipeline/pipeline.h"

using ChainMadeWith = std::array<MadeWith, PIPELINE_STEP_COUNT>;

// Whether an output can be read as the next step needs it. Unknown until
// looked at: the question before a run opens no result.
enum class Readable { Unknown, Yes, No };

struct OutputFacts {
  FileFacts file;
  Readable readable = Readable::Unknown;
  // What the record says made this very file; nullopt when there is no
  // record of it (none, unreadable, of another folder, or of another file of
  // that name): the result is then judged by its data alone.
  std::optional<MadeWith> made;
  // The record describes an earlier file of this name: this one was written
  // since, not by its step (saved in the review or in a text editor).
  bool rewritten_since_made = false;
};

// Everything the rule looks at for one video.
struct VideoFacts {
  FileFacts video;
  // The steps' outputs, in step order (PIPELINE_STEPS).
  std::array<OutputFacts, PIPELINE_STEP_COUNT> outputs;
  // The file name of another video in the same folder whose outputs have the
  // same names as this one's, or empty.
  QString shares_outputs_with;
  // The subtitles the render reads were approved in the review and are, byte
  // for byte, what was approved.
  bool approved = false;
};

// When a run renders a video: as soon as its subtitles are made, or only
// once the user has approved them in the review (the box
// "焼き込み前に確認する").
enum class RenderWhen { AtOnce, AfterApproval };

// Why the first step to run runs although an earlier result of it is there.
enum class RedoCause {
  None,            // no earlier result of that step: nothing to explain
  SharedStem,      // another video writes the same files: no telling whose they are
  OlderThanVideo,  // the step's output is older than the video
  OlderThanInput,  // ... than the output of the step before it
  Unreadable,      // the output cannot be read (a WhisperX result left half-written)
  MadeWithoutKey,  // made without the Gemini key, which is set now
};

struct ResumePlan {
  // The first step that runs (0-based); the steps before it keep their earlier
  // results. PIPELINE_STEP_COUNT: the video is finished and no step runs.
  int first_step = 0;
  RedoCause cause = RedoCause::None;
  // For RedoCause::SharedStem: the other video's file name.
  QString other_video;
  // The render waits for the user's approval: the steps from `first_step`
  // run, the render does not.
  bool render_held = false;

  bool finished() const { return first_step == PIPELINE_STEP_COUNT; }
  // Finished or partly done: some earlier result is kept.
  bool keeps_earlier_results() const { return first_step > 0; }
  // Only the held render is left: no step runs, the video waits for its review.
  bool awaiting_review() const { return render_held && first_step == LAST_STEP; }
  // The step after the last one that runs.
  int end_step() const { return render_held ? LAST_STEP : PIPELINE_STEP_COUNT; }

  friend bool operator==(const ResumePlan&, const ResumePlan&) = default;
};

// Whether step `step`'s output was made without the key that `now` has: the
// record says no key, and the set-up says a key is set now.
bool made_without_key_now_set(const OutputFacts& output, const MadeWith& now);

// The subtitles the render reads are the user's: there, and approved, or
// rewritten since their step made them (saved in the review or in a text
// editor). A key set since never makes them, nor the results they came
// from, again.
bool subtitles_are_users(const VideoFacts& facts);

// A video is finished when its subtitled video exists and is not older than
// the video and (where they exist) the corrected subtitles, whatever else is
// missing, unless the subtitles it shows were made without the key that is
// set now and the results they were made from are still there to make them
// again (WhisperX never runs for a key; nor does any step for subtitles that
// are the user's). Otherwise its steps run from the first whose output is
// missing, older than what it reads, found unreadable or made without the key
// now set. Equal times count as up to date, as in make: a step that ends
// within the file system's time resolution of its input is not stale. `now`:
// how each step would make its result now; a newer scripts' version or
// another model makes nothing stale. With `when` AfterApproval, a video not
// finished has its render held unless the render is all it needs and its
// subtitles are approved as they are.
ResumePlan plan_resume(const VideoFacts& facts, const ChainMadeWith& now = {},
                       RenderWhen when = RenderWhen::AtOnce);

// Which subtitles the review of a video opens: the output of the step the
// render reads (the corrected subtitles) when it is there, else that of the
// step before it (the raw ones, when there was no correction); -1 when
// neither is there yet.
int review_step(const VideoFacts& facts);

// The header of a video that is finished already: "[{n}/{total}] 完了済み: {filename}".
QString finished_video_header(int n, int total, const VideoNames& names);
// "  ↷ 前回の結果を使用 → {render's output}": the only line of a finished video.
QString finished_video_line(const VideoNames& names);
// "  ↷ {description}: 前回の結果を使用 → {output}": a step kept from an earlier run.
QString kept_step_line(int step, const VideoNames& names);
// Why an earlier result is not used ("  ※ …"), or empty when there is nothing
// to explain.
QString redo_note(const ResumePlan& plan, const VideoNames& names);

// The header of a video that only waits for its review:
// "[{n}/{total}] 確認待ち: {filename}".
QString awaiting_review_header(int n, int total, const VideoNames& names);
// The line of a video whose render is held, with what the user does next.
QString awaiting_review_line();
// After the run's summary, when some videos wait for their review.
QString awaiting_review_summary(int count);
