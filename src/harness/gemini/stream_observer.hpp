#pragma once

#include "harness/harness.hpp"

#include <map>
#include <string>
#include <string_view>

namespace pm::harness::gemini {

// What the worker keeps from one Gemini CLI process's output: the JSON
// events of `--output-format stream-json` (one per line on standard output)
// merged with the tool's notices on standard error. One per process; touched
// only by that process's line reader.
//
// The facts: sessionID and model from `init` (the only event that names
// them); progressed once `init` came (the tool found or made its session);
// records the set_todo_agent calls through the `pallmark` server whose
// `tool_result` succeeded; pallmark connected once one of its tools
// answered, failed once the tool said "MCP issues detected" (a server out of
// reach) or a call of a `pallmark` tool came back not registered (the tool
// leaves out the tools of a server that refused the token, and says nothing
// else of it); usage from `result.stats` (per run, also after a resume;
// input, output, total, no cost); lastError the message of a `result` whose
// status is "error" (ToolErrorText), usageLimit set when that message tells
// of an exhausted quota (the tool gives no reset time).
struct streamState : Facts {  // NOLINT(readability-identifier-naming)
  // The todo-agent calls not yet answered, by their tool_id.
  std::map<std::string, AgentRecord> pending;
  // The `result` event came: the tool finished its run (it ends with exit
  // code 0 also when a stop signal cut the run short).
  bool sawResult = false;

  // Takes one output line (without its line feed). A JSON line in which a
  // key of interest holds another JSON type is passed over whole; a line
  // that is not JSON is only looked at for the MCP notice. Never fails.
  void observe(std::string_view line);
};

}  // namespace pm::harness::gemini
