#pragma once

#include <string_view>

namespace pm::harness::claude {

// The Claude Code permission rules setup writes to the workspace's
// `.claude/settings.json`: the tools a run may use without asking (the
// Pallmark MCP tools, file tools, git, gh pull-request commands, common build
// tools) and the two it may never run.
std::string_view PermissionTemplate();

}  // namespace pm::harness::claude
