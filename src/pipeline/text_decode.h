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

// The ways of decoding the same bytes, from plain C++ to the widest vector
// instructions. Every one gives the same text and the same lines; each
// decoder takes the widest the processor runs unless told otherwise, so that
// tests can run every kernel the machine has. Asked for one the processor
// lacks, a decoder takes the widest narrower one.
enum class DecodeKernel { scalar, sse2, avx2 };

// The kernels this build runs on this processor, scalar (built everywhere)
// first.
QList<DecodeKernel> runnable_decode_kernels();
// The widest of them.
DecodeKernel best_decode_kernel();

// UTF-8 to text. Never fails: each maximal invalid subpart (an ill-formed byte,
// or the longest start of a well-formed sequence that breaks off, also at the
// very end) becomes one U+FFFD, as Unicode recommends. Overlong forms,
// surrogates and values above U+10FFFF are ill-formed.
QString decode_utf8(QByteArrayView bytes, DecodeKernel kernel = best_decode_kernel());

// The last `count` lines of the bytes (blank ones included), decoding no more
// of the bytes than those lines need. Lines end as LineSplitter ends them.
QStringList last_lines(QByteArrayView bytes, int count, DecodeKernel kernel = best_decode_kernel());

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

// `lines` in blocks of at most `per_block` lines, in order.
QList<LineBlock> pack_lines(const QStringList& lines, qsizetype per_block = kLinesPerBlock);

// UTF-8 bytes handed over in pieces, cut anywhere (inside a character, between
// CR and LF, inside an ill-formed sequence), cut into the lines that decoding
// the whole at once and splitting it as Python's str.splitlines() does would
// give: LF, CR LF and a lone CR, VT, FF, FS, GS, RS, NEL, LINE SEPARATOR and
// PARAGRAPH SEPARATOR each end a line; a separator at the very end starts no
// empty line after it, and no bytes give no lines.
//
// One pass over the bytes: each line is decoded straight into the block that
// is handed on while its end is looked for. The line being written stays
// there, decoded, between pieces; only the few bytes whose meaning the next
// piece decides (a CR, the start of a character or of a separator) are held
// apart.
class LineSplitter {
 public:
  // Each line is given `prefix` in front; with `skip_blank`, lines that are
  // empty or all white space are left out. Lines are gathered in blocks of at
  // most `per_block`.
  explicit LineSplitter(QString prefix = {}, bool skip_blank = false,
                        qsizetype per_block = kLinesPerBlock,
                        DecodeKernel kernel = best_decode_kernel());
  ~LineSplitter();
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // The next bytes.
  void add(QByteArrayView bytes);
  // The lines ended so far and not yet taken, in blocks; the line being
  // written stays.
  QList<LineBlock> take_blocks();
  // The bytes are over: the lines not yet taken, the unfinished last one
  // included.
  QList<LineBlock> finish();

 private:
  // Decodes [p, end) on from where the last call stopped; returns where the
  // bytes that the next ones decide begin (none when `at_end`).
  const std::uint8_t* decode(const std::uint8_t* p, const std::uint8_t* end, bool at_end);
  template <DecodeKernel K>
  const std::uint8_t* decode_with(const std::uint8_t* p, const std::uint8_t* end, bool at_end);
  // Writes the open block's LF before a line (unless it is the first) and the
  // prefix at d; returns where the line's text goes.
  char16_t* start_line(char16_t* d) const;
  // The line being written ends `used` units into the open block.
  void end_line(qsizetype used);
  void close_block();
  void hold(const std::uint8_t* begin, const std::uint8_t* end);

  QString prefix_;
  bool skip_blank_;
  qsizetype per_block_;
  DecodeKernel kernel_;
  QList<LineBlock> full_;         // blocks of per_block_ lines
  LineBlock open_;                // the block being filled; its text is all room
  qsizetype open_used_ = 0;       // units of open_.text its ended lines take
  qsizetype last_full_size_ = 0;  // room to give the next block at once
  // The line being written, in open_.text: where its text begins (after the
  // LF and the prefix), or -1 when none is, and where it ends so far.
  qsizetype line_text_ = -1;
  qsizetype line_end_ = 0;
  // Bytes whose meaning bytes still to come decide: at most three.
  std::uint8_t held_[3] = {};
  int held_size_ = 0;
};

// The last `count` lines (blank ones included) of UTF-8 bytes handed over in
// pieces, as last_lines() of the whole would give them. It holds the raw bytes
// of those lines and of the line being written, and drops older bytes as lines
// end: less than twice those bytes (plus the allocator's slack), whatever the
// total. Exact also for a last line of any length, which is therefore held
// whole.
class LineTail {
 public:
  explicit LineTail(int count, DecodeKernel kernel = best_decode_kernel());

  void add(QByteArrayView bytes);
  QStringList finish() const;
  // Bytes held now.
  qsizetype held() const { return buf_.size(); }

 private:
  void drop_front(qsizetype n);

  int count_;
  DecodeKernel kernel_;
  QByteArray buf_;             // begins at the start of a line
  qsizetype line_start_ = 0;   // of the line being written, in buf_
  qsizetype scanned_ = 0;      // buf_ holds no separator from line_start_ to here
  QList<qsizetype> starts_;    // of the last `count_` ended lines, in buf_
};
