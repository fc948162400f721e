#include "runner/session_pick.hpp"

#include <utility>

namespace pm::runner {
namespace {

constexpr std::int64_t kHistoryLimit = 10;
constexpr std::string_view kRunningStatus = "running";

}  // namespace

// List order decides: the first fitting run wins, without comparing start times.
std::string PickResumable(
    const std::vector<api::Run>& runs,
    util::SysNanos now,
    std::chrono::nanoseconds window,
    const std::function<bool(const std::string&)>& resumable) {
  for (const auto& run : runs) {
    if (run.SessionID.empty() || run.Status == kRunningStatus ||
        !resumable(run.SessionID)) {
      continue;
    }
    // A window of zero or less turns the age check off. With 24 hours, a run started 25 hours ago
    // is skipped and one started exactly 24 hours ago still fits.
    if (window.count() > 0 && run.StartedAt.utc < now - window) {
      continue;
    }
    return run.SessionID;
  }
  return "";
}

SessionPick::SessionPick(std::shared_ptr<const api::Client> client,
                         std::shared_ptr<util::Logger> logger,
                         std::shared_ptr<const util::Clock> clk,
                         std::chrono::nanoseconds resume_window)
    : api(std::move(client)),
      log(std::move(logger)),
      clock(std::move(clk)),
      window(resume_window) {}

PickedSession SessionPick::For(const util::Context& ctx,
                               const harness::Harness& h,
                               std::span<const mcp::Todo> todos) const {
  for (const auto& todo : todos) {
    if (todo.AgentSessionID.empty()) {
      continue;
    }
    if (h.ResumableSessionID(todo.AgentSessionID)) {
      return {todo.AgentSessionID, todo.ID};
    }
    log->Warn("recorded session id is not resumable — ignoring",
              {{"todo", todo.ID}, {"session", todo.AgentSessionID}});
  }
  const auto resumable = [&h](const std::string& id) {
    return h.ResumableSessionID(id);
  };
  for (const auto& todo : todos) {
    auto runs = api->ListRuns(ctx, todo.ID, "", kHistoryLimit);
    if (!runs) {
      log->Warn("run history lookup failed",
                {{"todo", todo.ID}, {"error", runs.error()}});
      continue;
    }
    std::string session =
        PickResumable(*runs, clock->Wall(), window, resumable);
    if (!session.empty()) {
      return {std::move(session), todo.ID};
    }
  }
  return {};
}

}  // namespace pm::runner
