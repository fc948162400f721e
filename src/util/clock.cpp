/*
 * Provides one stateless clock object for the whole process, reading the standard library's system
 * and steady clocks.
 */
#include "util/clock.hpp"

namespace pm::util {
namespace {

class RealClock final : public Clock {
 public:
  [[nodiscard]] SysNanos Wall() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
  }
  [[nodiscard]] MonotonicTime Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  // Initialising a local static is thread-safe, so concurrent first calls get the same object.
  static const auto kSystem = std::make_shared<const RealClock>();
  return kSystem;
}

}  // namespace pm::util
