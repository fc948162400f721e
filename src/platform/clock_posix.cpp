#include "platform/clock.hpp"

#include <time.h>

#include <chrono>

namespace pm::platform {

std::int32_t LocalOffset(util::SysNanos instant) {
  const auto secs =
      std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch();
  const auto t = static_cast<time_t>(secs.count());
  // localtime_r need not look at TZ again; tzset makes a changed TZ count.
  ::tzset();
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) {
    return 0;
  }
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace pm::platform
