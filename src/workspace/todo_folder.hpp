#pragma once

#include <string>
#include <string_view>

namespace pm::workspace {

// The folder under the workspace that holds the todo folders.
inline constexpr std::string_view kWorktreesDir = ".pm-worktrees";

// The name of a todo's own folder: one path component that every platform
// takes as it is, the same for the same id on every call, and different for
// different ids, also where the file system ignores letter case.
//
// An id of 1 to 40 characters from [a-z0-9_-], starting with a letter or
// digit and not a Windows device name (con, nul, com1, ...), is its own name.
// Any other id is written as up to 16 of its characters made safe, a '~'
// (which no plain name holds) and 20 hexadecimal digits of its SHA-256:
// "T-42" becomes "t-42~<digits>", "../x" "x~<digits>". Names stay short, so
// paths below them keep clear of Windows' 260-character limit.
std::string TodoFolderName(std::string_view todo_id);

// The full path of the todo's own folder in `workspace_dir`:
// <workspace, made absolute>/.pm-worktrees/<TodoFolderName>.
std::string TodoFolderPath(std::string_view workspace_dir,
                           std::string_view todo_id);

}  // namespace pm::workspace
