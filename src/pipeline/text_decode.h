// From a finished command's raw output to the lines of the log. Pure functions.
#pragma once

#include "common/unicode_text.h"  // is_blank: the white space the log skips

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "pipeline/process_runner.h"

// UTF-8 to text. Never fails: each maximal invalid subpart (an ill-formed byte,
// or the longest start of a well-formed sequence that breaks off, also at the
// very end) becomes one U+FFFD, as Unicode recommends. Overlong forms,
// surrogates and values above U+10FFFF are ill-formed.
QString decode_utf8(QByteArrayView bytes);

// CR LF and a lone CR both become LF.
QString normalize_newlines(QString text);

// The separators Python's str.splitlines() knows, CR aside (normalise first):
// LF, VT, FF, FS, GS, RS, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
inline bool is_line_separator(char16_t c) {
  if (c > 0x2029) return false;
  return c == 0x0A || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// The lines of `text`, without their separators. A separator at the very end
// ends the last line and starts no empty one after it; "" has no lines.
// The views point into `text`.
QList<QStringView> split_lines(QStringView text);


// The last `count` lines of the decoded, normalised bytes (blank ones
// included), decoding no more of the bytes than those lines need.
QStringList last_lines(QByteArrayView bytes, int count);

// "  ▷ {description}": logged before a step starts.
QString step_start_line(QStringView description);

struct StepLog {
  QStringList lines;  // to log after the start line, in order
  bool success = false;
};

// What a finished step adds to the log: each non-blank line of its standard
// output indented by four blanks; on failure then "  ✗ エラー: {description}"
// followed by the non-blank ones of the last five lines of its standard error
// (or why it could not start). Standard error is dropped on success.
StepLog step_log(QStringView description, const ProcessResult& result);

// The same, giving the captured output back to the system as it goes, so that
// a step printing hundreds of megabytes does not need its output twice over.
StepLog step_log(QStringView description, ProcessResult&& result);

// step_log() in parts: standard output can be handed over while it arrives
// (see run_step()), in pieces cut anywhere, so that it is never held whole.
class StepLogBuilder {
 public:
  StepLogBuilder();
  ~StepLogBuilder();
  StepLogBuilder(const StepLogBuilder&) = delete;
  StepLogBuilder& operator=(const StepLogBuilder&) = delete;

  // The next bytes of standard output.
  void add_output(QByteArrayView bytes);
  // The log lines of the output so far, ending its last line; for the output
  // of one step only.
  QStringList take_lines();
  // The log of the finished step: its output's lines (as take_lines()), then
  // on failure the error lines from `result` (whose `out` is not looked at).
  StepLog finish(QStringView description, const ProcessResult& result);

 private:
  QStringList lines_;
  QByteArray pending_;     // the start of a line still to be ended
  qsizetype scanned_ = 0;  // pending_ holds no separator before this
};
