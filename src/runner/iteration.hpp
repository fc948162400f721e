#pragma once

#include "api/client.hpp"
#include "mcp/client.hpp"
#include "runner/harness_choice.hpp"
#include "runner/harness_report.hpp"
#include "runner/monitor.hpp"
#include "runner/placement.hpp"
#include "runner/run_life.hpp"
#include "runner/session_pick.hpp"
#include "runner/stopping.hpp"
#include "runner/usage_gate.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pm::runner {

// What the iterations of a Loop or Once work with besides.
struct IterationParts : WorkerParts {
  HarnessReport* harnessReport = nullptr;
  const HarnessChoice* choice = nullptr;
  const SessionPick* sessions = nullptr;
  const RunLife* life = nullptr;
  std::int64_t concurrency = 1;  // the parallel runs at most
  // Between the starts of parallel runs, on `runClock`.
  std::chrono::nanoseconds startSpacing{};
  // Called after the first look at the server has returned, answered or
  // not; may be empty.
  std::function<void()> cameUp;
};

// One look at the server's work: the account's settings, the new AI todos,
// and the runs they call for, one run over the list (or the one todo asked
// for), or one dedicated run per todo, `concurrency` at a time. Used by one
// task at a time.
class Iteration {
 public:
  // Every pointer of `parts` is set.
  explicit Iteration(IterationParts parts);

  // Works the todo `todo_id` (empty: every new AI todo). Returns the
  // failure to look at the server, the refusal of parallel runs without
  // isolated folders, or the runs' errors joined.
  util::Status Run(const util::Context& ctx, const std::string& todo_id);

 private:
  // One run over `selected` (or the todo asked for) with the account's
  // settings, or the todo's own when it is the only one.
  [[nodiscard]] util::Status single(
      const util::Context& ctx,
      const api::Settings& settings,
      const std::shared_ptr<harness::Harness>& default_harness,
      const std::vector<mcp::Todo>& selected,
      const std::string& todo_id) const;
  // A dedicated run per todo of `selected`, `concurrency` at a time.
  [[nodiscard]] util::Status parallel(
      const util::Context& ctx,
      const api::Settings& settings,
      const std::shared_ptr<harness::Harness>& default_harness,
      const std::vector<mcp::Todo>& selected) const;

  IterationParts p;
};

}  // namespace pm::runner
