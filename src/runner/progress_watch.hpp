#pragma once

#include "util/clock.hpp"
#include "util/context.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace pm::runner {

// Calls `report` every `every` of `clock` (not at all for a zero period)
// until stopped, destroyed or the run's context ends: the "run still
// working" log of a long run.
class ProgressWatch {
 public:
  ProgressWatch(const util::Context& run,
                std::chrono::nanoseconds every,
                std::function<void()> report,
                std::shared_ptr<const util::Clock> clock);
  ~ProgressWatch();
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;
  ProgressWatch(ProgressWatch&&) = delete;
  ProgressWatch& operator=(ProgressWatch&&) = delete;

  // No report after this returns.
  void Stop();

 private:
  util::CancelableContext life;
  std::thread watch;
};

}  // namespace pm::runner
