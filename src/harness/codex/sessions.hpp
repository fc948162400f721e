#pragma once

// The sessions the worker's runs leave with the Codex CLI, and their
// removal. The tool records every thread in a rollout file of its home
// (<home>/sessions/YYYY/MM/DD/rollout-<start time>-<thread id>.jsonl, the
// day it started; <home> being $CODEX_HOME, else ~/.codex) and a resume
// appends to that same file; it also keeps rows of each thread in its SQLite
// databases (state_5.sqlite, thread_history_1.sqlite). It removes none of
// them by itself. `codex delete --force <id>` removes a thread's file and its
// rows; the sweep removes through it, so that the databases stay the tool's
// own business.
//
// A rollout file starts with a session_meta record (the thread's id, its
// folder, the originator "codex_exec" for `codex exec`), some tens of KiB
// long, then the developer message: a launch's developer instructions first.
// A thread is the worker's when it was started by `codex exec` in the
// workspace or one of its todo folders and its developer instructions end
// with the built-in routine (workspace::BuiltinRoutine), the tail of every
// run's system prompt. A user's own session (the interactive tool, or an
// `exec` of their own) has no such instructions.

#include "harness/tools.hpp"
#include "util/context.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::codex {

// The tool's home: $CODEX_HOME as the tool reads it, else <home>/.codex;
// empty when there is neither.
std::string codexHome();

// What the head of a rollout file tells of its thread.
struct RolloutHead {
  std::string id;
  std::string cwd;
  std::string originator;
  // The developer instructions end with `routine`.
  bool routine = false;
};

// The head of a rollout file from the start of its text (`text`, maybe cut
// short): none when it does not start with a whole session_meta record
// naming a thread id, or when the developer message does not follow whole.
std::optional<RolloutHead> readRolloutHead(std::string_view text,
                                           std::string_view routine);

// What the sweep picked: the threads to remove and where it stopped.
struct SweepPick {
  std::vector<std::string> ids;    // the oldest first
  std::vector<std::string> files;  // their rollout files
  // It stopped at a limit with files left to look at; `cursor` names the
  // last thread it looked at, where the next sweep goes on.
  bool more = false;
  std::string cursor;
};

// Picks from the rollout files of `codex_home` the worker's threads (above)
// of the workspace `workspace` whose files were all last written before
// `before`, in the order they started, beginning after the thread `after`
// (empty: at the first): at most `max_read` files are read (a bounded head
// each) and at most `max_ids` threads picked. A file that does not read as
// the tool's keeps its thread.
SweepPick sessionsToSweep(const std::string& codex_home,
                          const std::string& workspace,
                          util::SysNanos before,
                          std::string_view after,
                          std::size_t max_read,
                          std::size_t max_ids);

// The most files one sweep reads, and the most threads it removes (each
// removal starts the tool: some 0.15 s).
inline constexpr std::size_t kMaxReads = 256;
inline constexpr std::size_t kMaxDeletions = 16;

// What one sweep did.
struct SweepReport {
  std::vector<std::string> removed;
  bool more = false;    // it stopped at a limit, with files left
  std::string cursor;   // where the next sweep goes on (SweepPick)
  util::Status status;  // the first failure, if any
};

// Sweeps `codex_home` with the tool `exe`: removes the threads of
// sessionsToSweep (from `after`), one `codex delete --force` each, within
// `ctx` and the sweep's own time limit, and then the day folders they
// emptied. The commands get no token and reach no network.
SweepReport sweepWith(const util::Context& ctx,
                      const std::string& exe,
                      const std::string& codex_home,
                      const std::string& workspace,
                      util::SysNanos before,
                      std::string_view after);

// The tools table's sweep: sweepWith the tool found on the search path, at
// most once an hour unless the last one stopped at a limit (the sweep's
// `before` serving as the clock); a failure is logged once (scope.log).
void Sweep(const SweepScope& scope);

}  // namespace pm::harness::codex
