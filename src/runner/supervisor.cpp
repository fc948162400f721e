/*
 * Spaces out the starts of runs and bounds how long a run may last or stay silent. A Supervisor
 * derives the run's context from the worker's, adds the time limit as a deadline, and has a thread
 * cancel it when output stops. Output reaches that thread through an atomic timestamp alone, and
 * Ended tells the causes apart by the stall flag and the state of the contexts.
 */
#include "runner/supervisor.hpp"

#include <utility>

namespace pm::runner {
RunLimits LimitsFor(const config::Config& cfg) {
  RunLimits limits;
  limits.runTimeoutMinutes = cfg.RunTimeoutMinutesOrDefault();
  limits.stallMinutes = cfg.StallMinutesOrDefault();
  limits.runTimeout = std::chrono::minutes(limits.runTimeoutMinutes);
  limits.stall = std::chrono::minutes(limits.stallMinutes);
  return limits;
}

StartGate::StartGate(std::chrono::nanoseconds spacing,
                     std::shared_ptr<const util::Clock> start_clock)
    : gap(spacing), clock(std::move(start_clock)) {}

bool StartGate::Wait(const util::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu);
  // With a gap of 5 s and the last start at 100 s, a caller at 102 s waits until 105 s.
  if (last && !clock->WaitUntil(ctx, *last + gap)) {
    return false;
  }
  // Needed for the first start above all, where no wait has looked at ctx.
  if (ctx.Done()) {
    return false;
  }
  last = clock->Monotonic();
  return true;
}

std::int64_t Supervisor::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock->Monotonic().time_since_epoch())
      .count();
}

Supervisor::Supervisor(const util::Context& worker_ctx,
                       const RunLimits& run_limits,
                       std::shared_ptr<const util::Clock> run_clock)
    : limits(run_limits),
      clock(std::move(run_clock)),
      worker(worker_ctx),
      life(util::WithCancel(worker_ctx)),
      run(life.ctx),
      lastOutput(now()) {
  if (limits.runTimeout.count() > 0) {
    limited = util::WithTimeout(life.ctx, limits.runTimeout, *clock);
    run = limited->ctx;
  }
  // Started last, since the thread reads run, which the time limit may just have replaced.
  if (limits.stall.count() > 0) {
    watch = std::thread([this] { watchStall(); });
  }
}

Supervisor::~Supervisor() {
  // The watch waits on run, a context under life, so this wakes it; without it the join could last
  // until the stall time.
  life.cancel();
  if (watch.joinable()) {
    watch.join();
  }
}

void Supervisor::Output() {
  lastOutput.store(now(), std::memory_order_relaxed);
}

void Supervisor::watchStall() {
  for (;;) {
    // With a stall of 30 minutes and output at minutes 0 and 20, the wait for minute 30 is
    // followed by one for minute 50.
    const std::int64_t due =
        lastOutput.load(std::memory_order_relaxed) + limits.stall.count();
    if (due - now() <= 0) {
      // Ended only while the run still runs: a run that has ended anyway
      // keeps its own reason.
      if (!run.Done()) {
        // Set before the cancel, so that whoever sees the context end finds the reason already
        // there.
        stalled.store(true);
        life.cancel();
      }
      return;
    }
    if (!clock->WaitUntil(
            run, util::Clock::MonotonicTime(std::chrono::nanoseconds(due)))) {
      return;  // the run ended
    }
  }
}

std::chrono::nanoseconds Supervisor::SinceOutput() const {
  return std::chrono::nanoseconds(now() -
                                  lastOutput.load(std::memory_order_relaxed));
}

RunEnd Supervisor::Ended() const {
  if (stalled.load()) {
    return RunEnd::kStall;
  }
  // The deadline of the run's own context, not an end the worker brought.
  if (limited && !worker.Done()) {
    // The deadline ends only the limited context, so life still running tells it from a cancel.
    if (auto err = limited->ctx.Err();
        err && util::Is(*err, util::kErrDeadlineExceeded) && !life.ctx.Done()) {
      return RunEnd::kTimeLimit;
    }
  }
  return RunEnd::kNone;
}

std::string Supervisor::Reason() const {
  const auto minutes = [](std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " minute" : " minutes");
  };
  switch (Ended()) {
    case RunEnd::kStall:
      return "no output for " + minutes(limits.stallMinutes);
    case RunEnd::kTimeLimit:
      return "time limit of " + minutes(limits.runTimeoutMinutes) + " reached";
    case RunEnd::kNone:
      break;
  }
  return "";
}

std::string RunEndedLine(const std::string& reason) {
  return "[pm-client] run ended: " + reason + "\n";
}

}  // namespace pm::runner
