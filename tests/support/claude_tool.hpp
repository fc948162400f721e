#pragma once

// The pinned Claude Code tool, as the suites that run the real tool use it.

#include <string>

namespace pm::test {

// The pinned tool: $PM_CLAUDE_BIN when set, else the project's .cache copy.
std::string ClaudeBinary();

// Marks `workspace` trusted in the tool's user configuration under `home`,
// as accepting the tool's trust dialog does: only in a trusted folder does
// the tool apply the workspace's .claude/settings.json and let MCP tools run
// unattended. Keeps whatever else the configuration holds.
void MarkTrusted(const std::string& home, const std::string& workspace);

}  // namespace pm::test
