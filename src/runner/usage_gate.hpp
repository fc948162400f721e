#pragma once

#include "harness/harness.hpp"
#include "runner/inventory.hpp"
#include "runner/usage_pause.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/time.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::runner {

// Usage limits pause a harness instead of failing its todos again and again:
// the check before a launch and the pause after a refused run, over the
// pauses kept beside the lock. Thread-safe.
class UsageGate {
 public:
  // Keeps the pauses in `kept`, asks `inv` for the usage, reads the wall
  // clock of `clk` for the pauses and its monotonic one for the check
  // period. None may be null.
  UsageGate(std::shared_ptr<UsagePauses> kept,
            std::shared_ptr<const Inventory> inv,
            std::shared_ptr<util::Logger> logger,
            std::shared_ptr<const util::Clock> clk);

  // The end of `h`'s usage-limit pause when no run of it may start now:
  // the pause recorded, or a new one when its usage shows a window used up
  // with a reset still ahead. Logs the pause once per pause.
  std::optional<util::Time> Paused(const util::Context& ctx,
                                   const harness::Harness& h);
  // After a run of `h`: when its usage limit refused it, pauses the harness
  // (reset from the tool, else from its usage, else the back-off), logs it
  // and returns the activity line that says so; otherwise the back-off
  // starts over and the text is empty.
  std::string After(const util::Context& ctx,
                    const harness::Harness& h,
                    const harness::RunResult& result,
                    bool failed);
  // The pauses recorded, ended ones included.
  [[nodiscard]] std::vector<HarnessPause> All();

 private:
  // Pauses the harness `name` until `reset` (none: the back-off) and logs
  // it; returns the end of the pause.
  util::Time pause(const std::string& name,
                   std::optional<util::SysNanos> reset,
                   util::SysNanos now);

  const std::shared_ptr<UsagePauses> pauses;
  const std::shared_ptr<const Inventory> inventory;
  const std::shared_ptr<util::Logger> log;
  const std::shared_ptr<const util::Clock> clock;

  // Held through a look at the pause and the usage before a launch, so that
  // parallel runs that wait for it see the pause the first one found.
  std::mutex checkMu;
  std::mutex mu;
  // The end of the pause last logged as skipped, per harness; mu.
  std::map<std::string, util::SysNanos> logged;
  // When each harness's usage was last looked at before a launch; mu.
  std::map<std::string, util::Clock::MonotonicTime> checkedAt;
};

}  // namespace pm::runner
