/*
 * Decides whether a recorded folder path belongs to the worker. The constructor works out the
 * comparable names of the workspace and of its worktrees folder once, and Holds then compares
 * strings only, without asking the file system again. Both sides of a comparison must pass through
 * ComparablePath.
 */
#include "harness/worker_folders.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/strings.hpp"
#include "workspace/todo_folder.hpp"

#include <algorithm>

namespace pm::harness {

std::string ComparablePath(std::string_view path) {
  return platform::PathSeparator() == '\\' ? util::ToLower(path)
                                           : std::string(path);
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names = {ComparablePath(dir)};
  auto resolved = platform::ResolveSymlinks(dir);
  if (!resolved) {
    std::size_t cut = dir.size();
    while (cut > 0 && !platform::IsPathSeparator(dir[cut - 1])) {
      --cut;
    }
    if (cut > 1) {
      if (auto parent = platform::ResolveSymlinks(dir.substr(0, cut - 1))) {
        resolved = platform::JoinPath(*parent, dir.substr(cut));
      }
    }
  }
  // Added only when it differs, so the list holds one or two names and is never empty.
  if (resolved && ComparablePath(*resolved) != names.front()) {
    names.push_back(ComparablePath(*resolved));
  }
  return names;
}

bool NamedBy(const std::vector<std::string>& names, std::string_view path) {
  return std::find(names.begin(), names.end(), ComparablePath(path)) !=
         names.end();
}

WorkerFolders::WorkerFolders(const std::string& workspace) {
  const std::string absolute = platform::AbsolutePath(workspace);
  workspaceNames = FolderNames(absolute);
  todoRootNames = FolderNames(
      platform::JoinPath(absolute, std::string(workspace::kWorktreesDir)));
}

bool WorkerFolders::Holds(std::string_view dir) const {
  if (NamedBy(workspaceNames, dir)) {
    return true;
  }
  std::size_t cut = dir.size();
  while (cut > 0 && !platform::IsPathSeparator(dir[cut - 1])) {
    --cut;
  }
  // The path must have a last part and a parent longer than one character. Only a direct child
  // matches: "/w/a/b" is tested by its parent "/w/a", not by "/w".
  return cut > 1 && cut < dir.size() &&
         NamedBy(todoRootNames, dir.substr(0, cut - 1));
}

}  // namespace pm::harness
