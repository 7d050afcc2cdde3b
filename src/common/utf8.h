// What well-formed UTF-8 is, written once for every reader of UTF-8 bytes: the
// decoder of a step's output and the writer of the settings file.
#pragma once

#include <cstdint>

// One sequence read from the start of a run of bytes.
struct Utf8Sequence {
  char32_t code_point = 0xFFFD;  // U+FFFD when the bytes are not well-formed
  // Bytes taken: the whole sequence, or its maximal ill-formed part (the
  // longest start of a well-formed sequence, at least one byte), as Unicode
  // recommends for one replacement character.
  int length = 1;
  bool well_formed = false;
  // Ill-formed only because the bytes end before the sequence does: every
  // byte there fits, and bytes still to come could complete it.
  bool cut_short = false;
};

// The sequence at the start of [s, end), which is not empty. Overlong forms,
// surrogates (ED A0..BF) and values above U+10FFFF are ill-formed.
constexpr Utf8Sequence read_utf8(const std::uint8_t* s, const std::uint8_t* end) {
  const std::uint8_t lead = *s;
  if (lead < 0x80) return {lead, 1, true, false};
  int need = 0;
  // The range the second byte must fall in: it rules out overlong forms,
  // surrogates and values above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t code_point = 0;
  if (lead < 0xC2) {
    return {};  // a continuation byte without a lead, or an overlong C0/C1
  } else if (lead < 0xE0) {
    need = 2;
    code_point = lead & 0x1F;
  } else if (lead < 0xF0) {
    need = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead < 0xF5) {
    need = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};  // F5..FF never appear in UTF-8
  }
  for (int k = 1; k < need; ++k) {
    if (s + k == end) return {0xFFFD, k, false, true};
    const std::uint8_t b = s[k];
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {0xFFFD, k, false, false};
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {code_point, need, true, false};
}

// True when the sequence read_utf8() finds first is a three-byte one of the
// block U+1000..U+CFFF or U+E000..U+FFFF (leads E1..EC, EE, EF): most of
// Japanese text. Its second byte needs no range of its own. Lets a decoder
// take such runs without the general case.
constexpr bool is_plain_three_byte(const std::uint8_t* s) {
  return s[0] >= 0xE1 && s[0] <= 0xEF && s[0] != 0xED && (s[1] & 0xC0) == 0x80 &&
         (s[2] & 0xC0) == 0x80;
}
