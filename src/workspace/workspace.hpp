#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace pm::workspace {

// The Claude Code permission rules written to `.claude/settings.json`: the
// tools a run may use without asking (the Pallmark MCP tools, file tools, git,
// gh pull-request commands, common build tools) and the two it may never run.
std::string_view PermissionTemplate();

// Prepares `dir` for the harness: creates `.claude` and `.claude/commands`
// (and every missing folder above them) with mode 0755, and writes
// `.claude/settings.json` (PermissionTemplate) and
// `.claude/commands/pm-fix-todos.md` (BuiltinRoutine) with mode 0644 where
// nothing exists yet. Anything already at either path, even a folder, is left
// untouched, so the user's edits survive every later call. Fails with
// "create workspace: <cause>" or "write <path>: <cause>"; what was created
// before a failure stays. Blocks on the file system only.
util::Status Materialize(const std::string& dir);

}  // namespace pm::workspace
