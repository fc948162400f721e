#pragma once

#include "util/context.hpp"

#include <memory>
#include <string>

namespace pm::platform {

// While alive, turns the console's interrupt and termination signals (SIGINT,
// SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break, console close, log-off and
// shutdown on Windows) into the cancellation of context(). On Windows a
// close, log-off or shutdown handler holds the system off until this object
// is destroyed, within the few seconds the system grants (about 5). The first
// signal cancels; later ones are absorbed so the program can close its work. On
// destruction the platform's previous handling is given back. At most one may
// be alive at a time.
class SignalContext {
 public:
  // context() is a child of `parent`.
  explicit SignalContext(const util::Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Cancelled by the first signal (or with its parent).
  [[nodiscard]] const util::Context& context() const;
  // True once a signal has arrived.
  [[nodiscard]] bool Signalled() const;
  // The first signal's name as users know it ("SIGTERM", "SIGINT", "SIGHUP";
  // on Windows "Ctrl+C", "Ctrl+Break", "console close", "log-off",
  // "shutdown"); empty before one arrived. Thread-safe.
  [[nodiscard]] std::string SignalName() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

// From now on, for the rest of the process, an interrupt neither cancels nor
// ends this process; a child started afterwards still receives and obeys it.
// Used while waiting for a restarted copy of the program that shares the
// console.
void IgnoreInterrupt();

}  // namespace pm::platform
