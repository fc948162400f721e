#pragma once

#include "util/time.hpp"

#include <chrono>
#include <memory>

namespace pm::util {

// Where code that keeps periods or compares instants reads the time, so tests
// can move it by hand instead of waiting. Implementations are thread-safe.
class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The current instant on the wall clock (UTC): for comparing with instants
  // from elsewhere, such as the server's.
  [[nodiscard]] virtual SysNanos Wall() const = 0;
  // The current reading of the monotonic clock: for periods, which must not
  // jump when the wall clock is set. Only differences mean anything.
  [[nodiscard]] virtual MonotonicTime Monotonic() const = 0;
};

// The system's wall and monotonic clocks. Never null; lives as long as the
// program.
std::shared_ptr<const Clock> SystemClock();

}  // namespace pm::util
