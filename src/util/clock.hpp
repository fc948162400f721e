#pragma once

#include "util/time.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace pm::util {

class Context;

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
  // Blocks until the monotonic reading reaches `when` or ctx ends, whichever
  // comes first. True when the time came, false when ctx ended the wait.
  [[nodiscard]] virtual bool WaitUntil(const Context& ctx,
                                       MonotonicTime when) const = 0;
  // Calls `fn` once, from a task of the clock's, when the monotonic reading
  // reaches `when` (soon, when it already has). `fn` must not block for long;
  // it must keep only weak references to what it may outlive.
  virtual void At(MonotonicTime when, std::function<void()> fn) const = 0;
};

// The system's wall and monotonic clocks. Never null; lives as long as the
// program.
std::shared_ptr<const Clock> SystemClock();

}  // namespace pm::util
