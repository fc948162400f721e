#include "platform/clock.hpp"

#include <chrono>

namespace pm::platform {

util::Time InLocal(util::SysNanos instant) {
  return util::Time{instant, LocalOffset(instant)};
}

util::Time LocalNow() {
  return InLocal(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now()));
}

}  // namespace pm::platform
