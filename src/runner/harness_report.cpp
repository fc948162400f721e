// Tells the server which harnesses are installed and how much of their
// accounts' rate limits is used, without repeating an unchanged report
// within the resend period.
#include "runner/runner.hpp"

namespace pm::runner {

void Runner::reportHarnesses(const util::Context& ctx) {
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
    Log->Warn("harness report failed", {{"error", st.error()}});
    return;
  }
  const std::string text = w.Take();

  {
    std::lock_guard lock(reportMu);
    if (text == lastReport && lastSentAt &&
        clock->Monotonic() - *lastSentAt < kReportResendPeriod) {
      return;
    }
  }
  if (auto st = API->ReportHarnesses(ctx, reports); !st) {
    Log->Warn("harness report failed", {{"error", st.error()}});
    return;
  }
  {
    std::lock_guard lock(reportMu);
    lastReport = text;
    lastSentAt = clock->Monotonic();
  }
  Log->Info("harnesses reported", {{"count", reports.size()}});
}

}  // namespace pm::runner
