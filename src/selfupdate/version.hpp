#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pm::selfupdate {

// The numeric core of a version text: white space around it trimmed and one
// leading lower-case `v` dropped, then the dot-separated decimal numbers up to
// the first character that is neither a digit nor a dot following a digit.
// "0.13.0-prod" gives {0, 13, 0}, "1..2" gives {1}, and ".5", "V1.2", "dev"
// and "" give {}. A part too large for int64 saturates at INT64_MAX, so such
// parts compare as larger than any representable part and equal to each other.
std::vector<std::int64_t> ParseVersion(std::string_view version);

// -1 when version `a` is older than `b`, 1 when newer, 0 when they count as
// equal: parts compared left to right, a missing part counting as 0. So 1.2
// equals 1.2.0, 0.13.0-prod equals v0.13.0, and "dev" equals 0.
int Compare(std::string_view a, std::string_view b);

}  // namespace pm::selfupdate
