/*
 * Limits how often the updater is asked, and turns its answer into a log line and a yes or no on
 * restarting. An installed version alone gives true. Errors are sorted by their detail type into
 * silence, ERROR or WARN.
 */
#include "runner/update_check.hpp"

#include <utility>

namespace pm::runner {

UpdateCheck::UpdateCheck(std::shared_ptr<const util::Clock> clk,
                         std::shared_ptr<util::Logger> logger)
    : clock(std::move(clk)), log(std::move(logger)) {}

bool UpdateCheck::Updated(const util::Context& ctx, Updater& updater) {
  const auto now = clock->Monotonic();
  // 59 minutes after the previous check this returns and leaves last alone; at exactly 60 a new
  // check runs.
  if (last.has_value() && now - *last < kPeriod) {
    return false;
  }
  // Set before the check, so a failed check also waits a full period.
  last = now;
  auto version = updater.Update(ctx);
  if (!version) {
    if (util::As<UpdateReported>(version.error()) != nullptr) {
      return false;
    }
    if (util::As<UpdateNeedsAttention>(version.error()) != nullptr) {
      log->Error("update check failed", {{"error", version.error()}});
    } else {
      log->Warn("update check failed", {{"error", version.error()}});
    }
    return false;
  }
  if (!version->empty()) {
    log->Info("updated pm-client — restarting", {{"version", *version}});
    return true;
  }
  log->Info("no newer release");
  return false;
}

}  // namespace pm::runner
