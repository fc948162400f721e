#pragma once

// What opencode keeps of the worker's runs, and its removal. The tool keeps
// every session in one SQLite database for all folders
// (<data>/opencode.db, <data> being $XDG_DATA_HOME/opencode, else
// ~/.local/share/opencode) and removes none by itself. A session belongs to
// the project of the folder it ran in (a git repository's first commit;
// "global" for a folder outside any repository, as the workspace and the
// todo folders are); `opencode session list --format json` lists the root
// sessions of the project of its working folder, most recently updated
// first, each with its id, title, folder (links resolved) and the time it
// was last updated (milliseconds since 1970). A run of the worker's is
// titled kTitle (opencode_launch.hpp) when it starts, and a resume keeps
// the title; nothing else of the tool's makes that title. The sweep removes
// such sessions through `opencode session delete`, so that the database
// stays the tool's own business.
//
// A run in a git repository also leaves a shadow repository of that
// repository's working tree: <data>/snapshot/<project>/<SHA-1 of the
// working tree's path>, whose config names the working tree (core.worktree).

#include "harness/tools.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::opencode {

// One entry of `opencode session list --format json`.
struct ListedSession {
  std::string id;
  std::string title;
  std::string directory;
  util::SysNanos updated;
};

// The entries of the listing's text; an empty text is an empty listing (the
// tool prints nothing when there is no session). An error for anything that
// is not such a listing: then nothing of it is to be trusted.
util::Result<std::vector<ListedSession>> parseSessionList(
    std::string_view text);

// The ids of the sessions of `listed` that the sweep removes: the worker's
// (titled kTitle) whose folder is the workspace `workspace` or one of its
// todo folders and that were last updated before `before`, the oldest
// first, at most `max`. `more` tells whether any such was left out for the
// limit.
std::vector<std::string> sessionsToSweep(
    const std::vector<ListedSession>& listed,
    const std::string& workspace,
    util::SysNanos before,
    std::size_t max,
    bool& more);

// When the sweep runs: each listing and each deletion starts the tool (0.7
// s, some 330 MB of memory), so after a sweep that left nothing behind the
// next waits an hour; after one that stopped at its limit the next runs at
// once. The sweep's `before` serves as the clock: it moves with the wall
// clock, the horizon being fixed; when it moves back (a longer horizon),
// the sweep runs at once.
class SweepPace {
 public:
  static constexpr std::chrono::hours kInterval{1};

  [[nodiscard]] bool due(util::SysNanos before) const;
  // A sweep for `before` is over; `more`: it left sessions to remove.
  void swept(util::SysNanos before, bool more);

 private:
  std::optional<util::SysNanos> last;
  bool pending = false;
};

// What one sweep did.
struct SweepReport {
  bool listed = false;  // the tool listed its sessions
  std::vector<std::string> removed;
  bool more = false;    // it stopped at its limit, with sessions left
  util::Status status;  // the first failure, if any
};

// The most sessions one sweep removes (each deletion takes the tool 0.7 s).
inline constexpr std::size_t kMaxDeletions = 8;

// Sweeps with the tool `exe`, whose data folder is `data_dir`: lists the
// sessions of the workspace's project and removes those of sessionsToSweep,
// one `opencode session delete` each, within `ctx` and the sweep's own time
// limit. Nothing is done when the tool has no database yet. The commands
// get no token: neither their arguments nor their environment name one.
SweepReport sweepWith(const util::Context& ctx,
                      const std::string& exe,
                      const std::string& data_dir,
                      const std::string& workspace,
                      util::SysNanos before);

// The tools table's sweep: sweepWith the tool found on the search path,
// paced by SweepPace; a failure is logged once (scope.log) and tried again
// at the next due sweep.
void Sweep(const SweepScope& scope);

// The tool's data folder: $XDG_DATA_HOME/opencode, else
// <home>/.local/share/opencode; empty when there is no home.
std::string dataDir();

// The working tree a shadow repository's config names (core.worktree);
// none when the text does not name one plainly.
std::optional<std::string> snapshotWorktree(std::string_view config_text);

// Removes from `data_dir` the shadow repositories of the folder `dir`,
// which is gone and where no session will be resumed: those whose config
// names `dir` or a folder inside it as their working tree (a git worktree
// of the todo folder's). A repository of a folder around `dir`, or whose
// config cannot be read, stays. Failures are ignored.
void forgetFolderIn(const std::string& data_dir, const std::string& dir);

// The tools table's forgetFolder: forgetFolderIn the tool's data folder.
void ForgetFolder(const std::string& dir);

}  // namespace pm::harness::opencode
