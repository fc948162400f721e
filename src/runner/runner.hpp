#pragma once

#include "api/client.hpp"
#include "config/config.hpp"
#include "harness/harness.hpp"
#include "mcp/client.hpp"
#include "runner/claims.hpp"
#include "runner/drain.hpp"
#include "runner/harness_report.hpp"
#include "runner/inventory.hpp"
#include "runner/monitor.hpp"
#include "runner/placement.hpp"
#include "runner/supervisor.hpp"
#include "runner/updater.hpp"
#include "runner/usage_gate.hpp"
#include "runner/usage_pause.hpp"
#include "runner/worker_state.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "workspace/session_index.hpp"
#include "workspace/worktrees.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ops/snapshot.hpp"

namespace pm::runner {

// The settings laid over by the todo's own harness, model and effort, each
// only when the todo names one; the pre-prompt is kept.
api::Settings overlay(const api::Settings& settings, const mcp::Todo& todo);

// The session of the first run (in the given order, most recent first) that
// has a session id, is not "running", passes `resumable` and, for a positive
// window, started no more than `window` before `now`; empty when none does.
std::string PickResumable(
    const std::vector<api::Run>& runs,
    util::SysNanos now,
    std::chrono::nanoseconds window,
    const std::function<bool(const std::string&)>& resumable);

// Returned unwrapped by Runner::Loop after the updater installed a newer
// release; the run command recognises it by identity and restarts.
inline constexpr util::ErrorKind ErrUpdated{
    "pm-client was updated — restart to run the new version"};

// The worker: keeps the task interval over one workspace. The clients, the
// harness and the logger are shared by all runs and never changed after New.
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

  // True once the worker was asked to stop taking new work.
  [[nodiscard]] bool stopRequested() const;
  // Sets the drain in force for the scope of a Loop or Once.
  class DrainScope;

  // True when the executable has been replaced and the loop must end.
  bool maybeUpdate(const util::Context& ctx);
  // True when an Updater is present and the configuration allows updates.
  [[nodiscard]] bool autoUpdates() const;
  // One look at the server and the launches for it.
  util::Status iteration(const util::Context& ctx, const std::string& todo_id);

  // What an iteration hands to one run.
  struct RunPlan {
    std::shared_ptr<harness::Harness> harness;
    std::string session_id;  // to resume; empty: a fresh session
    std::string todo_id;     // may be empty (one run over the whole list)
    std::string pre_prompt;
    std::string model;
    std::string effort;
    bool dedicated = false;  // a parallel run that works only its own todo
    // Spaces the harness's start from the other parallel runs'; may be null.
    StartGate* spacing = nullptr;
  };
  // The plan of a run of `h` with the `effective` settings, resuming
  // `session_id` (empty: a fresh session) for `todo_id`; not dedicated and
  // not spaced.
  [[nodiscard]] static RunPlan planFor(const api::Settings& effective,
                                       std::shared_ptr<harness::Harness> h,
                                       std::string session_id,
                                       std::string todo_id);
  // Registers, launches (once more on a fresh session when the resumed one
  // is dead), streams the output as activity, closes the run, records its
  // session and gives back the todos it claimed but did not hand in.
  // Returns the registration error, the launch's error (the tool's own
  // words first; "stopped: interrupted by SIGTERM" when the worker was
  // stopped), or the refusal of the Pallmark tools.
  util::Status launchRun(const util::Context& ctx, const RunPlan& plan);
  // How a run ended, for its close and the todos it claimed.
  struct RunOutcome {
    std::string reason;  // in the owner's terms; empty: handed in
    // False for ends that say nothing about the task: the worker's own
    // stop, the usage limit.
    bool counts = true;
  };
  // Gives back each todo the run claimed (the plan's todo and those it
  // recorded itself) that is still in_progress and held by no other run
  // or session: set to new with a note, or to blocked with a note after
  // kBlockAfterFailedEnds counted ends in a row. A todo handed in starts
  // its count over. Failures are logged.
  void releaseClaims(const util::Context& ctx,
                     const std::string& run_id,
                     const RunPlan& plan,
                     const harness::RunResult& result,
                     const RunOutcome& outcome);
  // What stopped the worker: "interrupted by <signal>", "drain time up
  // after <signal>"; empty when not known.
  [[nodiscard]] std::string stopCause() const;
  // The worker's error at a stop: "stopped: <cause>", or "stopped: the
  // worker is stopping" when the cause is not known.
  [[nodiscard]] std::string stopReason() const;
  // The end of a run the stop cut short, for its close and the note of its
  // todo: kWorkerStopped, then the cause in brackets when known.
  [[nodiscard]] std::string runStoppedReason() const;
  // Writes the state file beside the lock; a failure is logged.
  void publishState();
  // The state in force, or null outside Loop and Once.
  [[nodiscard]] std::shared_ptr<WorkerState> workerState() const;
  // How many runs are in flight, as the state lists them.
  [[nodiscard]] std::size_t runningRuns() const;
  // Records the result's session on every todo the run touched; failures
  // are logged.
  void correctSessionRecords(const util::Context& ctx,
                             const std::string& todo_id,
                             const harness::RunResult& result);
  // The settings and harness of a run for `todo`: the todo's choices laid
  // over the account's; when the todo picks another harness than
  // `default_harness`, only its own model and effort.
  [[nodiscard]] std::pair<api::Settings, std::shared_ptr<harness::Harness>>
  settingsFor(const api::Settings& settings,
              const mcp::Todo& todo,
              const harness::Harness& default_harness) const;
  // The harness named by the server or a todo; the configured one when the
  // name is empty, its own, or not supported (with a warning).
  [[nodiscard]] std::shared_ptr<harness::Harness> launchHarness(
      const std::string& name) const;
  // The session to resume for a run over `todos` (a dedicated run's: its
  // one todo), with its todo id: the first todo's recorded session that `h`
  // can resume, else the first resumable one in a todo's run history.
  [[nodiscard]] std::pair<std::string, std::string> pickSession(
      const util::Context& ctx,
      const harness::Harness& h,
      std::span<const mcp::Todo> todos) const;
  [[nodiscard]] std::string pickFromHistory(const std::vector<api::Run>& runs,
                                            const harness::Harness& h) const;

  // What the harness report and the usage gate ask.
  std::shared_ptr<const Inventory> inventory;
  // The harness report, made by New.
  std::unique_ptr<HarnessReport> harnessReport;
  // When the latest update check started; empty means never. Touched by the
  // loop's task only.
  std::optional<util::Clock::MonotonicTime> lastUpdateCheck;
  // The folders runs work in and where each session ran, made by New.
  std::unique_ptr<Placement> placement;
  // The monotonic readings time the update and report periods, the wall
  // clock the resume window and the usage-limit pauses.
  std::shared_ptr<const util::Clock> clock;
  // The usage-limit gate: the harnesses paused by their usage limit, kept
  // beside the lock, and the looks at their usage before a launch.
  std::unique_ptr<UsageGate> usageGate;
  // The failed ends in a row of the todos given back, kept beside the lock.
  std::unique_ptr<FailedEndCounts> failedEnds;
  // What the worker is doing, kept beside the lock while Loop or Once
  // holds it; null otherwise. The one record of the runs in flight: the
  // state file, the endpoint's snapshot and the drain read it.
  mutable std::mutex stateMu;
  std::shared_ptr<WorkerState> state;  // stateMu
  // The counts the endpoint shows.
  std::shared_ptr<Monitor> monitor;
  // The drain of the Loop or Once under way, or null.
  mutable std::mutex drainMu;
  const Drain* activeDrain = nullptr;  // drainMu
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
