/*
 * Builds a worker and drives it over one workspace. New wires the clients, the monitor and the
 * helper objects once; Loop and Once then both go through hold, which takes the workspace lock,
 * sets up the state file and the drain, and passes a context and an iteration to their callback.
 * Snapshot reads the same monitor, state and stopping members, and also works while nothing is
 * held.
 */
#include "runner/runner.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process_stats.hpp"
#include "runner/iteration.hpp"
#include "runner/lock.hpp"
#include "runner/redactor.hpp"
#include "runner/run_life.hpp"
#include "util/assert.hpp"

#include <utility>

namespace pm::runner {
namespace {

// Runs the release operation when the scope is left, however it is left.
class LockGuard {
 public:
  explicit LockGuard(ReleaseFn fn) : release(std::move(fn)) {}
  ~LockGuard() {
    if (release) {
      release();
    }
  }
  // A copied guard would run the same release twice.
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  ReleaseFn release;
};

// A workspace that is not there fails plainly: the lock's own error would
// only name the lock file.
util::Status WorkspaceExists(const std::string& workspace) {
  if (auto info = platform::Stat(workspace); !info) {
    return util::Errorf(
        "workspace %s does not exist (run \"pm-client setup\" or create it)",
        workspace);
  }
  return util::Ok();
}

// Keeps the fraction of a second: a time 1500 ms after the epoch becomes 1.5.
ops::UnixSeconds ToSeconds(util::SysNanos t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<Runner> New(std::shared_ptr<harness::Harness> harness,
                            std::shared_ptr<util::Logger> log,
                            config::Config cfg,
                            std::shared_ptr<const Inventory> inventory,
                            std::shared_ptr<const util::Clock> clock) {
  PM_ASSERT(inventory != nullptr && clock != nullptr);
  std::unique_ptr<Runner> r(new Runner());
  // Copied out because the monitor's function keeps it after cfg has been moved from.
  const std::string token = cfg.Token;
  r->monitor =
      std::make_shared<Monitor>(clock, [token](const std::string& text) {
        // A new redactor for each text keeps one text's held-back end out of the next; Flush adds
        // what Redact still holds.
        Redactor redactor(token);
        std::string out = redactor.Redact(text);
        out += redactor.Flush();
        return out;
      });
  auto api = std::make_shared<api::Client>(cfg.ServerURL, cfg.Token);
  // Set while the client is still mutable, since the API member points to a const one. The
  // function holds the monitor itself, not the runner, so it does not depend on the runner's
  // lifetime.
  api->Observer = [m = r->monitor](const std::string& endpoint, int status) {
    m->Request(endpoint, status);
  };
  r->API = std::move(api);
  r->MCP = std::make_shared<const mcp::Client>(cfg.ServerURL, cfg.Token);
  r->Limits = LimitsFor(cfg);
  r->StartSpacing = std::chrono::seconds(cfg.StartSpacingSecondsOrDefault());
  r->DrainLimit = std::chrono::minutes(cfg.DrainMinutesOrDefault());
  r->Interval = cfg.Interval();
  // The lines above read cfg and those below read r->Cfg: after this move cfg no longer holds the
  // settings.
  r->Cfg = std::move(cfg);
  r->Harness = std::move(harness);
  r->Log = std::move(log);
  r->placement = std::make_unique<Placement>(r->Cfg, r->Log, clock);
  r->usageGate = std::make_unique<UsageGate>(
      std::make_shared<UsagePauses>(
          platform::JoinPath(r->Cfg.Workspace, kPauseFileName)),
      inventory,
      r->Log,
      clock);
  // The last use of inventory, so it is moved; the usage gate above took its own copy of the
  // pointer.
  r->harnessReport = std::make_unique<HarnessReport>(
      std::move(inventory), r->API, r->Log, clock);
  r->claims = std::make_unique<ClaimRelease>(
      r->MCP,
      r->API,
      std::make_shared<FailedEndCounts>(
          platform::JoinPath(r->Cfg.Workspace, kClaimFileName)),
      r->Log);
  r->choice = std::make_unique<HarnessChoice>(r->Harness, r->Log);
  r->sessions = std::make_unique<SessionPick>(
      r->API, r->Log, clock, std::chrono::hours(r->Cfg.ResumeWindowHours));
  r->updateCheck = std::make_unique<UpdateCheck>(clock, r->Log);
  r->clock = std::move(clock);
  return r;
}

// With one context in both roles, the request to stop and the immediate end coincide, which leaves
// the runs no drain time.
util::Status Runner::Loop(const util::Context& ctx) { return Loop(ctx, ctx); }

util::Status Runner::Loop(const util::Context& now, const util::Context& stop) {
  return hold(now, stop, [&](const util::Context& ctx, Iteration& iteration) {
    Log->Info("run loop started",
              {{"interval", Cfg.Interval()},
               {"workspace", Cfg.Workspace},
               {"auto_update", autoUpdates()}});
    harnessReport->Send(ctx);
    for (;;) {
      // Checked at the top of each cycle, so a stop that is already in force on entry takes no
      // work and starts no update.
      if (stop.Done()) {
        return util::Ok();
      }
      // Comes between iterations, when the previous one has returned and the next has not begun.
      if (maybeUpdate(ctx)) {
        return util::Status(util::Err(ErrUpdated));
      }
      if (auto st = iteration.Run(ctx, ""); !st) {
        // An iteration that fails because its context ended is a normal way out. Other failures
        // are logged, and the loop tries again after the interval.
        if (ctx.Done()) {
          return util::Ok();
        }
        Log->Error("iteration failed", {{"error", st.error()}});
      }
      // Measured from the end of the iteration: working time is not counted.
      if (!stop.WaitFor(Interval)) {
        // The wait was cut short by the stop, which is not an error.
        return util::Ok();
      }
    }
  });
}

util::Status Runner::Once(const util::Context& ctx,
                          const std::string& todo_id) {
  return Once(ctx, todo_id, ctx);
}

util::Status Runner::Once(const util::Context& now,
                          const std::string& todo_id,
                          const util::Context& stop) {
  return hold(now, stop, [&](const util::Context& ctx, Iteration& iteration) {
    // Unlike in Loop, an error is returned even when the context has ended.
    return iteration.Run(ctx, todo_id);
  });
}

// The order of the locals matters: they are destroyed in reverse, so the iteration goes first,
// then the run life, the stop scope, the drain and the state file's scope, and the lock is
// released last. Early returns come before the guard exists and have nothing to undo.
util::Status Runner::hold(
    const util::Context& now,
    const util::Context& stop,
    const std::function<util::Status(const util::Context&, Iteration&)>& work) {
  if (auto st = WorkspaceExists(Cfg.Workspace); !st) {
    return st;
  }
  auto release = lock(Cfg.Workspace);
  if (!release) {
    return release.error();
  }
  const LockGuard guard(std::move(*release));
  // After the lock's guard: the state file is gone before the lock is.
  WorkerSnapshot start;
  start.PID = platform::ProcessID();
  start.Started = util::Time{clock->Wall(), 0};
  start.Version = Version;
  const WorkerStateSlot::Scope state_scope(
      state,
      platform::JoinPath(Cfg.Workspace, kStateFileName),
      std::move(start),
      *Log);
  // Done before any work starts, so no configuration of this hold's own runs can be among those
  // removed.
  harness::RemoveLeftoverMCPConfigs();
  const Drain drain(
      now, stop, DrainLimit, [this] { return state.Running(); }, Log, RunClock);
  // Declared after the drain it is given, so it ends while the drain still exists.
  const Stopping::Scope stop_scope(stopping, drain, StopCause);

  // The raw pointers refer to members of this runner, which therefore must outlive the call.
  WorkerParts shared;
  shared.api = API;
  shared.mcp = MCP;
  shared.log = Log;
  shared.monitor = monitor;
  shared.placement = placement.get();
  shared.usageGate = usageGate.get();
  shared.stopping = &stopping;
  shared.runClock = RunClock;

  RunParts run;
  // Assigns only the common base; the fields RunParts adds are set below. Filling shared once
  // gives the runs and the iteration the same parts.
  static_cast<WorkerParts&>(run) = shared;
  run.cfg = &Cfg;
  run.claims = claims.get();
  run.state = &state;
  run.clock = clock;
  run.limits = Limits;
  // The iteration keeps a pointer to this object, so it must be declared before the iteration.
  const RunLife life(std::move(run));

  IterationParts parts;
  static_cast<WorkerParts&>(parts) = shared;
  parts.harnessReport = harnessReport.get();
  parts.choice = choice.get();
  parts.sessions = sessions.get();
  parts.life = &life;
  parts.concurrency = Cfg.Concurrency;
  parts.startSpacing = StartSpacing;
  parts.cameUp = [this] {
    // CameUp is emptied before it is called, so later iterations, and later Loop or Once calls on
    // this runner, find nothing to call.
    if (CameUp) {
      std::exchange(CameUp, nullptr)();
    }
  };
  Iteration iteration(std::move(parts));
  // Everything under way finishes under the drain's context: a stop only
  // ends the taking of new work, until the drain time is up.
  return work(drain.Work(), iteration);
}

ops::Snapshot Runner::Snapshot() const {
  ops::Snapshot s;
  monitor->Fill(s);
  // The worker and its runs as its state file holds them; before the lock
  // is taken, only the process.
  s.Pid = platform::ProcessID();
  s.Version = Version;
  // The shared pointer keeps the state alive while it is read, even if the hold ends meanwhile.
  if (const std::shared_ptr<WorkerState> st = state.Current()) {
    const WorkerSnapshot w = st->Snapshot();
    s.Pid = w.PID;
    s.Version = w.Version;
    s.StartedAt = ToSeconds(w.Started.utc);
    for (const ActiveRun& r : w.Runs) {
      s.Runs.push_back(ops::ActiveRun{
          r.Run, r.Todo, r.Harness, ToSeconds(r.Started.utc), r.Folder});
    }
  }
  s.Concurrency = Cfg.Concurrency;
  // Reports the interval in force, which may differ from the configured one; part milliseconds are
  // cut off, so 1.9 ms shows as 1.
  s.Interval = std::chrono::duration_cast<std::chrono::milliseconds>(Interval);
  s.Draining = stopping.Requested();
  s.Harnesses = {Harness->Name()};
  // Read once, so all pauses are compared with the same moment.
  const util::SysNanos wall = clock->Wall();
  for (const HarnessPause& p : usageGate->All()) {
    // A pause that has run out, or ends at exactly this moment, is left out.
    if (p.Until.utc > wall) {
      s.Paused.push_back({p.Harness, ToSeconds(p.Until.utc)});
    }
  }
  s.Warnings = Log->Count(util::Level::kWarn);
  s.Errors = Log->Count(util::Level::kError);
  const platform::ProcessStats ps = platform::CurrentProcessStats();
  s.CPUSeconds = ps.cpuSeconds;
  s.ResidentBytes = ps.residentBytes;
  s.ProcessStart = ps.startUnixSeconds;
  return s;
}

bool Runner::autoUpdates() const {
  return Updater != nullptr && Cfg.AutoUpdateEnabled();
}

bool Runner::maybeUpdate(const util::Context& ctx) {
  // autoUpdates is tested first because it rules out a null Updater before the dereference.
  return autoUpdates() && updateCheck->Updated(ctx, *Updater);
}

}  // namespace pm::runner
