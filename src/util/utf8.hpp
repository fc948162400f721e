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

// Decodes the first UTF-8 character of `s` (which must not be empty). Overlong
// forms, surrogates and values above U+10FFFF count as invalid single bytes.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r`.
void AppendRune(std::string& out, char32_t r);

// True when every byte sequence of `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Unicode white space as Go's unicode.IsSpace sees it.
bool IsSpaceRune(char32_t r);

// Printable as Go's strconv.IsPrint sees it: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Approximated without the full
// Unicode tables: controls, format characters, separators other than U+0020,
// surrogates, private use and non-characters are unprintable.
bool IsPrintRune(char32_t r);

}  // namespace pm::util
