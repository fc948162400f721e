#pragma once

// The one table of the AI tools the worker knows: registry, detection, usage
// and setup all read it. A new tool is a folder of its own (claude/, codex/,
// gemini/, opencode/) and a row here.

#include "harness/harness.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/time.hpp"
#include "workspace/workspace.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::harness {

class usageCollector;  // NOLINT(readability-identifier-naming): design name

// What the worker's sweep of the tools' data covers (Tool::sweep).
struct SweepScope {
  SweepScope(std::string workspace_dir,
             util::SysNanos unused_before,
             util::Context context = {},
             std::shared_ptr<util::Logger> logger = nullptr)
      : workspace(std::move(workspace_dir)),
        before(unused_before),
        ctx(std::move(context)),
        log(std::move(logger)) {}

  // The workspace: its own folder and its todo folders are where the
  // worker's runs work.
  std::string workspace;
  // A session last used before this time is resumed by no later run.
  util::SysNanos before;
  // A sweep that starts the tool's own commands ends them when this ends;
  // by default they end by their own time limit only.
  util::Context ctx;
  // Where a failure is told (once per sweep); null: nowhere.
  std::shared_ptr<util::Logger> log;
};

// One tool the worker knows.
struct Tool {
  std::string_view name;         // as the server and the configuration name it
  std::string_view displayName;  // as people read it: "Claude Code"
  std::string_view command;      // looked for on the executable search path
  std::vector<std::string> versionArgs;
  // A new harness for it; null for a tool the worker only reports as found.
  std::shared_ptr<Harness> (*make)() = nullptr;
  // Finds out its account's usage; null: the tool offers no way to.
  std::shared_ptr<const usageCollector> usage;
  // Setup offers it in place of the default tool when it is installed.
  bool offeredBySetup = false;
  // What setup tells after showing or making the MCP registration; empty:
  // nothing.
  std::string_view setupNote;
  // The files it needs in the workspace, which setup writes where missing.
  std::vector<workspace::WorkspaceFile> workspaceFiles;
  // Removes what the tool keeps outside a folder it ran in (its sessions,
  // say) once that folder is gone and no session will be resumed there;
  // null: it keeps nothing that grows so.
  void (*forgetFolder)(const std::string& dir) = nullptr;
  // Removes what the tool keeps of the worker's own runs in the workspace's
  // folders (their sessions) and no later run will resume, as the tool's
  // own clean-up would, where the worker turned that off; null: the tool
  // clears its data itself, or keeps nothing that grows with the runs.
  void (*sweep)(const SweepScope& scope) = nullptr;
};

// claude-code, codex, gemini, opencode, in this order; the first is the
// default tool.
const std::vector<Tool>& Tools();

// The row of `name` (exact), or null.
const Tool* FindTool(std::string_view name);

// The files every tool of the table needs in the workspace, in table order.
std::vector<workspace::WorkspaceFile> WorkspaceFiles();

// Has every tool forget the folder `dir` (Tool::forgetFolder): a todo folder
// that is gone, where no session will be resumed.
void ForgetFolder(const std::string& dir);

// Has every tool sweep its data for `scope` (Tool::sweep): called before an
// iteration's runs start.
void Sweep(const SweepScope& scope);

// The names of the tools the worker can run, joined by ", ".
std::string RunnableToolNames();

}  // namespace pm::harness
