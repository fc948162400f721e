#pragma once

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "workspace/git.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pm::workspace {

// What a worktree holds that exists nowhere else.
struct WorktreeChanges {
  std::int64_t Uncommitted = 0;  // changed or new files (git status)
  std::int64_t Unpushed = 0;     // commits on no remote-tracking branch
  [[nodiscard]] bool Clean() const { return Uncommitted == 0 && Unpushed == 0; }
};

// A repository that a step left out or could not finish, and why.
struct RepositoryFailure {
  std::string Repository;
  util::Error Cause;
};

// Commits that a worktree made and that no branch, tag or remote-tracking
// branch held, now held by refs of the worker's own in the clone
// (kSavedRefs<todo>/<n>), so that removing the worktree, and with it its HEAD
// log, loses nothing.
struct SavedWork {
  std::string Repository;
  std::vector<std::string> Refs;  // one per line of work, newest first
  std::int64_t Commits = 0;
};

// A commit held by one of those refs, for the status command.
struct SavedRef {
  std::string Repository;
  std::string Ref;
  std::string Commit;  // abbreviated
  std::string Subject;
};

// Where a clone keeps the commits saved from its worktrees.
inline constexpr std::string_view kSavedRefs = "refs/pm-client/saved/";

// One todo folder as Prepare left it.
struct PreparedFolder {
  std::string Path;
  std::vector<std::string> Repositories;  // worktrees in it, by clone name
  std::vector<RepositoryFailure> LeftOut;
  // Worktrees made again because their folder had gone (deleted by hand),
  // by clone name, and what their git records still held.
  std::vector<std::string> Remade;
  std::vector<SavedWork> Saved;
};

// A worktree kept after a run because it holds work.
struct KeptWorktree {
  std::string Repository;
  WorktreeChanges Changes;
};

struct ReleaseReport {
  std::vector<KeptWorktree> Kept;
  std::vector<SavedWork> Saved;
  std::vector<RepositoryFailure> Failed;  // could not be inspected or removed
};

// One repository of a todo folder, for the status command.
struct WorktreeStatus {
  std::string Repository;
  std::optional<WorktreeChanges> Changes;  // none when it cannot be inspected
};

// One todo folder, for the status command.
struct TodoFolderStatus {
  std::string TodoID;
  std::string Path;
  util::Time UsedAt;
  std::vector<WorktreeStatus> Worktrees;
};

// The per-todo folders of a workspace: <workspace>/.pm-worktrees/<name>/,
// where each git clone directly under the workspace appears as a detached
// git worktree of itself, so that parallel runs never share a checkout.
// Worktrees of one clone are created and removed one at a time; all other
// git calls are read-only. A folder keeps a small record (.pm-todo.json) of
// its todo, when a run last used it and the commit each worktree started
// at. A worktree is only removed by `git worktree remove` (never forced)
// once it holds no work: nothing uncommitted, no commit missing from the
// remote on its HEAD, and every commit it made that no branch, tag or
// remote-tracking branch holds (on HEAD or anywhere in its HEAD log) saved
// under kSavedRefs first. git does delete the files it ignores (build
// output, .env, logs) with such a worktree; nothing else here deletes a
// file git did not check out. Thread-safe.
class Worktrees {
 public:
  Worktrees(Git git_tool, const std::string& workspace_dir);

  // The todo's folder; stable across runs.
  [[nodiscard]] std::string FolderOf(std::string_view todo_id) const;

  // Makes the todo's folder and a worktree, at the clone's current HEAD, of
  // every clone that has none there yet; a worktree kept from an earlier run
  // is reused as it is. A worktree whose folder is gone while the clone
  // still lists it has what its HEAD log held saved, its registration (that
  // one only) removed, and is made again. A clone whose worktree cannot be
  // made is left out and named in LeftOut. Fails only when the folder itself
  // cannot be made. Honours ctx between clones; a worktree being made is
  // finished first.
  util::Result<PreparedFolder> Prepare(const util::Context& ctx,
                                       const std::string& todo_id,
                                       util::Time now);

  // After a run: saves the commits that only a worktree's HEAD log holds,
  // removes the worktrees of the todo's folder that hold no work (nothing
  // uncommitted, no commit beyond their start on HEAD that is on no
  // remote-tracking branch) and reports the others, which stay as they are
  // for the todo's next run. Notes the time of use.
  ReleaseReport Release(const util::Context& ctx,
                        const std::string& todo_id,
                        util::Time now);

  // Removes the todo folders that no run has used for `retention` and whose
  // worktrees all hold no work; a folder with work is never touched.
  // Returns the todo ids of the folders removed, and adds the commits saved
  // and the failures met.
  std::vector<std::string> RemoveUnused(
      const util::Context& ctx,
      util::Time now,
      std::chrono::nanoseconds retention,
      std::vector<SavedWork>& saved,
      std::vector<RepositoryFailure>& failures);

  // The commits saved in the workspace's clones, by clone and ref.
  [[nodiscard]] std::vector<SavedRef> Saved(const util::Context& ctx) const;

  // Every todo folder with what its worktrees hold, in name order.
  [[nodiscard]] std::vector<TodoFolderStatus> List(
      const util::Context& ctx) const;

  // What the worktree at `path` holds beyond `start_commit` (empty: beyond
  // what any remote-tracking branch holds).
  [[nodiscard]] util::Result<WorktreeChanges> Inspect(
      const util::Context& ctx,
      const std::string& path,
      const std::string& start_commit) const;

 private:
  [[nodiscard]] std::string root() const;
  util::Status addWorktree(const util::Context& ctx,
                           const std::string& clone,
                           const std::string& path,
                           const std::string& commit);
  // Saves what the worktree's HEAD log holds, then removes it.
  util::Status removeWorktree(const util::Context& ctx,
                              const std::string& clone,
                              const std::string& path,
                              const std::string& start_commit,
                              const std::string& todo_id,
                              SavedWork& saved);
  // Of a worktree whose folder is gone: saves what its HEAD log holds and
  // removes its registration, when the clone has one.
  util::Status forgetMissing(const util::Context& ctx,
                             const std::string& clone,
                             const std::string& path,
                             const std::string& start_commit,
                             const std::string& todo_id,
                             SavedWork& saved,
                             bool& was_registered);
  // Saves under kSavedRefs<todo>/ of the repository the commits that
  // `head`, as git sees it in `dir`, or its log reached beyond
  // `start_commit` and that no branch, tag, remote-tracking branch or saved
  // ref holds; with `head_stays`, also not those HEAD itself holds. Call
  // with the clone's lock held.
  util::Status saveWork(const util::Context& ctx,
                        const std::string& dir,
                        const std::string& head,
                        const std::string& start_commit,
                        bool head_stays,
                        const std::string& todo_id,
                        SavedWork& saved) const;
  std::mutex& cloneLock(const std::string& clone);

  Git git;
  std::string workspace;
  std::mutex locksMu;
  std::map<std::string, std::unique_ptr<std::mutex>> cloneLocks;
};

}  // namespace pm::workspace
