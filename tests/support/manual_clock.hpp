#pragma once

#include "util/clock.hpp"
#include "util/context.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace pm::test {

// A clock that moves only when told to. Both readings start at arbitrary,
// fixed points and move together; its waits and timers end only when
// Advance reaches their time. Thread-safe.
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
  [[nodiscard]] bool WaitUntil(const util::Context& ctx,
                               MonotonicTime when) const override {
    std::unique_lock lock(mu);
    ++waiting;
    moved.notify_all();
    const bool came =
        moved.wait(lock, ctx.Token(), [&] { return monotonic >= when; });
    --waiting;
    return came && !ctx.Done();
  }
  void At(MonotonicTime when, std::function<void()> fn) const override {
    {
      std::lock_guard lock(mu);
      if (monotonic < when) {
        timers.emplace(when, std::move(fn));
        return;
      }
    }
    fn();
  }
  // Moves both clocks forward by `d`; fires the timers then due, in the
  // order of their times, on the caller's thread, and wakes the waits.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu);
      wall += d;
      monotonic += d;
      while (!timers.empty() && timers.begin()->first <= monotonic) {
        due.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
    }
    moved.notify_all();
    for (auto& fn : due) {
      fn();
    }
  }
  // Blocks until at least `n` tasks wait on the clock: a test moves the
  // clock once the waits it means to end have begun.
  void AwaitWaiters(std::size_t n) const {
    std::unique_lock lock(mu);
    moved.wait(lock, [&] { return waiting >= n; });
  }

 private:
  mutable std::mutex mu;
  mutable std::condition_variable_any moved;
  mutable std::size_t waiting = 0;                                     // mu
  mutable std::multimap<MonotonicTime, std::function<void()>> timers;  // mu
  // 2026-01-01T00:00:00Z; far from the epoch, so "long ago" still fits.
  util::SysNanos wall{std::chrono::sys_days{std::chrono::year{2026} /
                                            std::chrono::January / 1}};
  MonotonicTime monotonic{std::chrono::hours(1000)};
};

}  // namespace pm::test
