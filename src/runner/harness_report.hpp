#pragma once

#include "api/client.hpp"
#include "runner/inventory.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pm::runner {

// Tells the server which harnesses are installed and how much of their
// accounts' rate limits is used, without repeating an unchanged report
// within the resend period. Thread-safe.
class HarnessReport {
 public:
  // Asks `inv`, sends through `client`, logs to `logger`, times the resend
  // period with the monotonic readings of `clk`. None may be null.
  HarnessReport(std::shared_ptr<const Inventory> inv,
                std::shared_ptr<const api::Client> client,
                std::shared_ptr<util::Logger> logger,
                std::shared_ptr<const util::Clock> clk);

  // Sends the report, unless the same report went out less than
  // kResendPeriod ago or ctx has ended. Failures are logged.
  void Send(const util::Context& ctx);

  static constexpr auto kResendPeriod = std::chrono::minutes(5);

 private:
  const std::shared_ptr<const Inventory> inventory;
  const std::shared_ptr<const api::Client> api;
  const std::shared_ptr<util::Logger> log;
  const std::shared_ptr<const util::Clock> clock;

  std::mutex mu;
  std::string lastReport;                                // mu
  std::optional<util::Clock::MonotonicTime> lastSentAt;  // mu
};

}  // namespace pm::runner
