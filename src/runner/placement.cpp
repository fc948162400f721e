#include "runner/placement.hpp"

#include "harness/tools.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/assert.hpp"
#include "util/strings.hpp"
#include "workspace/todo_folder.hpp"

#include <utility>

namespace pm::runner {
namespace {

util::Time now(const util::Clock& clock) { return util::Time{clock.Wall(), 0}; }

}  // namespace

Placement::Placement(const config::Config& config,
                     std::shared_ptr<util::Logger> logger,
                     std::shared_ptr<const util::Clock> clk)
    : cfg(config),
      log(std::move(logger)),
      clock(std::move(clk)),
      sessions(std::make_shared<workspace::SessionIndex>(cfg.Workspace)) {
  PM_ASSERT(log != nullptr && clock != nullptr);
}

// The returned lock is held only for a dedicated run that works in the shared workspace although
// runs are isolated, as when it resumes a session that ran there; such runs take turns. In the
// other cases the lock comes back unowned and nobody waits. The caller must keep it for as long as
// it works in the folder.
std::unique_lock<std::mutex> Placement::WorkspaceSlot(bool dedicated,
                                                      const RunPlace& place) {
  std::unique_lock<std::mutex> slot(workspaceMu, std::defer_lock);
  if (dedicated && worktrees && place.todo_id.empty()) {
    slot.lock();
  }
  return slot;
}

util::Status Placement::Prepare(const util::Context& ctx) {
  harness::Sweep(
      {cfg.Workspace, clock->Wall() - cfg.SessionHorizon(), ctx, log});
  // Cleared before anything can fail: when git is missing, the pointer stays null and HomeOf gives
  // the workspace, so a single run can still go on while the caller refuses parallel ones.
  worktrees.reset();
  if (!cfg.IsolatedRuns()) {
    return util::Ok();
  }
  auto git = workspace::Git::Find();
  if (!git) {
    return util::Errorf(
        "parallel runs need git to give each todo its own worktrees: %w "
        "— install git, or set isolation to \"shared\" or concurrency to 1",
        git.error());
  }
  worktrees = std::make_shared<workspace::Worktrees>(*git, cfg.Workspace);

  std::vector<workspace::SavedWork> saved;
  std::vector<workspace::RepositoryFailure> failures;
  const std::vector<std::string> removed = worktrees->RemoveUnused(
      ctx, now(*clock), cfg.WorktreeRetention(), saved, failures);
  logSaved("", saved);
  for (const std::string& todo : removed) {
    log->Info("unused todo folder removed", {{"todo", todo}});
    forgetGoneFolder(todo, worktrees->FolderOf(todo));
  }
  // A worktree that could not be removed is only logged; it does not keep the new runs from
  // starting.
  for (const auto& f : failures) {
    log->Warn("removing an unused worktree failed",
              {{"repository", f.Repository}, {"error", f.Cause}});
  }
  return util::Ok();
}

void Placement::forgetGoneFolder(const std::string& todo_id,
                                 const std::string& dir) const {
  if (todo_id.empty() ||
      workspace::TodoFolderPath(cfg.Workspace, todo_id) != dir ||
      platform::Stat(dir) || sessions->HasSessionIn(dir)) {
    return;
  }
  harness::ForgetFolder(dir);
}

void Placement::logSaved(const std::string& todo_id,
                         const std::vector<workspace::SavedWork>& saved) const {
  for (const auto& work : saved) {
    log->Info("commits saved — no branch held them",
              {{"todo", todo_id},
               {"repository", work.Repository},
               {"count", work.Commits},
               {"ref", util::Join(work.Refs, ",")}});
  }
}

RunPlace Placement::HomeOf(bool dedicated, const std::string& todo_id) const {
  if (dedicated && worktrees && !todo_id.empty()) {
    return {worktrees->FolderOf(todo_id), todo_id};
  }
  return {cfg.Workspace, ""};
}

// Nothing means that the session must not be resumed; a session without a note still gets the
// workspace.
std::optional<RunPlace> Placement::PlaceOf(
    const std::string& session_id) const {
  const auto known = sessions->Find(session_id);
  // Sessions the worker has no note of ran in the workspace: that is where
  // every run worked before todo folders existed.
  if (!known || known->Dir == cfg.Workspace) {
    return RunPlace{cfg.Workspace, ""};
  }
  // The index is a file anyone can edit or copy along with the workspace:
  // a folder is taken from it only when it is, to the letter, one of the
  // workspace's own todo folders. A session that ran anywhere else is not
  // resumed at all: its conversation would lead the agent back there.
  if (!known->TodoID.empty() &&
      workspace::TodoFolderPath(cfg.Workspace, known->TodoID) == known->Dir) {
    // A todo folder is made again as it was: same path, same clones.
    if (worktrees) {
      // The folder need not exist here: Enter has it prepared before the run.
      return RunPlace{known->Dir, known->TodoID};
    }
    if (auto info = platform::Stat(known->Dir); info && info->is_dir) {
      return RunPlace{known->Dir, ""};
    }
    return std::nullopt;
  }
  log->Warn("session folder is not the workspace's — ignoring it",
            {{"session", session_id}, {"folder", known->Dir}});
  return std::nullopt;
}

util::Status Placement::Enter(const util::Context& ctx,
                              const RunPlace& place,
                              const std::string& run_id) {
  if (place.todo_id.empty() || !worktrees) {
    return util::Ok();
  }
  auto prepared = worktrees->Prepare(ctx, place.todo_id, now(*clock));
  if (!prepared) {
    return prepared.error().Wrap("prepare todo folder");
  }
  logSaved(place.todo_id, prepared->Saved);
  for (const std::string& name : prepared->Remade) {
    log->Info("worktree made again — its folder was gone",
              {{"run", run_id}, {"todo", place.todo_id}, {"repository", name}});
  }
  // A repository without a worktree does not stop the run; only a failure of the whole preparation
  // does.
  for (const auto& left : prepared->LeftOut) {
    log->Warn("repository left out of the run — no worktree for it",
              {{"run", run_id},
               {"todo", place.todo_id},
               {"repository", left.Repository},
               {"error", left.Cause}});
  }
  return util::Ok();
}

// Returns nothing because the run is already over: worktrees kept for their work and failed
// cleanups are only logged.
void Placement::Leave(const util::Context& ctx, const RunPlace& place) {
  if (place.todo_id.empty() || !worktrees) {
    return;
  }
  const workspace::ReleaseReport report =
      worktrees->Release(ctx, place.todo_id, now(*clock));
  logSaved(place.todo_id, report.Saved);
  for (const auto& kept : report.Kept) {
    log->Info("worktree kept — it holds work",
              {{"todo", place.todo_id},
               {"repository", kept.Repository},
               {"uncommitted", kept.Changes.Uncommitted},
               {"unpushed", kept.Changes.Unpushed}});
  }
  for (const auto& f : report.Failed) {
    log->Warn("worktree cleanup failed",
              {{"todo", place.todo_id},
               {"repository", f.Repository},
               {"error", f.Cause}});
  }
}

std::optional<harness::RunUsage> Placement::SessionTotal(
    const std::string& session_id) const {
  if (session_id.empty()) {
    return std::nullopt;
  }
  const auto known = sessions->Find(session_id);
  // Both counts must be known, since half a total would mislead. With 1200 input and 300 output
  // tokens noted, the total is 1500.
  if (!known || !known->TotalInputTokens || !known->TotalOutputTokens) {
    return std::nullopt;
  }
  harness::RunUsage total;
  total.InputTokens = *known->TotalInputTokens;
  total.OutputTokens = *known->TotalOutputTokens;
  total.TotalTokens = total.InputTokens + total.OutputTokens;
  return total;
}

void Placement::RecordLaunch(const std::string& run_id,
                             const std::string& harness_name,
                             const RunPlace& place,
                             const harness::RunResult& result) {
  if (result.SessionID.empty()) {
    return;
  }
  workspace::SessionPlace entry;
  entry.SessionID = result.SessionID;
  entry.Harness = harness_name;
  entry.Dir = place.dir;
  entry.TodoID = place.todo_id;
  entry.UsedAt = now(*clock);
  // Without a total the counts stay unset rather than 0, so SessionTotal later answers "not known"
  // instead of an empty session.
  if (result.SessionTotal) {
    entry.TotalInputTokens = result.SessionTotal->InputTokens;
    entry.TotalOutputTokens = result.SessionTotal->OutputTokens;
  }
  if (result.UsageUnknown) {
    log->Info("run usage unknown — the session's earlier total is not known",
              {{"run", run_id}, {"session", result.SessionID}});
  }
  // Record fills this with the entries it dropped from the index; their folders are looked at only
  // afterwards, when HasSessionIn no longer counts them.
  std::vector<workspace::SessionPlace> dropped;
  if (auto st = sessions->Record(entry, &dropped); !st) {
    log->Warn("noting the session's folder failed",
              {{"session", result.SessionID}, {"error", st.error()}});
  }
  // The index forgets sessions after months: the tools may forget the
  // folders those ran in, once no other session is noted there.
  for (const auto& gone : dropped) {
    forgetGoneFolder(gone.TodoID, gone.Dir);
  }
}

}  // namespace pm::runner
