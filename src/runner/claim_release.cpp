// Claims given back: a todo the run claimed and did not hand in goes back to
// new (or, after repeated failed ends, to blocked) with a note for its owner.
#include "runner/claim_release.hpp"

#include "util/strings.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace pm::runner {
namespace {

constexpr std::string_view kClaimed = "in_progress";
constexpr std::size_t kHistoryLimit = 10;

}  // namespace

ClaimRelease::ClaimRelease(std::shared_ptr<const mcp::Client> tools,
                           std::shared_ptr<const api::Client> client,
                           std::shared_ptr<FailedEndCounts> counts,
                           std::shared_ptr<util::Logger> logger)
    : mcp(std::move(tools)),
      api(std::move(client)),
      failedEnds(std::move(counts)),
      log(std::move(logger)) {}

void ClaimRelease::clear(const std::string& todo_id) {
  if (auto st = failedEnds->Clear(todo_id); !st) {
    log->Warn("failed runs count not saved", {{"error", st.error()}});
  }
}

void ClaimRelease::Release(const util::Context& ctx,
                           const std::string& run_id,
                           const std::string& todo_id,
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
  add(todo_id);
  for (const auto& record : result.AgentRecords) {
    add(record.TodoID);
  }
  if (claimed.empty()) {
    return;
  }
  auto todos = mcp->ListAITodos(ctx);
  if (!todos) {
    log->Warn("todo release failed",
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
        clear(id);
      }
      continue;
    }
    // Another session recorded itself since: that run holds it now.
    if (!todo->AgentSessionID.empty() &&
        todo->AgentSessionID != result.SessionID) {
      log->Info(
          "todo left claimed — another run holds it",
          {{"todo", id}, {"run", run_id}, {"session", todo->AgentSessionID}});
      continue;
    }
    auto runs = api->ListRuns(ctx, id, "", kHistoryLimit);
    if (!runs) {
      log->Warn("todo release failed",
                {{"todo", id}, {"run", run_id}, {"error", runs.error()}});
      continue;
    }
    if (const auto other = std::find_if(runs->begin(),
                                        runs->end(),
                                        [&](const api::Run& r) {
                                          return r.ID != run_id &&
                                                 r.Status == "running";
                                        });
        other != runs->end()) {
      log->Info("todo left claimed — another run holds it",
                {{"todo", id}, {"run", run_id}, {"holder", other->ID}});
      continue;
    }

    std::vector<std::string> ends;
    if (outcome.counts) {
      std::optional<util::Error> write_error;
      ends = failedEnds->Add(id, outcome.reason, write_error);
      if (write_error) {
        log->Warn("failed runs count not saved", {{"error", *write_error}});
      }
    }
    const bool block = ends.size() >= kBlockAfterFailedEnds;
    const std::string status = block ? "blocked" : "new";
    if (auto st = mcp->SetTodoStatus(ctx, id, status); !st) {
      log->Warn("todo release failed",
                {{"todo", id}, {"run", run_id}, {"error", st.error()}});
      continue;
    }
    const std::string note =
        block ? BlockNote(run_id, ends)
              : ReleaseNote(run_id, outcome.reason, !result.SessionID.empty());
    if (auto st = mcp->AddTodoNote(ctx, id, note); !st) {
      log->Warn("todo note failed",
                {{"todo", id}, {"run", run_id}, {"error", st.error()}});
    }
    if (block) {
      clear(id);
      log->Warn(
          "todo blocked after repeated failed runs",
          {{"todo", id}, {"run", run_id}, {"reason", util::Join(ends, "; ")}});
    } else {
      log->Info("todo released",
                {{"todo", id}, {"run", run_id}, {"reason", outcome.reason}});
    }
  }
}

}  // namespace pm::runner
