#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pm::util {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kRuneError for an invalid byte
  std::size_t size;  // bytes consumed: 1 for an invalid byte, never 0 on
                     // non-empty input
  bool valid;        // false when the byte did not start a valid UTF-8 sequence
};

// The one rule of UTF-8 validity. The length of the valid sequence at `p`
// (`avail` >= 1 bytes readable), or 0 when p[0] does not start one: overlong
// forms, surrogates, values above U+10FFFF and sequences cut short are
// invalid. ASCII gives 1. Inline: the encoder and the chunk cutter call it
// once per character of large texts.
inline std::size_t SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    return 1;
  }
  auto cont = [](unsigned char c) { return (c & 0xC0U) == 0x80U; };
  if (b >= 0xC2 && b <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (avail < 3) {
      return 0;
    }
    // The second byte's range excludes overlong forms (E0) and surrogates
    // (ED).
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (avail < 4) {
      return 0;
    }
    // Overlong forms (F0) and values above U+10FFFF (F4).
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// The character of a sequence SequenceLength found valid with length `len`.
inline char32_t SequenceRune(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0] & 0x1FU} << 6) | (p[1] & 0x3FU);
    case 3:
      return (char32_t{p[0] & 0x0FU} << 12) | (char32_t{p[1] & 0x3FU} << 6) |
             (p[2] & 0x3FU);
    default:
      return (char32_t{p[0] & 0x07U} << 18) | (char32_t{p[1] & 0x3FU} << 12) |
             (char32_t{p[2] & 0x3FU} << 6) | (p[3] & 0x3FU);
  }
}

// Bytes the UTF-8 encoding of `r` takes (what AppendRune writes).
constexpr std::size_t RuneLen(char32_t r) {
  return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
}

// Decodes the first UTF-8 character of `s` (which must not be empty); an
// invalid byte (see SequenceLength) decodes alone as kRuneError.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r`.
void AppendRune(std::string& out, char32_t r);

// True when every byte sequence of `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Unicode white space: the White_Space property (tab, line feed, vertical
// tab, form feed, carriage return, U+0085, and the separators of category Z).
bool IsSpaceRune(char32_t r);

// Printable: letters, marks, numbers, punctuation, symbols (categories L, M,
// N, P, S) and the ASCII space. Not printable: other spaces, controls, format
// characters, private use, surrogates, and unassigned code points (which
// include the non-characters). Both come from the Unicode Character Database
// the build was made with.
bool IsPrintRune(char32_t r);

}  // namespace pm::util
