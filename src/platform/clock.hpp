#pragma once

#include "util/time.hpp"

#include <cstdint>

namespace pm::platform {

// The local zone's offset east of UTC, in seconds, at `instant` (honours TZ
// and daylight saving).
std::int32_t LocalOffset(util::SysNanos instant);

// `instant` with the local zone's offset at that instant.
util::Time InLocal(util::SysNanos instant);

// The current wall-clock time in the local zone.
util::Time LocalNow();

}  // namespace pm::platform
