#include "util/utf8.hpp"

#include "util/unicode_tables.hpp"

#include <algorithm>

namespace pm::util {
namespace {

bool InRanges(const unicode::CodeRange* ranges, std::size_t n, char32_t r) {
  // The first range ending at or after r.
  const unicode::CodeRange* end = ranges + n;
  const unicode::CodeRange* it = std::lower_bound(
      ranges, end, r, [](const unicode::CodeRange& range, char32_t v) {
        return range.hi < v;
      });
  return it != end && it->lo <= r;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t len = SequenceLength(p, s.size());
  if (len == 0) {
    return {kRuneError, 1, false};
  }
  return {SequenceRune(p, len), len, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = SequenceLength(p + i, n - i);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

bool IsSpaceRune(char32_t r) {
  return InRanges(unicode::kWhiteSpace, unicode::kWhiteSpaceCount, r);
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  return InRanges(unicode::kPrintable, unicode::kPrintableCount, r);
}

}  // namespace pm::util
