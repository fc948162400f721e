#pragma once

// The pieces of ClaudeCode::Launch, for the adapter itself and its tests.

#include "harness/harness.hpp"
#include "harness/launcher.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace pm::harness::claude {

// Used when a LaunchSpec gives no ExtraArgs.
const std::vector<std::string>& defaultExtraArgs();

// The MCP configuration the tool is handed for one launch: one line, keys
// sorted, pointing the name `pallmark` at MCPEndpoint(server_url) with the
// bearer token.
std::string mcpConfigJSON(const std::string& server_url,
                          const std::string& token);

// Writes mcpConfigJSON to a new temporary file (writeMCPConfigFile) and
// returns its path. The caller deletes it. Fails with the file layer's error
// unchanged (nothing left behind).
util::Result<std::string> mcpConfigFile(const std::string& server_url,
                                        const std::string& token);

// Runs "/compact" on spec.Resume and returns the session id to resume next
// (the stream's, else spec.Resume), or the run's failure. The lengths of the
// lines it skipped are appended to `skipped`.
util::Result<std::string> compactSession(const util::Context& ctx,
                                         const std::string& exe,
                                         const LineFn& on_line,
                                         const LaunchSpec& spec,
                                         std::vector<std::size_t>& skipped);

// The workspace's permission rules (<workspace>/.claude/settings.json, as
// an absolute path) for a launch in the workspace or a folder below it: the
// tool reads a folder's own rules only where the user trusted that folder,
// and never below the workspace. Empty without a workspace or such a file.
std::string workspaceSettingsFile(const LaunchSpec& spec);

// The argument list of a launch (everything after the program). The system
// prompt is read from `system_prompt_path` when one is given.
std::vector<std::string> launchArgs(const LaunchSpec& spec,
                                    const std::string& resume_id,
                                    const std::string& mcp_config_path,
                                    const std::string& system_prompt_path = "");

}  // namespace pm::harness::claude
