/*
 * Holds the tools table and the functions that walk it. The table is built once, and the other
 * functions reach it through Tools(), so a new row takes part in lookup, clean-up and setup
 * without a change to them. A row states what its tool can do through its function pointers and
 * its usage collector, where null means the tool lacks that part. The walkers therefore test a
 * pointer before they call it.
 */
#include "harness/tools.hpp"

#include "harness/claude/claude_code.hpp"
#include "harness/claude/permissions.hpp"
#include "harness/claude/usage.hpp"
#include "harness/codex/codex.hpp"
#include "harness/codex/sessions.hpp"
#include "harness/gemini/gemini.hpp"
#include "harness/gemini/projects.hpp"
#include "harness/gemini/sessions.hpp"
#include "harness/opencode/opencode.hpp"
#include "harness/opencode/sessions.hpp"
#include "util/strings.hpp"
#include "workspace/routine.hpp"

namespace pm::harness {
namespace {

// Each instantiation is a plain function, so its address fits Tool::make. Returning the base
// pointer gives every harness type the same signature.
template <typename T>
std::shared_ptr<Harness> Make() {
  return std::make_shared<T>();
}

}  // namespace

const std::vector<Tool>& Tools() {
  // Built on the first call and kept until the program ends, so pointers and references to its
  // rows stay valid between calls. The initializers must follow the order in which Tool declares
  // its members. A member left out keeps its default: claude-code has no sweep and codex no
  // forgetFolder, so both are null there.
  static const std::vector<Tool> kTools = {
      {.name = "claude-code",
       .displayName = "Claude Code",
       .command = "claude",
       .versionArgs = {"--version"},
       .make = &Make<claude::ClaudeCode>,
       .usage = std::make_shared<claude::oauthUsage>(),
       .offeredBySetup = false,
       .setupNote = {},
       // Its permission rules, which the tool reads in the workspace (and a
       // launch below it hands on), and the routine as a slash command.
       .workspaceFiles = {{".claude/settings.json",
                           claude::PermissionTemplate()},
                          {".claude/commands/pm-fix-todos.md",
                           workspace::BuiltinRoutine()}}},
      {.name = "codex",
       .displayName = "Codex",
       .command = "codex",
       .versionArgs = {"--version"},
       .make = &Make<codex::Codex>,
       .usage = nullptr,
       .offeredBySetup = true,
       .setupNote = codex::kSetupNote,
       .workspaceFiles = {},
       .sweep = &codex::Sweep},
      {.name = "gemini",
       .displayName = "Gemini CLI",
       .command = "gemini",
       .versionArgs = {"--version"},
       .make = &Make<gemini::Gemini>,
       .usage = nullptr,  // the tool offers no usage endpoint
       .offeredBySetup = true,
       .setupNote = gemini::kSetupNote,
       .workspaceFiles = {},
       .forgetFolder = &gemini::ForgetFolder,
       .sweep = &gemini::Sweep},
      {.name = "opencode",
       .displayName = "opencode",
       .command = "opencode",
       .versionArgs = {"--version"},
       .make = &Make<opencode::Opencode>,
       .usage = nullptr,  // its cost comes per run, from its stream
       .offeredBySetup = true,
       .setupNote = opencode::kSetupNote,
       .workspaceFiles = {},
       .forgetFolder = &opencode::ForgetFolder,
       .sweep = &opencode::Sweep},
  };
  return kTools;
}

// The comparison is exact and case-sensitive: "codex" finds a row, "Codex" gives null. The result
// points into the static table, so the caller must not free it.
const Tool* FindTool(std::string_view name) {
  for (const Tool& tool : Tools()) {
    if (tool.name == name) {
      return &tool;
    }
  }
  return nullptr;
}

void ForgetFolder(const std::string& dir) {
  for (const Tool& tool : Tools()) {
    // A null entry is skipped, not an error: with the present rows only gemini and opencode are
    // called.
    if (tool.forgetFolder != nullptr) {
      tool.forgetFolder(dir);
    }
  }
}

void Sweep(const SweepScope& scope) {
  for (const Tool& tool : Tools()) {
    if (tool.sweep != nullptr) {
      tool.sweep(scope);
    }
  }
}

// Returns copies, so a caller may change the list without touching the table. Rows without files
// add nothing.
std::vector<workspace::WorkspaceFile> WorkspaceFiles() {
  std::vector<workspace::WorkspaceFile> files;
  for (const Tool& tool : Tools()) {
    files.insert(
        files.end(), tool.workspaceFiles.begin(), tool.workspaceFiles.end());
  }
  return files;
}

std::string RunnableToolNames() {
  std::vector<std::string> names;
  for (const Tool& tool : Tools()) {
    // A row without a factory can be detected but not run, so it is left out of the list.
    if (tool.make != nullptr) {
      names.emplace_back(tool.name);
    }
  }
  return util::Join(names, ", ");
}

}  // namespace pm::harness
