#pragma once

// The pieces of ClaudeCode::Launch, for the adapter itself and its tests.

#include "harness/harness.hpp"
#include "harness/stream_observer.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace pm::harness {

// Used when a LaunchSpec gives no ExtraArgs.
const std::vector<std::string>& defaultExtraArgs();

// The MCP configuration the tool is handed for one launch: one line, keys
// sorted, pointing the name `pallmark` at `server_url` (trailing slashes
// removed) + "/api/mcp" with the bearer token.
std::string mcpConfigJSON(const std::string& server_url,
                          const std::string& token);

// Writes mcpConfigJSON to a new file pm-mcp-<our process id>-<random>.json
// in the temporary folder, mode 0600, and returns its path. The caller deletes
// it. Fails with the file layer's error unchanged (nothing left behind).
util::Result<std::string> mcpConfigFile(const std::string& server_url,
                                        const std::string& token);

// What one tool process left behind.
struct StreamOutcome {
  streamState state;
  util::Status status;  // "start %s: %w", or the exit failure
  // Lengths of the lines too long to hand on (skipped), in output order.
  std::vector<std::size_t> skipped;
};

// How long the reader may go on after the tool exited before the tool's
// leftover processes, which still hold its output pipe, are killed.
inline constexpr auto kLeftoverGrace = std::chrono::seconds(2);

// Runs `exe` with `args` in `dir` (empty: ours) with output and error merged,
// handing every line to `on_line` (with a line feed) and then to the stream
// state, on a reader thread. A line too long to hold (util::kMaxLineBytes) is
// skipped and noted; the lines after it are handed on as usual. Blocks until
// the tool has exited and its output is read; the tool's process group is
// killed when ctx ends.
StreamOutcome runStream(const util::Context& ctx,
                        const std::string& exe,
                        const std::vector<std::string>& args,
                        const LineFn& on_line,
                        const std::string& dir);

// Runs "/compact" on spec.Resume and returns the session id to resume next
// (the stream's, else spec.Resume), or the run's failure. The lengths of the
// lines it skipped are appended to `skipped`.
util::Result<std::string> compactSession(const util::Context& ctx,
                                         const std::string& exe,
                                         const LineFn& on_line,
                                         const LaunchSpec& spec,
                                         std::vector<std::size_t>& skipped);

// The argument list of a launch (everything after the program).
std::vector<std::string> launchArgs(const LaunchSpec& spec,
                                    const std::string& resume_id,
                                    const std::string& mcp_config_path);

}  // namespace pm::harness
