#pragma once

#include "util/clock.hpp"

#include <chrono>
#include <mutex>

namespace pm::test {

// A clock that moves only when told to. Both readings start at arbitrary,
// fixed points and move together. Thread-safe.
class ManualClock final : public util::Clock {
 public:
  [[nodiscard]] util::SysNanos Wall() const override {
    std::lock_guard lock(mu);
    return wall;
  }
  [[nodiscard]] MonotonicTime Monotonic() const override {
    std::lock_guard lock(mu);
    return monotonic;
  }
  // Moves both clocks forward by `d`.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    wall += d;
    monotonic += d;
  }

 private:
  mutable std::mutex mu;
  // 2026-01-01T00:00:00Z; far from the epoch, so "long ago" still fits.
  util::SysNanos wall{std::chrono::sys_days{std::chrono::year{2026} /
                                            std::chrono::January / 1}};
  MonotonicTime monotonic{std::chrono::hours(1000)};
};

}  // namespace pm::test
