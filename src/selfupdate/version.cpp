/*
 * Reduces version texts to lists of numbers and orders them by those alone. Compare passes both
 * texts through ParseVersion, so a suffix after the numbers does not affect the order.
 */
#include "selfupdate/version.hpp"

#include "util/strings.hpp"

#include <algorithm>
#include <limits>

namespace pm::selfupdate {

std::vector<std::int64_t> ParseVersion(std::string_view version) {
  std::string_view s = util::TrimSpace(version);
  if (!s.empty() && s.front() == 'v') {
    s.remove_prefix(1);
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> parts;
  std::int64_t number = 0;
  bool has_digit = false;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      // The test below divides so that it cannot overflow itself: at 922337203685477580, a digit 7
      // gives exactly kMax, while 8 saturates.
      const int digit = c - '0';
      // Saturate instead of wrapping: a huge part must stay huge, or a
      // version with one would sort below ordinary releases.
      number = number > (kMax - digit) / 10 ? kMax : number * 10 + digit;
      has_digit = true;
    } else if (c == '.' && has_digit) {
      parts.push_back(number);
      number = 0;
      has_digit = false;
    } else {
      break;
    }
  }
  // The last number has no dot after it to store it. After "1." has_digit is false, so no extra 0
  // is added.
  if (has_digit) {
    parts.push_back(number);
  }
  return parts;
}

int Compare(std::string_view a, std::string_view b) {
  const auto pa = ParseVersion(a);
  const auto pb = ParseVersion(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa.size() ? pa[i] : 0;
    const std::int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

}  // namespace pm::selfupdate
