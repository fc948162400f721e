// Todo folders against real repositories and the real git.
#include "workspace/worktrees.hpp"

#include "platform/paths.hpp"
#include "support/child.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace pm::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RunGit;

util::Time At(std::chrono::hours since_epoch) {
  return util::Time{util::SysNanos(since_epoch), 0};
}

class WorktreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = Git::Find();
    ASSERT_TRUE(found) << found.error().Message();
    git_ = *found;
    ws_ = dir_.File("ws");
    api_start_ = test::MakeRepo(ws_ + "/api");
    web_start_ = test::MakeRepo(ws_ + "/web");
    test::AddOrigin(ws_ + "/api", dir_.File("origin-api.git"));
    test::AddOrigin(ws_ + "/web", dir_.File("origin-web.git"));
    dir_.Write("ws/notes/todo.txt", "not a repository\n");
    dir_.Write("ws/loose-file.txt", "neither\n");
  }

  Worktrees Folders() { return Worktrees(*git_, ws_); }

  // Where the clone keeps its worktrees, as git lists them.
  std::string WorktreeList(const std::string& clone) {
    return RunGit(ws_ + "/" + clone, {"worktree", "list", "--porcelain"});
  }

  test::TempDir dir_;
  std::optional<Git> git_;
  std::string ws_;
  std::string api_start_;
  std::string web_start_;
};

TEST_F(WorktreesTest,
       EveryCloneAppearsAsADetachedWorktreeAndTheClonesStayAsTheyWere) {
  Worktrees folders = Folders();
  auto prepared = folders.Prepare(util::Context(), "7", At(1000h));
  ASSERT_TRUE(prepared) << prepared.error().Message();

  EXPECT_EQ(prepared->Path, ws_ + "/.pm-worktrees/7");
  EXPECT_EQ(prepared->Repositories, (std::vector<std::string>{"api", "web"}));
  EXPECT_TRUE(prepared->LeftOut.empty());
  EXPECT_EQ(test::Names(prepared->Path),
            (std::vector<std::string>{".pm-todo.json", "api", "web"}));
  EXPECT_EQ(test::HeadOf(prepared->Path + "/api"), api_start_);
  EXPECT_EQ(RunGit(prepared->Path + "/api", {"branch", "--show-current"}), "");
  EXPECT_EQ(test::ReadFile(prepared->Path + "/web/README.md"), "hello\n");
  // The user's clones keep their branch and a clean tree.
  for (const char* clone : {"api", "web"}) {
    EXPECT_EQ(RunGit(ws_ + "/" + clone, {"branch", "--show-current"}),
              "main\n");
    EXPECT_EQ(RunGit(ws_ + "/" + clone, {"status", "--porcelain"}), "");
  }

  // Made once: a second call uses what is there.
  test::RunGit(prepared->Path + "/api", {"checkout", "-q", "-b", "fix/x"});
  auto again = folders.Prepare(util::Context(), "7", At(1001h));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Repositories, prepared->Repositories);
  EXPECT_EQ(RunGit(prepared->Path + "/api", {"branch", "--show-current"}),
            "fix/x\n");
}

TEST_F(WorktreesTest, ACloneWithoutACommitIsLeftOutAndTheOthersAreMade) {
  fs::create_directories(ws_ + "/empty");
  RunGit(ws_ + "/empty", {"init", "-q"});

  auto prepared = Folders().Prepare(util::Context(), "7", At(1000h));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->Repositories, (std::vector<std::string>{"api", "web"}));
  ASSERT_EQ(prepared->LeftOut.size(), 1U);
  EXPECT_EQ(prepared->LeftOut[0].Repository, "empty");
  EXPECT_NE(prepared->LeftOut[0].Cause.Message().find("git rev-parse"),
            std::string::npos)
      << prepared->LeftOut[0].Cause.Message();
  EXPECT_FALSE(fs::exists(prepared->Path + "/empty"));
}

TEST_F(WorktreesTest, AFolderInTheWayIsLeftAloneAndItsCloneLeftOut) {
  // The workspace itself is a repository here: git must not take the
  // stray folder for a part of it.
  RunGit(ws_, {"init", "-q"});
  dir_.Write("ws/.pm-worktrees/7/api/mine.txt", "the user's\n");
  auto prepared = Folders().Prepare(util::Context(), "7", At(1000h));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->Repositories, (std::vector<std::string>{"web"}));
  ASSERT_EQ(prepared->LeftOut.size(), 1U);
  EXPECT_EQ(prepared->LeftOut[0].Repository, "api");
  EXPECT_EQ(test::Names(prepared->Path + "/api"),
            (std::vector<std::string>{"mine.txt"}));
}

TEST_F(WorktreesTest, ReleaseRemovesWhatHoldsNoWorkAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::string repo;
    std::function<void(const std::string& wt)> work;
    bool kept;
    WorktreeChanges changes;
  };
  const std::vector<Case> cases = {
      {"untouched", "api", [](const std::string&) {}, false, {}},
      {"only ignored output",
       "api",
       [](const std::string& wt) {
         RunGit(wt, {"checkout", "-q", "-b", "build"});
         std::ofstream(wt + "/.gitignore") << "out/\n";
         RunGit(wt, {"add", ".gitignore"});
         RunGit(wt, {"commit", "-q", "-m", "ignore out"});
         RunGit(wt, {"push", "-q", "origin", "build"});
         fs::create_directories(wt + "/out");
         std::ofstream(wt + "/out/app") << "built\n";
       },
       false,
       {}},
      {"a new file",
       "api",
       [](const std::string& wt) { std::ofstream(wt + "/new.txt") << "x\n"; },
       true,
       {.Uncommitted = 1, .Unpushed = 0}},
      {"an edited file",
       "web",
       [](const std::string& wt) {
         std::ofstream(wt + "/README.md") << "changed\n";
       },
       true,
       {.Uncommitted = 1, .Unpushed = 0}},
      {"a commit on a branch never pushed",
       "web",
       [](const std::string& wt) {
         RunGit(wt, {"checkout", "-q", "-b", "fix/local"});
         RunGit(wt, {"commit", "-q", "--allow-empty", "-m", "work"});
       },
       true,
       {.Uncommitted = 0, .Unpushed = 1}},
      {"a commit pushed",
       "web",
       [](const std::string& wt) {
         RunGit(wt, {"checkout", "-q", "-b", "fix/pushed"});
         RunGit(wt, {"commit", "-q", "--allow-empty", "-m", "work"});
         RunGit(wt, {"push", "-q", "origin", "fix/pushed"});
       },
       false,
       {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Worktrees folders = Folders();
    const std::string todo = "todo-" + std::to_string(i);
    auto prepared = folders.Prepare(util::Context(), todo, At(1000h));
    ASSERT_TRUE(prepared) << prepared.error().Message();
    const std::string wt = prepared->Path + "/" + c.repo;
    c.work(wt);

    const ReleaseReport report =
        folders.Release(util::Context(), todo, At(1001h));
    EXPECT_TRUE(report.Failed.empty())
        << report.Failed.front().Repository << ": "
        << report.Failed.front().Cause.Message();
    const bool kept = fs::exists(wt);
    EXPECT_EQ(kept, c.kept);
    const auto entry = std::find_if(
        report.Kept.begin(), report.Kept.end(), [&](const KeptWorktree& k) {
          return k.Repository == c.repo;
        });
    ASSERT_EQ(entry != report.Kept.end(), c.kept);
    if (c.kept) {
      EXPECT_EQ(entry->Changes.Uncommitted, c.changes.Uncommitted);
      EXPECT_EQ(entry->Changes.Unpushed, c.changes.Unpushed);
      // Kept as it is, and the next run of the todo gets it back.
      auto again = folders.Prepare(util::Context(), todo, At(1002h));
      ASSERT_TRUE(again);
      EXPECT_TRUE(fs::exists(wt));
      EXPECT_FALSE(
          folders.Release(util::Context(), todo, At(1003h)).Kept.empty());
    } else {
      EXPECT_EQ(WorktreeList(c.repo).find(wt), std::string::npos);
    }
  }
  // No branch is ever deleted.
  const std::string branches = RunGit(ws_ + "/web", {"branch", "--list"});
  EXPECT_NE(branches.find("fix/local"), std::string::npos);
  EXPECT_NE(branches.find("fix/pushed"), std::string::npos);
}

TEST_F(WorktreesTest, ARecordTheAgentRewroteNeitherHidesWorkNorNamesAPath) {
  // The record lies in the folder the agent works in: what it says of a
  // worktree's start must not turn into a git option, nor its repository
  // into a path outside the folder.
  struct Case {
    std::string name;
    std::string repository;  // of api's entry
    std::string start;       // of api's entry
  };
  const std::vector<Case> cases = {
      {"a start that is an option", "api", "--all"},
      {"a start that is a ref", "api", "main"},
      {"a repository that climbs out", "../../api", "--all"},
      {"a repository with a separator", "api/../api", "--all"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Worktrees folders = Folders();
    const std::string todo = "rec-" + std::to_string(i);
    auto prepared = folders.Prepare(util::Context(), todo, At(1000h));
    ASSERT_TRUE(prepared) << prepared.error().Message();
    const std::string wt = prepared->Path + "/api";
    // Work on no branch: only the worktree's HEAD holds it.
    RunGit(
        wt,
        {"commit", "-q", "--allow-empty", "-m", "work " + std::to_string(i)});
    const std::string work = test::HeadOf(wt);
    std::ofstream(prepared->Path + "/.pm-todo.json", std::ios::trunc)
        << R"({"todo_id": ")" << todo
        << R"(", "used_at": "2026-01-01T00:00:00Z", "worktrees": [)"
        << R"({"repository": ")" << c.repository << R"(", "start_commit": ")"
        << c.start << R"("}, {"repository": "web", "start_commit": ")"
        << web_start_ << R"("}]})";

    const ReleaseReport report =
        folders.Release(util::Context(), todo, At(1001h));
    EXPECT_TRUE(report.Failed.empty())
        << report.Failed.front().Repository << ": "
        << report.Failed.front().Cause.Message();
    // The work is still held: by the worktree, or by a ref of the clone.
    const bool in_worktree = fs::exists(wt) && test::HeadOf(wt) == work;
    const bool in_ref =
        !RunGit(ws_ + "/api", {"for-each-ref", "--contains", work}).empty();
    EXPECT_TRUE(in_worktree || in_ref);
    // web, recorded truly and holding nothing, goes as it should.
    EXPECT_FALSE(fs::exists(prepared->Path + "/web"));
  }
  // The clones themselves are as they were.
  for (const char* clone : {"api", "web"}) {
    EXPECT_EQ(RunGit(ws_ + "/" + clone, {"branch", "--show-current"}),
              "main\n");
  }
}

TEST_F(WorktreesTest, UnusedFoldersGoAfterTheRetentionTimeUnlessTheyHoldWork) {
  Worktrees folders = Folders();
  const auto prepare = [&](const std::string& todo, std::chrono::hours at) {
    auto prepared = folders.Prepare(util::Context(), todo, At(at));
    EXPECT_TRUE(prepared);
    return prepared ? prepared->Path : std::string();
  };
  const std::string old_clean = prepare("old-clean", 1000h);
  const std::string old_dirty = prepare("old-dirty", 1000h);
  std::ofstream(old_dirty + "/api/draft.txt") << "unfinished\n";
  const std::string recent = prepare("recent", 1000h + 24h * 19);
  std::ofstream(old_clean + "/user-notes.txt") << "mine\n";
  const std::string old_clean_too = prepare("old-clean-too", 1000h);

  // A commit only the HEAD log of a folder about to go holds.
  RunGit(old_clean_too + "/web", {"commit", "-q", "--allow-empty", "-m", "w"});
  const std::string work = test::HeadOf(old_clean_too + "/web");
  RunGit(old_clean_too + "/web", {"checkout", "-q", "origin/main"});

  std::vector<SavedWork> saved;
  std::vector<RepositoryFailure> failures;
  const auto now = At(1000h + 24h * 20);
  EXPECT_TRUE(
      folders.RemoveUnused(util::Context(), now, 0h, saved, failures).empty());
  EXPECT_TRUE(fs::exists(old_clean_too));

  const auto removed =
      folders.RemoveUnused(util::Context(), now, 24h * 14, saved, failures);
  EXPECT_TRUE(failures.empty());
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].Repository, "web");
  EXPECT_EQ(saved[0].Commits, 1);
  EXPECT_EQ(saved[0].Refs,
            (std::vector<std::string>{"refs/pm-client/saved/old-clean-too/1"}));
  EXPECT_EQ(RunGit(ws_ + "/web", {"rev-parse", saved[0].Refs[0]}), work + "\n");
  EXPECT_EQ(removed, (std::vector<std::string>{"old-clean-too"}));
  EXPECT_FALSE(fs::exists(old_clean_too));
  EXPECT_EQ(WorktreeList("api").find(old_clean_too), std::string::npos);
  // Work is never removed; nor is a file the user put there, though the
  // worktrees beside it, which held nothing, are.
  EXPECT_EQ(test::ReadFile(old_dirty + "/api/draft.txt"), "unfinished\n");
  EXPECT_TRUE(fs::exists(recent + "/api"));
  EXPECT_EQ(test::ReadFile(old_clean + "/user-notes.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(old_clean + "/api"));
}

TEST_F(WorktreesTest, ListTellsWhatEachFolderHolds) {
  Worktrees folders = Folders();
  auto prepared = folders.Prepare(util::Context(), "T-42", At(1000h));
  ASSERT_TRUE(prepared);
  std::ofstream(prepared->Path + "/web/README.md") << "changed\n";
  RunGit(prepared->Path + "/api", {"commit", "-q", "--allow-empty", "-m", "x"});

  const auto list = folders.List(util::Context());
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].TodoID, "T-42");
  EXPECT_EQ(list[0].UsedAt, At(1000h));
  ASSERT_EQ(list[0].Worktrees.size(), 2U);
  EXPECT_EQ(list[0].Worktrees[0].Repository, "api");
  ASSERT_TRUE(list[0].Worktrees[0].Changes);
  EXPECT_EQ(list[0].Worktrees[0].Changes->Unpushed, 1);
  ASSERT_TRUE(list[0].Worktrees[1].Changes);
  EXPECT_EQ(list[0].Worktrees[1].Changes->Uncommitted, 1);
}

// Whether `commit` is still in `repo` after git has dropped every log entry
// and every object nothing references.
bool SurvivesGc(const std::string& repo, const std::string& commit) {
  RunGit(repo,
         {"reflog",
          "expire",
          "--expire=now",
          "--expire-unreachable=now",
          "--all"});
  RunGit(repo, {"gc", "-q", "--prune=now"});
  test::ChildOptions opts;
  opts.argv = {"git", "-C", repo, "cat-file", "-e", commit + "^{commit}"};
  opts.separate_err = true;
  return test::RunChild(opts, 60s).status == 0;
}

TEST_F(WorktreesTest, CommitsNoBranchHoldsAreSavedBeforeTheirWorktreeGoes) {
  struct Case {
    std::string name;
    // Works in the worktree; returns the commits that must survive.
    std::function<std::vector<std::string>(const std::string& wt)> work;
    bool kept;
    std::size_t refs;
  };
  // Commits of equal parent, message and time are one: each case's differ.
  std::string tag;
  const auto commit = [&tag](const std::string& wt, const std::string& msg) {
    RunGit(wt, {"commit", "-q", "--allow-empty", "-m", msg + tag});
    return test::HeadOf(wt);
  };
  const std::vector<Case> cases = {
      {"a commit left behind by a checkout of origin/main",
       [&](const std::string& wt) {
         const std::string x = commit(wt, "work");
         RunGit(wt, {"checkout", "-q", "origin/main"});
         return std::vector<std::string>{x};
       },
       false,
       1},
      {"three commits in a row, then back to the start",
       [&](const std::string& wt) {
         const std::string a = commit(wt, "a");
         commit(wt, "b");
         const std::string c = commit(wt, "c");
         RunGit(wt, {"checkout", "-q", "HEAD~3"});
         return std::vector<std::string>{a, c};
       },
       false,
       1},
      {"two lines of work",
       [&](const std::string& wt) {
         const std::string a = commit(wt, "a");
         RunGit(wt, {"checkout", "-q", "origin/main"});
         const std::string b = commit(wt, "b");
         RunGit(wt, {"checkout", "-q", "origin/main"});
         return std::vector<std::string>{a, b};
       },
       false,
       2},
      {"a commit on detached HEAD, left there",
       [&](const std::string& wt) {
         return std::vector<std::string>{commit(wt, "work")};
       },
       true,
       0},
      {"a commit in the log of a worktree kept for a new file",
       [&](const std::string& wt) {
         const std::string x = commit(wt, "work");
         RunGit(wt, {"checkout", "-q", "origin/main"});
         std::ofstream(wt + "/new.txt") << "x\n";
         return std::vector<std::string>{x};
       },
       true,
       1},
      {"a commit on a branch that was then deleted",
       [&](const std::string& wt) {
         RunGit(wt, {"checkout", "-q", "-b", "gone"});
         const std::string x = commit(wt, "work");
         RunGit(wt, {"checkout", "-q", "--detach", "origin/main"});
         RunGit(wt, {"branch", "-q", "-D", "gone"});
         return std::vector<std::string>{x};
       },
       false,
       1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    tag = i == 0 ? "" : " " + std::to_string(i);
    Worktrees folders = Folders();
    // An id that is no plain name: its refs take the folder's name, '+'
    // in place of '~'.
    const std::string todo = "T-" + std::to_string(i);
    auto prepared = folders.Prepare(util::Context(), todo, At(1000h));
    ASSERT_TRUE(prepared) << prepared.error().Message();
    const std::string wt = prepared->Path + "/api";
    const std::vector<std::string> work = c.work(wt);

    const ReleaseReport report =
        folders.Release(util::Context(), todo, At(1001h));
    EXPECT_TRUE(report.Failed.empty()) << report.Failed.front().Cause.Message();
    EXPECT_EQ(fs::exists(wt), c.kept);
    std::string prefix = "refs/pm-client/saved/" +
                         fs::path(prepared->Path).filename().string() + "/";
    std::replace(prefix.begin(), prefix.end(), '~', '+');
    if (c.refs == 0) {
      EXPECT_TRUE(report.Saved.empty());
    } else {
      ASSERT_EQ(report.Saved.size(), 1U);
      EXPECT_EQ(report.Saved[0].Repository, "api");
      EXPECT_EQ(report.Saved[0].Refs.size(), c.refs);
      for (const std::string& ref : report.Saved[0].Refs) {
        EXPECT_EQ(ref.rfind(prefix, 0), 0U) << ref;
      }
    }
    // Once saved, not saved again.
    if (c.kept) {
      EXPECT_TRUE(
          folders.Release(util::Context(), todo, At(1002h)).Saved.empty());
    }
    if (c.kept) {
      // The worktree goes; the commits stay.
      fs::remove_all(wt + "/new.txt");
      RunGit(wt, {"checkout", "-q", "origin/main"});
      folders.Release(util::Context(), todo, At(1003h));
      EXPECT_FALSE(fs::exists(wt));
    }
    for (const std::string& x : work) {
      EXPECT_TRUE(SurvivesGc(ws_ + "/api", x)) << x;
    }
  }
  // The status command's list: clone, ref, commit and subject.
  const std::vector<SavedRef> listed = Folders().Saved(util::Context());
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].Repository, "api");
  EXPECT_EQ(listed[0].Ref.rfind("refs/pm-client/saved/t-0+", 0), 0U)
      << listed[0].Ref;
  EXPECT_EQ(listed[0].Subject, "work");
  EXPECT_FALSE(listed[0].Commit.empty());
}

// More lines of work than one git command line takes at once.
TEST_F(WorktreesTest, ALongHeadLogIsSavedWhole) {
  Worktrees folders = Folders();
  auto prepared = folders.Prepare(util::Context(), "7", At(1000h));
  ASSERT_TRUE(prepared);
  test::ChildOptions opts;
  opts.argv = {"sh",
               "-c",
               "for i in $(seq 1 205); do git commit -q --allow-empty -m w$i "
               "&& git checkout -q origin/main || exit 1; done"};
  opts.dir = prepared->Path + "/api";
  opts.separate_err = true;
  const test::ChildResult made = test::RunChild(opts, 120s);
  ASSERT_EQ(made.status, 0) << made.err;

  const ReleaseReport report = folders.Release(util::Context(), "7", At(1001h));
  EXPECT_TRUE(report.Failed.empty()) << report.Failed.front().Cause.Message();
  ASSERT_EQ(report.Saved.size(), 1U);
  EXPECT_EQ(report.Saved[0].Commits, 205);
  EXPECT_EQ(report.Saved[0].Refs.size(), 205U);
  EXPECT_EQ(report.Saved[0].Refs.back(), "refs/pm-client/saved/7/205");
  EXPECT_FALSE(fs::exists(prepared->Path + "/api"));
  EXPECT_EQ(RunGit(ws_ + "/api",
                   {"log", "-1", "--format=%s", "refs/pm-client/saved/7/205"}),
            "w1\n");
}

TEST_F(WorktreesTest, ADeletedTodoFolderIsMadeAgainWithEveryClone) {
  Worktrees folders = Folders();
  auto seven = folders.Prepare(util::Context(), "7", At(1000h));
  auto eight = folders.Prepare(util::Context(), "8", At(1000h));
  ASSERT_TRUE(seven && eight);
  // A commit that only the deleted worktree's HEAD log held.
  RunGit(seven->Path + "/api", {"commit", "-q", "--allow-empty", "-m", "w"});
  const std::string work = test::HeadOf(seven->Path + "/api");
  RunGit(seven->Path + "/api", {"checkout", "-q", "origin/main"});
  // Deleted by hand to free disk: git still lists every worktree.
  fs::remove_all(ws_ + "/.pm-worktrees");

  auto again = folders.Prepare(util::Context(), "7", At(1001h));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->LeftOut.empty()) << again->LeftOut.front().Cause.Message();
  EXPECT_EQ(again->Repositories, (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(again->Remade, (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(test::HeadOf(again->Path + "/web"), web_start_);
  ASSERT_EQ(again->Saved.size(), 1U);
  EXPECT_EQ(again->Saved[0].Repository, "api");
  EXPECT_EQ(again->Saved[0].Commits, 1);
  EXPECT_TRUE(SurvivesGc(ws_ + "/api", work));
  // Only that registration went: todo 8's are still listed (for git's own
  // prune, or the todo's next run), each path once.
  const std::string list = WorktreeList("api");
  EXPECT_NE(list.find(eight->Path + "/api"), std::string::npos) << list;
  EXPECT_EQ(list.find(seven->Path + "/api"), list.rfind(seven->Path + "/api"))
      << list;

  // Released and made again as any other.
  EXPECT_TRUE(folders.Release(util::Context(), "7", At(1002h)).Failed.empty());
  auto third = folders.Prepare(util::Context(), "7", At(1003h));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Remade.empty());
  EXPECT_EQ(third->Repositories, (std::vector<std::string>{"api", "web"}));
}

TEST_F(WorktreesTest,
       FoldersOfOneCloneAreMadeAndRemovedInParallelWithoutLockFailures) {
  Worktrees folders = Folders();
  constexpr int kTodos = 6;
  std::vector<std::optional<util::Error>> errors(kTodos);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTodos; ++i) {
      threads.emplace_back([&, i] {
        const std::string todo = "p" + std::to_string(i);
        auto prepared = folders.Prepare(util::Context(), todo, At(1000h));
        if (!prepared) {
          errors[i] = prepared.error();
          return;
        }
        if (!prepared->LeftOut.empty()) {
          errors[i] = prepared->LeftOut.front().Cause;
          return;
        }
        const ReleaseReport report =
            folders.Release(util::Context(), todo, At(1001h));
        if (!report.Failed.empty()) {
          errors[i] = report.Failed.front().Cause;
        }
      });
    }
  }
  for (int i = 0; i < kTodos; ++i) {
    EXPECT_FALSE(errors[i]) << "todo " << i << ": " << errors[i]->Message();
  }
  EXPECT_EQ(WorktreeList("api").find(".pm-worktrees"), std::string::npos);
}

}  // namespace
}  // namespace pm::workspace
