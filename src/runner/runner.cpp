#include "runner/runner.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process_stats.hpp"
#include "runner/lock.hpp"
#include "runner/redactor.hpp"
#include "util/assert.hpp"

#include <utility>

namespace pm::runner {
namespace {

constexpr std::chrono::hours kUpdateCheckPeriod{1};

// Runs the release operation when the scope is left, however it is left.
class LockGuard {
 public:
  explicit LockGuard(ReleaseFn fn) : release(std::move(fn)) {}
  ~LockGuard() {
    if (release) {
      release();
    }
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  ReleaseFn release;
};

// Holds the worker's state file while the lock is held: declared after the
// lock's guard, it is gone before the lock is.
class StateGuard {
 public:
  StateGuard(std::mutex& slot_mu, std::shared_ptr<WorkerState>& slot)
      : mu(slot_mu), held(slot) {}
  ~StateGuard() {
    std::shared_ptr<WorkerState> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(held);
    }
  }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  StateGuard(StateGuard&&) = delete;
  StateGuard& operator=(StateGuard&&) = delete;

 private:
  std::mutex& mu;
  std::shared_ptr<WorkerState>& held;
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

ops::UnixSeconds ToSeconds(util::SysNanos t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

class Runner::DrainScope {
 public:
  DrainScope(Runner& r, const Drain& d) : runner(r) {
    std::lock_guard lock(runner.drainMu);
    runner.activeDrain = &d;
  }
  ~DrainScope() {
    std::lock_guard lock(runner.drainMu);
    runner.activeDrain = nullptr;
  }
  DrainScope(const DrainScope&) = delete;
  DrainScope& operator=(const DrainScope&) = delete;

 private:
  Runner& runner;
};

std::unique_ptr<Runner> New(std::shared_ptr<harness::Harness> harness,
                            std::shared_ptr<util::Logger> log,
                            config::Config cfg,
                            std::shared_ptr<const Inventory> inventory,
                            std::shared_ptr<const util::Clock> clock) {
  PM_ASSERT(inventory != nullptr && clock != nullptr);
  std::unique_ptr<Runner> r(new Runner());
  const std::string token = cfg.Token;
  r->monitor =
      std::make_shared<Monitor>(clock, [token](const std::string& text) {
        Redactor redactor(token);
        std::string out = redactor.Redact(text);
        out += redactor.Flush();
        return out;
      });
  auto api = std::make_shared<api::Client>(cfg.ServerURL, cfg.Token);
  api->Observer = [m = r->monitor](const std::string& endpoint, int status) {
    m->Request(endpoint, status);
  };
  r->API = std::move(api);
  r->MCP = std::make_shared<const mcp::Client>(cfg.ServerURL, cfg.Token);
  r->failedEnds = std::make_unique<FailedEndCounts>(
      platform::JoinPath(cfg.Workspace, kClaimFileName));
  r->Limits = LimitsFor(cfg);
  r->StartSpacing = std::chrono::seconds(cfg.StartSpacingSecondsOrDefault());
  r->DrainLimit = std::chrono::minutes(cfg.DrainMinutesOrDefault());
  r->Interval = cfg.Interval();
  r->Cfg = std::move(cfg);
  r->Harness = std::move(harness);
  r->Log = std::move(log);
  r->inventory = std::move(inventory);
  r->placement = std::make_unique<Placement>(r->Cfg, r->Log, clock);
  r->usageGate = std::make_unique<UsageGate>(
      std::make_shared<UsagePauses>(
          platform::JoinPath(r->Cfg.Workspace, kPauseFileName)),
      r->inventory,
      r->Log,
      clock);
  r->harnessReport =
      std::make_unique<HarnessReport>(r->inventory, r->API, r->Log, clock);
  r->clock = std::move(clock);
  return r;
}

util::Status Runner::Loop(const util::Context& ctx) { return Loop(ctx, ctx); }

util::Status Runner::Loop(const util::Context& now, const util::Context& stop) {
  if (auto st = WorkspaceExists(Cfg.Workspace); !st) {
    return st;
  }
  auto release = lock(Cfg.Workspace);
  if (!release) {
    return release.error();
  }
  LockGuard guard(std::move(*release));
  StateGuard state_guard(stateMu, state);
  publishState();
  harness::RemoveLeftoverMCPConfigs();
  Drain drain(
      now, stop, DrainLimit, [this] { return runningRuns(); }, Log);
  const DrainScope scope(*this, drain);
  // Everything under way finishes under the drain's context: a stop only
  // ends the taking of new work, until the drain time is up.
  const util::Context& ctx = drain.Work();

  Log->Info("run loop started",
            {{"interval", Cfg.Interval()},
             {"workspace", Cfg.Workspace},
             {"auto_update", autoUpdates()}});
  harnessReport->Send(ctx);

  for (;;) {
    if (stop.Done()) {
      return util::Ok();
    }
    if (maybeUpdate(ctx)) {
      return util::Err(ErrUpdated);
    }
    if (auto st = iteration(ctx, ""); !st) {
      if (ctx.Done()) {
        return util::Ok();
      }
      Log->Error("iteration failed", {{"error", st.error()}});
    }
    // Measured from the end of the iteration: working time is not counted.
    if (!stop.WaitFor(Interval)) {
      return util::Ok();
    }
  }
}

util::Status Runner::Once(const util::Context& ctx,
                          const std::string& todo_id) {
  return Once(ctx, todo_id, ctx);
}

util::Status Runner::Once(const util::Context& now,
                          const std::string& todo_id,
                          const util::Context& stop) {
  if (auto st = WorkspaceExists(Cfg.Workspace); !st) {
    return st;
  }
  auto release = lock(Cfg.Workspace);
  if (!release) {
    return release.error();
  }
  LockGuard guard(std::move(*release));
  StateGuard state_guard(stateMu, state);
  publishState();
  harness::RemoveLeftoverMCPConfigs();
  Drain drain(
      now, stop, DrainLimit, [this] { return runningRuns(); }, Log);
  const DrainScope scope(*this, drain);
  return iteration(drain.Work(), todo_id);
}

bool Runner::stopRequested() const {
  std::lock_guard lock(drainMu);
  return activeDrain != nullptr && activeDrain->Stop().Done();
}

ops::Snapshot Runner::Snapshot() const {
  ops::Snapshot s;
  monitor->Fill(s);
  // The worker and its runs as its state file holds them; before the lock
  // is taken, only the process.
  s.Pid = platform::ProcessID();
  s.Version = Version;
  if (const std::shared_ptr<WorkerState> st = workerState()) {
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
  s.Interval = std::chrono::duration_cast<std::chrono::milliseconds>(Interval);
  {
    std::lock_guard lock(drainMu);
    s.Draining = activeDrain != nullptr && activeDrain->Stop().Done();
  }
  s.Harnesses = {Harness->Name()};
  const util::SysNanos wall = clock->Wall();
  for (const HarnessPause& p : usageGate->All()) {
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

std::shared_ptr<WorkerState> Runner::workerState() const {
  std::lock_guard lock(stateMu);
  return state;
}

std::size_t Runner::runningRuns() const {
  const std::shared_ptr<WorkerState> st = workerState();
  return st ? st->Snapshot().Runs.size() : 0;
}

void Runner::publishState() {
  WorkerSnapshot start;
  start.PID = platform::ProcessID();
  start.Started = util::Time{clock->Wall(), 0};
  start.Version = Version;
  auto fresh = std::make_shared<WorkerState>(
      platform::JoinPath(Cfg.Workspace, kStateFileName), std::move(start));
  {
    std::lock_guard lock(stateMu);
    state = fresh;
  }
  if (auto st = fresh->Publish(); !st) {
    Log->Warn("worker state not saved", {{"error", st.error()}});
  }
}

bool Runner::autoUpdates() const {
  return Updater != nullptr && Cfg.AutoUpdateEnabled();
}

bool Runner::maybeUpdate(const util::Context& ctx) {
  if (!autoUpdates()) {
    return false;
  }
  const auto now = clock->Monotonic();
  if (lastUpdateCheck.has_value() &&
      now - *lastUpdateCheck < kUpdateCheckPeriod) {
    return false;
  }
  // Set before the check, so a failed check also waits a full period.
  lastUpdateCheck = now;
  auto version = Updater->Update(ctx);
  if (!version) {
    if (util::As<UpdateReported>(version.error()) != nullptr) {
      return false;
    }
    if (util::As<UpdateNeedsAttention>(version.error()) != nullptr) {
      Log->Error("update check failed", {{"error", version.error()}});
    } else {
      Log->Warn("update check failed", {{"error", version.error()}});
    }
    return false;
  }
  if (!version->empty()) {
    Log->Info("updated pm-client — restarting", {{"version", *version}});
    return true;
  }
  Log->Info("no newer release");
  return false;
}

}  // namespace pm::runner
