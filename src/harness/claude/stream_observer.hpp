#pragma once

#include "harness/harness.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness {

// What the worker keeps from one Claude Code process's line-by-line JSON
// output (`--output-format stream-json --verbose`). One per process; touched
// only by that process's line reader.
struct streamState {      // NOLINT(readability-identifier-naming): design name
  std::string sessionID;  // the first non-empty session_id seen
  std::string model;      // the first non-empty top-level model seen
  bool sawAssistant = false;
  std::vector<AgentRecord> records;  // set_todo_agent calls, in order
  std::optional<std::map<std::string, std::string>> mcpServers;
  std::optional<RunUsage> usage;  // totals of the last result with usage
  // Set by a result that failed with HTTP 429 (api_error_status) or a
  // rate_limit_event whose status is "rejected"; the latter's resetsAt
  // (Unix seconds) is the reset, the latest one seen winning.
  std::optional<UsageLimitHit> usageLimit;
  // The words of the last result that reported an error: its `result` text,
  // else its `errors` joined by "; " (ToolErrorText).
  std::string lastError;
  // Calls refused for want of permission (system/permission_denied records
  // and the result's permission_denials), counted once per tool_use_id.
  std::int64_t refusedPallmark = 0;  // mcp__pallmark__* tools
  std::int64_t refusedOther = 0;
  std::set<std::string> refusedCalls;

  // Takes one output line (without its line feed). A line that is not one
  // JSON value, or in which a key of interest holds another JSON type, is
  // passed over whole. Never fails.
  void observe(std::string_view line);
};

}  // namespace pm::harness
