#pragma once

#include <cstddef>

// Tables of Unicode character properties, generated at build time from the
// Unicode Character Database (cmake/unicode_tables.cmake), so that every
// build shares one maintained source instead of hand-written ranges.
namespace pm::util::unicode {

// Inclusive code point range.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// The printable characters: general categories L, M, N, P and S, and U+0020.
// Sorted, disjoint and not adjacent.
extern const CodeRange kPrintable[];
extern const std::size_t kPrintableCount;

// The White_Space property. Sorted and disjoint.
extern const CodeRange kWhiteSpace[];
extern const std::size_t kWhiteSpaceCount;

}  // namespace pm::util::unicode
