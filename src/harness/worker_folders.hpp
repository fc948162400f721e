#pragma once

// The folders the worker's runs work in, as the tools record them: what the
// tools' sweeps and the gone-folder clean-up recognise as the worker's.

#include <string>
#include <string_view>
#include <vector>

namespace pm::harness {

// `path` as the platform compares paths: without case on Windows.
std::string ComparablePath(std::string_view path);

// The names a tool may have recorded the folder `dir` by, comparable: as
// given, and with its links resolved (a tool records the folder it ran in
// resolved). A gone `dir` is resolved through its parent.
std::vector<std::string> FolderNames(const std::string& dir);

// True when `path` is one of `names` (FolderNames).
bool NamedBy(const std::vector<std::string>& names, std::string_view path);

// The workspace and the todo folders right below its folder of worktrees,
// by every name FolderNames gives.
class WorkerFolders {
 public:
  explicit WorkerFolders(const std::string& workspace);

  // True when `dir` names the workspace or one of its todo folders.
  [[nodiscard]] bool Holds(std::string_view dir) const;

 private:
  std::vector<std::string> workspaceNames;
  std::vector<std::string> todoRootNames;
};

}  // namespace pm::harness
