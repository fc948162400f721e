/*
 * Reads the standard clocks directly, but leaves waiting to the context and timed calls to the
 * shared deadline timer.
 */
#include "util/clock.hpp"

#include "util/context.hpp"

#include <utility>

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
  [[nodiscard]] bool WaitUntil(const Context& ctx,
                               MonotonicTime when) const override {
    // A `when` already past gives a negative wait, which ends at once: true unless ctx is done.
    return ctx.WaitFor(when - std::chrono::steady_clock::now());
  }
  void At(MonotonicTime when, std::function<void()> fn) const override {
    detail::RunAt(when, std::move(fn));
  }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  // Built on the first call, even when several threads race to it.
  static const auto kSystem = std::make_shared<const RealClock>();
  return kSystem;
}

}  // namespace pm::util
