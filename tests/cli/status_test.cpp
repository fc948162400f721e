#include "cli/commands.hpp"
#include "platform/paths.hpp"
#include "support/git_repo.hpp"
#include "util/time.hpp"
#include "workspace/worktrees.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmds_fixture.hpp"

namespace pm::test {
namespace {

class StatusTest : public CmdsTest {
 protected:
  StatusTest() {
    config_path = tmp.File("cfg/config.json");
    WriteConfig(config_path);
  }

  ChildResult Status(const std::string& tz = "UTC") {
    return RunClientWithInput(
        {"status", "--config", config_path}, "", Env("", tz));
  }

  // The lines for the configuration WriteConfig writes.
  [[nodiscard]] std::string Head(const std::string& server_url) const {
    return "Config:    " + config_path + "\nServer:    " + server_url +
           "\nWorkspace: " + tmp.File("ws") +
           "\nHarness:   claude-code (every 5 min, 1 task(s) at a time)\n"
           "Limits:    time limit 360 min, stall 30 min, starts 3 s apart\n"
           "Version:   " +
           std::string(cli::Version()) +
           " (automatic updates on)\n"
           // The test build pins no release key.
           "Updates:   not signed — this build pins no release key\n"
           "Isolation: worktree (each parallel run in its todo's own "
           "worktrees, removed after 14 days unused)\n"
           "Worker:    not running\n";
  }

  std::string config_path;
};

TEST_F(StatusTest, ShowsConfigurationConnectionAndRecentRuns) {
  server.SetRuns(200, R"({"runs":[
    {"id":"r1","todo_id":"42","harness":"claude-code","status":"finished",
     "started_at":"2026-12-14T09:05:00Z"},
    {"id":"r2","todo_id":"","harness":"claude-code","status":"failed",
     "started_at":"2026-12-13T23:59:59.9Z"},
    {"id":"r3","harness":"claude-code","status":"running",
     "started_at":"2026-12-13T10:00:00+02:00"},
    {"id":"r4","todo_id":"7","harness":"codex","status":"interrupted",
     "started_at":"2026-01-02T03:04:05Z","finished_at":null}]})");
  const ChildResult r = Status();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            Head(server.URL()) +
                "Server:    connected\n"
                "Recent runs:\n"
                "  2026-12-14 09:05  finished claude-code  todo 42\n"
                "  2026-12-13 23:59  failed   claude-code\n"
                "  2026-12-13 08:00  running  claude-code\n"
                "  2026-01-02 03:04  interrupted codex  todo 7\n");
  EXPECT_EQ(r.err, "");
  const auto runs = server.RequestsTo("/api/client/runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].target, "/api/client/runs?limit=5");
  EXPECT_EQ(server.RequestsTo("/api/client/settings").size(), 1u);
}

TEST_F(StatusTest, ShowsStartTimesInTheLocalZone) {
  server.SetRuns(200, R"({"runs":[{"id":"r1","harness":"claude-code",
    "status":"finished","started_at":"2026-12-31T23:30:00Z"}]})");
  struct Case {
    const char* tz;
    const char* shown;
  };
  const Case cases[] = {
      {"UTC", "2026-12-31 23:30"},
      {"Asia/Tokyo", "2027-01-01 08:30"},
      {"Europe/Berlin", "2027-01-01 00:30"},
      {"America/New_York", "2026-12-31 18:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    const ChildResult r = Status(c.tz);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Recent runs:\n  " + std::string(c.shown) +
                         "  finished claude-code\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(StatusTest, NoRunsYet) {
  for (const char* body : {R"({"runs":[]})", R"({"runs":null})", "{}"}) {
    SCOPED_TRACE(body);
    server.SetRuns(200, body);
    const ChildResult r = Status();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        Head(server.URL()) + "Server:    connected\nRuns:      none yet\n");
  }
}

TEST_F(StatusTest, WrongTokenShowsUnreachableAndSucceeds) {
  server.SetToken("pmat_another");
  const ChildResult r = Status();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            Head(server.URL()) +
                "Server:    unreachable — GET /api/client/settings: invalid "
                "agent token (HTTP 401)\n");
  EXPECT_EQ(r.err, "");
  // One attempt, and no run listing after a failed check.
  EXPECT_EQ(server.http.RequestCount(), 1u);
}

TEST_F(StatusTest, ServerDownShowsUnreachable) {
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  WriteConfig(config_path, kCmdsToken, "", down);
  const ChildResult r = Status();
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.out.starts_with(Head(down) + "Server:    unreachable — "))
      << r.out;
  EXPECT_EQ(r.out.find('\n', Head(down).size()), r.out.size() - 1);
}

TEST_F(StatusTest, RunListingFailureAfterConnectingFails) {
  server.SetRuns(500, R"({"error":"database down"})");
  const ChildResult r = Status();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Head(server.URL()) + "Server:    connected\n");
  EXPECT_EQ(r.err,
            "pm-client: GET /api/client/runs?limit=5: database down (HTTP "
            "500)\n");
  // One attempt only.
  EXPECT_EQ(server.RequestsTo("/api/client/runs").size(), 1u);
}

// A server's texts reach the terminal with their control characters
// escaped: no escape sequence runs and no forged line appears.
TEST_F(StatusTest, ServerTextIsShownWithControlsEscaped) {
  struct Case {
    const char* name;
    int settings_status;
    std::string settings_body;
    int runs_status;
    std::string runs_body;
    int want_status;
    std::string want_out_tail;  // after the five configuration lines
    std::string want_err;
  };
  const Case cases[] = {
      {"run fields",
       200,
       "{}",
       200,
       R"({"runs":[{"id":"r1","todo_id":"42\u001b[2J\nRuns:      none yet",
          "harness":"claude\rcode","status":"fin\u202eished",
          "started_at":"2026-12-14T09:05:00Z"}]})",
       0,
       "Server:    connected\nRecent runs:\n"
       "  2026-12-14 09:05  fin\\u202eished claude\\rcode  todo "
       "42\\x1b[2J\\nRuns:      none yet\n",
       ""},
      {"refused settings",
       401,
       R"({"error":"bad token\u001b]0;owned\u0007\nServer:    connected"})",
       200,
       "{}",
       0,
       "Server:    unreachable — GET /api/client/settings: bad "
       "token\\x1b]0;owned\\a\\nServer:    connected (HTTP 401)\n",
       ""},
      {"failed listing",
       200,
       "{}",
       500,
       R"({"error":"down\u001b[31m\r\ntry again"})",
       1,
       "Server:    connected\n",
       "pm-client: GET /api/client/runs?limit=5: down\\x1b[31m\\r\\ntry again "
       "(HTTP 500)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetSettings(c.settings_status, c.settings_body);
    server.SetRuns(c.runs_status, c.runs_body);
    const ChildResult r = Status();
    EXPECT_EQ(r.status, c.want_status) << r.err;
    EXPECT_EQ(r.out, Head(server.URL()) + c.want_out_tail);
    EXPECT_EQ(r.err, c.want_err);
  }
}

TEST_F(StatusTest, TrailingSlashIsShownButNotRequested) {
  WriteConfig(config_path, kCmdsToken, "", server.URL() + "//");
  const ChildResult r = Status();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with(Head(server.URL() + "//") + "Server:    connected\n"))
      << r.out;
  for (const auto& req : server.http.Requests()) {
    EXPECT_TRUE(req.target.starts_with("/api/client/")) << req.target;
  }
}

TEST_F(StatusTest, NeverShowsTheToken) {
  const std::string token = "pmat_s3cr3t \"q\" <a>&b";
  server.SetToken(token);
  WriteConfig(config_path, "pmat_s3cr3t \\\"q\\\" \\u003ca\\u003e\\u0026b");
  const ChildResult r = Status();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Server:    connected\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
}

TEST_F(StatusTest, ShowsConfiguredValues) {
  WriteConfig(config_path,
              kCmdsToken,
              ",\n  \"interval_minutes\": 12,\n  \"concurrency\": 3,\n"
              "  \"auto_update\": false,\n  \"run_timeout_minutes\": 0,\n"
              "  \"stall_minutes\": 45,\n  \"start_spacing_seconds\": 0");
  server.SetRuns(200, "{}");
  const ChildResult r = Status();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("\nHarness:   claude-code (every 12 min, 3 task(s) at "
                 "a time)\nLimits:    time limit none, stall 45 min, starts "
                 "0 s apart\nVersion:   " +
                 std::string(cli::Version()) + " (automatic updates off)\n"),
      std::string::npos)
      << r.out;
}

TEST_F(StatusTest, ShowsHowParallelRunsAreKeptApart) {
  struct Case {
    std::string config;
    std::string line;
  };
  const Case cases[] = {
      {",\n  \"isolation\": \"shared\"",
       "Isolation: shared (parallel runs work in the workspace's own "
       "checkouts)\n"},
      {",\n  \"worktree_retention_days\": 0",
       "Isolation: worktree (each parallel run in its todo's own worktrees, "
       "kept)\n"},
      {",\n  \"isolation\": \"worktree\",\n  \"worktree_retention_days\": 3",
       "Isolation: worktree (each parallel run in its todo's own worktrees, "
       "removed after 3 days unused)\n"},
  };
  server.SetRuns(200, "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    WriteConfig(config_path, kCmdsToken, c.config);
    const ChildResult r = Status();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n" + c.line), std::string::npos) << r.out;
  }
  WriteConfig(config_path, kCmdsToken, ",\n  \"isolation\": \"Worktree\"");
  const ChildResult bad = Status();
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("isolation must be \"worktree\" or \"shared\", not "
                         "\"Worktree\""),
            std::string::npos)
      << bad.err;
}

TEST_F(StatusTest, ListsTheTodoFoldersAndWhatTheirWorktreesHold) {
  const std::string ws = tmp.File("ws");
  MakeRepo(ws + "/api");
  MakeRepo(ws + "/web");
  auto git = workspace::Git::Find();
  ASSERT_TRUE(git);
  workspace::Worktrees folders(*git, ws);
  const auto used =
      util::Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now() - std::chrono::hours(3) -
                     std::chrono::minutes(5)),
                 0};
  ASSERT_TRUE(folders.Prepare(util::Context(), "7", used));
  ASSERT_TRUE(folders.Prepare(util::Context(), "T-42", used));
  tmp.Write("ws/.pm-worktrees/7/web/README.md", "changed\n");
  RunGit(ws + "/.pm-worktrees/7/web", {"add", "README.md"});
  RunGit(ws + "/.pm-worktrees/7/web", {"commit", "-q", "-m", "change"});
  tmp.Write("ws/.pm-worktrees/7/web/new.txt", "new\n");
  // A commit only T-42's HEAD log holds: saved as its worktree goes.
  const std::string t42 = folders.FolderOf("T-42") + "/api";
  RunGit(t42, {"commit", "-q", "--allow-empty", "-m", "left behind"});
  const std::string saved_commit =
      RunGit(t42, {"rev-parse", "--short", "HEAD"});
  RunGit(t42, {"checkout", "-q", "HEAD~1"});
  const auto released = folders.Release(util::Context(), "T-42", used);
  ASSERT_TRUE(released.Kept.empty());
  ASSERT_EQ(released.Saved.size(), 1u);
  ASSERT_EQ(released.Saved[0].Refs.size(), 1u);
  server.SetRuns(200, "{}");

  // git where the status command looks for it.
  const std::string git_dir =
      std::filesystem::path(git->Path()).parent_path().string();
  const ChildResult r = RunClientWithInput(
      {"status", "--config", config_path}, "", Env(git_dir, "UTC"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "Runs:      none yet\n"
      "Worktrees:\n"
      "  todo 7  used 3h ago  api: clean, web: changes kept (1 uncommitted, "
      "1 unpushed)\n"
      "  todo T-42  used 3h ago  no worktrees\n"
      "Saved commits:\n"
      "  api  " +
      released.Saved[0].Refs[0] + "  " +
      saved_commit.substr(0, saved_commit.size() - 1) + " left behind\n"))
      << r.out;
  EXPECT_EQ(released.Saved[0].Refs[0].rfind("refs/pm-client/saved/t-42+", 0),
            0u);
}

TEST_F(StatusTest, ShowsAHarnessPausedByItsUsageLimit) {
  // One pause still holds, one is over: only the first is shown.
  tmp.Write("ws/.pm-client-pause.json",
            R"({"pauses":[
              {"harness":"claude-code","until":"2099-01-01T00:00:30Z","hits":2},
              {"harness":"codex","until":"2020-01-01T00:00:00Z","hits":1}]})");
  server.SetRuns(200, "{}");
  const ChildResult r = Status();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("starts 3 s apart\nPaused:    claude-code until "
                       "2099-01-01 00:01 (usage limit)\nVersion:   "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("codex"), std::string::npos) << r.out;
}

// The state file a worker keeps beside its lock tells status what it does;
// one whose process is gone, or whose lock is not held, is stale.
TEST_F(StatusTest, ShowsTheWorkerFromItsStateFile) {
  server.SetRuns(200, "{}");
  // This test's own process stands in for the worker: it runs.
  const std::string me = std::to_string(platform::ProcessID());
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  const auto at = [&](std::chrono::minutes before) {
    return util::FormatRFC3339Nano(util::Time{now - before, 0});
  };
  // The worker started after this process did, so the id is its own.
  const std::string started = at(std::chrono::minutes(0));
  const auto state = [&](const std::string& pid) {
    return R"({"pid":)" + pid + R"(,"started":")" + started +
           R"(","version":"0.14.0","runs":[)"
           R"({"run":"run-1","todo":"7","harness":"claude-code","started":")" +
           at(std::chrono::minutes(12)) +
           R"(","folder":"/w"},{"run":"run-2","todo":"","harness":"codex",)"
           R"("started":")" +
           at(std::chrono::minutes(3)) + R"(","folder":"/w"}]})";
  };
  struct Case {
    const char* name;
    std::string state;  // empty: no state file
    std::string lock;   // empty: no lock file
    std::string want;
  };
  const Case cases[] = {
      {"no worker", "", "", "Worker:    not running\n"},
      {"running", state(me), me + "\n", ""},
      {"its process is gone",
       state("999999999"),
       "999999999\n",
       "Worker:    not running (stale state file of pid 999999999)\n"},
      {"the lock is not its own",
       state(me),
       "",
       "Worker:    not running (stale state file of pid " + me + ")\n"},
      {"damaged",
       "{not json",
       "",
       "Worker:    not running (unreadable state file " +
           tmp.File("ws/.pm-client-state.json") + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp.File("ws/.pm-client-state.json"));
    std::filesystem::remove(tmp.File("ws/.pm-client.lock"));
    if (!c.state.empty()) {
      tmp.Write("ws/.pm-client-state.json", c.state);
    }
    if (!c.lock.empty()) {
      tmp.Write("ws/.pm-client.lock", c.lock);
    }
    const ChildResult r = Status();
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.want.empty()) {
      EXPECT_NE(r.out.find("days unused)\n" + c.want + "Server:"),
                std::string::npos)
          << r.out;
      continue;
    }
    // Started today (in the zone status runs in, UTC): the time alone.
    const std::string since =
        util::FormatDateMinute(util::Time{now, 0}).substr(11);
    const auto line = r.out.substr(r.out.find("Worker:"));
    const bool midnight = since == "00:00";  // the date may have turned
    if (!midnight) {
      EXPECT_TRUE(line.starts_with(
          "Worker:    running (pid " + me + ", since " + since +
          ", version 0.14.0) — 2 runs: todo 7 (12 min, claude-code), all "
          "new todos (3 min, codex)\nServer:"))
          << r.out;
    }
  }
}

TEST_F(StatusTest, ListsUnknownConfigurationKeysAndLeavesThem) {
  WriteConfig(config_path,
              kCmdsToken,
              ",\n  \"interval_minute\": 3,\n  \"Concurrency\": 2,\n"
              "  \"colour\": \"blue\"");
  const std::string before = ReadFile(config_path);
  server.SetRuns(200, "{}");
  const ChildResult r = Status();
  ASSERT_EQ(r.status, 0) << r.err;
  // Letter case aside, Concurrency is a key.
  EXPECT_NE(r.out.find("Worker:    not running\nUnknown:   interval_minute, "
                       "colour (not read; check the spelling)\nServer:"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(config_path), before);
}

TEST_F(StatusTest, ConfigErrorsPrintNothing) {
  const ChildResult missing = RunClientWithInput(
      {"status", "--config", tmp.File("none.json")}, "", Env());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("pm-client: read config: "))
      << missing.err;
  EXPECT_EQ(server.http.RequestCount(), 0u);

  const ChildResult flag = RunClientWithInput({"status", "--bogus"}, "", Env());
  EXPECT_EQ(flag.status, 2);
  EXPECT_EQ(flag.out, "");
  EXPECT_EQ(flag.err,
            "flag provided but not defined: -bogus\n"
            "Usage of status:\n"
            "  -config string\n"
            "    \tconfig file location\n");
}

}  // namespace
}  // namespace pm::test
