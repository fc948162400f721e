#pragma once

#include "config/config.hpp"
#include "harness/harness.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/result.hpp"
#include "workspace/session_index.hpp"
#include "workspace/worktrees.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::runner {

// Where a run's harness works: the workspace, or a todo's own folder of
// git worktrees.
struct RunPlace {
  std::string dir;
  std::string todo_id;  // the todo whose folder `dir` is; empty otherwise
  bool operator==(const RunPlace&) const = default;
};

// The folders runs work in: with parallel runs, each todo in a folder of its
// own where every clone of the workspace is a git worktree, so that no two
// runs ever share a checkout; and each session resumed where it ran.
// Prepare runs before an iteration's runs start; the rest is called by the
// runs, from their own tasks.
class Placement {
 public:
  // For the workspace of `config`, which must outlive the placement; `clk`
  // dates the folders' and sessions' use. Neither pointer may be null.
  Placement(const config::Config& config,
            std::shared_ptr<util::Logger> logger,
            std::shared_ptr<const util::Clock> clk);

  // Has the tools sweep the sessions of the worker's runs past the session
  // horizon; finds git and removes todo folders unused for the retention
  // time (and what the tools keep of those no session will be resumed in).
  // Sets the
  // todo folders for the iteration's runs; fails, for the parallel case
  // to refuse, when runs are to be isolated but git is missing.
  util::Status Prepare(const util::Context& ctx);
  // The folder a run works in when it starts a fresh session.
  [[nodiscard]] RunPlace HomeOf(bool dedicated,
                                const std::string& todo_id) const;
  // The folder the session ran in; none when that folder is gone, or is
  // neither the workspace nor one of its own todo folders (logged): only
  // those are taken from the session index.
  [[nodiscard]] std::optional<RunPlace> PlaceOf(
      const std::string& session_id) const;
  // Makes a todo folder's worktrees (a workspace needs nothing); logs the
  // repositories left out. Fails when the folder cannot be made.
  util::Status Enter(const util::Context& ctx,
                     const RunPlace& place,
                     const std::string& run_id);
  // Removes the worktrees of a todo folder that hold no work; logs the kept.
  void Leave(const util::Context& ctx, const RunPlace& place);
  // The running total the session index keeps for a session (of a tool
  // that reports only that), when it is known.
  [[nodiscard]] std::optional<harness::RunUsage> SessionTotal(
      const std::string& session_id) const;
  // Notes where the launch's session ran, so a later run resumes it there,
  // with the session's running total when the tool reported one; says so
  // (INFO) when the launch's own usage is not known for the want of the
  // earlier total.
  void RecordLaunch(const std::string& run_id,
                    const std::string& harness_name,
                    const RunPlace& place,
                    const harness::RunResult& result);
  // The workspace's slot for a dedicated run about to work in `place`:
  // held (until the lock is gone) when that is the workspace itself while
  // runs are isolated, so that two such runs never share a checkout;
  // not held otherwise.
  [[nodiscard]] std::unique_lock<std::mutex> WorkspaceSlot(
      bool dedicated, const RunPlace& place);

 private:
  // Has the tools forget what they keep of the todo's folder `dir` (their
  // sessions there) when it is the todo's own folder, it is gone, and the
  // session index places no session in it: no run will resume there.
  void forgetGoneFolder(const std::string& todo_id,
                        const std::string& dir) const;
  // Logs commits saved from worktrees (of the todo, when one is given).
  void logSaved(const std::string& todo_id,
                const std::vector<workspace::SavedWork>& saved) const;

  const config::Config& cfg;
  const std::shared_ptr<util::Logger> log;
  const std::shared_ptr<const util::Clock> clock;
  // Where each session ran.
  const std::shared_ptr<workspace::SessionIndex> sessions;
  // The iteration's todo folders; none when runs work in the workspace (one
  // run, shared isolation, or no git). Set before the runs start.
  std::shared_ptr<workspace::Worktrees> worktrees;
  // Held by a parallel run that works in the workspace itself (it resumes a
  // session that ran there).
  std::mutex workspaceMu;
};

}  // namespace pm::runner
