// From a command's raw output to its lines: UTF-8 decoding, line ends, and the
// same cut into lines done piece by piece as the bytes arrive.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstdint>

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

// Lines handed on together: one string holding them joined by LF, which no
// line holds. A step that floods its output then costs one string per block
// instead of one per line, on the way to the log and in the log's queue.
struct LineBlock {
  QString text;
  qsizetype count = 0;  // lines in `text`

  QStringList lines() const;
  friend bool operator==(const LineBlock&, const LineBlock&) = default;
};

// How many lines a block takes at most: a block is shown in about a
// millisecond, and a flood costs an allocation and a hand-over per block.
inline constexpr qsizetype kLinesPerBlock = 256;

// The lines of `blocks`, in order.
QStringList lines_of(const QList<LineBlock>& blocks);

// `lines` in blocks of at most `per_block` lines, in order.
QList<LineBlock> pack_lines(const QStringList& lines, qsizetype per_block = kLinesPerBlock);

// UTF-8 bytes handed over in pieces, cut anywhere (inside a character, between
// CR and LF, inside an ill-formed sequence), cut into the lines that decoding,
// normalising and splitting the whole at once would give. Only the line being
// written is held; each finished line is decoded once, straight into the
// block that is handed on.
class LineSplitter {
 public:
  // Each line is given `prefix` in front; with `skip_blank`, lines that are
  // empty or all white space are left out. Lines are gathered in blocks of at
  // most `per_block`.
  explicit LineSplitter(QString prefix = {}, bool skip_blank = false,
                        qsizetype per_block = kLinesPerBlock);
  ~LineSplitter();
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // The next bytes.
  void add(QByteArrayView bytes);
  // The lines ended so far and not yet taken, in blocks; the line being
  // written stays.
  QList<LineBlock> take_blocks();
  // The same, one string a line.
  QStringList take_lines();
  // The bytes are over: the lines not yet taken, the unfinished last one
  // included.
  QList<LineBlock> finish_blocks();
  QStringList finish();

 private:
  void add_line(const std::uint8_t* begin, const std::uint8_t* end);
  // Writes the open block's LF before a line (unless it is the first) and the
  // prefix at d; returns where the line's text goes.
  char16_t* start_line(char16_t* d) const;
  // The line just written ends `used` units into the open block.
  void end_line(qsizetype used);
  const std::uint8_t* decode_lines(const std::uint8_t* p, const std::uint8_t* end,
                                   const std::uint8_t** stop);
  void close_block();
  qsizetype cut(bool at_end);

  QString prefix_;
  bool skip_blank_;
  qsizetype per_block_;
  QList<LineBlock> full_;         // blocks of per_block_ lines
  LineBlock open_;                // the block being filled; its text is all room
  qsizetype open_used_ = 0;       // units of open_.text written so far
  qsizetype last_full_size_ = 0;  // room to give the next block at once
  QByteArray pending_;     // the start of a line still to be ended
  qsizetype scanned_ = 0;  // pending_ holds no separator before this
};

// The last `count` lines (blank ones included) of UTF-8 bytes handed over in
// pieces, as last_lines() of the whole would give them. It holds the raw bytes
// of those lines and of the line being written, and drops older bytes as lines
// end: less than twice those bytes (plus the allocator's slack), whatever the
// total. Exact also for a last line of any length, which is therefore held
// whole.
class LineTail {
 public:
  explicit LineTail(int count);

  void add(QByteArrayView bytes);
  QStringList finish() const;
  // Bytes held now.
  qsizetype held() const { return buf_.size(); }

 private:
  void drop_front(qsizetype n);

  int count_;
  QByteArray buf_;             // begins at the start of a line
  qsizetype line_start_ = 0;   // of the line being written, in buf_
  qsizetype scanned_ = 0;      // buf_ holds no separator from line_start_ to here
  QList<qsizetype> starts_;    // of the last `count_` ended lines, in buf_
};
