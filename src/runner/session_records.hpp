#pragma once

#include "harness/harness.hpp"
#include "mcp/client.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"

#include <string>

namespace pm::runner {

// Records the run's session on every todo it touched (`todo_id`, when not
// empty, and those in its agent records), so that a later run resumes it;
// nothing for a run without a session. Failures are logged.
void RecordSessions(const util::Context& ctx,
                    const mcp::Client& tools,
                    util::Logger& log,
                    const std::string& todo_id,
                    const harness::RunResult& result);

}  // namespace pm::runner
