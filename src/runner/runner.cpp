#include "runner/runner.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "runner/lock.hpp"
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
  explicit StateGuard(std::shared_ptr<WorkerState>& slot) : held(slot) {}
  ~StateGuard() { held.reset(); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

 private:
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

}  // namespace

std::unique_ptr<Runner> New(std::shared_ptr<harness::Harness> harness,
                            std::shared_ptr<util::Logger> log,
                            config::Config cfg,
                            std::shared_ptr<const Inventory> inventory,
                            std::shared_ptr<const util::Clock> clock) {
  PM_ASSERT(inventory != nullptr && clock != nullptr);
  std::unique_ptr<Runner> r(new Runner());
  r->API = std::make_shared<const api::Client>(cfg.ServerURL, cfg.Token);
  r->MCP = std::make_shared<const mcp::Client>(cfg.ServerURL, cfg.Token);
  r->sessions = std::make_shared<workspace::SessionIndex>(cfg.Workspace);
  r->pauses = std::make_unique<UsagePauses>(
      platform::JoinPath(cfg.Workspace, kPauseFileName));
  r->failedEnds = std::make_unique<FailedEndCounts>(
      platform::JoinPath(cfg.Workspace, kClaimFileName));
  r->Limits = LimitsFor(cfg);
  r->StartSpacing = std::chrono::seconds(cfg.StartSpacingSecondsOrDefault());
  r->Cfg = std::move(cfg);
  r->Harness = std::move(harness);
  r->Log = std::move(log);
  r->inventory = std::move(inventory);
  r->clock = std::move(clock);
  return r;
}

util::Status Runner::Loop(const util::Context& ctx) {
  if (auto st = WorkspaceExists(Cfg.Workspace); !st) {
    return st;
  }
  auto release = lock(Cfg.Workspace);
  if (!release) {
    return release.error();
  }
  LockGuard guard(std::move(*release));
  StateGuard state_guard(state);
  publishState();
  harness::RemoveLeftoverMCPConfigs();

  Log->Info("run loop started",
            {{"interval", Cfg.Interval()},
             {"workspace", Cfg.Workspace},
             {"auto_update", autoUpdates()}});
  reportHarnesses(ctx);

  for (;;) {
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
    if (!ctx.WaitFor(Cfg.Interval())) {
      return util::Ok();
    }
  }
}

util::Status Runner::Once(const util::Context& ctx,
                          const std::string& todo_id) {
  if (auto st = WorkspaceExists(Cfg.Workspace); !st) {
    return st;
  }
  auto release = lock(Cfg.Workspace);
  if (!release) {
    return release.error();
  }
  LockGuard guard(std::move(*release));
  StateGuard state_guard(state);
  publishState();
  harness::RemoveLeftoverMCPConfigs();
  return iteration(ctx, todo_id);
}

void Runner::publishState() {
  WorkerSnapshot start;
  start.PID = platform::ProcessID();
  start.Started = util::Time{clock->Wall(), 0};
  start.Version = Version;
  state = std::make_shared<WorkerState>(
      platform::JoinPath(Cfg.Workspace, kStateFileName), std::move(start));
  if (auto st = state->Publish(); !st) {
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
