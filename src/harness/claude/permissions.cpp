#include "harness/claude/permissions.hpp"

namespace pm::harness::claude {
namespace {

// Grouped by kind of rule, one group per line, so that a user comparing an
// edited copy with a fresh one sees the differences line by line.
constexpr std::string_view kRules = R"json({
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

}  // namespace

std::string_view PermissionTemplate() { return kRules; }

}  // namespace pm::harness::claude
