#include "workspace/worktrees.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/json_fields.hpp"
#include "util/strings.hpp"
#include "workspace/todo_folder.hpp"

#include <algorithm>

namespace pm::workspace {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRecordName = ".pm-todo.json";
constexpr int kDirMode = 0755;
constexpr int kRecordMode = 0644;
// Checking out a large clone takes a while; a read-only query does not.
constexpr auto kChangeTimeout = 10min;
constexpr auto kQueryTimeout = 1min;

struct WorktreeRecord {
  std::string Repository;
  std::string StartCommit;
};

constexpr auto kWorktreeRecordFields = json::Fields<WorktreeRecord>(
    "worktree",
    json::Field{"repository", &WorktreeRecord::Repository},
    json::Field{"start_commit", &WorktreeRecord::StartCommit});

// What a todo folder keeps about itself.
struct Record {
  std::string TodoID;
  util::Time UsedAt;
  std::vector<WorktreeRecord> Entries;
};

constexpr auto kRecordFields = json::Fields<Record>(
    "todo folder",
    json::Field{"todo_id", &Record::TodoID},
    json::Field{"used_at", &Record::UsedAt},
    json::Nested{"worktrees", &Record::Entries, kWorktreeRecordFields});

// A clone's folder name as a record may hold it: one path component.
bool isCloneName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

// A commit id as git prints it (SHA-1 or SHA-256).
bool isCommitID(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The record of the folder `dir`; none when it is missing or damaged (a
// folder without a readable record is not one the worker made). The record
// lies in the folder the agent works in, so what it says is checked before
// it names a path or a git argument: an entry naming no plain clone folder
// is dropped, and a start that is no commit id counts as unknown (every
// commit of the worktree's HEAD that no remote holds is then its work).
std::optional<Record> readRecord(const std::string& dir) {
  auto text = platform::ReadFile(platform::JoinPath(dir, kRecordName));
  if (!text) {
    return std::nullopt;
  }
  Record rec;
  if (!json::ParseInto(*text, rec, kRecordFields) || rec.TodoID.empty()) {
    return std::nullopt;
  }
  std::erase_if(rec.Entries, [](const WorktreeRecord& e) {
    return !isCloneName(e.Repository);
  });
  for (WorktreeRecord& e : rec.Entries) {
    if (!isCommitID(e.StartCommit)) {
      e.StartCommit.clear();
    }
  }
  return rec;
}

util::Status writeRecord(const std::string& dir, const Record& rec) {
  json::Writer w(2);
  json::Write(w, rec, kRecordFields);
  std::string text = w.Take();
  text += '\n';
  const std::string path = platform::JoinPath(dir, kRecordName);
  if (auto st = platform::WriteFileAtomic(path, text, kRecordMode); !st) {
    return util::Errorf("write %s: %w", path, st.error());
  }
  return util::Ok();
}

bool exists(const std::string& path) {
  return static_cast<bool>(platform::Stat(path));
}

// The git clones directly under the workspace, by folder name, sorted.
std::vector<std::string> clonesOf(const std::string& workspace) {
  std::vector<std::string> clones;
  auto names = platform::ListDir(workspace);
  if (!names) {
    return clones;
  }
  for (const std::string& name : *names) {
    if (name == kWorktreesDir) {
      continue;
    }
    const std::string path = platform::JoinPath(workspace, name);
    auto info = platform::Stat(path);
    if (info && info->is_dir && exists(platform::JoinPath(path, ".git"))) {
      clones.push_back(name);
    }
  }
  std::sort(clones.begin(), clones.end());
  return clones;
}

// The non-empty lines of `text`, trimmed.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = util::TrimSpace(rest.substr(0, end));
    if (!line.empty()) {
      out.emplace_back(line);
    }
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  return out;
}

// The refs under which a todo's commits are saved: its folder's name, with
// '~' (no ref name may hold one) as '+' (which no plain todo name holds).
std::string savedRefPrefix(std::string_view todo_id) {
  std::string name = TodoFolderName(todo_id);
  std::replace(name.begin(), name.end(), '~', '+');
  return std::string(kSavedRefs) + name + "/";
}

// A path as git writes it into its records, for comparing.
std::string gitPathForm(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::int64_t countLines(std::string_view text) {
  std::int64_t n = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    if (!util::TrimSpace(rest.substr(0, end)).empty()) {
      ++n;
    }
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  return n;
}

}  // namespace

Worktrees::Worktrees(Git git_tool, const std::string& workspace_dir)
    : git(std::move(git_tool)),
      // git resolves a relative path against the folder it runs in, which
      // is a clone here, not ours.
      workspace(platform::AbsolutePath(workspace_dir)) {}

std::string Worktrees::root() const {
  return platform::JoinPath(workspace, kWorktreesDir);
}

std::string Worktrees::FolderOf(std::string_view todo_id) const {
  return TodoFolderPath(workspace, todo_id);
}

std::mutex& Worktrees::cloneLock(const std::string& clone) {
  std::lock_guard lock(locksMu);
  auto& slot = cloneLocks[clone];
  if (!slot) {
    slot = std::make_unique<std::mutex>();
  }
  return *slot;
}

util::Status Worktrees::addWorktree(const util::Context& ctx,
                                    const std::string& clone,
                                    const std::string& path,
                                    const std::string& commit) {
  // git's own lock files make a second change of the same clone fail, so
  // changes of one clone wait for each other. A change once begun is
  // finished, so an interrupt never leaves half a worktree behind.
  std::lock_guard lock(cloneLock(clone));
  auto added = git.Run(util::WithoutCancel(ctx),
                       clone,
                       {"worktree", "add", "--detach", path, commit},
                       kChangeTimeout);
  if (!added) {
    return added.error();
  }
  return util::Ok();
}

util::Status Worktrees::saveWork(const util::Context& ctx,
                                 const std::string& dir,
                                 const std::string& head,
                                 const std::string& start_commit,
                                 bool head_stays,
                                 const std::string& todo_id,
                                 SavedWork& saved) const {
  // Every commit HEAD named since the worktree was made, newest first: the
  // HEAD log keeps what a checkout moved away from. A HEAD without a log has
  // only itself.
  auto now_at = git.Run(
      ctx, dir, {"rev-parse", "--verify", head + "^{commit}"}, kQueryTimeout);
  if (!now_at) {
    return now_at.error();
  }
  std::vector<std::string> tips = {std::string(util::TrimSpace(*now_at))};
  if (auto logged = git.Run(
          ctx, dir, {"log", "-g", "--format=%H", head, "--"}, kQueryTimeout)) {
    for (std::string& tip : linesOf(*logged)) {
      if (std::find(tips.begin(), tips.end(), tip) == tips.end()) {
        tips.push_back(std::move(tip));
      }
    }
  }
  const std::string prefix = savedRefPrefix(todo_id);
  auto known = git.Run(
      ctx, dir, {"for-each-ref", "--format=%(refname)", prefix}, kQueryTimeout);
  if (!known) {
    return known.error();
  }
  std::int64_t last = 0;
  for (const std::string& ref : linesOf(*known)) {
    if (auto n = util::ParseDecimal(std::string_view(ref).substr(
            std::min(ref.size(), prefix.size())))) {
      last = std::max(last, *n);
    }
  }
  // A long log goes in parts, each command line short enough for any
  // system; what one part saved, the next counts as held.
  constexpr std::size_t kTipsPerCall = 200;
  for (std::size_t from = 0; from < tips.size(); from += kTipsPerCall) {
    const auto part_end = tips.begin() + static_cast<std::ptrdiff_t>(std::min(
                                             tips.size(), from + kTipsPerCall));
    const std::vector<std::string> part(
        tips.begin() + static_cast<std::ptrdiff_t>(from), part_end);
    std::vector<std::string> args = {"rev-list"};
    args.insert(args.end(), part.begin(), part.end());
    args.insert(args.end(),
                {"--not",
                 "--branches",
                 "--tags",
                 "--remotes",
                 "--glob=" + std::string(kSavedRefs) + "*"});
    if (!start_commit.empty()) {
      args.push_back(start_commit);
    }
    if (head_stays) {
      args.push_back(head);
    }
    auto unheld = git.Run(ctx, dir, args, kQueryTimeout);
    if (!unheld) {
      return unheld.error();
    }
    std::vector<std::string> commits = linesOf(*unheld);
    if (commits.empty()) {
      continue;
    }
    std::sort(commits.begin(), commits.end());
    // One ref per line of work: the tips no other of them contains.
    std::vector<std::string> heads = {"merge-base", "--independent"};
    for (const std::string& tip : part) {
      if (std::binary_search(commits.begin(), commits.end(), tip)) {
        heads.push_back(tip);
      }
    }
    auto independent = git.Run(ctx, dir, heads, kQueryTimeout);
    if (!independent) {
      return independent.error();
    }
    for (const std::string& tip : linesOf(*independent)) {
      const std::string ref = prefix + std::to_string(++last);
      // The empty old value: made only where no ref is.
      if (auto made =
              git.Run(ctx, dir, {"update-ref", ref, tip, ""}, kChangeTimeout);
          !made) {
        return made.error();
      }
      saved.Refs.push_back(ref);
    }
    saved.Commits += static_cast<std::int64_t>(commits.size());
  }
  return util::Ok();
}

util::Status Worktrees::removeWorktree(const util::Context& ctx,
                                       const std::string& clone,
                                       const std::string& path,
                                       const std::string& start_commit,
                                       const std::string& todo_id,
                                       SavedWork& saved) {
  std::lock_guard lock(cloneLock(clone));
  const util::Context closing = util::WithoutCancel(ctx);
  // Nothing that cannot be saved is removed.
  if (auto st =
          saveWork(closing, path, "HEAD", start_commit, false, todo_id, saved);
      !st) {
    return st.error().Wrap("save its commits");
  }
  // Never forced: git itself refuses a worktree with changes.
  if (auto removed =
          git.Run(closing, clone, {"worktree", "remove", path}, kChangeTimeout);
      !removed) {
    return removed.error();
  }
  (void)git.Run(closing, clone, {"worktree", "prune"}, kChangeTimeout);
  return util::Ok();
}

util::Status Worktrees::forgetMissing(const util::Context& ctx,
                                      const std::string& clone,
                                      const std::string& path,
                                      const std::string& start_commit,
                                      const std::string& todo_id,
                                      SavedWork& saved,
                                      bool& was_registered) {
  was_registered = false;
  std::lock_guard lock(cloneLock(clone));
  const util::Context closing = util::WithoutCancel(ctx);
  auto common =
      git.Run(closing,
              clone,
              {"rev-parse", "--path-format=absolute", "--git-common-dir"},
              kQueryTimeout);
  if (!common) {
    return common.error();
  }
  // git keeps each worktree's HEAD, its log and the folder it belongs to
  // under <common dir>/worktrees/<name>/, which outlives the folder.
  const std::string admin =
      platform::JoinPath(std::string(util::TrimSpace(*common)), "worktrees");
  auto names = platform::ListDir(admin);
  if (!names) {
    return util::Ok();
  }
  const std::string wanted = gitPathForm(platform::JoinPath(path, ".git"));
  for (const std::string& name : *names) {
    auto gitdir = platform::ReadFile(
        platform::JoinPath(platform::JoinPath(admin, name), "gitdir"));
    if (!gitdir ||
        gitPathForm(std::string(util::TrimSpace(*gitdir))) != wanted) {
      continue;
    }
    was_registered = true;
    if (auto st = saveWork(closing,
                           clone,
                           "worktrees/" + name + "/HEAD",
                           start_commit,
                           false,
                           todo_id,
                           saved);
        !st) {
      return st.error().Wrap("save its commits");
    }
    // That registration only: a prune would also drop other folders that are
    // gone for a moment (a drive not mounted).
    if (auto removed = git.Run(
            closing, clone, {"worktree", "remove", path}, kChangeTimeout);
        !removed) {
      return removed.error();
    }
    return util::Ok();
  }
  return util::Ok();
}

util::Result<WorktreeChanges> Worktrees::Inspect(
    const util::Context& ctx,
    const std::string& path,
    const std::string& start_commit) const {
  auto status = git.Run(ctx, path, {"status", "--porcelain=v1"}, kQueryTimeout);
  if (!status) {
    return status.error();
  }
  // Commits reachable from HEAD that neither the start nor any
  // remote-tracking branch holds: work that exists only here.
  std::vector<std::string> args = {"rev-list", "--count", "HEAD", "--not"};
  if (!start_commit.empty()) {
    args.push_back(start_commit);
  }
  args.emplace_back("--remotes");
  auto unpushed = git.Run(ctx, path, args, kQueryTimeout);
  if (!unpushed) {
    return unpushed.error();
  }
  const auto count = util::ParseDecimal(util::TrimSpace(*unpushed));
  if (!count) {
    return util::Errorf("git rev-list: unexpected answer %q",
                        std::string(util::TrimSpace(*unpushed)));
  }
  WorktreeChanges changes;
  changes.Uncommitted = countLines(*status);
  changes.Unpushed = *count;
  return changes;
}

util::Result<PreparedFolder> Worktrees::Prepare(const util::Context& ctx,
                                                const std::string& todo_id,
                                                util::Time now) {
  PreparedFolder out;
  out.Path = FolderOf(todo_id);
  if (auto made = platform::MkdirAll(out.Path, kDirMode); !made) {
    return util::Errorf("create todo folder %s: %w", out.Path, made.error());
  }
  Record rec = readRecord(out.Path).value_or(Record{});
  rec.TodoID = todo_id;
  const auto recorded = [&rec](const std::string& name) {
    return std::any_of(rec.Entries.begin(),
                       rec.Entries.end(),
                       [&](const auto& e) { return e.Repository == name; });
  };

  for (const std::string& name : clonesOf(workspace)) {
    if (ctx.Done()) {
      break;
    }
    const std::string clone = platform::JoinPath(workspace, name);
    const std::string path = platform::JoinPath(out.Path, name);
    if (exists(path)) {
      // Kept from an earlier run, possibly with work in it: used as it is.
      // A worktree has a .git file of its own; without one, git would answer
      // for whatever repository holds the folder (the workspace may be one).
      if (!exists(platform::JoinPath(path, ".git"))) {
        out.LeftOut.push_back(
            {name,
             util::Errorf("%s is in the way and is no git worktree", path)});
        continue;
      }
      auto checked = git.Run(
          ctx, path, {"rev-parse", "--is-inside-work-tree"}, kQueryTimeout);
      if (!checked) {
        out.LeftOut.push_back({name, checked.error()});
        continue;
      }
      if (!recorded(name)) {
        rec.Entries.push_back({name, ""});
      }
      out.Repositories.push_back(name);
      continue;
    }
    // Gone, but the clone may still list it (the folder deleted by hand),
    // and then refuses a new worktree there.
    std::string start;
    for (const auto& e : rec.Entries) {
      if (e.Repository == name) {
        start = e.StartCommit;
      }
    }
    SavedWork saved{name, {}, 0};
    bool was_registered = false;
    if (auto st = forgetMissing(
            ctx, clone, path, start, todo_id, saved, was_registered);
        !st) {
      out.LeftOut.push_back({name, st.error()});
      continue;
    }
    if (!saved.Refs.empty()) {
      out.Saved.push_back(saved);
    }
    auto head = git.Run(
        ctx, clone, {"rev-parse", "--verify", "HEAD^{commit}"}, kQueryTimeout);
    if (!head) {
      out.LeftOut.push_back({name, head.error()});
      continue;
    }
    const std::string commit(util::TrimSpace(*head));
    if (auto added = addWorktree(ctx, clone, path, commit); !added) {
      out.LeftOut.push_back({name, added.error()});
      continue;
    }
    std::erase_if(rec.Entries,
                  [&](const auto& e) { return e.Repository == name; });
    rec.Entries.push_back({name, commit});
    out.Repositories.push_back(name);
    if (was_registered) {
      out.Remade.push_back(name);
    }
  }
  rec.UsedAt = now;
  if (auto st = writeRecord(out.Path, rec); !st) {
    return st.error();
  }
  return out;
}

ReleaseReport Worktrees::Release(const util::Context& ctx,
                                 const std::string& todo_id,
                                 util::Time now) {
  ReleaseReport report;
  const std::string folder = FolderOf(todo_id);
  std::optional<Record> rec = readRecord(folder);
  if (!rec) {
    return report;
  }
  std::vector<WorktreeRecord> staying;
  for (const WorktreeRecord& entry : rec->Entries) {
    const std::string path = platform::JoinPath(folder, entry.Repository);
    if (!exists(path)) {
      continue;
    }
    auto changes = Inspect(util::WithoutCancel(ctx), path, entry.StartCommit);
    if (!changes) {
      report.Failed.push_back({entry.Repository, changes.error()});
      staying.push_back(entry);
      continue;
    }
    const std::string clone = platform::JoinPath(workspace, entry.Repository);
    SavedWork saved{entry.Repository, {}, 0};
    if (!changes->Clean()) {
      // HEAD stays, and holds its own commits; what only its log holds
      // would go when git expires old log entries.
      util::Status st;
      {
        std::lock_guard lock(cloneLock(clone));
        st = saveWork(util::WithoutCancel(ctx),
                      path,
                      "HEAD",
                      entry.StartCommit,
                      true,
                      todo_id,
                      saved);
      }
      if (!st) {
        report.Failed.push_back({entry.Repository, st.error()});
      }
      if (!saved.Refs.empty()) {
        report.Saved.push_back(saved);
      }
      report.Kept.push_back({entry.Repository, *changes});
      staying.push_back(entry);
      continue;
    }
    auto removed =
        removeWorktree(ctx, clone, path, entry.StartCommit, todo_id, saved);
    if (!saved.Refs.empty()) {
      report.Saved.push_back(saved);
    }
    if (!removed) {
      report.Failed.push_back({entry.Repository, removed.error()});
      staying.push_back(entry);
    }
  }
  rec->Entries = std::move(staying);
  rec->UsedAt = now;
  if (auto st = writeRecord(folder, *rec); !st) {
    report.Failed.push_back({std::string(kRecordName), st.error()});
  }
  return report;
}

std::vector<std::string> Worktrees::RemoveUnused(
    const util::Context& ctx,
    util::Time now,
    std::chrono::nanoseconds retention,
    std::vector<SavedWork>& saved,
    std::vector<RepositoryFailure>& failures) {
  std::vector<std::string> removed;
  auto names = platform::ListDir(root());
  if (!names || retention <= std::chrono::nanoseconds::zero()) {
    return removed;
  }
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (ctx.Done()) {
      break;
    }
    const std::string folder = platform::JoinPath(root(), name);
    std::optional<Record> rec = readRecord(folder);
    if (!rec || now.utc - rec->UsedAt.utc < retention) {
      continue;
    }
    // Removed only as a whole, and only when no worktree holds work.
    bool all_clean = true;
    for (const WorktreeRecord& entry : rec->Entries) {
      const std::string path = platform::JoinPath(folder, entry.Repository);
      if (!exists(path)) {
        continue;
      }
      auto changes = Inspect(ctx, path, entry.StartCommit);
      if (!changes || !changes->Clean()) {
        all_clean = false;
        break;
      }
    }
    if (!all_clean) {
      continue;
    }
    std::vector<WorktreeRecord> staying;
    for (const WorktreeRecord& entry : rec->Entries) {
      const std::string path = platform::JoinPath(folder, entry.Repository);
      if (!exists(path)) {
        continue;
      }
      SavedWork kept{entry.Repository, {}, 0};
      auto st = removeWorktree(ctx,
                               platform::JoinPath(workspace, entry.Repository),
                               path,
                               entry.StartCommit,
                               rec->TodoID,
                               kept);
      if (!kept.Refs.empty()) {
        saved.push_back(std::move(kept));
      }
      if (!st) {
        failures.push_back({entry.Repository, st.error()});
        staying.push_back(entry);
      }
    }
    if (!staying.empty()) {
      rec->Entries = std::move(staying);
      (void)writeRecord(folder, *rec);
      continue;
    }
    // Only what the worker itself put there goes; anything else keeps the
    // folder, and its record, in place.
    auto left = platform::ListDir(folder);
    if (left && left->size() == 1 && left->front() == kRecordName &&
        platform::Remove(platform::JoinPath(folder, kRecordName)) &&
        platform::Remove(folder)) {
      removed.push_back(rec->TodoID);
    }
  }
  return removed;
}

std::vector<SavedRef> Worktrees::Saved(const util::Context& ctx) const {
  std::vector<SavedRef> out;
  for (const std::string& name : clonesOf(workspace)) {
    auto refs =
        git.Run(ctx,
                platform::JoinPath(workspace, name),
                {"for-each-ref",
                 "--sort=refname",
                 "--format=%(refname)%09%(objectname:short)%09%(subject)",
                 std::string(kSavedRefs)},
                kQueryTimeout);
    if (!refs) {
      continue;
    }
    for (const std::string& line : linesOf(*refs)) {
      const auto tab = line.find('\t');
      const auto second =
          line.find('\t', tab == std::string::npos ? tab : tab + 1);
      if (second == std::string::npos) {
        continue;
      }
      out.push_back({name,
                     line.substr(0, tab),
                     line.substr(tab + 1, second - tab - 1),
                     line.substr(second + 1)});
    }
  }
  return out;
}

std::vector<TodoFolderStatus> Worktrees::List(const util::Context& ctx) const {
  std::vector<TodoFolderStatus> out;
  auto names = platform::ListDir(root());
  if (!names) {
    return out;
  }
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string folder = platform::JoinPath(root(), name);
    std::optional<Record> rec = readRecord(folder);
    if (!rec) {
      continue;
    }
    TodoFolderStatus status;
    status.TodoID = rec->TodoID;
    status.Path = folder;
    status.UsedAt = rec->UsedAt;
    for (const WorktreeRecord& entry : rec->Entries) {
      const std::string path = platform::JoinPath(folder, entry.Repository);
      if (!exists(path)) {
        continue;
      }
      WorktreeStatus wt;
      wt.Repository = entry.Repository;
      if (auto changes = Inspect(ctx, path, entry.StartCommit)) {
        wt.Changes = *changes;
      }
      status.Worktrees.push_back(std::move(wt));
    }
    out.push_back(std::move(status));
  }
  return out;
}

}  // namespace pm::workspace
