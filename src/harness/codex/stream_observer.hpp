#pragma once

#include "harness/harness.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::codex {

// What the worker keeps from one Codex process's output: the JSON events of
// `codex exec --json` (one per line on standard output) merged with the
// tool's log lines on standard error. One per process; touched only by that
// process's line reader.
//
// The events read: `thread.started` (thread_id), `turn.completed` (usage)
// and `item.completed` whose item is an `mcp_tool_call`; `error` and
// `turn.failed` only for their words. Everything else is activity only.
//
// The facts: sessionID the first non-empty thread_id of a thread.started
// event; progressed once such an event came (the tool found or made its
// thread); records the set_todo_agent calls through the `pallmark` server,
// in order; pallmark failed once the tool logged that it could not start
// that server (a refused or missing token: the tool reports no success);
// usage the last turn.completed usage, the thread's running total
// (UsageMeaning::kSessionTotal); usageLimit set by an `error` or
// `turn.failed` event that tells of HTTP 429 or a usage limit (the tool
// gives no reset time); lastError the tool's last words on a failure
// (ToolErrorText): a turn.failed's message, else the last `error` event
// that is no reconnect notice, else a log line "Error: ..." (an unknown
// thread); refusedPallmark the completed calls of the `pallmark` server's
// tools that the tool refused for want of approval.
struct streamState : Facts {  // NOLINT(readability-identifier-naming)

  // Takes one output line (without its line feed). A JSON line in which a
  // key of interest holds another JSON type is passed over whole; a line
  // that is not JSON is only looked at for the MCP failure. Never fails.
  void observe(std::string_view line);
};

// True for the tool's `error` event telling that it reconnects to the model
// API ("Reconnecting... 2/5", "Reconnecting... waiting for network"): the
// tool is waiting, not working.
bool retryNotice(std::string_view line);

}  // namespace pm::harness::codex
