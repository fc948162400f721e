#pragma once

#include "runner/drain.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <functional>
#include <mutex>
#include <string>

namespace pm::runner {

// A run the worker's stop came to while it waited for its start: the
// harness was never started, and no todo was taken.
inline constexpr util::ErrorKind ErrStoppedBeforeStart{
    "stopped before the harness started"};

// The worker's stop as its runs and its endpoint see it: whether new work
// may still be taken, and the words a stop is told in. Holds the drain of
// the Loop or Once under way. Thread-safe.
class Stopping {
 public:
  // What names the signal that stopped the worker ("SIGTERM"; empty while
  // nothing has). Called from the runs' tasks.
  using SignalFn = std::function<std::string()>;

  // The drain and the signal's name in force while it lives.
  class Scope {
   public:
    Scope(Stopping& stopping, const Drain& drain, SignalFn signal);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope(Scope&&) = delete;
    Scope& operator=(Scope&&) = delete;

   private:
    Stopping& owner;
  };

  // True once the worker was asked to stop taking new work.
  [[nodiscard]] bool Requested() const;
  // Ended once the worker is asked to stop taking new work; never ended
  // outside a Loop or Once.
  [[nodiscard]] util::Context Stop() const;
  // What stopped the worker: "interrupted by <signal>", "drain time up
  // after <signal>"; empty when not known.
  [[nodiscard]] std::string Cause() const;
  // The worker's error at a stop: "stopped: <cause>", or "stopped: the
  // worker is stopping" when the cause is not known.
  [[nodiscard]] std::string Reason() const;
  // The end of a run the stop cut short, for its close and the note of its
  // todo: kWorkerStopped, then the cause in brackets when known.
  [[nodiscard]] std::string RunStoppedReason() const;

 private:
  mutable std::mutex mu;
  const Drain* drain = nullptr;  // mu
  SignalFn signal;               // mu
};

}  // namespace pm::runner
