#pragma once

// The pieces of Opencode::Launch, for the adapter itself and its tests.

#include "harness/harness.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::harness::opencode {

// The session's title on a fresh launch: `--title` also spares the tool
// the model request that would make one up.
inline constexpr std::string_view kTitle = "Pallmark todos (pm-client)";

// The stream time-out the launch gives the provider of its model (the
// provider option chunkTimeout): a stalled answer is given up after it,
// instead of after the tool's five minutes, and retried; once the retries
// are spent the run ends with the tool's words rather than by the worker's
// stall watch.
inline constexpr std::chrono::milliseconds kChunkTimeout =
    std::chrono::minutes(2);

// What one launch adds to the user's configuration.
struct Additions {
  std::string endpoint;     // the Pallmark MCP endpoint; empty: none
  std::string tokenFile;    // the file the tool reads the bearer from
  std::string routineFile;  // the routine, as instructions; empty: none
  std::string provider;     // the launch's model's provider; empty: none
};

// The configuration text (OPENCODE_CONFIG_CONTENT), laid by the tool over
// the user's own: every permission allowed (in `run` a question is answered
// "no" and the run ends), the routine appended to the system prompt,
// sharing and automatic updates off, the Pallmark MCP server with the
// bearer read from `tokenFile` when the configuration is loaded (`{file:…}`:
// the token is in neither the text nor the tool's environment, which the
// agent's commands inherit), and the provider's stream time-out.
std::string configText(const Additions& add);

// The argument list of a launch (everything after the program), `dir` the
// folder the run works in.
std::vector<std::string> launchArgs(const LaunchSpec& spec,
                                    const std::string& dir);

// The environment a launch adds to ours: the configuration, and the
// switches that keep the tool from reaching anything but the model provider
// and the MCP servers (update checks, sharing, language server downloads,
// the model catalogue).
std::vector<std::pair<std::string, std::string>> launchEnv(
    const std::string& config_text);

// The provider of a model named "provider/model"; empty for a bare name.
std::string providerOf(std::string_view model);

// The top-level "model" of a configuration file's text (JSON with comments
// and trailing commas, as the tool reads it); empty when it names none or
// the text is not such JSON.
std::string configuredModel(std::string_view config_text);

}  // namespace pm::harness::opencode
