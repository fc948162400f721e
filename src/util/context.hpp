#pragma once

#include "util/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace pm::util {

class Clock;

namespace detail {
struct ContextState;
// Calls `fn` from the one timer task of the steady clock once it reaches
// `when`; the system clock's timer.
void RunAt(std::chrono::steady_clock::time_point when,
           std::function<void()> fn);
}  // namespace detail

// Carries cancellation and a deadline to everything that waits on the network,
// a process or a timer. Copies share one state. Thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context();

  // True once cancelled or past its deadline.
  [[nodiscard]] bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once done; nothing before.
  [[nodiscard]] std::optional<Error> Err() const;
  // The deadline, if this context or an ancestor it follows has one.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  // Blocks for `d` or until done, whichever comes first. Returns true when the
  // whole duration passed, false when the context ended the wait.
  [[nodiscard]] bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until done (forever for the background context).
  void Wait() const;
  // The stop token raised when this context is done.
  [[nodiscard]] std::stop_token Token() const;

  // Keeps a callback registered; unregisters on destruction, waiting for a run
  // of the callback that another thread has begun.
  class Registration {
   public:
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration() = default;

   private:
    friend class Context;
    std::unique_ptr<std::stop_callback<std::function<void()>>> cb;
  };
  // Runs `fn` once when the context is done (on the cancelling thread), or at
  // once on this thread when it already is. `fn` must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> shared)
      : state(std::move(shared)) {}
  std::shared_ptr<detail::ContextState> state;
};

// Cancels the context it came with; further calls do nothing. Copyable.
class CancelFunc {
 public:
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> shared)
      : state(std::move(shared)) {}
  std::shared_ptr<detail::ContextState> state;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends with `parent` or when `cancel` is called.
CancelableContext WithCancel(const Context& parent);
// A child that also ends `timeout` from now (kErrDeadlineExceeded).
CancelableContext WithTimeout(const Context& parent,
                              std::chrono::nanoseconds timeout);
// The same, `timeout` read on `clock`: its deadline is the clock's monotonic
// reading then, and the clock's timer fires it. The deadline of a context
// whose clock is not the system's means nothing to the steady clock.
CancelableContext WithTimeout(const Context& parent,
                              std::chrono::nanoseconds timeout,
                              const Clock& clock);
// A context that never ends with `parent`: for closing work that must outlive
// an interrupt. Give it its own WithTimeout.
Context WithoutCancel(const Context& parent);

}  // namespace pm::util
