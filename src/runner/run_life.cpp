// The life of one run: register, stream the harness's output as activity,
// close with the outcome, record the session on the todos it touched.
#include "runner/run_life.hpp"

#include "runner/batcher.hpp"
#include "runner/progress_watch.hpp"
#include "runner/prompts.hpp"
#include "runner/redactor.hpp"
#include "runner/session_records.hpp"
#include "runner/uploader.hpp"
#include "util/assert.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

constexpr auto kFlushPeriod = 2s;
constexpr auto kClosingTimeout = 15s;
// The part of the closing time that the last activity may not take.
constexpr auto kCloseReserve = 3s;

std::optional<api::RunUsage> ToAPIUsage(
    const std::optional<harness::RunUsage>& u) {
  if (!u) {
    return std::nullopt;
  }
  api::RunUsage out;
  out.InputTokens = u->InputTokens;
  out.OutputTokens = u->OutputTokens;
  out.TotalTokens = u->TotalTokens;
  out.CostUSD = u->CostUSD;
  return out;
}

constexpr std::string_view kPallmarkRefused =
    "harness refused the Pallmark tools — permission rules not applied";
constexpr std::string_view kNotHandedIn =
    "the harness finished without handing it in";

// An error whose message is `reason` alone, wrapping `cause` so that it is
// still recognised (a cancellation stays a cancellation).
util::Error Reworded(const std::string& reason, const util::Error& cause) {
  auto node = std::make_shared<util::Error::Node>();
  node->message = reason;
  node->causes.push_back(cause);
  return util::Error::FromNode(std::move(node));
}

// Logs why the supervisor ended a run and returns its activity line; an
// empty text when it did not end it.
std::string EndedBySupervisor(const Supervisor& supervisor,
                              util::Logger& log,
                              const std::string& run_id,
                              const std::string& todo_id) {
  const std::string reason = supervisor.Reason();
  if (reason.empty()) {
    return "";
  }
  log.Warn("run ended early",
           {{"run", run_id}, {"todo", todo_id}, {"reason", reason}});
  return RunEndedLine(reason);
}

std::chrono::seconds WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// What the harness is launched with for `plan`; where it works is set by
// the launch.
harness::LaunchSpec LaunchSpecFor(const config::Config& cfg,
                                  const RunLimits& limits,
                                  const RunPlan& plan) {
  harness::LaunchSpec launch;
  launch.Prompt = BuildPrompt(plan.session_id, plan.todo_id, plan.dedicated);
  launch.SystemPrompt = BuildSystemPrompt(plan.pre_prompt);
  launch.Resume = plan.session_id;
  launch.CompactFirst = true;
  launch.Model = plan.model;
  launch.Effort = plan.effort;
  // extra_args are written for the configured harness's command line; a
  // harness the account or the todo chose instead runs with its defaults.
  if (plan.harness->Name() == cfg.Harness) {
    launch.ExtraArgs = cfg.ExtraArgs;
  }
  launch.MCP.ServerURL = cfg.ServerURL;
  launch.MCP.Token = cfg.Token;
  launch.Workspace = cfg.Workspace;
  launch.StopGrace = limits.stopGrace;
  return launch;
}

// The "run closed" record's fields.
std::vector<util::Attr> ClosedAttrs(const std::string& run_id,
                                    const std::string& status,
                                    const std::string& todo_id,
                                    std::chrono::nanoseconds duration,
                                    const harness::RunResult& result) {
  std::vector<util::Attr> closed = {{"run", run_id},
                                    {"status", status},
                                    {"session", result.SessionID},
                                    {"todo", todo_id},
                                    {"duration", WholeSeconds(duration)}};
  if (result.Usage) {
    closed.emplace_back("tokens", result.Usage->TotalTokens);
    if (result.Usage->CostUSD) {
      char cost[32];
      std::snprintf(cost, sizeof cost, "%.4f", *result.Usage->CostUSD);
      closed.emplace_back("cost_usd", std::string(cost));
    }
  }
  return closed;
}

}  // namespace

RunLife::RunLife(RunParts parts) : p(std::move(parts)) {
  PM_ASSERT(p.cfg != nullptr && p.api && p.mcp && p.log && p.monitor &&
            p.placement != nullptr && p.usageGate != nullptr &&
            p.claims != nullptr && p.stopping != nullptr &&
            p.state != nullptr && p.clock && p.runClock);
}

util::Status RunLife::Run(const util::Context& ctx, const RunPlan& plan) const {
  const config::Config& cfg = *p.cfg;
  util::Logger& log = *p.log;
  Placement& placement = *p.placement;
  api::RunSpec spec;
  spec.TodoID = plan.todo_id;
  spec.Harness = plan.harness->Name();
  spec.SessionID = plan.session_id;
  spec.Model = plan.model;
  auto run = p.api->CreateRun(ctx, spec);
  if (!run) {
    return run.error().Wrap("register run");
  }
  const std::string run_id = run->ID;
  const auto registered_at = p.clock->Monotonic();
  log.Info("run registered",
           {{"run", run_id},
            {"todo", plan.todo_id},
            {"resume", !plan.session_id.empty()}});
  p.monitor->RunStarted(plan.harness->Name());

  // One uploader per run sends its batches in order, one after the other,
  // while the harness's output reader goes on reading.
  Uploader uploader(
      ctx,
      [this, run_id](const util::Context& c,
                     std::string_view text,
                     api::ActivityProgress& progress) {
        util::Status st = p.api->AppendActivity(c, run_id, text, &progress);
        p.monitor->Activity(progress.Appended, !st && progress.Failed > 0);
        return st;
      },
      p.log);
  Batcher batcher(
      [&uploader](std::string text) { uploader.Enqueue(std::move(text)); },
      p.runClock);
  const Batcher::StopFn stop_flushing = batcher.autoFlush(kFlushPeriod);
  // The harness may print the agent token (an echoed MCP configuration, an
  // error quoting a header); the server's activity must never hold it.
  Redactor redactor(cfg.Token);
  // The run's time limit and stall watch; its context is the harness's.
  Supervisor supervisor(ctx, p.limits, p.runClock);
  ProgressWatch progress(
      supervisor.Context(),
      p.limits.progressEvery,
      [&] {
        log.Info(
            "run still working",
            {{"run", run_id},
             {"todo", plan.todo_id},
             {"elapsed", WholeSeconds(p.clock->Monotonic() - registered_at)},
             {"silent", WholeSeconds(supervisor.SinceOutput())}});
      },
      p.runClock);
  const harness::LineFn on_line = [&](const std::string& line) {
    if (plan.harness->ShowsProgress(line)) {
      supervisor.Output();
    }
    batcher.add(redactor.Redact(line));
  };

  harness::LaunchSpec launch = LaunchSpecFor(cfg, p.limits, plan);

  // The one way a run gives up the session it was to resume (its folder is
  // not to be used, or the tool cannot resume it): a fresh session, at home.
  const auto start_fresh = [&] {
    log.Warn("session not resumable — starting fresh",
             {{"session", plan.session_id}});
    launch.Prompt = BuildPrompt("", plan.todo_id, plan.dedicated);
    launch.Resume.clear();
    launch.CompactFirst = false;
  };
  // A resumed session goes on where it ran; a fresh one starts at home.
  const RunPlace home = placement.HomeOf(plan.dedicated, plan.todo_id);
  RunPlace place = home;
  if (!launch.Resume.empty()) {
    if (auto where = placement.PlaceOf(launch.Resume)) {
      place = *where;
    } else {
      start_fresh();
    }
  }
  const std::shared_ptr<WorkerState> worker_state = p.state->Current();
  if (worker_state) {
    if (auto st =
            worker_state->RunStarted(ActiveRun{run_id,
                                               plan.todo_id,
                                               plan.harness->Name(),
                                               util::Time{p.clock->Wall(), 0},
                                               place.dir});
        !st) {
      log.Warn("worker state not saved", {{"error", st.error()}});
    }
  }
  std::optional<RunPlace> entered;
  bool spaced = plan.spacing == nullptr;
  // Lines too long to hold were left out of the activity; the log says so.
  const auto launch_in = [&](const RunPlace& where,
                             harness::RunResult& result) -> util::Status {
    if (entered != where) {
      if (entered) {
        placement.Leave(ctx, *entered);
        entered.reset();
      }
      if (auto st = placement.Enter(ctx, where, run_id); !st) {
        return st;
      }
      entered = where;
    }
    launch.Dir = where.dir;
    launch.SessionTotal = placement.SessionTotal(launch.Resume);
    const std::unique_lock<std::mutex> workspace_slot =
        placement.WorkspaceSlot(plan.dedicated, where);
    if (!spaced) {
      spaced = true;
      if (util::Status st = awaitStart(supervisor, *plan.spacing); !st) {
        return st;
      }
    }
    util::Status st =
        plan.harness->Launch(supervisor.Context(), launch, on_line, result);
    for (const std::size_t length : result.SkippedLines) {
      log.Warn("harness output line too long — skipped",
               {{"run", run_id}, {"length", length}});
    }
    placement.RecordLaunch(run_id, plan.harness->Name(), where, result);
    return st;
  };
  harness::RunResult result;
  util::Status launched = launch_in(place, result);
  // A run the supervisor ended keeps its session for the next iteration:
  // its silence says nothing about the session.
  if (!launched && supervisor.Ended() == RunEnd::kNone &&
      util::Is(launched.error(), harness::ErrSessionNotResumable)) {
    start_fresh();
    result = harness::RunResult{};
    launched = launch_in(home, result);
  }

  progress.Stop();
  stop_flushing();
  batcher.add(redactor.Flush());
  const std::string usage_line =
      p.usageGate->After(ctx, *plan.harness, result, !launched);
  const Verdict verdict =
      judge(ctx, supervisor, run_id, plan, result, launched);
  batcher.add(verdict.line);
  batcher.add(usage_line);
  batcher.flush();

  // Closing outlives an interrupt: a run cut short still has its last output
  // sent, is closed and has its sessions recorded, within its own limit.
  auto [closing, cancel_closing] =
      util::WithTimeout(util::WithoutCancel(ctx), kClosingTimeout, *p.runClock);
  {
    // The close is sent only once every batch is taken or given up; part of
    // the closing time stays for the close and the session records.
    auto activity = util::WithTimeout(
        closing, kClosingTimeout - kCloseReserve, *p.runClock);
    uploader.Finish(activity.ctx);
    activity.cancel();
  }

  close(closing,
        run_id,
        plan,
        result,
        launched,
        verdict.outcome,
        p.clock->Monotonic() - registered_at);
  cancel_closing();
  if (worker_state) {
    if (auto st = worker_state->RunEnded(run_id); !st) {
      log.Warn("worker state not saved", {{"error", st.error()}});
    }
  }
  // After the close, so the server hears of the run's end at once; what a
  // worktree holds is looked at even after an interrupt.
  if (entered) {
    placement.Leave(ctx, *entered);
  }
  return launched;
}

util::Status RunLife::awaitStart(const Supervisor& supervisor,
                                 StartGate& gate) const {
  // The stop ends the wait too: a tool not yet started is new work.
  const util::CancelableContext wait = util::WithCancel(supervisor.Context());
  const util::Context::Registration stopped =
      p.stopping->Stop().OnDone([cancel = wait.cancel] { cancel(); });
  if (gate.Wait(wait.ctx)) {
    return util::Ok();
  }
  if (!supervisor.Context().Done()) {
    return util::Err(ErrStoppedBeforeStart);
  }
  return util::Errorf("wait for the start: %w", *supervisor.Context().Err());
}

RunLife::Verdict RunLife::judge(const util::Context& ctx,
                                const Supervisor& supervisor,
                                const std::string& run_id,
                                const RunPlan& plan,
                                const harness::RunResult& result,
                                util::Status& launched) const {
  util::Logger& log = *p.log;
  Verdict v;
  if (result.RefusedPallmarkCalls > 0) {
    log.Warn(std::string(kPallmarkRefused),
             {{"run", run_id}, {"count", result.RefusedPallmarkCalls}});
  }
  if (result.RefusedOtherCalls > 0) {
    log.Info("harness refused tool calls by the workspace's rules",
             {{"run", run_id}, {"count", result.RefusedOtherCalls}});
  }
  if (!launched) {
    if (std::string ended =
            EndedBySupervisor(supervisor, log, run_id, plan.todo_id);
        !ended.empty()) {
      v.line = std::move(ended);
      v.outcome.reason = supervisor.Reason();
    } else if (ctx.Done() ||
               util::Is(launched.error(), ErrStoppedBeforeStart)) {
      // The worker's stop cut it short (a stop without a drain, the second
      // signal, the drain's time, SIGQUIT): the run says the worker stopped
      // it, the worker's error what stopped the worker.
      v.outcome.reason = p.stopping->RunStoppedReason();
      v.outcome.counts = false;
      launched = Reworded(p.stopping->Reason(), launched.error());
      v.line = std::string(kWorkerStoppedLine);
    } else if (result.UsageLimit) {
      v.outcome.reason = "the harness's usage limit was reached";
      v.outcome.counts = false;
    } else {
      // The tool's own words may echo the token it was given; the reason
      // goes to the activity, the log, the close and the todo's note.
      v.outcome.reason = MaskSecret(p.cfg->Token, launched.error().Message());
      if (v.outcome.reason != launched.error().Message()) {
        launched = Reworded(v.outcome.reason, launched.error());
      }
      v.line = RunEndedLine(v.outcome.reason);
    }
  } else if (result.RefusedPallmarkCalls > 0) {
    // The tool could not reach its todos: nothing it said it did happened.
    v.outcome.reason = std::string(kPallmarkRefused);
    launched = util::Error::New(v.outcome.reason);
    v.line = RunEndedLine(v.outcome.reason);
  } else {
    v.outcome.reason = std::string(kNotHandedIn);
  }
  return v;
}

void RunLife::close(const util::Context& closing,
                    const std::string& run_id,
                    const RunPlan& plan,
                    const harness::RunResult& result,
                    const util::Status& launched,
                    const RunOutcome& outcome,
                    std::chrono::nanoseconds duration) const {
  util::Logger& log = *p.log;
  if (result.PallmarkMCP && !result.PallmarkMCP->Connected) {
    log.Error(
        "Pallmark MCP server did not connect — the run had no todo tools",
        {{"status", result.PallmarkMCP->Status}, {"server", p.cfg->ServerURL}});
  }
  std::string close_todo = plan.todo_id;
  if (close_todo.empty() && !result.AgentRecords.empty()) {
    close_todo = result.AgentRecords.front().TodoID;
  }
  const std::string status = launched ? "finished" : "failed";
  if (auto st = p.api->FinishRun(closing,
                                 run_id,
                                 status,
                                 result.SessionID,
                                 close_todo,
                                 ToAPIUsage(result.Usage));
      !st) {
    log.Error("closing run failed", {{"run", run_id}, {"error", st.error()}});
  }
  p.monitor->RunEnded(plan.harness->Name(),
                      status,
                      std::chrono::duration<double>(duration).count(),
                      result.Usage);
  RecordSessions(closing, *p.mcp, log, plan.todo_id, result);
  p.claims->Release(closing, run_id, plan.todo_id, result, outcome);
  std::vector<util::Attr> closed =
      ClosedAttrs(run_id, status, close_todo, duration, result);
  if (!launched) {
    closed.emplace_back("reason", outcome.reason);
  }
  log.Log(util::Level::kInfo, "run closed", closed);
}

}  // namespace pm::runner
