// One look at the server's work: settings, the new AI todos, and the runs
// they call for, one run or one dedicated run per todo.
#include "runner/runner.hpp"

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

namespace pm::runner {
namespace {

constexpr std::int64_t kHistoryLimit = 10;
constexpr std::string_view kWorkedStatus = "new";
constexpr std::string_view kRunningStatus = "running";

}  // namespace

api::Settings overlay(const api::Settings& settings, const mcp::Todo& todo) {
  api::Settings out = settings;
  if (!todo.AIHarness.empty()) {
    out.Harness = todo.AIHarness;
  }
  if (!todo.AIModel.empty()) {
    out.Model = todo.AIModel;
  }
  if (!todo.AIEffort.empty()) {
    out.Effort = todo.AIEffort;
  }
  return out;
}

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
    if (window.count() > 0 && run.StartedAt.utc < now - window) {
      continue;
    }
    return run.SessionID;
  }
  return "";
}

util::Status Runner::iteration(const util::Context& ctx,
                               const std::string& todo_id) {
  auto settings = API->Settings(ctx);
  if (CameUp) {
    // Its first poll, or, with the server down, its loop: a program that
    // gets here works.
    std::exchange(CameUp, nullptr)();
  }
  if (!settings) {
    util::Error err = settings.error().Wrap("fetch agent settings");
    monitor->PollFailed(err);
    return err;
  }
  const std::shared_ptr<harness::Harness> default_harness =
      launchHarness(settings->Harness);
  auto todos = MCP->ListAITodos(ctx);
  if (!todos) {
    util::Error err = todos.error().Wrap("list AI tasks");
    monitor->PollFailed(err);
    return err;
  }
  monitor->PollSucceeded();
  util::Status folders = placement->Prepare(ctx);
  std::vector<mcp::Todo> selected;
  std::copy_if(todos->begin(),
               todos->end(),
               std::back_inserter(selected),
               [&](const mcp::Todo& t) {
                 return t.Status == kWorkedStatus &&
                        (todo_id.empty() || t.ID == todo_id);
               });
  if (selected.empty()) {
    if (!todo_id.empty()) {
      return util::Errorf("todo %s is not a new, ready AI task", todo_id);
    }
    Log->Info("no new AI tasks — skipping launch");
    return util::Ok();
  }

  if (Cfg.Concurrency <= 1 || !todo_id.empty()) {
    api::Settings effective = *settings;
    std::shared_ptr<harness::Harness> h = default_harness;
    if (selected.size() == 1) {
      std::tie(effective, h) =
          settingsFor(*settings, selected.front(), *default_harness);
    }
    if (usageGate->Paused(ctx, *h)) {
      harnessReport->Send(ctx);
      return util::Ok();
    }
    if (stopRequested()) {
      return util::Ok();  // stopping: no new run
    }
    auto [session_id, session_todo] = pickSession(ctx, *h, selected);
    const RunPlan plan = planFor(effective,
                                 h,
                                 std::move(session_id),
                                 session_todo.empty() ? todo_id : session_todo);
    util::Status run = launchRun(ctx, plan);
    harnessReport->Send(ctx);
    return run;
  }

  if (!folders) {
    // Parallel runs in one set of checkouts switch each other's branches
    // and lose each other's work: better none than that.
    return folders;
  }

  // At most `Concurrency` workers, each taking the next todo in order until
  // none is left: the number of threads stays bounded however many todos
  // are selected, and each result lands in its todo's slot.
  std::vector<std::optional<util::Error>> results(selected.size());
  std::atomic<std::size_t> next{0};
  // Runs start some seconds apart: a burst of new sessions is answered by
  // providers with "temporarily limiting requests".
  StartGate spacing(StartSpacing);
  const auto work = [&] {
    for (std::size_t i = next++; i < selected.size(); i = next++) {
      if (stopRequested()) {
        return;  // stopping: the todos not yet begun wait for the next start
      }
      const mcp::Todo& todo = selected[i];
      const auto [effective, h] =
          settingsFor(*settings, todo, *default_harness);
      if (usageGate->Paused(ctx, *h)) {
        continue;  // other harnesses' todos go on
      }
      RunPlan plan = planFor(effective,
                             h,
                             pickSession(ctx, *h, std::span(&todo, 1)).first,
                             todo.ID);
      plan.dedicated = true;
      plan.spacing = &spacing;
      if (util::Status run = launchRun(ctx, plan); !run) {
        results[i] = run.error();
      }
    }
  };
  {
    const std::size_t workers =
        std::min(selected.size(), static_cast<std::size_t>(Cfg.Concurrency));
    std::vector<std::jthread> tasks;
    tasks.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      tasks.emplace_back(work);
    }
  }  // jthreads join here
  harnessReport->Send(ctx);

  std::vector<util::Error> failed;
  for (auto& r : results) {
    if (r) {
      failed.push_back(std::move(*r));
    }
  }
  if (failed.empty()) {
    return util::Ok();
  }
  return util::Error::Join(std::move(failed));
}

std::pair<api::Settings, std::shared_ptr<harness::Harness>> Runner::settingsFor(
    const api::Settings& settings,
    const mcp::Todo& todo,
    const harness::Harness& default_harness) const {
  api::Settings effective = overlay(settings, todo);
  std::shared_ptr<harness::Harness> h = launchHarness(effective.Harness);
  // The account's model and effort are meant for the account's harness; a
  // todo that picks another tool gets that tool's defaults, unless it names
  // its own (codex would be asked for a Claude model, and fail).
  if (h->Name() != default_harness.Name()) {
    effective.Model = todo.AIModel;
    effective.Effort = todo.AIEffort;
  }
  return {effective, h};
}

std::shared_ptr<harness::Harness> Runner::launchHarness(
    const std::string& name) const {
  if (name.empty() || name == Harness->Name()) {
    return Harness;
  }
  if (auto h = harness::ByName(name)) {
    return *h;
  }
  Log->Warn("server-selected harness not supported — using configured one",
            {{"harness", name}, {"configured", Harness->Name()}});
  return Harness;
}

Runner::RunPlan Runner::planFor(const api::Settings& effective,
                                std::shared_ptr<harness::Harness> h,
                                std::string session_id,
                                std::string todo_id) {
  RunPlan plan;
  plan.harness = std::move(h);
  plan.session_id = std::move(session_id);
  plan.todo_id = std::move(todo_id);
  plan.pre_prompt = effective.PrePrompt;
  plan.model = effective.Model;
  plan.effort = effective.Effort;
  return plan;
}

std::pair<std::string, std::string> Runner::pickSession(
    const util::Context& ctx,
    const harness::Harness& h,
    std::span<const mcp::Todo> todos) const {
  for (const auto& todo : todos) {
    if (todo.AgentSessionID.empty()) {
      continue;
    }
    if (h.ResumableSessionID(todo.AgentSessionID)) {
      return {todo.AgentSessionID, todo.ID};
    }
    Log->Warn("recorded session id is not resumable — ignoring",
              {{"todo", todo.ID}, {"session", todo.AgentSessionID}});
  }
  for (const auto& todo : todos) {
    auto runs = API->ListRuns(ctx, todo.ID, "", kHistoryLimit);
    if (!runs) {
      Log->Warn("run history lookup failed",
                {{"todo", todo.ID}, {"error", runs.error()}});
      continue;
    }
    std::string session = pickFromHistory(*runs, h);
    if (!session.empty()) {
      return {session, todo.ID};
    }
  }
  return {};
}

std::string Runner::pickFromHistory(const std::vector<api::Run>& runs,
                                    const harness::Harness& h) const {
  const auto window = std::chrono::hours(Cfg.ResumeWindowHours);
  return PickResumable(runs, clock->Wall(), window, [&](const std::string& id) {
    return h.ResumableSessionID(id);
  });
}

}  // namespace pm::runner
