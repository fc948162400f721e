#pragma once

#include "api/client.hpp"
#include "harness/harness.hpp"
#include "mcp/client.hpp"
#include "runner/claims.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"

#include <memory>
#include <string>

namespace pm::runner {

// How a run ended, for its close and the todos it claimed.
struct RunOutcome {
  std::string reason;  // in the owner's terms; empty: handed in
  // False for ends that say nothing about the task: the worker's own stop,
  // the usage limit.
  bool counts = true;
};

// Gives back the todos a run claimed and did not hand in, so that no todo
// stays claimed by a run that ended; counts each todo's failed ends in a
// row, beside the lock. Thread-safe.
class ClaimRelease {
 public:
  // Reads todos through `tools`, run histories through `client`, keeps the
  // counts in `counts`; none may be null.
  ClaimRelease(std::shared_ptr<const mcp::Client> tools,
               std::shared_ptr<const api::Client> client,
               std::shared_ptr<FailedEndCounts> counts,
               std::shared_ptr<util::Logger> logger);

  // Gives back each todo the run claimed (`todo_id` and those it recorded
  // itself) that is still in_progress and held by no other run or session:
  // set to new with a note, or to blocked with a note after
  // kBlockAfterFailedEnds counted ends in a row. A todo handed in starts its
  // count over. Failures are logged.
  void Release(const util::Context& ctx,
               const std::string& run_id,
               const std::string& todo_id,
               const harness::RunResult& result,
               const RunOutcome& outcome);

 private:
  // The todo's count starts over; a failure to save it is logged.
  void clear(const std::string& todo_id);

  const std::shared_ptr<const mcp::Client> mcp;
  const std::shared_ptr<const api::Client> api;
  const std::shared_ptr<FailedEndCounts> failedEnds;
  const std::shared_ptr<util::Logger> log;
};

}  // namespace pm::runner
