#include "platform/clock.hpp"

#include <time.h>

#include <chrono>
#include <mutex>

namespace pm::platform {

std::int32_t LocalOffset(util::SysNanos instant) {
  const auto secs =
      std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch();
  const auto t = static_cast<time_t>(secs.count());
  // tzset replaces the zone data that localtime_r reads; POSIX does not make
  // them safe to call from several threads at once (parallel runs log and
  // format local times), so one caller at a time.
  static std::mutex zone_mu;
  const std::lock_guard<std::mutex> lock(zone_mu);
  // localtime_r need not look at TZ again; tzset makes a changed TZ count.
  ::tzset();
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) {
    return 0;
  }
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace pm::platform
