// Claims given back: a todo the run claimed and did not hand in goes back to
// new (or, after repeated failed ends, to blocked) with a note for its owner.
#include "runner/runner.hpp"
#include "util/strings.hpp"

#include <algorithm>

namespace pm::runner {
namespace {

constexpr std::string_view kClaimed = "in_progress";
constexpr std::size_t kHistoryLimit = 10;

}  // namespace

// Combines the signal's name with whether the drain ran out. With "SIGTERM" it gives "drain time
// up after SIGTERM" once the time is up, else "interrupted by SIGTERM"; with neither it is empty,
// and both callers below fall back to wording without a cause.
std::string Runner::stopCause() const {
  const std::string signal = StopCause ? StopCause() : "";
  bool time_up = false;
  {
    // The lock spans both the null check and the call, so the drain cannot be swapped under this
    // mutex between them.
    std::lock_guard lock(drainMu);
    time_up = activeDrain != nullptr && activeDrain->TimeUp();
  }
  if (time_up) {
    return signal.empty() ? "drain time up" : "drain time up after " + signal;
  }
  return signal.empty() ? "" : "interrupted by " + signal;
}

std::string Runner::stopReason() const {
  const std::string cause = stopCause();
  return cause.empty() ? "stopped: the worker is stopping"
                       : "stopped: " + cause;
}

std::string Runner::runStoppedReason() const {
  const std::string cause = stopCause();
  return cause.empty() ? std::string(kWorkerStopped)
                       : std::string(kWorkerStopped) + " (" + cause + ")";
}

void Runner::releaseClaims(const util::Context& ctx,
                           const std::string& run_id,
                           const RunPlan& plan,
                           const harness::RunResult& result,
                           const RunOutcome& outcome) {
  // Without a session the tool never got as far as claiming anything: a
  // todo in progress then belongs to someone else.
  if (result.SessionID.empty()) {
    return;
  }
  std::vector<std::string> claimed;
  const auto add = [&claimed](const std::string& id) {
    if (!id.empty() &&
        std::find(claimed.begin(), claimed.end(), id) == claimed.end()) {
      claimed.push_back(id);
    }
  };
  add(plan.todo_id);
  for (const auto& record : result.AgentRecords) {
    add(record.TodoID);
  }
  if (claimed.empty()) {
    return;
  }
  // One listing serves all the ids; if it fails, no status and no failed count is touched.
  auto todos = MCP->ListAITodos(ctx);
  if (!todos) {
    Log->Warn("todo release failed",
              {{"run", run_id}, {"error", todos.error()}});
    return;
  }
  for (const std::string& id : claimed) {
    const auto todo =
        std::find_if(todos->begin(), todos->end(), [&](const mcp::Todo& t) {
          return t.ID == id;
        });
    // A todo no longer listed (no AI task now, not ready) is not ours to
    // change.
    if (todo == todos->end()) {
      continue;
    }
    if (todo->Status != kClaimed) {
      // Handed in (or given back by hand): its count starts over.
      if (todo->Status != "new") {
        if (auto st = failedEnds->Clear(id); !st) {
          Log->Warn("failed runs count not saved", {{"error", st.error()}});
        }
      }
      continue;
    }
    // Another session recorded itself since: that run holds it now.
    if (!todo->AgentSessionID.empty() &&
        todo->AgentSessionID != result.SessionID) {
      Log->Info(
          "todo left claimed — another run holds it",
          {{"todo", id}, {"run", run_id}, {"session", todo->AgentSessionID}});
      continue;
    }
    auto runs = API->ListRuns(ctx, id, "", kHistoryLimit);
    if (!runs) {
      Log->Warn("todo release failed",
                {{"todo", id}, {"run", run_id}, {"error", runs.error()}});
      continue;
    }
    if (const auto other = std::find_if(runs->begin(),
                                        runs->end(),
                                        [&](const api::Run& r) {
                                          // This run is skipped because it may still be listed as
                                          // running, for instance when closing it failed.
                                          return r.ID != run_id &&
                                                 r.Status == "running";
                                        });
        other != runs->end()) {
      Log->Info("todo left claimed — another run holds it",
                {{"todo", id}, {"run", run_id}, {"holder", other->ID}});
      continue;
    }

    std::vector<std::string> ends;
    if (outcome.counts) {
      std::optional<util::Error> write_error;
      ends = failedEnds->Add(id, outcome.reason, write_error);
      if (write_error) {
        Log->Warn("failed runs count not saved", {{"error", *write_error}});
      }
    }
    const bool block = ends.size() >= kBlockAfterFailedEnds;
    const std::string status = block ? "blocked" : "new";
    // The status goes first, so no note tells of a release that failed. The end added above stays
    // counted even then.
    if (auto st = MCP->SetTodoStatus(ctx, id, status); !st) {
      Log->Warn("todo release failed",
                {{"todo", id}, {"run", run_id}, {"error", st.error()}});
      continue;
    }
    const std::string note =
        block ? BlockNote(run_id, ends)
              : ReleaseNote(run_id, outcome.reason, !result.SessionID.empty());
    if (auto st = MCP->AddTodoNote(ctx, id, note); !st) {
      Log->Warn("todo note failed",
                {{"todo", id}, {"run", run_id}, {"error", st.error()}});
    }
    if (block) {
      if (auto st = failedEnds->Clear(id); !st) {
        Log->Warn("failed runs count not saved", {{"error", st.error()}});
      }
      Log->Warn(
          "todo blocked after repeated failed runs",
          {{"todo", id}, {"run", run_id}, {"reason", util::Join(ends, "; ")}});
    } else {
      Log->Info("todo released",
                {{"todo", id}, {"run", run_id}, {"reason", outcome.reason}});
    }
  }
}

}  // namespace pm::runner
