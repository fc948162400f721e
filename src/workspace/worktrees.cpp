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

// The record of the folder `dir`; none when it is missing or damaged (a
// folder without a readable record is not one the worker made).
std::optional<Record> readRecord(const std::string& dir) {
  auto text = platform::ReadFile(platform::JoinPath(dir, kRecordName));
  if (!text) {
    return std::nullopt;
  }
  Record rec;
  if (!json::ParseInto(*text, rec, kRecordFields) || rec.TodoID.empty()) {
    return std::nullopt;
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
  return platform::JoinPath(root(), TodoFolderName(todo_id));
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

util::Status Worktrees::removeWorktree(const util::Context& ctx,
                                       const std::string& clone,
                                       const std::string& path) {
  std::lock_guard lock(cloneLock(clone));
  const util::Context closing = util::WithoutCancel(ctx);
  // Never forced: git itself refuses a worktree with changes.
  if (auto removed =
          git.Run(closing, clone, {"worktree", "remove", path}, kChangeTimeout);
      !removed) {
    return removed.error();
  }
  (void)git.Run(closing, clone, {"worktree", "prune"}, kChangeTimeout);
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
    if (!changes->Clean()) {
      report.Kept.push_back({entry.Repository, *changes});
      staying.push_back(entry);
      continue;
    }
    if (auto removed = removeWorktree(
            ctx, platform::JoinPath(workspace, entry.Repository), path);
        !removed) {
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
      if (auto st = removeWorktree(
              ctx, platform::JoinPath(workspace, entry.Repository), path);
          !st) {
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
