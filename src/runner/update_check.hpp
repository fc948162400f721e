#pragma once

#include "runner/updater.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace pm::runner {

// The loop's look for a newer release of pm-client, at most once per
// kPeriod. Used from the loop's task only.
class UpdateCheck {
 public:
  // Times the period with the monotonic readings of `clk`, logs to `logger`;
  // neither may be null.
  UpdateCheck(std::shared_ptr<const util::Clock> clk,
              std::shared_ptr<util::Logger> logger);

  // True when `updater` installed a newer release and the loop must end.
  // A check within kPeriod of the previous one (failed or not) does nothing;
  // a failure is logged (at ERROR when the user must act) unless the updater
  // reported it itself.
  bool Updated(const util::Context& ctx, Updater& updater);

  static constexpr auto kPeriod = std::chrono::hours(1);

 private:
  const std::shared_ptr<const util::Clock> clock;
  const std::shared_ptr<util::Logger> log;
  // When the latest check started; empty means never.
  std::optional<util::Clock::MonotonicTime> last;
};

}  // namespace pm::runner
