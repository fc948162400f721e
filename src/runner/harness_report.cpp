/*
 * Collects the installed harnesses with the usage of their accounts, and reports them to the
 * server unless the same report went out shortly before. Send builds the whole list afresh and
 * encodes it to JSON only to compare it with the last one sent; the client gets the structs
 * themselves. The mutex guards just the remembered text and time, not the detection or the network
 * call.
 */
#include "runner/harness_report.hpp"

#include "util/assert.hpp"
#include "util/json.hpp"

#include <utility>
#include <vector>

namespace pm::runner {

HarnessReport::HarnessReport(std::shared_ptr<const Inventory> inv,
                             std::shared_ptr<const api::Client> client,
                             std::shared_ptr<util::Logger> logger,
                             std::shared_ptr<const util::Clock> clk)
    : inventory(std::move(inv)),
      api(std::move(client)),
      log(std::move(logger)),
      clock(std::move(clk)) {
  PM_ASSERT(inventory != nullptr && api != nullptr && log != nullptr &&
            clock != nullptr);
}

void HarnessReport::Send(const util::Context& ctx) {
  // A worker being stopped cannot send it: no record that only says
  // "context canceled".
  if (ctx.Done()) {
    return;
  }
  std::vector<api::HarnessReport> reports;
  for (const auto& installed : inventory->Detect(ctx)) {
    api::HarnessReport entry;
    entry.Harness = installed.Harness;
    entry.Version = installed.Version;
    if (auto usage = inventory->CollectUsage(ctx, installed.Harness)) {
      entry.Plan = usage->Plan;
      entry.Limits = usage->Limits;
      entry.SessionUsedPct = usage->SessionUsedPct;
      entry.WeekUsedPct = usage->WeekUsedPct;
      entry.SessionResetsAt = usage->SessionResetsAt;
      entry.WeekResetsAt = usage->WeekResetsAt;
    }
    reports.push_back(std::move(entry));
  }

  json::Writer w;
  w.BeginArray();
  for (const auto& r : reports) {
    api::Encode(w, r);
  }
  w.EndArray();
  if (auto st = w.status(); !st) {
    log->Warn("harness report failed", {{"error", st.error()}});
    return;
  }
  const std::string text = w.Take();

  {
    std::lock_guard lock(mu);
    // lastSentAt is unset until a first success, so the first report goes out whatever its text.
    // An unchanged one is skipped 4 minutes after the last and sent again at exactly 5.
    if (text == lastReport && lastSentAt &&
        clock->Monotonic() - *lastSentAt < kResendPeriod) {
      return;
    }
  }
  if (auto st = api->ReportHarnesses(ctx, reports); !st) {
    log->Warn("harness report failed", {{"error", st.error()}});
    return;
  }
  {
    // Remembered only once the server took it, so a failed report is tried again at the next Send.
    std::lock_guard lock(mu);
    lastReport = text;
    lastSentAt = clock->Monotonic();
  }
  log->Info("harnesses reported", {{"count", reports.size()}});
}

}  // namespace pm::runner
