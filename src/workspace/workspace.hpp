#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pm::workspace {

// A file a harness needs in the workspace (the tools table lists them): its
// path below the workspace, folders separated by '/', and what it holds
// when setup first writes it.
struct WorkspaceFile {
  std::string_view path;
  std::string_view content;
};

// Prepares `dir` for the harnesses: creates the folders of `files` (and
// every missing folder above them) with mode 0755, then writes each file
// with mode 0644 where nothing exists yet. Anything already at a file's
// path, even a folder, is left untouched, so the user's edits survive every
// later call. Fails with "create workspace: <cause>" or "write <path>:
// <cause>"; what was created before a failure stays. Blocks on the file
// system only.
util::Status Materialize(const std::string& dir,
                         const std::vector<WorkspaceFile>& files);

}  // namespace pm::workspace
