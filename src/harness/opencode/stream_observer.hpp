#pragma once

#include "harness/harness.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::opencode {

// What the worker keeps from one opencode process's output: the JSON events
// of `opencode run --format json` (one per line on standard output) merged
// with the tool's log lines on standard error (`--print-logs --log-level
// WARN`, logfmt) and its own notices there. One per process; touched only by
// that process's line reader.
//
// The facts: sessionID the first non-empty `sessionID` (every event carries
// it); progressed once an event came (the tool found or made its session);
// records the set_todo_agent calls through the `pallmark` server that
// completed (`tool_use` of `pallmark_set_todo_agent`: the tool prints a call
// once, when it is done); pallmark connected once one of its tools
// completed, failed once the tool logged `"server unavailable"
// key=pallmark` (a refused token, a server out of reach: the stream itself
// says nothing) or the model's call of one of its tools came back as an
// unavailable tool; usage and its cost summed over the `step_finish` events
// (per model request, per run also after a resume: input with the cache's
// reads and writes, output with the reasoning, cost in dollars when the
// tool priced a step); lastError the words of the last `error` event
// (ToolErrorText: its data.message, the HTTP status after it), for an
// `UnknownError` the logged cause that names the same reference (an
// unknown model: "Model not found: …"); usageLimit set by an `error` of
// HTTP status 429, its reset told by the response's Retry-After or rate
// limit headers; refusedPallmark and refusedOther the calls the tool refused
// for want of permission.
struct streamState : Facts {  // NOLINT(readability-identifier-naming)
  // The tool said the session to resume does not exist.
  bool sessionNotFound = false;
  // The tools whose calls the tool rejected because their permission was
  // to be asked for, and `run` asks nobody: such a run did not do its work.
  std::vector<std::string> rejected;
  // The first JSON event came: the tool has read its configuration.
  bool sawEvent = false;
  // The reference of the last UnknownError, and the causes the tool logged
  // with their references, the latest last.
  std::string unknownRef;
  std::vector<std::pair<std::string, std::string>> loggedErrors;

  // Takes one output line (without its line feed). A JSON line in which a
  // key of interest holds another JSON type is passed over whole; a line
  // that is not JSON is only looked at for the tool's log and notices.
  // Never fails.
  void observe(std::string_view line);
};

// When a rate limit that refused a request at `at` resets, from the
// response's headers (name, value; names in any case): the latest of
// `retry-after-ms`, `retry-after` (seconds or an HTTP date),
// `x-ratelimit-reset-requests`/`-tokens` (durations such as "6m0s"),
// `x-ratelimit-reset` (Unix seconds, or seconds from now) and
// `anthropic-ratelimit-*-reset` (RFC 3339), since work goes on only once
// every limit named has reset. None when no header tells.
std::optional<std::chrono::system_clock::time_point> RateLimitReset(
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::system_clock::time_point at);

}  // namespace pm::harness::opencode
