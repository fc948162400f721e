#pragma once

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace pm::runner {

// How a run the worker's stop cut short ended, and its last activity line.
inline constexpr std::string_view kWorkerStopped = "the worker was stopped";
inline constexpr std::string_view kWorkerStoppedLine =
    "[pm-client] run stopped: the worker was stopped\n";

// The worker's stop in two stages. `stop` ends the taking of new work (the
// first stop request); `now` ends the work itself (the second, or a stop
// that allows no drain). Work() is the context the runs work under: it ends
// with `now`, or `limit` after `stop` ended (at once for a zero limit), so a
// run in flight may finish within the drain time. Logs WARN "draining —
// finishing N running runs; send the signal again to stop them now" when a
// drain begins with runs in flight, and WARN "stopping running runs now"
// (the second request) or "drain time is up — stopping running runs" with
// the count when a drain is cut short. Thread-safe.
class Drain {
 public:
  // `running` tells how many runs are in flight; `stop` must end with `now`;
  // the limit is read on `clock` (not null).
  Drain(util::Context now,
        util::Context stop,
        std::chrono::nanoseconds limit,
        std::function<std::size_t()> running,
        std::shared_ptr<util::Logger> log,
        std::shared_ptr<const util::Clock> clock = util::SystemClock());
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  Drain(Drain&&) = delete;
  Drain& operator=(Drain&&) = delete;

  // The runs' context.
  [[nodiscard]] const util::Context& Work() const { return work.ctx; }
  // Ended once no new work may be taken.
  [[nodiscard]] const util::Context& Stop() const { return stop; }
  // True once a drain has begun (the stop came before the work's end).
  [[nodiscard]] bool Draining() const { return draining.load(); }
  // True once the drain time was up with runs still in flight.
  [[nodiscard]] bool TimeUp() const { return timeUp.load(); }

 private:
  void begin();
  void cutShort(bool drain_over);

  const util::Context now;
  const util::Context stop;
  const std::chrono::nanoseconds limit;
  const std::function<std::size_t()> running;
  const std::shared_ptr<util::Logger> log;
  const std::shared_ptr<const util::Clock> clock;
  util::CancelableContext work;
  std::atomic<bool> draining{false};
  std::atomic<bool> cut{false};
  std::atomic<bool> timeUp{false};
  std::mutex mu;
  std::optional<util::CancelableContext> timer;  // mu
  // Declared last: destroyed first, each waiting for a callback under way.
  util::Context::Registration timerDone;  // mu
  util::Context::Registration nowDone;
  util::Context::Registration stopDone;
};

}  // namespace pm::runner
