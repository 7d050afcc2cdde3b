#include "pipeline/text_decode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/unicode_text.h"
#include "common/utf8.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define BRENVIK_HAVE_SSE2 1
// AVX2 where the compiler builds single functions for it; whether the
// processor has it is asked when a decoder is made.
#if defined(__GNUC__) || defined(__clang__)
#include <immintrin.h>
#define BRENVIK_HAVE_AVX2 1
#endif
#endif

namespace {

using Kernel = DecodeKernel;

const std::uint8_t* as_bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }
char16_t* units(QString& text) { return reinterpret_cast<char16_t*>(text.data()); }

// Writes `code_point` to d as one unit or a surrogate pair.
inline char16_t* put(char16_t* d, char32_t code_point) {
  if (code_point < 0x10000) {
    *d++ = static_cast<char16_t>(code_point);
  } else {
    *d++ = static_cast<char16_t>(0xD7C0 + (code_point >> 10));
    *d++ = static_cast<char16_t>(0xDC00 | (code_point & 0x3FF));
  }
  return d;
}

// ---- What ends a line --------------------------------------------------------
//
// The separators of Python's str.splitlines() in UTF-8: LF, VT, FF, CR (CR LF
// counts as one), FS, GS, RS, NEL (C2 85), LINE SEPARATOR (E2 80 A8) and
// PARAGRAPH SEPARATOR (E2 80 A9). Each begins with a control byte, C2 or E2.
// None of those is ever a continuation byte, and an ASCII byte never belongs
// to a longer sequence, so no separator hides inside another character:
// lines are cut on the bytes, before they are decoded.

constexpr bool may_begin_separator(std::uint8_t b) { return b < 0x20 || b == 0xC2 || b == 0xE2; }

// The separator that begins at p, a byte may_begin_separator() holds for: its
// length in bytes, 0 when none begins there, or -1 when bytes still to come
// decide it (unless `at_end`: then there are none, and a lone CR is one).
inline int separator_at(const std::uint8_t* p, const std::uint8_t* end, bool at_end) {
  const std::ptrdiff_t left = end - p;
  switch (*p) {
    case 0x0A: case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
      return 1;
    case 0x0D:  // CR, or CR LF as one
      if (left < 2) return at_end ? 1 : -1;
      return p[1] == 0x0A ? 2 : 1;
    case 0xC2:  // NEL
      if (left < 2) return at_end ? 0 : -1;
      return p[1] == 0x85 ? 2 : 0;
    case 0xE2:  // LINE SEPARATOR, PARAGRAPH SEPARATOR
      if (left < 2) return at_end ? 0 : -1;
      if (p[1] != 0x80) return 0;
      if (left < 3) return at_end ? 0 : -1;
      return p[2] == 0xA8 || p[2] == 0xA9 ? 3 : 0;
    default:
      return 0;
  }
}

// ---- The kernels ---------------------------------------------------------------
//
// The same few loops written for plain C++ and for SSE2 (and, where it is
// wider, AVX2). Each kernel's code is built on every target that can build it,
// the scalar one everywhere.

bool processor_has_avx2() {
#ifdef BRENVIK_HAVE_AVX2
  static const bool has = [] {
    __builtin_cpu_init();  // may be asked while static objects are being made
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

// `kernel`, or the widest narrower one this processor runs.
Kernel runnable(Kernel kernel) {
  if (kernel == Kernel::avx2 && !processor_has_avx2()) kernel = Kernel::sse2;
#ifndef BRENVIK_HAVE_SSE2
  if (kernel == Kernel::sse2) kernel = Kernel::scalar;
#endif
  return kernel;
}

// Copies the ASCII run at the start of [s, end) to d, widening each byte.
// Returns how many bytes it took.
template <Kernel K>
std::size_t copy_ascii(const std::uint8_t* s, const std::uint8_t* end, char16_t* d) {
  const std::uint8_t* const start = s;
  if constexpr (K != Kernel::scalar) {
#ifdef BRENVIK_HAVE_SSE2
    const __m128i zero = _mm_setzero_si128();
    while (end - s >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const int high = _mm_movemask_epi8(v);
      if (high != 0) {
        const int n = std::countr_zero(static_cast<unsigned>(high));
        for (int i = 0; i < n; ++i) d[i] = s[i];
        return static_cast<std::size_t>(s - start) + n;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, zero));
      s += 16;
      d += 16;
    }
#endif
  } else {
    while (end - s >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s, 8);
      if (w & 0x8080808080808080ULL) break;
      for (int i = 0; i < 8; ++i) d[i] = s[i];
      s += 8;
      d += 8;
    }
  }
  while (s < end && *s < 0x80) *d++ = *s++;
  return static_cast<std::size_t>(s - start);
}

// Decodes [s, end) to d, which has room for end - s units: no byte ever yields
// more than one unit (four bytes give a surrogate pair). Returns the end of the
// written text.
template <Kernel K>
char16_t* decode_into(const std::uint8_t* s, const std::uint8_t* end, char16_t* d) {
  while (s < end) {
    if (*s < 0x80) {
      const std::size_t n = copy_ascii<K>(s, end, d);
      s += n;
      d += n;
      continue;
    }
    const Utf8Sequence sequence = read_utf8(s, end);
    d = put(d, sequence.code_point);
    s += sequence.length;
  }
  return d;
}

// The first byte in [p, end) that may begin a separator, or end.
template <Kernel K>
const std::uint8_t* find_candidate(const std::uint8_t* p, const std::uint8_t* end) {
  if constexpr (K != Kernel::scalar) {
#ifdef BRENVIK_HAVE_SSE2
    const __m128i control_max = _mm_set1_epi8(0x1F);
    const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
      const __m128i hit =
          _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, e2)));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
  }
  while (p < end && !may_begin_separator(*p)) ++p;
  return p;
}

using FindCandidate = const std::uint8_t* (*)(const std::uint8_t*, const std::uint8_t*);

FindCandidate find_candidate_of(Kernel kernel) {
#ifdef BRENVIK_HAVE_SSE2
  if (kernel != Kernel::scalar) return find_candidate<Kernel::sse2>;
#endif
  (void)kernel;
  return find_candidate<Kernel::scalar>;
}

#ifdef BRENVIK_HAVE_AVX2
// Widens the 32-byte chunks at s to d while they hold only printable ASCII
// (0x20..0x7F), at most n bytes; the chunk with another byte in it is widened
// too, and taking stops at that byte. Returns how many bytes were taken. d has
// room for n + 32 units.
__attribute__((target("avx2"))) std::size_t widen_plain_avx2(const std::uint8_t* s, std::size_t n,
                                                             char16_t* d) {
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, control_max), v);
    const unsigned special = static_cast<unsigned>(_mm256_movemask_epi8(v)) |
                             static_cast<unsigned>(_mm256_movemask_epi8(control));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 16),
                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
    if (special != 0) return i + std::countr_zero(special);
  }
  return i;
}
#endif

// ---- Cutting raw bytes -----------------------------------------------------------

// Cuts the lines of [begin, end), scanning from `*scan` (no separator lies
// between `begin` and it). Calls on_line(line_begin, line_end) for each ended
// line and returns where the unfinished rest begins; with `at_end` the rest is
// a line too. `*scan` is left where scanning stopped.
template <typename OnLine>
const std::uint8_t* cut_lines(FindCandidate find, const std::uint8_t* begin,
                              const std::uint8_t** scan, const std::uint8_t* end, bool at_end,
                              OnLine&& on_line) {
  const std::uint8_t* line = begin;
  const std::uint8_t* p = *scan;
  for (;;) {
    p = find(p, end);
    if (p == end) break;
    const int length = separator_at(p, end, at_end);
    if (length < 0) break;  // decided by bytes still to come
    if (length == 0) {
      ++p;
      continue;
    }
    on_line(line, p);
    p += length;
    line = p;
  }
  *scan = p;
  if (at_end && line < end) {
    on_line(line, end);
    line = end;
    *scan = end;
  }
  return line;
}

// Bytes are taken in pieces of at most this size, so that an unfinished line
// is never copied much more than needed.
constexpr qsizetype kPieceBytes = qsizetype(1) << 20;

}  // namespace

QList<DecodeKernel> runnable_decode_kernels() {
  QList<DecodeKernel> kernels{Kernel::scalar};
#ifdef BRENVIK_HAVE_SSE2
  kernels.append(Kernel::sse2);
#endif
  if (processor_has_avx2()) kernels.append(Kernel::avx2);
  return kernels;
}

DecodeKernel best_decode_kernel() {
  return runnable(Kernel::avx2);
}

QString decode_utf8(QByteArrayView bytes, DecodeKernel kernel) {
  QString text(bytes.size(), Qt::Uninitialized);
  char16_t* buf = units(text);
  const auto* s = as_bytes(bytes.data());
  const auto* end = s + bytes.size();
  char16_t* written = nullptr;
  // AVX2 has no loop of its own here: whole texts are decoded only for the
  // last lines of standard error, a few kilobytes.
  switch (runnable(kernel)) {
#ifdef BRENVIK_HAVE_SSE2
    case Kernel::sse2:
    case Kernel::avx2:
      written = decode_into<Kernel::sse2>(s, end, buf);
      break;
#endif
    default:
      written = decode_into<Kernel::scalar>(s, end, buf);
  }
  const qsizetype n = written - buf;
  text.truncate(n);
  // Mostly multi-byte text leaves much of the room unused.
  if (n < bytes.size() / 2) text.squeeze();
  return text;
}

QStringList last_lines(QByteArrayView bytes, int count, DecodeKernel kernel) {
  if (count <= 0 || bytes.isEmpty()) return {};
  const FindCandidate find = find_candidate_of(runnable(kernel));
  const std::uint8_t* const all = as_bytes(bytes.data());
  const std::uint8_t* const end = all + bytes.size();
  qsizetype window = 4096;
  for (;;) {
    qsizetype start = bytes.size() > window ? bytes.size() - window : 0;
    // Cutting and decoding from an ASCII byte on gives the lines of the
    // whole: no character reaches over an ASCII byte.
    while (start > 0 && start < bytes.size() && all[start] >= 0x80) ++start;
    QList<QByteArrayView> lines;
    const std::uint8_t* scan = all + start;
    cut_lines(find, all + start, &scan, end, true,
              [&lines](const std::uint8_t* b, const std::uint8_t* e) {
                lines.append(QByteArrayView(b, e - b));
              });
    // Past the start of the data the first line may be cut (or be the LF of a
    // CR LF), so it only counts once it is not among the ones returned.
    if (start == 0 || lines.size() > count) {
      QStringList tail;
      for (qsizetype i = std::max<qsizetype>(0, lines.size() - count); i < lines.size(); ++i)
        tail.append(decode_utf8(lines[i], kernel));
      return tail;
    }
    window *= 2;
  }
}

QStringList LineBlock::lines() const {
  if (count == 0) return {};
  return text.split(u'\n');
}

QList<LineBlock> pack_lines(const QStringList& lines, qsizetype per_block) {
  per_block = std::max<qsizetype>(per_block, 1);
  QList<LineBlock> blocks;
  for (qsizetype i = 0; i < lines.size(); i += per_block) {
    LineBlock block;
    block.count = std::min(per_block, lines.size() - i);
    block.text = lines.sliced(i, block.count).join(u'\n');
    blocks.append(std::move(block));
  }
  return blocks;
}

LineSplitter::LineSplitter(QString prefix, bool skip_blank, qsizetype per_block,
                           DecodeKernel kernel)
    : prefix_(std::move(prefix)),
      skip_blank_(skip_blank),
      per_block_(std::max<qsizetype>(per_block, 1)),
      kernel_(runnable(kernel)) {}
LineSplitter::~LineSplitter() = default;

char16_t* LineSplitter::start_line(char16_t* d) const {
  if (open_.count > 0) *d++ = u'\n';
  const char16_t* prefix = reinterpret_cast<const char16_t*>(prefix_.constData());
  for (qsizetype i = 0; i < prefix_.size(); ++i) *d++ = prefix[i];
  return d;
}

void LineSplitter::end_line(qsizetype used) {
  open_used_ = used;
  line_text_ = -1;
  if (++open_.count == per_block_) {
    // The next block will most likely be about as long.
    last_full_size_ = open_used_ + open_used_ / 8;
    close_block();
  }
}

void LineSplitter::close_block() {
  open_.text.truncate(open_used_);
  open_used_ = 0;
  full_.append(std::exchange(open_, LineBlock()));
}

const std::uint8_t* LineSplitter::decode(const std::uint8_t* p, const std::uint8_t* end,
                                         bool at_end) {
  switch (kernel_) {
#ifdef BRENVIK_HAVE_AVX2
    case Kernel::avx2:
      return decode_with<Kernel::avx2>(p, end, at_end);
#endif
#ifdef BRENVIK_HAVE_SSE2
    case Kernel::sse2:
      return decode_with<Kernel::sse2>(p, end, at_end);
#endif
    default:
      return decode_with<Kernel::scalar>(p, end, at_end);
  }
}

// Each line is decoded straight onto the end of the open block while its end
// is looked for: no string of its own, and a flood of output is read once. The
// block's string is kept at its full room while it fills and cut to its
// length once, when it is handed on.
template <DecodeKernel K>
const std::uint8_t* LineSplitter::decode_with(const std::uint8_t* p, const std::uint8_t* end,
                                              bool at_end) {
  QString& text = open_.text;
  char16_t* base = units(text);
  qsizetype room = text.size();
  // Makes room for n more units after `at` units.
  auto reserve = [&](qsizetype at, qsizetype n) {
    if (at + n <= room) return;
    text.resize(std::max({at + n + 64, 2 * room, last_full_size_}));
    base = units(text);
    room = text.size();
  };
  qsizetype at = line_end_;
  while (p < end) {
    if (line_text_ < 0) {
      // The line's separator from the block's last line and its prefix go in
      // first; a blank line is taken back.
      reserve(open_used_, 1 + prefix_.size() + 16);
      at = start_line(base + open_used_) - base;
      line_text_ = at;
    }
    int length = 0;  // of the separator that ends the line
    for (;;) {
      if constexpr (K == Kernel::avx2) {
#ifdef BRENVIK_HAVE_AVX2
        // Twice the width: the bulk of a flood is plain ASCII. Taken in
        // windows, so that room is made as the line grows.
        constexpr std::ptrdiff_t kWindow = 512;
        while (end - p >= 32) {
          const std::ptrdiff_t n = std::min(end - p, kWindow);
          reserve(at, n + 32);
          const std::ptrdiff_t took =
              std::ptrdiff_t(widen_plain_avx2(p, std::size_t(n), base + at));
          p += took;
          at += took;
          if (took < n - 31) break;  // stopped at a byte to look at, or fewer than 32 left
        }
#endif
      }
      if constexpr (K != Kernel::scalar) {
#ifdef BRENVIK_HAVE_SSE2
        // Printable ASCII, 16 bytes at a time, up to the first control or
        // non-ASCII byte.
        const __m128i zero = _mm_setzero_si128();
        const __m128i control_max = _mm_set1_epi8(0x1F);
        while (end - p >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
          const int special = _mm_movemask_epi8(v) | _mm_movemask_epi8(control);
          reserve(at, 16);
          char16_t* d = base + at;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, zero));
          const int n = special == 0 ? 16 : std::countr_zero(static_cast<unsigned>(special));
          p += n;
          at += n;
          if (n < 16) break;
        }
#endif
      } else {
        // Printable ASCII, 8 bytes at a time: a word with no byte below 0x20
        // (the borrow test is exact while no byte has its high bit) and none
        // from 0x80 up.
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        constexpr std::uint64_t kSpace = 0x2020202020202020ULL;
        while (end - p >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p, 8);
          if ((((w - kSpace) & ~w) | w) & kHigh) break;
          reserve(at, 8);
          for (int i = 0; i < 8; ++i) base[at + i] = p[i];
          p += 8;
          at += 8;
        }
      }
      // Runs of three-byte characters (most of Japanese text) stay in this
      // loop; the rest take the general way below.
      while (end - p >= 3 && !may_begin_separator(*p) && is_plain_three_byte(p)) {
        reserve(at, 1);
        base[at++] =
            static_cast<char16_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        p += 3;
      }
      reserve(at, 4);
      while (p < end && *p >= 0x20 && *p < 0x80) {
        base[at++] = *p++;
        reserve(at, 4);
      }
      if (p == end) break;
      const std::uint8_t c = *p;
      if (may_begin_separator(c)) {
        const int found = separator_at(p, end, at_end);
        if (found < 0) {  // decided by bytes still to come: held
          line_end_ = at;
          return p;
        }
        if (found > 0) {
          length = found;
          break;
        }
        if (c < 0x20) {  // a control character that ends nothing
          base[at++] = c;
          ++p;
          continue;
        }
      }
      const Utf8Sequence sequence = read_utf8(p, end);
      if (sequence.cut_short && !at_end) {  // its last bytes are still to come: held
        line_end_ = at;
        return p;
      }
      at = put(base + at, sequence.code_point) - base;
      p += sequence.length;
    }
    if (length == 0) break;  // the bytes ran out inside the line
    if (skip_blank_ && is_blank(QStringView(base + line_text_, at - line_text_))) {
      line_text_ = -1;
    } else {
      end_line(at);
      // A full block has gone: the new one's string is another.
      base = units(text);
      room = text.size();
    }
    p += length;
  }
  line_end_ = at;
  return p;
}

void LineSplitter::hold(const std::uint8_t* begin, const std::uint8_t* end) {
  held_size_ = int(end - begin);
  std::copy(begin, end, held_);
}

void LineSplitter::add(QByteArrayView bytes) {
  const std::uint8_t* p = as_bytes(bytes.data());
  const std::uint8_t* const end = p + bytes.size();
  if (p == end) return;
  if (held_size_ > 0) {
    // The held bytes go on with as many new ones as can decide them (three
    // at most), through the same decoding.
    std::uint8_t joined[sizeof held_ + 3];
    const int held = held_size_;
    const int added = int(std::min<std::ptrdiff_t>(end - p, 3));
    std::copy(held_, held_ + held, joined);
    std::copy(p, p + added, joined + held);
    held_size_ = 0;
    const std::uint8_t* stop = decode(joined, joined + held + added, false);
    if (stop < joined + held) {  // still undecided: all the new bytes are in it
      hold(stop, joined + held + added);
      return;
    }
    p += stop - joined - held;
  }
  hold(decode(p, end, false), end);
}

QList<LineBlock> LineSplitter::take_blocks() {
  if (open_.count > 0) {
    // The line being written goes on at the start of the next block.
    LineBlock next;
    if (line_text_ >= 0) {
      const qsizetype from = line_text_ - prefix_.size();
      const qsizetype size = line_end_ - from;
      next.text.resize(size + 64);
      std::copy_n(units(open_.text) + from, size, units(next.text));
      line_text_ = prefix_.size();
      line_end_ = size;
    }
    close_block();
    open_ = std::move(next);
  }
  return std::exchange(full_, QList<LineBlock>());
}

QList<LineBlock> LineSplitter::finish() {
  if (held_size_ > 0) {
    std::uint8_t held[sizeof held_];
    const int n = held_size_;
    std::copy(held_, held_ + n, held);
    held_size_ = 0;
    decode(held, held + n, true);
  }
  if (line_text_ >= 0) {
    QString& text = open_.text;
    if (skip_blank_ && is_blank(QStringView(units(text) + line_text_, line_end_ - line_text_)))
      line_text_ = -1;
    else
      end_line(line_end_);
  }
  return take_blocks();
}

LineTail::LineTail(int count, DecodeKernel kernel)
    : count_(std::max(count, 0)), kernel_(runnable(kernel)) {}

void LineTail::add(QByteArrayView bytes) {
  if (count_ == 0) return;
  const FindCandidate find = find_candidate_of(kernel_);
  while (!bytes.isEmpty()) {
    const QByteArrayView part = bytes.first(std::min(bytes.size(), kPieceBytes));
    bytes = bytes.sliced(part.size());
    buf_.append(part);
    const std::uint8_t* base = as_bytes(buf_.constData());
    const std::uint8_t* scan = base + scanned_;
    const std::uint8_t* rest =
        cut_lines(find, base + line_start_, &scan, base + buf_.size(), false,
                  [this, base](const std::uint8_t* line, const std::uint8_t*) {
                    if (starts_.size() == count_) starts_.removeFirst();
                    starts_.append(line - base);
                  });
    line_start_ = rest - base;
    scanned_ = scan - base;
    // Only the last `count_` ended lines and the one being written can still
    // be among the last lines. Older bytes go once they are at least half of
    // what is held, so that each byte is moved a bounded number of times.
    const qsizetype keep_from = starts_.size() == count_ ? starts_.first() : 0;
    if (keep_from > 0 && keep_from >= buf_.size() / 2) drop_front(keep_from);
  }
}

void LineTail::drop_front(qsizetype n) {
  buf_ = buf_.sliced(n);  // a copy of the kept bytes only
  line_start_ -= n;
  scanned_ -= n;
  for (qsizetype& s : starts_) s -= n;
}

QStringList LineTail::finish() const {
  // buf_ begins at the start of a line, so its lines are those of the whole.
  return last_lines(buf_, count_, kernel_);
}
