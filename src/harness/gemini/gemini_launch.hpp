#pragma once

// The pieces of Gemini::Launch, for the adapter itself and its tests.

#include "harness/harness.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::gemini {

// The environment variable that carries the agent token to the tool: set
// only in the tool's own environment for a launch, and named (never the
// token) in the settings it reads, which expand `${VAR}` when loaded.
inline constexpr std::string_view kTokenEnv = "PALLMARK_MCP_TOKEN";

// The first line of the settings file the worker keeps in a run's folder
// (the tool's settings may hold comments): a file there without it is the
// user's and is never replaced.
inline constexpr std::string_view kSettingsMark =
    "// Written by pm-client for its Gemini CLI runs in this folder; "
    "rewritten at every run.";

// The folder below a run folder's .gemini that holds a folder of each
// launch's own for its routine (its GEMINI.md), which the launch includes:
// the tool notes that folder in the session it records, which tells the
// worker's sessions apart.
inline constexpr std::string_view kRoutinesDir = "pm-client-routines";

// The folder's settings for a run (`<dir>/.gemini/settings.json`, read
// with GEMINI_CLI_TRUST_WORKSPACE=true): the Pallmark MCP server at
// `endpoint` with the bearer token from kTokenEnv, that variable kept from
// the commands the agent runs (none of this when `endpoint` is empty),
// memory loaded from included folders (the routine's), session
// clean-up off (it deletes a session resumed in a later minute), usage
// statistics, telemetry, auto-update and the IDE connection off.
std::string settingsText(std::string_view endpoint);

// The argument list of a launch (everything after the program).
// `routine_dir` (empty: none) is a folder whose GEMINI.md holds the
// routine.
std::vector<std::string> launchArgs(const LaunchSpec& spec,
                                    const std::string& routine_dir);

// The environment a launch adds to ours; `temp_dir` is the tool's temporary
// folder.
std::vector<std::pair<std::string, std::string>> launchEnv(
    const LaunchSpec& spec, const std::string& temp_dir);

// What the tool's exit code tells.
enum class Exit {
  kOther,
  kAuth,             // 41: no usable authentication
  kNoSession,        // 42: the session to resume is not in this folder
  kUntrusted,        // 55: the folder is not trusted
  kTooManyRequests,  // 173: the model API answered 429 (429 mod 256)
};
Exit exitKind(std::optional<int> code);

// True for the tool's notices that it retries the model API ("Attempt 2
// failed ... Retrying with backoff..."): it waits, it does not work.
bool retryNotice(std::string_view line);

}  // namespace pm::harness::gemini
