/*
 * Answers whether the worker is stopping, and why, from a drain and a signal callback that a Scope
 * lends for its lifetime. One mutex guards both. The texts build on Cause, which takes what it
 * needs under the lock and calls the callback after releasing it.
 */
#include "runner/stopping.hpp"

#include <utility>

namespace pm::runner {

Stopping::Scope::Scope(Stopping& stopping, const Drain& drain, SignalFn signal)
    : owner(stopping) {
  std::lock_guard lock(owner.mu);
  // Only the address is kept, so the drain must outlive the Scope.
  owner.drain = &drain;
  owner.signal = std::move(signal);
}

Stopping::Scope::~Scope() {
  std::lock_guard lock(owner.mu);
  owner.drain = nullptr;
  owner.signal = nullptr;
}

bool Stopping::Requested() const {
  std::lock_guard lock(mu);
  return drain != nullptr && drain->Stop().Done();
}

util::Context Stopping::Stop() const {
  std::lock_guard lock(mu);
  return drain != nullptr ? drain->Stop() : util::Context();
}

std::string Stopping::Cause() const {
  SignalFn name;
  bool time_up = false;
  {
    std::lock_guard lock(mu);
    // A copy, so the function object stays alive if the Scope ends and clears the field before the
    // call.
    name = signal;
    time_up = drain != nullptr && drain->TimeUp();
  }
  // Called outside the lock: the run command's answer may take its own.
  const std::string sig = name ? name() : "";
  if (time_up) {
    return sig.empty() ? "drain time up" : "drain time up after " + sig;
  }
  return sig.empty() ? "" : "interrupted by " + sig;
}

std::string Stopping::Reason() const {
  const std::string cause = Cause();
  return cause.empty() ? "stopped: the worker is stopping"
                       : "stopped: " + cause;
}

std::string Stopping::RunStoppedReason() const {
  const std::string cause = Cause();
  return cause.empty() ? std::string(kWorkerStopped)
                       : std::string(kWorkerStopped) + " (" + cause + ")";
}

}  // namespace pm::runner
