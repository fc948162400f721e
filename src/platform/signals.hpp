#pragma once

#include "util/context.hpp"

#include <memory>
#include <string>

namespace pm::platform {

// What the stop signals do.
enum class StopMode {
  // The first signal cancels context() (and draining()); later ones are
  // absorbed so the program can close its work.
  kCancel,
  // Two stages: the first signal cancels draining() only (take no new work,
  // let the running work end); the second cancels context() (stop it now);
  // the third ends the process at once with status 1. On Windows a console
  // close, log-off or shutdown leaves no time for a drain and is the second
  // stage at once.
  kDrain,
};

// While alive, turns the console's interrupt and termination signals (SIGINT,
// SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break, console close, log-off and
// shutdown on Windows) into the cancellation of context(), as `mode` says;
// SIGQUIT (POSIX) cancels context() at once in either mode. On Windows a
// close, log-off or shutdown handler holds the system off until this object
// is destroyed, within the few seconds the system grants (about 5). On
// destruction the platform's previous handling is given back. At most one
// may be alive at a time.
class SignalContext {
 public:
  // context() is a child of `parent`, draining() a child of context().
  explicit SignalContext(const util::Context& parent,
                         StopMode mode = StopMode::kCancel);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Cancelled by the first signal in kCancel mode, the second (or SIGQUIT)
  // in kDrain mode, or with its parent.
  [[nodiscard]] const util::Context& context() const;
  // Cancelled by the first signal, or with context().
  [[nodiscard]] const util::Context& draining() const;
  // True once a signal has arrived.
  [[nodiscard]] bool Signalled() const;
  // The name, as users know it ("SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT";
  // on Windows "Ctrl+C", "Ctrl+Break", "console close", "log-off",
  // "shutdown"), of the signal that cancelled context(), or before that of
  // the one that began the drain; empty before one arrived. Thread-safe.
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
