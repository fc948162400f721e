#pragma once

#include "harness/harness.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness {

// What the worker keeps from one Codex process's output: the JSON events of
// `codex exec --json` (one per line on standard output) merged with the
// tool's log lines on standard error. One per process; touched only by that
// process's line reader.
//
// The events read: `thread.started` (thread_id), `turn.completed` (usage)
// and `item.completed` whose item is an `mcp_tool_call`; `error` and
// `turn.failed` only for their words. Everything else is activity only.
struct codexStreamState {  // NOLINT(readability-identifier-naming): as Claude's
  // The first non-empty thread_id of a thread.started event.
  std::string threadID;
  // A thread.started event was seen: the tool found (or made) its thread.
  bool sawThread = false;
  // set_todo_agent calls through the `pallmark` server, in order.
  std::vector<AgentRecord> records;
  // `pallmark` → "failed" once the tool logged that it could not start that
  // MCP server (a refused or missing token); the tool reports no success.
  std::optional<std::map<std::string, std::string>> mcpServers;
  // The last turn.completed usage: the thread's running total.
  std::optional<RunUsage> usage;
  // Set by an `error` or `turn.failed` event that tells of HTTP 429 or a
  // usage limit: the account refused the run for now. The tool gives no
  // reset time.
  std::optional<UsageLimitHit> usageLimit;
  // The tool's last words on a failure (ToolErrorText): a turn.failed's
  // message, else the last `error` event that is no reconnect notice, else
  // a log line "Error: ..." (an unknown thread).
  std::string lastError;
  // Completed calls of the `pallmark` server's tools that the tool refused
  // for want of approval.
  std::int64_t refusedPallmark = 0;

  // Takes one output line (without its line feed). A JSON line in which a
  // key of interest holds another JSON type is passed over whole; a line
  // that is not JSON is only looked at for the MCP failure. Never fails.
  void observe(std::string_view line);
};

// True for the tool's `error` event telling that it reconnects to the model
// API ("Reconnecting... 2/5", "Reconnecting... waiting for network"): the
// tool is waiting, not working.
bool codexRetryNotice(std::string_view line);

}  // namespace pm::harness
