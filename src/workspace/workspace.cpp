#include "workspace/workspace.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/error.hpp"

namespace pm::workspace {
namespace {

constexpr int kDirMode = 0755;
constexpr int kFileMode = 0644;

// Writes `content` to `path` unless something already exists there. Any
// failing status query counts as "missing": the write then reports the real
// problem, if there is one.
util::Status writeIfMissing(const std::string& path, std::string_view content) {
  if (platform::Stat(path)) {
    return util::Ok();
  }
  if (auto written = platform::WriteFile(path, content, kFileMode); !written) {
    return util::Errorf("write %s: %w", path, written.error());
  }
  return util::Ok();
}

// `dir` joined with each '/'-separated part of `relative`.
std::string Below(const std::string& dir, std::string_view relative) {
  std::string path = dir;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    path = platform::JoinPath(path, std::string(relative.substr(0, slash)));
    relative.remove_prefix(slash == std::string_view::npos ? relative.size()
                                                           : slash + 1);
  }
  return path;
}

}  // namespace

util::Status Materialize(const std::string& dir,
                         const std::vector<WorkspaceFile>& files) {
  if (auto made = platform::MkdirAll(dir, kDirMode); !made) {
    return util::Errorf("create workspace: %w", made.error());
  }
  // Every folder first: a folder that cannot be made leaves no file written.
  for (const WorkspaceFile& file : files) {
    const auto slash = file.path.rfind('/');
    if (slash == std::string_view::npos) {
      continue;
    }
    if (auto made = platform::MkdirAll(Below(dir, file.path.substr(0, slash)),
                                       kDirMode);
        !made) {
      return util::Errorf("create workspace: %w", made.error());
    }
  }
  for (const WorkspaceFile& file : files) {
    if (auto st = writeIfMissing(Below(dir, file.path), file.content); !st) {
      return st;
    }
  }
  return util::Ok();
}

}  // namespace pm::workspace
