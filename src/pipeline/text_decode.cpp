#include "pipeline/text_decode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define BRENVIK_HAVE_SSE2 1
#endif

namespace {

constexpr char16_t kReplacement = 0xFFFD;

inline bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Copies the ASCII run at the start of [s, end) to d, widening each byte.
// Returns how many bytes it took.
inline std::size_t copy_ascii(const std::uint8_t* s, const std::uint8_t* end, char16_t* d) {
  const std::uint8_t* const start = s;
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
#else
  while (end - s >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    if (w & 0x8080808080808080ULL) break;
    for (int i = 0; i < 8; ++i) d[i] = s[i];
    s += 8;
    d += 8;
  }
#endif
  while (s < end && *s < 0x80) *d++ = *s++;
  return static_cast<std::size_t>(s - start);
}

// The range the second byte of a sequence led by b must fall in.
inline std::pair<std::uint8_t, std::uint8_t> second_byte_range(std::uint8_t b) {
  switch (b) {
    case 0xE0:
      return {0xA0, 0xBF};  // no overlongs
    case 0xED:
      return {0x80, 0x9F};  // no surrogates
    case 0xF0:
      return {0x90, 0xBF};  // no overlongs
    case 0xF4:
      return {0x80, 0x8F};  // nothing above U+10FFFF
    default:
      return {0x80, 0xBF};
  }
}

// Decodes the sequence that begins with the non-ASCII byte at s to d: one
// character, or U+FFFD for its maximal ill-formed part. Returns where the next
// sequence begins.
inline const std::uint8_t* decode_sequence(const std::uint8_t* s, const std::uint8_t* end,
                                           char16_t*& d) {
  const std::uint8_t b = *s;
  const std::ptrdiff_t left = end - s;
  if (b < 0xC2) {  // continuation byte without a lead, or overlong C0/C1
    *d++ = kReplacement;
    return s + 1;
  }
  if (b < 0xE0) {
    if (left >= 2 && is_continuation(s[1])) {
      *d++ = static_cast<char16_t>(((b & 0x1F) << 6) | (s[1] & 0x3F));
      return s + 2;
    }
    *d++ = kReplacement;
    return s + 1;
  }
  const auto [lo, hi] = second_byte_range(b);
  if (b < 0xF0) {
    if (left < 2 || s[1] < lo || s[1] > hi) {
      *d++ = kReplacement;
      return s + 1;
    }
    if (left < 3 || !is_continuation(s[2])) {
      *d++ = kReplacement;
      return s + 2;
    }
    *d++ = static_cast<char16_t>(((b & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
    return s + 3;
  }
  if (b < 0xF5) {
    if (left < 2 || s[1] < lo || s[1] > hi) {
      *d++ = kReplacement;
      return s + 1;
    }
    if (left < 3 || !is_continuation(s[2])) {
      *d++ = kReplacement;
      return s + 2;
    }
    if (left < 4 || !is_continuation(s[3])) {
      *d++ = kReplacement;
      return s + 3;
    }
    const char32_t cp = (char32_t(b & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
                        (char32_t(s[2] & 0x3F) << 6) | char32_t(s[3] & 0x3F);
    *d++ = static_cast<char16_t>(0xD7C0 + (cp >> 10));
    *d++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    return s + 4;
  }
  *d++ = kReplacement;  // F5..FF never appear in UTF-8
  return s + 1;
}

// True when the sequence that begins with the non-ASCII byte at s runs past
// end with every byte so far fitting: how it decodes depends on bytes still
// to come.
inline bool cut_short(const std::uint8_t* s, const std::uint8_t* end) {
  const std::uint8_t b = *s;
  const int need = b < 0xC2 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 1;
  for (int k = 1; k < need; ++k) {
    if (s + k == end) return true;
    const auto [lo, hi] =
        k == 1 ? second_byte_range(b) : std::pair<std::uint8_t, std::uint8_t>{0x80, 0xBF};
    if (s[k] < lo || s[k] > hi) return false;
  }
  return false;
}

// Decodes [s, end) to d, which has room for end - s units: no byte ever yields
// more than one unit (four bytes give a surrogate pair). Returns the end of the
// written text.
char16_t* decode_into(const std::uint8_t* s, const std::uint8_t* end, char16_t* d) {
  while (s < end) {
    if (*s < 0x80) {
      const std::size_t n = copy_ascii(s, end, d);
      s += n;
      d += n;
      continue;
    }
    s = decode_sequence(s, end, d);
  }
  return d;
}

// CR LF and lone CR to LF, in place; returns the new length.
qsizetype normalize_in_place(char16_t* p, qsizetype n) {
  const char16_t* cr = std::char_traits<char16_t>::find(p, static_cast<std::size_t>(n), u'\r');
  if (!cr) return n;
  qsizetype w = cr - p;
  for (qsizetype r = w; r < n; ++r) {
    if (p[r] == u'\r') {
      p[w++] = u'\n';
      if (r + 1 < n && p[r + 1] == u'\n') ++r;
    } else {
      p[w++] = p[r];
    }
  }
  return w;
}

// Calls f(QStringView) for each line of text, as split_lines() cuts them.
template <typename F>
void for_each_line(QStringView text, F&& f) {
  const char16_t* const begin = text.utf16();
  const char16_t* const end = begin + text.size();
  const char16_t* line = begin;
  for (const char16_t* p = begin; p < end; ++p) {
    const char16_t c = *p;
    // Cheap pre-check: every separator is <= U+001E, U+0085 or U+2028/9.
    if ((c > 0x1E && c != 0x85 && (c & 0xFFFE) != 0x2028) || !is_line_separator(c)) continue;
    f(QStringView(line, p - line));
    line = p + 1;
  }
  if (line < end) f(QStringView(line, end - line));
}

// Finds the first byte in [p, end) that may begin a line separator in UTF-8:
// a control byte, or the lead bytes of NEL (C2 85) and LS/PS (E2 80 A8/A9).
// No separator can hide inside another sequence: these are never continuation
// bytes, and ASCII bytes never belong to a multi-byte sequence.
inline const std::uint8_t* find_candidate(const std::uint8_t* p, const std::uint8_t* end) {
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
  for (; p < end; ++p) {
    if (*p < 0x20 || *p == 0xC2 || *p == 0xE2) return p;
  }
  return end;
}

#if defined(BRENVIK_HAVE_SSE2) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRENVIK_HAVE_AVX2_PATH 1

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

// Asked while static objects are being made, so the processor's features
// are read here first.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The line separator that begins at p, for a byte find_candidate() stops at:
// its length in bytes, 0 when none begins there, or -1 when bytes still to
// come decide it (unless `at_end`: then there are none, and a lone CR is one).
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

// Cuts the lines of [begin, end) where decoding, normalising and
// split_lines() would, straight from the bytes, scanning from `*scan` (no
// separator lies between `begin` and it). Calls on_line(line_begin, line_end)
// for each ended line and returns where the unfinished rest begins; with
// `at_end` the rest is a line too. `*scan` is left where scanning stopped.
template <typename OnLine>
const std::uint8_t* cut_lines(const std::uint8_t* begin, const std::uint8_t** scan,
                              const std::uint8_t* end, bool at_end, OnLine&& on_line) {
  const std::uint8_t* line = begin;
  const std::uint8_t* p = *scan;
  for (;;) {
    p = find_candidate(p, end);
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

// White space as str.isspace() sees it, on the UTF-8 bytes of one line (which
// holds no separators).
bool is_blank_utf8(const std::uint8_t* p, const std::uint8_t* end) {
  for (; p < end; ++p) {
    const std::uint8_t c = *p;
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) continue;
    if (c < 0x80) return false;
    const std::ptrdiff_t left = end - p;
    if (c == 0xC2 && left >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) {  // NEL, NBSP
      p += 1;
      continue;
    }
    if (left >= 3) {
      const std::uint8_t c1 = p[1], c2 = p[2];
      const bool space = (c == 0xE1 && c1 == 0x9A && c2 == 0x80) ||  // U+1680
                         (c == 0xE2 && c1 == 0x80 &&
                          ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 ||
                           c2 == 0xAF)) ||                           // U+2000..200A, 2028/9, 202F
                         (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) ||  // U+205F
                         (c == 0xE3 && c1 == 0x80 && c2 == 0x80);    // U+3000
      if (space) {
        p += 2;
        continue;
      }
    }
    return false;
  }
  return true;
}

// Bytes are taken in pieces of at most this size, so that an unfinished line
// is never copied much more than needed.
constexpr qsizetype kPieceBytes = qsizetype(1) << 20;

const std::uint8_t* as_bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace

QString decode_utf8(QByteArrayView bytes) {
  QString text(bytes.size(), Qt::Uninitialized);
  char16_t* buf = reinterpret_cast<char16_t*>(text.data());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const qsizetype n = decode_into(s, s + bytes.size(), buf) - buf;
  text.truncate(n);
  // Mostly multi-byte text leaves much of the room unused.
  if (n < bytes.size() / 2) text.squeeze();
  return text;
}

QString normalize_newlines(QString text) {
  const qsizetype cr = text.indexOf(u'\r');
  if (cr < 0) return text;
  char16_t* p = reinterpret_cast<char16_t*>(text.data());
  text.truncate(normalize_in_place(p, text.size()));
  return text;
}

QList<QStringView> split_lines(QStringView text) {
  QList<QStringView> lines;
  for_each_line(text, [&lines](QStringView line) { lines.append(line); });
  return lines;
}

QStringList last_lines(QByteArrayView bytes, int count) {
  if (count <= 0 || bytes.isEmpty()) return {};
  qsizetype window = 4096;
  for (;;) {
    qsizetype start = bytes.size() > window ? bytes.size() - window : 0;
    // Decoding from an ASCII byte on gives the same characters as decoding the
    // whole: no sequence reaches over an ASCII byte.
    while (start > 0 && start < bytes.size() && static_cast<std::uint8_t>(bytes[start]) >= 0x80)
      ++start;
    const QString text = normalize_newlines(decode_utf8(bytes.sliced(start)));
    const QList<QStringView> lines = split_lines(text);
    // Past the start of the data the first line may be cut (or be the LF of a
    // CR LF), so it only counts once it is not among the ones returned.
    if (start == 0 || lines.size() > count) {
      QStringList tail;
      for (qsizetype i = std::max<qsizetype>(0, lines.size() - count); i < lines.size(); ++i)
        tail.append(lines[i].toString());
      return tail;
    }
    window *= 2;
  }
}

QStringList LineBlock::lines() const {
  if (count == 0) return {};
  return text.split(u'\n');
}

QStringList lines_of(const QList<LineBlock>& blocks) {
  QStringList lines;
  for (const LineBlock& block : blocks) lines += block.lines();
  return lines;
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

LineSplitter::LineSplitter(QString prefix, bool skip_blank, qsizetype per_block)
    : prefix_(std::move(prefix)),
      skip_blank_(skip_blank),
      per_block_(std::max<qsizetype>(per_block, 1)) {}
LineSplitter::~LineSplitter() = default;

// Decodes one line straight onto the end of the open block: no string of its
// own, and the block grows in place. The block's string is kept at its full
// room while it fills and cut to its length once, when it is handed on.
void LineSplitter::add_line(const std::uint8_t* begin, const std::uint8_t* end) {
  if (skip_blank_ && is_blank_utf8(begin, end)) return;
  QString& text = open_.text;
  // No byte gives more than one unit: this is enough room for any line.
  const qsizetype need = open_used_ + 1 + prefix_.size() + (end - begin);
  if (text.size() < need) text.resize(std::max({need, 2 * text.size(), last_full_size_}));
  char16_t* const start = reinterpret_cast<char16_t*>(text.data());
  char16_t* const d = decode_into(begin, end, start_line(start + open_used_));
  end_line(d - start);
}

char16_t* LineSplitter::start_line(char16_t* d) const {
  if (open_.count > 0) *d++ = u'\n';
  const char16_t* prefix = reinterpret_cast<const char16_t*>(prefix_.constData());
  for (qsizetype i = 0; i < prefix_.size(); ++i) *d++ = prefix[i];
  return d;
}

void LineSplitter::end_line(qsizetype used) {
  open_used_ = used;
  if (++open_.count == per_block_) {
    // The next block will most likely be about as long.
    last_full_size_ = open_used_ + open_used_ / 8;
    close_block();
  }
}

// What cut_lines() and add_line() do together, in one pass over the bytes:
// each line is decoded into the open block while its end is looked for, so a
// flood of output is read once instead of twice. Returns where the unfinished
// rest begins; *stop is where looking stopped (no separator begins between
// the two).
const std::uint8_t* LineSplitter::decode_lines(const std::uint8_t* p, const std::uint8_t* end,
                                               const std::uint8_t** stop) {
  QString& text = open_.text;
  char16_t* base = reinterpret_cast<char16_t*>(text.data());
  qsizetype room = text.size();
  // Makes room for n more units after `at` units.
  auto reserve = [&](qsizetype at, qsizetype n) {
    if (at + n <= room) return;
    text.resize(std::max({at + n + 64, 2 * room, last_full_size_}));
    base = reinterpret_cast<char16_t*>(text.data());
    room = text.size();
  };
  for (;;) {
    const std::uint8_t* const line = p;
    // The line's separator from the block's last line and its prefix go in
    // first; a line that does not end here or is blank is taken back.
    reserve(open_used_, 1 + prefix_.size() + 16);
    qsizetype at = start_line(base + open_used_) - base;
    int length = 0;  // of the separator that ends the line
    for (;;) {
#ifdef BRENVIK_HAVE_AVX2_PATH
      // Twice the width where the processor has it: the bulk of a flood is
      // plain ASCII. Taken in windows, so that room is made as the line grows.
      if (kHaveAvx2) {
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
      }
#endif
#ifdef BRENVIK_HAVE_SSE2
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
      // Runs of three-byte characters (most of Japanese text) stay in this
      // loop; E0, ED and the separators of E2 take the general way below.
      while (end - p >= 3) {
        const std::uint8_t b = *p;
        if (b < 0xE1 || b > 0xEF || b == 0xED || !is_continuation(p[1]) || !is_continuation(p[2]) ||
            (b == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8))
          break;
        reserve(at, 1);
        base[at++] =
            static_cast<char16_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        p += 3;
      }
      reserve(at, 4);
      while (p < end && *p >= 0x20 && *p < 0x80) {
        base[at++] = *p++;
        reserve(at, 4);
      }
      if (p == end) break;
      const std::uint8_t c = *p;
      if (c < 0x20 || c == 0xC2 || c == 0xE2) {
        const int found = separator_at(p, end, false);
        if (found < 0) break;  // decided by bytes still to come: held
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
      if (cut_short(p, end)) break;
      char16_t* d = base + at;
      p = decode_sequence(p, end, d);
      at = d - base;
    }
    if (length == 0) {  // no end before the bytes ran out: held for later
      *stop = p;
      return line;
    }
    if (!(skip_blank_ && is_blank_utf8(line, p))) {
      end_line(at);
      // A full block has gone: the new one's string is another.
      base = reinterpret_cast<char16_t*>(text.data());
      room = text.size();
    }
    p += length;
  }
}

void LineSplitter::close_block() {
  open_.text.truncate(open_used_);
  open_used_ = 0;
  full_.append(std::exchange(open_, LineBlock()));
}

// Cuts what pending_ holds from scanned_ on; keeps the unfinished rest and
// returns how many bytes went before it.
qsizetype LineSplitter::cut(bool at_end) {
  const std::uint8_t* begin = as_bytes(pending_.constData());
  const std::uint8_t* scan = begin + scanned_;
  const std::uint8_t* rest =
      cut_lines(begin, &scan, begin + pending_.size(), at_end,
                [this](const std::uint8_t* b, const std::uint8_t* e) { add_line(b, e); });
  scanned_ = scan - rest;
  pending_.remove(0, rest - begin);
  return rest - begin;
}

void LineSplitter::add(QByteArrayView bytes) {
  while (!bytes.isEmpty()) {
    if (!pending_.isEmpty()) {
      // The held line is ended with as few of the new bytes as can end it
      // (up to the first byte that may begin a separator, and the longest
      // separator's worth after it), so that what follows is cut where it
      // lies instead of being copied first.
      const std::uint8_t* begin = as_bytes(bytes.data());
      const std::uint8_t* candidate = find_candidate(begin, begin + bytes.size());
      const qsizetype take = std::min<qsizetype>(bytes.size(), candidate - begin + 3);
      const qsizetype held = pending_.size();
      pending_.append(bytes.first(take));
      const qsizetype used = cut(false);
      if (used < held) {  // no line has ended: all of it is held
        bytes = bytes.sliced(take);
        continue;
      }
      // A line has ended inside the new bytes; the rest is cut from them.
      pending_.clear();
      scanned_ = 0;
      bytes = bytes.sliced(used - held);
      continue;
    }
    const std::uint8_t* begin = as_bytes(bytes.data());
    const std::uint8_t* scan = begin;
    const std::uint8_t* rest = decode_lines(begin, begin + bytes.size(), &scan);
    pending_.append(reinterpret_cast<const char*>(rest), begin + bytes.size() - rest);
    scanned_ = scan - rest;
    break;
  }
  // A long line that has ended gives its room back.
  if (pending_.isEmpty() && pending_.capacity() > kPieceBytes) pending_ = QByteArray();
}

QList<LineBlock> LineSplitter::take_blocks() {
  if (open_.count > 0) close_block();
  return std::exchange(full_, QList<LineBlock>());
}

QStringList LineSplitter::take_lines() { return lines_of(take_blocks()); }

QList<LineBlock> LineSplitter::finish_blocks() {
  if (!pending_.isEmpty()) cut(true);
  pending_ = QByteArray();
  scanned_ = 0;
  return take_blocks();
}

QStringList LineSplitter::finish() { return lines_of(finish_blocks()); }

LineTail::LineTail(int count) : count_(std::max(count, 0)) {}

void LineTail::add(QByteArrayView bytes) {
  if (count_ == 0) return;
  while (!bytes.isEmpty()) {
    const QByteArrayView part = bytes.first(std::min(bytes.size(), kPieceBytes));
    bytes = bytes.sliced(part.size());
    buf_.append(part);
    const std::uint8_t* base = as_bytes(buf_.constData());
    const std::uint8_t* scan = base + scanned_;
    const std::uint8_t* rest =
        cut_lines(base + line_start_, &scan, base + buf_.size(), false,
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
  return last_lines(buf_, count_);
}
