// Parallel runs in their todos' own folders of git worktrees, against real
// repositories, the real git and the development server: a harness that
// works in its folder the way the routine says (branch, edit, commit) must
// never see another run's changes, and no work may be lost.
#include "harness/claude/claude_launch.hpp"
#include "runner/worker_fixture.hpp"
#include "support/child.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace pm::runner {
namespace {

namespace fs = std::filesystem;
using test::RunGit;

constexpr const char* kSession7 = "77777777-1111-4222-8333-944455556666";

// The folder's last path element: the todo id for the plain ids used here.
std::string Base(const std::string& dir) {
  return fs::path(dir).filename().string();
}

// Runs git in `dir`; a failure is the harness's failure, as a refused commit
// would be for the tool.
std::optional<util::Error> Git(const std::string& dir,
                               const std::vector<std::string>& args) {
  test::ChildOptions opts;
  opts.argv = {"git", "-C", dir};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  const test::ChildResult r = test::RunChild(opts, 60s);
  if (r.status != 0) {
    return util::Error::New("git " + args.front() + ": " + r.out);
  }
  return std::nullopt;
}

class IsolationTest : public WorkerTest {
 protected:
  void SetUp() override {
    ws_ = dir_.path().string();
    start_ = test::MakeRepo(ws_ + "/app");
    test::AddOrigin(ws_ + "/app", dir_.File("origin-app.git"));
    dir_.Write(".claude/settings.json", "{\"permissions\":{}}\n");
  }

  // Works the way the routine says, in the launch's folder: a branch of its
  // own in the clone's worktree, a file named after the todo, a pause in
  // which the other runs work too, a commit. `finish` decides what is left.
  void WorkLikeTheRoutine(
      std::function<void(const std::string& todo, const std::string& wt)>
          finish = {}) {
    harness_->script = [this, finish](const harness::LaunchSpec& spec) {
      const std::string todo = Base(spec.Dir);
      const std::string wt = spec.Dir + "/app";
      Script s{{"working on " + todo}, FinishedResult(""), {}, false, {}};
      s.result.sessionID = "session-" + todo;
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"checkout", "-q", "-b", "todo-" + todo}}) {
        if (auto err = Git(wt, step)) {
          s.error = *err;
          return s;
        }
      }
      std::ofstream(wt + "/" + todo + ".txt") << "work of " << todo << "\n";
      std::this_thread::sleep_for(300ms);
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"add", todo + ".txt"},
               {"commit", "-q", "-m", "feat: " + todo}}) {
        if (auto err = Git(wt, step)) {
          s.error = *err;
          return s;
        }
      }
      if (finish) {
        finish(todo, wt);
      }
      return s;
    };
  }

  // The files branch `todo-<id>` adds to main in the clone.
  std::string FilesOfBranch(const std::string& todo) {
    return RunGit(ws_ + "/app",
                  {"diff", "--name-only", "main", "todo-" + todo});
  }

  void ThreeTodos(std::int64_t concurrency);

  std::string ws_;
  std::string start_;
};

// Three todos on one repository at `concurrency`: todo 1 pushes its branch,
// todo 2 leaves a commit only here, todo 3 also an uncommitted file.
void IsolationTest::ThreeTodos(std::int64_t concurrency) {
  {
    Start({NewTodo("1"), NewTodo("2"), NewTodo("3")}, concurrency);
    WorkLikeTheRoutine([](const std::string& todo, const std::string& wt) {
      if (todo == "1") {
        (void)Git(wt, {"push", "-q", "origin", "todo-1"});
      }
      if (todo == "3") {
        std::ofstream(wt + "/notes.txt") << "not committed yet\n";
      }
    });

    ASSERT_TRUE(runner_->Once(util::Context(), ""));

    EXPECT_EQ(harness_->maxRunning(), concurrency);
    for (const auto& run : Runs()) {
      EXPECT_EQ(run.status, "finished") << "todo " << run.todo_id;
    }
    for (const char* todo : {"1", "2", "3"}) {
      EXPECT_EQ(FilesOfBranch(todo), std::string(todo) + ".txt\n")
          << "branch of todo " << todo;
    }
    std::set<std::string> dirs;
    for (const auto& launch : harness_->launches()) {
      dirs.insert(launch.Dir);
      EXPECT_EQ(harness::claude::workspaceSettingsFile(launch),
                ws_ + "/.claude/settings.json");
    }
    EXPECT_EQ(dirs.size(), 3U);
    // The user's own checkout is as it was.
    EXPECT_EQ(RunGit(ws_ + "/app", {"branch", "--show-current"}), "main\n");
    EXPECT_EQ(RunGit(ws_ + "/app", {"status", "--porcelain"}), "");
    EXPECT_EQ(test::HeadOf(ws_ + "/app"), start_);
    // Pushed work leaves nothing behind; work that exists only here stays.
    EXPECT_FALSE(fs::exists(ws_ + "/.pm-worktrees/1/app"));
    EXPECT_TRUE(fs::exists(ws_ + "/.pm-worktrees/2/app/2.txt"));
    EXPECT_TRUE(fs::exists(ws_ + "/.pm-worktrees/3/app/notes.txt"));
    EXPECT_TRUE(
        Logged("msg=\"worktree kept — it holds work\" todo=2 repository=app "
               "uncommitted=0 unpushed=1"));
    EXPECT_TRUE(
        Logged("msg=\"worktree kept — it holds work\" todo=3 repository=app "
               "uncommitted=1 unpushed=1"));
  }
}

TEST_F(IsolationTest, TwoRunsAtATimeOnOneRepositoryNeverTouchEachOthersWork) {
  ThreeTodos(2);
}

TEST_F(IsolationTest, ThreeRunsAtOnceOnOneRepositoryNeverTouchEachOthersWork) {
  ThreeTodos(3);
}

TEST_F(IsolationTest, ASessionIsResumedInTheFolderItRanIn) {
  devserver::Todo legacy = NewTodo("8");
  legacy.agent_session_id = kSession;  // ran in the workspace, long ago
  Start({NewTodo("7"), legacy}, 2);
  harness_->script = [](const harness::LaunchSpec& spec) {
    const std::string todo =
        Base(spec.Dir) == "8" || spec.Resume == kSession ? "8" : "7";
    return Script{
        {}, FinishedResult(todo == "7" ? kSession7 : kSession), {}, false, {}};
  };
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  ASSERT_TRUE(runner_->Once(util::Context(), ""));

  std::map<std::string, std::vector<harness::LaunchSpec>> by_session;
  for (const auto& l : harness_->launches()) {
    by_session[l.Resume].push_back(l);
  }
  // Todo 7: a fresh session in its own folder, then resumed there.
  ASSERT_EQ(by_session[kSession7].size(), 1U);
  EXPECT_EQ(by_session[kSession7][0].Dir, ws_ + "/.pm-worktrees/7");
  // Todo 8: its session ran in the workspace and goes on there, both times.
  ASSERT_EQ(by_session[kSession].size(), 2U);
  for (const auto& l : by_session[kSession]) {
    EXPECT_EQ(l.Dir, ws_);
    // The rules hold there too, trusted workspace or not.
    EXPECT_EQ(harness::claude::workspaceSettingsFile(l),
              ws_ + "/.claude/settings.json");
  }
}

TEST_F(IsolationTest, ASessionWhoseFolderIsGoneStartsFresh) {
  devserver::Todo todo = NewTodo("7");
  todo.agent_session_id = kSession;
  Start({todo}, 2);
  workspace::SessionIndex index(ws_);
  workspace::SessionPlace gone;
  gone.SessionID = kSession;
  gone.Harness = "claude-code";
  gone.Dir = ws_ + "/moved-away";
  ASSERT_TRUE(index.Record(gone));

  ASSERT_TRUE(runner_->Once(util::Context(), ""));

  const auto launches = harness_->launches();
  ASSERT_EQ(launches.size(), 1U);
  EXPECT_EQ(launches[0].Resume, "");
  EXPECT_EQ(launches[0].Dir, ws_ + "/.pm-worktrees/7");
  EXPECT_TRUE(Logged("msg=\"session not resumable — starting fresh\" session=" +
                     std::string(kSession)));
}

// A todo folder removed for want of use takes along what the Gemini CLI
// kept of it, once no session of the index will be resumed there: a
// session noted there keeps it (the folder is made again to resume it).
TEST_F(IsolationTest, ARemovedTodoFolderTakesTheToolsProjectAlong) {
  const std::string home = dir_.File("home");
  test::ScopedEnv env({{"HOME", home}, {"GEMINI_CLI_HOME", ""}});
  Start({NewTodo("7"), NewTodo("8")}, 2);
  harness_->script = [](const harness::LaunchSpec& spec) {
    // Only todo 8's run leaves a session.
    return Script{{},
                  FinishedResult(Base(spec.Dir) == "8" ? kSession7 : ""),
                  {},
                  false,
                  {}};
  };
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  ASSERT_TRUE(fs::exists(ws_ + "/.pm-worktrees/7"));
  // What the tool keeps of each folder it ran in, and of one of the user's.
  nlohmann::json projects = nlohmann::json::object();
  for (const std::string todo : {"7", "8", "mine"}) {
    const std::string root =
        todo == "mine" ? dir_.File("mine")
                       : fs::canonical(ws_ + "/.pm-worktrees/" + todo).string();
    projects[root] = todo;
    for (const char* base : {"tmp", "history"}) {
      dir_.Write(
          "home/.gemini/" + std::string(base) + "/" + todo + "/.project_root",
          root);
    }
  }
  dir_.Write("home/.gemini/projects.json",
             nlohmann::json{{"projects", projects}}.dump(2));

  clock_->Advance(std::chrono::hours(24 * 15));
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  EXPECT_TRUE(Logged("msg=\"unused todo folder removed\" todo=7"));
  EXPECT_TRUE(Logged("msg=\"unused todo folder removed\" todo=8"));
  EXPECT_FALSE(fs::exists(home + "/.gemini/tmp/7"));
  EXPECT_FALSE(fs::exists(home + "/.gemini/history/7"));
  EXPECT_TRUE(fs::exists(home + "/.gemini/tmp/8/.project_root"));
  EXPECT_TRUE(fs::exists(home + "/.gemini/tmp/mine/.project_root"));
  projects.erase(fs::canonical(ws_ + "/.pm-worktrees").string() + "/7");
  EXPECT_EQ(nlohmann::json::parse(dir_.Read("home/.gemini/projects.json"))
                .at("projects"),
            projects);
}

// Deleting .pm-worktrees by hand (to free disk) leaves git listing the
// worktrees; the todo's next run still gets every clone, and what was only
// in a deleted worktree's HEAD log is saved.
TEST_F(IsolationTest, ADeletedTodoFolderIsMadeAgainForTheNextRun) {
  Start({NewTodo("7")}, 2);
  std::vector<bool> had_clone;
  harness_->script = [&had_clone](const harness::LaunchSpec& spec) {
    const std::string wt = spec.Dir + "/app";
    had_clone.push_back(fs::exists(wt + "/README.md"));
    if (had_clone.size() == 1) {
      (void)Git(wt, {"commit", "-q", "--allow-empty", "-m", "detached work"});
      (void)Git(wt, {"checkout", "-q", "origin/main"});
      std::ofstream(wt + "/draft.txt") << "kept\n";
    }
    return Script{{}, FinishedResult(""), {}, false, {}};
  };
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  ASSERT_TRUE(fs::exists(ws_ + "/.pm-worktrees/7/app/draft.txt"));
  fs::remove_all(ws_ + "/.pm-worktrees");

  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  EXPECT_EQ(had_clone, (std::vector<bool>{true, true}));
  EXPECT_TRUE(Logged("msg=\"worktree made again — its folder was gone\""));
  EXPECT_FALSE(Logged("repository left out of the run"));
  EXPECT_TRUE(
      Logged("msg=\"commits saved — no branch held them\" todo=7 "
             "repository=app count=1 ref=refs/pm-client/saved/7/1"));
  EXPECT_EQ(RunGit(ws_ + "/app",
                   {"log", "-1", "--format=%s", "refs/pm-client/saved/7/1"}),
            "detached work\n");
}

// The session index is a file in the workspace: a folder it names is only
// followed when it is the workspace or one of its own todo folders.
TEST_F(IsolationTest, ASessionIndexNamingAnotherFolderIsNotFollowed) {
  struct Case {
    std::string name;
    std::string dir;
    std::string todo_id;
  };
  const std::vector<Case> cases = {
      {"the root", "/", ""},
      {"the workspace's parent", ws_ + "/..", ""},
      {"the parent, as a todo's", ws_ + "/..", "7"},
      {"a way out of the todo folder", ws_ + "/.pm-worktrees/7/../../..", "7"},
      {"another todo's folder, as this one's", ws_ + "/.pm-worktrees/8", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    server_.reset();
    {
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    devserver::Todo todo = NewTodo("7");
    todo.agent_session_id = kSession;
    Start({todo}, 2);
    workspace::SessionIndex index(ws_);
    workspace::SessionPlace elsewhere;
    elsewhere.SessionID = kSession;
    elsewhere.Harness = "claude-code";
    elsewhere.Dir = c.dir;
    elsewhere.TodoID = c.todo_id;
    ASSERT_TRUE(index.Record(elsewhere));

    ASSERT_TRUE(runner_->Once(util::Context(), ""));

    const auto launches = harness_->launches();
    ASSERT_EQ(launches.size(), 1U);
    EXPECT_EQ(launches[0].Resume, "");
    EXPECT_EQ(launches[0].Dir, ws_ + "/.pm-worktrees/7");
    EXPECT_TRUE(
        Logged("msg=\"session folder is not the workspace's — "
               "ignoring it\" session=" +
               std::string(kSession)));
    EXPECT_TRUE(Logged("msg=\"session not resumable — starting fresh\""));
  }
}

TEST_F(IsolationTest,
       WithoutGitParallelRunsRefuseAndOneRunWorksInTheWorkspace) {
  test::ScopedEnv no_git({{"PATH", dir_.File("empty-bin")}});
  fs::create_directories(dir_.File("empty-bin"));
  Start({NewTodo("1"), NewTodo("2")}, 2);
  auto st = runner_->Once(util::Context(), "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(
                "parallel runs need git to give each todo its own worktrees"),
            std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(harness_->launches().empty());
  EXPECT_TRUE(Runs().empty());

  ASSERT_TRUE(runner_->Once(util::Context(), "1"));
  ASSERT_EQ(harness_->launches().size(), 1U);
  EXPECT_EQ(harness_->launches()[0].Dir, ws_);
}

TEST_F(IsolationTest, SharedIsolationKeepsEveryRunInTheWorkspace) {
  Start({NewTodo("1"), NewTodo("2")}, 2, [](config::Config& cfg) {
    cfg.Isolation = config::kIsolationShared;
  });
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  ASSERT_EQ(harness_->launches().size(), 2U);
  for (const auto& l : harness_->launches()) {
    EXPECT_EQ(l.Dir, ws_);
    EXPECT_EQ(harness::claude::workspaceSettingsFile(l),
              ws_ + "/.claude/settings.json");
  }
  EXPECT_FALSE(fs::exists(ws_ + "/.pm-worktrees"));
}

}  // namespace
}  // namespace pm::runner
