#include "workspace/workspace.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/error.hpp"
#include "workspace/routine.hpp"

namespace pm::workspace {
namespace {

constexpr int kDirMode = 0755;
constexpr int kFileMode = 0644;

// Grouped by kind of rule, one group per line, so that a user comparing an
// edited copy with a fresh one sees the differences line by line.
constexpr std::string_view kPermissionTemplate = R"json({
  "permissions": {
    "allow": [
      "mcp__pallmark__*",
      "Read", "Edit", "Write", "Glob", "Grep",
      "Bash(git *)",
      "Bash(gh pr create *)", "Bash(gh pr view *)", "Bash(gh pr ready *)", "Bash(gh pr merge *)",
      "Bash(make *)", "Bash(npm *)", "Bash(go *)", "Bash(php *)", "Bash(curl *)"
    ],
    "deny": [
      "Bash(git push --force *)",
      "Bash(rm -rf *)"
    ]
  }
}
)json";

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

}  // namespace

std::string_view PermissionTemplate() { return kPermissionTemplate; }

util::Status Materialize(const std::string& dir) {
  const std::string claude_dir = platform::JoinPath(dir, ".claude");
  const std::string commands_dir = platform::JoinPath(claude_dir, "commands");
  if (auto made = platform::MkdirAll(commands_dir, kDirMode); !made) {
    return util::Errorf("create workspace: %w", made.error());
  }
  if (auto st = writeIfMissing(platform::JoinPath(claude_dir, "settings.json"),
                               kPermissionTemplate);
      !st) {
    return st;
  }
  return writeIfMissing(platform::JoinPath(commands_dir, "pm-fix-todos.md"),
                        BuiltinRoutine());
}

}  // namespace pm::workspace
