// One look at the server's work: settings, the new AI todos, and the runs
// they call for, one run or one dedicated run per todo.
#include "runner/iteration.hpp"

#include "util/assert.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace pm::runner {
namespace {

constexpr std::string_view kWorkedStatus = "new";

}  // namespace

Iteration::Iteration(IterationParts parts) : p(std::move(parts)) {
  PM_ASSERT(p.api && p.mcp && p.log && p.monitor && p.placement != nullptr &&
            p.usageGate != nullptr && p.harnessReport != nullptr &&
            p.stopping != nullptr && p.choice != nullptr &&
            p.sessions != nullptr && p.life != nullptr && p.runClock);
}

util::Status Iteration::Run(const util::Context& ctx,
                            const std::string& todo_id) {
  auto settings = p.api->Settings(ctx);
  if (p.cameUp) {
    // Its first poll, or, with the server down, its loop: a program that
    // gets here works.
    std::exchange(p.cameUp, nullptr)();
  }
  if (!settings) {
    util::Error err = settings.error().Wrap("fetch agent settings");
    p.monitor->PollFailed(err);
    return err;
  }
  const std::shared_ptr<harness::Harness> default_harness =
      p.choice->Named(settings->Harness);
  auto todos = p.mcp->ListAITodos(ctx);
  if (!todos) {
    util::Error err = todos.error().Wrap("list AI tasks");
    p.monitor->PollFailed(err);
    return err;
  }
  p.monitor->PollSucceeded();
  util::Status folders = p.placement->Prepare(ctx);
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
    p.log->Info("no new AI tasks — skipping launch");
    return util::Ok();
  }
  if (p.concurrency <= 1 || !todo_id.empty()) {
    return single(ctx, *settings, default_harness, selected, todo_id);
  }
  if (!folders) {
    // Parallel runs in one set of checkouts switch each other's branches
    // and lose each other's work: better none than that.
    return folders;
  }
  return parallel(ctx, *settings, default_harness, selected);
}

util::Status Iteration::single(
    const util::Context& ctx,
    const api::Settings& settings,
    const std::shared_ptr<harness::Harness>& default_harness,
    const std::vector<mcp::Todo>& selected,
    const std::string& todo_id) const {
  api::Settings effective = settings;
  std::shared_ptr<harness::Harness> h = default_harness;
  if (selected.size() == 1) {
    std::tie(effective, h) =
        p.choice->For(settings, selected.front(), *default_harness);
  }
  if (p.usageGate->Paused(ctx, *h)) {
    p.harnessReport->Send(ctx);
    return util::Ok();
  }
  if (p.stopping->Requested()) {
    return util::Ok();  // stopping: no new run
  }
  PickedSession picked = p.sessions->For(ctx, *h, selected);
  const RunPlan plan =
      PlanFor(effective,
              h,
              std::move(picked.session_id),
              picked.todo_id.empty() ? todo_id : picked.todo_id);
  util::Status run = p.life->Run(ctx, plan);
  p.harnessReport->Send(ctx);
  return run;
}

util::Status Iteration::parallel(
    const util::Context& ctx,
    const api::Settings& settings,
    const std::shared_ptr<harness::Harness>& default_harness,
    const std::vector<mcp::Todo>& selected) const {
  // At most `concurrency` workers, each taking the next todo in order until
  // none is left: the number of threads stays bounded however many todos
  // are selected, and each result lands in its todo's slot.
  std::vector<std::optional<util::Error>> results(selected.size());
  std::atomic<std::size_t> next{0};
  // Runs start some seconds apart: a burst of new sessions is answered by
  // providers with "temporarily limiting requests".
  StartGate spacing(p.startSpacing, p.runClock);
  const auto work = [&] {
    for (std::size_t i = next++; i < selected.size(); i = next++) {
      if (p.stopping->Requested()) {
        return;  // stopping: the todos not yet begun wait for the next start
      }
      const mcp::Todo& todo = selected[i];
      const auto [effective, h] =
          p.choice->For(settings, todo, *default_harness);
      if (p.usageGate->Paused(ctx, *h)) {
        continue;  // other harnesses' todos go on
      }
      RunPlan plan =
          PlanFor(effective,
                  h,
                  p.sessions->For(ctx, *h, std::span(&todo, 1)).session_id,
                  todo.ID);
      plan.dedicated = true;
      plan.spacing = &spacing;
      // A run the stop kept from starting is no failure: its todo waits for
      // the next start, as those not yet begun do.
      if (util::Status run = p.life->Run(ctx, plan);
          !run && !util::Is(run.error(), ErrStoppedBeforeStart)) {
        results[i] = run.error();
      }
    }
  };
  {
    const std::size_t workers =
        std::min(selected.size(), static_cast<std::size_t>(p.concurrency));
    std::vector<std::jthread> tasks;
    tasks.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      tasks.emplace_back(work);
    }
  }  // jthreads join here
  p.harnessReport->Send(ctx);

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

}  // namespace pm::runner
