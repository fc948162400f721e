#pragma once

#include "config/config.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pm::runner {

// The limits a run is held to. A zero duration sets no limit.
struct RunLimits {
  std::chrono::nanoseconds runTimeout{};  // the run's whole time
  std::chrono::nanoseconds stall{};       // the longest silence of the tool
  // How long the tool may take to end once asked to stop.
  std::chrono::nanoseconds stopGrace = std::chrono::seconds(10);
  // How often a run still working is logged.
  std::chrono::nanoseconds progressEvery = std::chrono::minutes(10);
  // The configured figures, for the texts that name them.
  std::int64_t runTimeoutMinutes = 0;
  std::int64_t stallMinutes = 0;
};

// The limits the configuration sets, defaults applied.
RunLimits LimitsFor(const config::Config& cfg);

// Keeps the starts of parallel runs at least `spacing` apart, so that many
// runs do not reach the harness's provider in the same second. Callers wait
// their turn one after the other. Thread-safe.
class StartGate {
 public:
  // The spacing is read on `clock` (not null).
  explicit StartGate(
      std::chrono::nanoseconds spacing,
      std::shared_ptr<const util::Clock> clock = util::SystemClock());
  // Waits until `spacing` has passed since the previous start let through
  // (not at all for the first), then counts now as a start. False, and no
  // start counted, when ctx ended the wait first.
  bool Wait(const util::Context& ctx);

 private:
  const std::chrono::nanoseconds gap;
  const std::shared_ptr<const util::Clock> clock;
  // Held through a wait, so that the next start is timed from the moment
  // the previous one really went.
  std::mutex mu;
  std::optional<util::Clock::MonotonicTime> last;  // mu
};

// Why a supervised run was ended before its harness finished.
enum class RunEnd {
  kNone,       // not ended by the supervisor (it finished, or the worker stops)
  kStall,      // no output line for the stall time
  kTimeLimit,  // the run's time limit reached
};

// The one owner of a run's lifetime: the context the run's harness works
// under, ended when the worker's context ends, at the run's time limit, or
// once the harness has printed no line for the stall time. The time limit
// is a deadline of that context; the stall is watched by one task that waits
// on the context until the silence could first be long enough, and again
// from the latest line when one came meanwhile (never more often than once
// per stall time while the harness prints). Thread-safe.
class Supervisor {
 public:
  // The time limit and the silence are read on `clock` (not null).
  Supervisor(const util::Context& worker,
             const RunLimits& limits,
             std::shared_ptr<const util::Clock> clock = util::SystemClock());
  // Ends the run's context (if still running) and the watch.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  Supervisor(Supervisor&&) = delete;
  Supervisor& operator=(Supervisor&&) = delete;

  // The run's context: hand it to everything the run's harness does.
  [[nodiscard]] const util::Context& Context() const { return run; }
  // A line of output came: the silence starts over. Cheap; called by the
  // output reader for every line.
  void Output();
  // Why the supervisor ended the run; kNone while it has not.
  [[nodiscard]] RunEnd Ended() const;
  // The reason in words ("no output for 30 minutes", "time limit of 360
  // minutes reached"); empty for kNone.
  [[nodiscard]] std::string Reason() const;
  // How long ago the harness printed its last line (or the run began).
  [[nodiscard]] std::chrono::nanoseconds SinceOutput() const;

 private:
  void watchStall();
  // The clock's monotonic reading, in nanoseconds.
  [[nodiscard]] std::int64_t now() const;

  const RunLimits limits;
  const std::shared_ptr<const util::Clock> clock;
  const util::Context worker;
  const util::CancelableContext life;  // ends the run: stall, or destruction
  util::Context run;                   // life, with the time limit
  std::optional<util::CancelableContext> limited;
  std::atomic<std::int64_t> lastOutput;  // clock, in nanoseconds
  std::atomic<bool> stalled{false};
  std::thread watch;
};

// The activity line that ends a run the supervisor ended, with its line
// feed ("[pm-client] run ended: no output for 30 minutes\n").
std::string RunEndedLine(const std::string& reason);

}  // namespace pm::runner
