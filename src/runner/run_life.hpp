#pragma once

#include "api/client.hpp"
#include "config/config.hpp"
#include "harness/harness.hpp"
#include "mcp/client.hpp"
#include "runner/claim_release.hpp"
#include "runner/monitor.hpp"
#include "runner/placement.hpp"
#include "runner/run_plan.hpp"
#include "runner/stopping.hpp"
#include "runner/supervisor.hpp"
#include "runner/usage_gate.hpp"
#include "runner/worker_state.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/result.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace pm::runner {

// What the iterations and the runs of a Loop or Once both work with. The
// rooms referred to outlive them.
struct WorkerParts {
  std::shared_ptr<const api::Client> api;
  std::shared_ptr<const mcp::Client> mcp;
  std::shared_ptr<util::Logger> log;
  std::shared_ptr<Monitor> monitor;
  Placement* placement = nullptr;
  UsageGate* usageGate = nullptr;
  const Stopping* stopping = nullptr;
  // Times what the runs are held to: the limits, the stall watch, the
  // progress log, the start spacing and the activity's timed flush.
  std::shared_ptr<const util::Clock> runClock;
};

// What the runs of a Loop or Once work with besides.
struct RunParts : WorkerParts {
  // The token, the server, the workspace, the configured harness and its
  // extra arguments.
  const config::Config* cfg = nullptr;
  ClaimRelease* claims = nullptr;
  const WorkerStateSlot* state = nullptr;
  // Dates the runs and times their durations.
  std::shared_ptr<const util::Clock> clock;
  RunLimits limits;
};

// One run's life: registers it, launches the harness (once more on a fresh
// session when the resumed one is dead) in its place under a supervisor,
// streams the output as activity, closes the run with its outcome, records
// its session and gives back the todos it claimed but did not hand in.
// Thread-safe: parallel runs share one.
class RunLife {
 public:
  // Every pointer of `parts` is set.
  explicit RunLife(RunParts parts);

  // Returns the registration error, the launch's error (the tool's own
  // words first; "stopped: interrupted by SIGTERM" when the worker was
  // stopped), or the refusal of the Pallmark tools.
  [[nodiscard]] util::Status Run(const util::Context& ctx,
                                 const RunPlan& plan) const;

 private:
  // Why the run ended, in the owner's terms (for its close, the log and the
  // note of a todo given back), and its last activity line (empty: none).
  struct Verdict {
    RunOutcome outcome;
    std::string line;
  };
  // Waits for the run's turn to start at `gate`; ErrStoppedBeforeStart when
  // the worker's stop came first, the supervisor's end when it ended the run.
  [[nodiscard]] util::Status awaitStart(const Supervisor& supervisor,
                                        StartGate& gate) const;
  // Judges the launch's end, logging what the tool refused; rewords
  // `launched` when the worker's stop ended it or its words held the token,
  // and fails it when the tool refused the Pallmark tools.
  Verdict judge(const util::Context& ctx,
                const Supervisor& supervisor,
                const std::string& run_id,
                const RunPlan& plan,
                const harness::RunResult& result,
                util::Status& launched) const;
  // Closes the run on the server, records its session and gives back its
  // claims, within `closing`; logs "run closed".
  void close(const util::Context& closing,
             const std::string& run_id,
             const RunPlan& plan,
             const harness::RunResult& result,
             const util::Status& launched,
             const RunOutcome& outcome,
             std::chrono::nanoseconds duration) const;

  const RunParts p;
};

}  // namespace pm::runner
