#pragma once

#include "api/client.hpp"
#include "config/config.hpp"
#include "harness/harness.hpp"
#include "mcp/client.hpp"
#include "runner/claim_release.hpp"
#include "runner/harness_choice.hpp"
#include "runner/harness_report.hpp"
#include "runner/inventory.hpp"
#include "runner/monitor.hpp"
#include "runner/placement.hpp"
#include "runner/session_pick.hpp"
#include "runner/stopping.hpp"
#include "runner/supervisor.hpp"
#include "runner/update_check.hpp"
#include "runner/updater.hpp"
#include "runner/usage_gate.hpp"
#include "runner/worker_state.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ops/snapshot.hpp"

namespace pm::runner {

class Iteration;

// Returned unwrapped by Runner::Loop after the updater installed a newer
// release; the run command recognises it by identity and restarts.
inline constexpr util::ErrorKind ErrUpdated{
    "pm-client was updated — restart to run the new version"};

// The worker: keeps the task interval over one workspace. It composes the
// rooms that do the work (the iteration, a run's life, placement, the usage
// gate, the harness report, the claims' release, the update check) and holds
// the workspace while it works. The clients, the harness and the logger are
// shared by all runs and never changed after New.
class Runner {
 public:
  config::Config Cfg;
  std::shared_ptr<const api::Client> API;
  std::shared_ptr<const mcp::Client> MCP;
  std::shared_ptr<harness::Harness> Harness;
  std::shared_ptr<util::Logger> Log;
  // Set by the run command after New; empty means no automatic updates.
  std::shared_ptr<runner::Updater> Updater;
  // How runs are supervised: set by New from Cfg. Tests (and the run
  // command's test-only time override) may shorten the durations after New,
  // before Loop or Once.
  RunLimits Limits;
  std::chrono::nanoseconds StartSpacing{};  // between parallel runs' starts
  // What runs are timed on: their time limit and stall watch, the progress
  // log, the start spacing, the activity's timed flush and the closing
  // time. The system's clocks; a test may set another after New.
  std::shared_ptr<const util::Clock> RunClock = util::SystemClock();
  // Set by the run command after New: what stopped the worker, in the
  // user's words (the signal's name, "SIGTERM"); empty or unset while
  // nothing has. Called from the runs' tasks.
  std::function<std::string()> StopCause;
  // The program's version, for the state file `status` reads.
  std::string Version;
  // Called once, from the loop's task, when the first iteration's look at
  // the server has returned (answered or not): the worker is up. May be
  // empty.
  std::function<void()> CameUp;
  // How long runs in flight may go on once the worker is asked to stop
  // (Loop and Once with a `stop` context); zero stops them at once.
  std::chrono::nanoseconds DrainLimit{};
  // The wait between cycles: Cfg's interval (tests may shorten it).
  std::chrono::nanoseconds Interval{};

  // Takes the workspace lock, deletes the temporary MCP configurations that
  // workers which died left behind, logs "run loop started", reports the
  // harnesses,
  // then cycles: update check (at most hourly), one iteration, a wait of the
  // interval. Returns nothing once ctx is cancelled, ErrUpdated after a
  // self-update, or the lock error. The lock is released on every way out.
  // Blocks on the caller's task.
  util::Status Loop(const util::Context& ctx);
  // Loop with a two-stage stop: once `stop` ends no new todo is taken, the
  // runs in flight go on (for DrainLimit at most, see Drain) and the loop
  // returns nothing when they have ended; `now` ends everything at once.
  // `stop` must end with `now`.
  util::Status Loop(const util::Context& now, const util::Context& stop);
  // Takes the lock, deletes leftover MCP configurations as Loop does, runs
  // one iteration for `todo_id` (empty: all ready todos), releases the lock;
  // returns the lock error or the iteration's error unchanged. No start record,
  // harness report or update check.
  util::Status Once(const util::Context& ctx, const std::string& todo_id);
  // Once with the two-stage stop of Loop.
  util::Status Once(const util::Context& now,
                    const std::string& todo_id,
                    const util::Context& stop);

  // The worker's state and counts for the health and metrics endpoint: the
  // state file's record (process, start, version, runs in flight) with the
  // drain, the paused harnesses and the figures since start. Thread-safe;
  // quick (reads the small pause file).
  [[nodiscard]] ops::Snapshot Snapshot() const;

 private:
  friend struct RunnerTestPeer;
  friend std::unique_ptr<Runner> New(std::shared_ptr<harness::Harness> harness,
                                     std::shared_ptr<util::Logger> log,
                                     config::Config cfg,
                                     std::shared_ptr<const Inventory> inventory,
                                     std::shared_ptr<const util::Clock> clock);
  Runner() = default;

  // Holds the workspace for a Loop or Once (its lock, the state file, the
  // drain with the stop's words in force) and calls `work` with the runs'
  // context and an iteration made from the settings in force. Returns the
  // workspace's absence, the lock's error, or what `work` returns.
  util::Status hold(const util::Context& now,
                    const util::Context& stop,
                    const std::function<util::Status(const util::Context&,
                                                     Iteration&)>& work);

  // True when the executable has been replaced and the loop must end.
  bool maybeUpdate(const util::Context& ctx);
  // True when an Updater is present and the configuration allows updates.
  [[nodiscard]] bool autoUpdates() const;

  // The monotonic readings time the update and report periods, the wall
  // clock the resume window and the usage-limit pauses.
  std::shared_ptr<const util::Clock> clock;
  // The counts the endpoint shows.
  std::shared_ptr<Monitor> monitor;
  // The rooms, made by New; each owns its lock.
  std::unique_ptr<HarnessReport> harnessReport;
  std::unique_ptr<UsageGate> usageGate;
  std::unique_ptr<Placement> placement;
  std::unique_ptr<ClaimRelease> claims;
  std::unique_ptr<HarnessChoice> choice;
  std::unique_ptr<SessionPick> sessions;
  std::unique_ptr<UpdateCheck> updateCheck;
  // The stop and the runs in flight of the Loop or Once under way, which
  // the endpoint's snapshot, the drain and the runs read.
  Stopping stopping;
  WorkerStateSlot state;
};

// A worker for `cfg` (kept unchanged, trailing '/' of ServerURL included),
// with an API and an MCP client built from ServerURL and Token, and no
// Updater. Its harness report asks `inventory`; its periods and the resume
// window read `clock`. Neither may be null.
std::unique_ptr<Runner> New(
    std::shared_ptr<harness::Harness> harness,
    std::shared_ptr<util::Logger> log,
    config::Config cfg,
    std::shared_ptr<const Inventory> inventory,
    std::shared_ptr<const util::Clock> clock = util::SystemClock());

}  // namespace pm::runner
