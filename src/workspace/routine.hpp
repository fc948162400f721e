#pragma once

#include <string_view>

namespace pm::workspace {

// The built-in working routine: the Markdown text the harness follows to find,
// claim, work and hand in AI todos. It is both the tail of every run's system
// prompt and the workspace's `pm-fix-todos` custom command, so it lives here,
// below the runner, where both the workspace files and the runner can reach
// it. The text is static; the view stays valid for the program's life.
std::string_view BuiltinRoutine();

}  // namespace pm::workspace
