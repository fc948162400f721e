#pragma once

#include "harness/harness.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::claude {

// What the worker keeps from one Claude Code process's line-by-line JSON
// output (`--output-format stream-json --verbose`). One per process; touched
// only by that process's line reader.
//
// The facts: sessionID the first non-empty session_id seen; model the first
// non-empty top-level model seen; progressed once an assistant record came;
// records the set_todo_agent calls, in order; pallmark the status the tool
// last gave the `pallmark` server; usage the totals of the last result with
// usage (per run); usageLimit set by a result that failed with HTTP 429
// (api_error_status) or a rate_limit_event whose status is "rejected", the
// latter's resetsAt (Unix seconds) the reset, the latest one seen winning;
// lastError the words of the last result that reported an error: its
// `result` text, else its `errors` joined by "; " (ToolErrorText);
// refusedPallmark and refusedOther the calls refused for want of permission
// (system/permission_denied records and the result's permission_denials).
struct streamState : Facts {  // NOLINT(readability-identifier-naming)
  // Every MCP server's status as the tool last listed it.
  std::optional<std::map<std::string, std::string>> mcpServers;
  // The calls refused for want of permission, by tool_use_id, each counted
  // once in refusedPallmark (mcp__pallmark__* tools) or refusedOther.
  std::set<std::string> refusedCalls;

  // Takes one output line (without its line feed). A line that is not one
  // JSON value, or in which a key of interest holds another JSON type, is
  // passed over whole. Never fails.
  void observe(std::string_view line);
};

}  // namespace pm::harness::claude
