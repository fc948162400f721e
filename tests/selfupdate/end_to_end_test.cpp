// The real programs against a real server on loopback: the running worker
// updates itself from a site's download area and restarts into the new
// release; the update command does the same by hand.
#include "platform/http.hpp"
#include "selfupdate/asset.hpp"
#include "selfupdate/auto.hpp"
#include "selfupdate/download_area.hpp"
#include "support/temp_dir.hpp"
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pm::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(PM_CLIENT_EXE) && defined(PM_CLIENT_NEXT_EXE) &&      \
    defined(PM_CLIENT_DEV_EXE) && defined(PM_CLIENT_OLDER_EXE) && \
    defined(PM_CLIENT_BROKEN_EXE) && defined(PM_DEVSERVER_BIN) && \
    defined(PM_CLIENT_SIGNED_EXE) && defined(PM_TEST_RELEASE_KEY)

// Starts `argv` in a process group of its own (as a console gives a
// program), standard input from the null device, standard output appended to
// `log` and standard error to `err_log` (empty: `log` too); as the user and
// group `as_id` when that is not -1.
pid_t Spawn(const std::vector<std::string>& argv,
            const std::string& log,
            const std::string& err_log = "",
            int as_id = -1) {
  // Built before the fork: the child of a threaded process may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int err =
        err_log.empty()
            ? out
            : ::open(err_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (as_id != -1 && (::setgroups(0, nullptr) != 0 || ::setgid(as_id) != 0 ||
                        ::setuid(as_id) != 0)) {
      ::_exit(126);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Polls `done` until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// The exit status of `pid` once it ends within `limit`; -2 when it did not.
int WaitExit(pid_t pid, std::chrono::seconds limit) {
  int raw = 0;
  const bool ended =
      WaitUntil([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    return -2;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Stops the development server on every way out of the test.
struct ServerProcess {
  pid_t pid = -1;
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      if (WaitExit(pid, 10s) == -2) {
        ADD_FAILURE() << "development server did not stop";
      }
    }
  }
};

// Publishes `program` as release `version` of this build's asset in tmp's
// downloads/ folder.
void PublishAs(const pm::test::TempDir& tmp,
               const std::string& version,
               const std::string& program) {
  tmp.Write("downloads/" + AssetName(), program);
  tmp.Write("downloads/version.txt", version + "\n");
  tmp.Write("downloads/SHA256SUMS",
            test::Sha256Hex(program) + "  " + AssetName() + "\n");
}

// Publishes `next` as release 0.14.0.
void PublishNext(const pm::test::TempDir& tmp, const std::string& next) {
  PublishAs(tmp, "0.14.0", next);
}

// Starts the development server on tmp's downloads/ folder, logging each
// request to tmp/server.log. Returns the site's address, or "" when the
// server did not start.
std::string StartSite(const pm::test::TempDir& tmp, ServerProcess& server) {
  server.pid = Spawn({PM_DEVSERVER_BIN,
                      "--token",
                      "agent-token",
                      "--port-file",
                      tmp.File("port"),
                      "--downloads",
                      tmp.File("downloads"),
                      "--log"},
                     tmp.File("server.log"));
  if (!WaitUntil([&] { return !tmp.Read("port").empty(); }, 30s)) {
    return "";
  }
  return "http://127.0.0.1:" + std::to_string(std::stoi(tmp.Read("port")));
}

// True once a worker has asked the server for the settings: an iteration
// ran.
bool IterationRan(const pm::test::TempDir& tmp) {
  return WaitUntil(
      [&] {
        return tmp.Read("server.log").find("/api/client/settings") !=
               std::string::npos;
      },
      60s);
}

TEST(EndToEndTest, RunningWorkerUpdatesItselfAndRestarts) {
  pm::test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path workspace = tmp.path() / "ws";
  fs::create_directories(bin);
  fs::create_directories(workspace);

  // The installed program, and the release the site serves.
  const std::string exe = (bin / "pm-client").string();
  fs::copy_file(PM_CLIENT_EXE, exe);
  const std::string next = pm::test::ReadFile(PM_CLIENT_NEXT_EXE);
  ASSERT_FALSE(next.empty());
  PublishNext(tmp, next);

  ServerProcess server;
  const std::string site = StartSite(tmp, server);
  ASSERT_FALSE(site.empty()) << tmp.Read("server.log");

  const std::string config = tmp.Write(
      "config.json",
      "{\"server_url\": \"" + site + "/\", \"token\": \"agent-token\", " +
          "\"workspace\": \"" + workspace.string() +
          "\", \"harness\": \"claude-code\", \"interval_minutes\": 5, " +
          "\"auto_update\": true}\n");
  const std::string client_log = tmp.File("client.log");
  const pid_t first = Spawn({exe, "run", "--config", config}, client_log);

  // The first worker installs the release and hands over to it; the new one
  // starts its own loop and works.
  const bool restarted = WaitUntil(
      [&] {
        const std::string log = tmp.Read("client.log");
        return Count(log, "msg=\"run loop started\"") >= 2 &&
               Count(log, "msg=\"no newer release\"") >= 1;
      },
      90s);
  const std::string log = tmp.Read("client.log");
  EXPECT_TRUE(restarted) << log;
  EXPECT_EQ(Count(log,
                  "msg=\"updated pm-client — restarting\" "
                  "version=0.14.0"),
            1U)
      << log;
  EXPECT_LT(log.find("updated pm-client — restarting"),
            log.rfind("run loop started"));

  // On disk: the new release in place, executable, and once it has come up
  // nothing else beside it (the previous program is kept until then).
  EXPECT_TRUE(pm::test::ReadFile(exe) == next);
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return pm::test::Names(bin) == std::vector<std::string>{"pm-client"};
      },
      30s))
      << ::testing::PrintToString(pm::test::Names(bin));

  // The new worker holds the lock and talks to the server.
  const std::string lock_pid =
      pm::test::ReadFile(workspace / ".pm-client.lock");
  EXPECT_FALSE(lock_pid.empty());
  EXPECT_NE(lock_pid, std::to_string(first) + "\n");
  EXPECT_TRUE(IterationRan(tmp)) << tmp.Read("server.log");

  // Ctrl+C in the console reaches the whole group: the new worker stops, the
  // waiting first one survives it and ends with the new one's status.
  ::kill(-first, SIGINT);
  EXPECT_EQ(WaitExit(first, 60s), 0) << tmp.Read("client.log");
  EXPECT_EQ(tmp.Read("client.log").find("pm-client:"), std::string::npos)
      << tmp.Read("client.log");
}

// The lines of `log` whose message is `msg`.
std::vector<std::string> Records(const std::string& log,
                                 const std::string& msg) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    const auto end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    if (line.find("msg=\"" + msg + "\"") != std::string::npos) {
      out.push_back(line);
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return out;
}

// A worker that installed `published` (as version 0.14.0) and restarted into
// it, in a throwaway folder of its own.
struct UpdatedWorker {
  // With `rolled_back` (when not empty) as the file of rolled-back releases
  // beside the program.
  explicit UpdatedWorker(const std::string& published,
                         const std::string& rolled_back = "") {
    fs::create_directories(tmp.path() / "bin");
    fs::create_directories(workspace);
    fs::copy_file(PM_CLIENT_EXE, exe);
    if (!rolled_back.empty()) {
      tmp.Write("bin/pm-client.rolled-back", rolled_back);
    }
    PublishNext(tmp, published);
    site = StartSite(tmp, server);
    const std::string config = tmp.Write(
        "config.json",
        "{\"server_url\": \"" + site + "\", \"token\": \"agent-token\", " +
            "\"workspace\": \"" + workspace.string() +
            "\", \"harness\": \"claude-code\", \"interval_minutes\": 5, " +
            "\"auto_update\": true}\n");
    first = Spawn({exe, "run", "--config", config}, tmp.File("client.log"));
  }
  // True once the second process runs its loop and has checked the site.
  bool Restarted(const std::string& second_check) const {
    return WaitUntil(
        [&] {
          const std::string log = tmp.Read("client.log");
          return Count(log, "msg=\"run loop started\"") >= 2 &&
                 Count(log, second_check) >= 1;
        },
        90s);
  }

  pm::test::TempDir tmp;
  fs::path workspace = tmp.path() / "ws";
  std::string exe = (tmp.path() / "bin" / "pm-client").string();
  ServerProcess server;
  std::string site;
  pid_t first = -1;
};

TEST(EndToEndTest, RestartedWorkerStopsWhenItsStarterIsAskedTo) {
  // A service manager stops the process it started: the first one, which
  // only waits for the restarted worker. The request reaches the worker,
  // which closes its work, and the first one ends with its status.
  UpdatedWorker w(pm::test::ReadFile(PM_CLIENT_NEXT_EXE));
  ASSERT_FALSE(w.site.empty()) << w.tmp.Read("server.log");
  ASSERT_TRUE(w.Restarted("msg=\"no newer release\""))
      << w.tmp.Read("client.log");
  const std::string lock = (w.workspace / ".pm-client.lock").string();
  const std::string holder = pm::test::ReadFile(lock);
  ASSERT_NE(holder, std::to_string(w.first) + "\n");

  ASSERT_EQ(::kill(w.first, SIGTERM), 0);
  EXPECT_EQ(WaitExit(w.first, 30s), 0) << w.tmp.Read("client.log");
  EXPECT_FALSE(fs::exists(lock)) << "the restarted worker still runs";
  const int worker = std::stoi(holder);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(worker, 0) != 0; }, 10s));
}

// A release that passes its trial (it answers "version") but whose worker
// exits at once: the first process puts its own program back, says so, and
// runs that again, which does not install the release a second time.
TEST(EndToEndTest, UpdateThatDoesNotComeUpIsRolledBack) {
  const std::string exits_at_start =
      "#!/bin/sh\n"
      "if [ \"$1\" = version ]; then echo 'pm-client 0.14.0'; exit 0; fi\n"
      "echo 'pm-client: this release cannot start' >&2\n"
      "exit 3\n";
  UpdatedWorker w(exits_at_start);
  ASSERT_FALSE(w.site.empty()) << w.tmp.Read("server.log");
  const bool back = WaitUntil(
      [&] {
        const std::string log = w.tmp.Read("client.log");
        return Count(log, "msg=\"run loop started\"") >= 2 &&
               Count(log, "was installed and rolled back") >= 1;
      },
      90s);
  const std::string log = w.tmp.Read("client.log");
  ASSERT_TRUE(back) << log;
  const auto rolled = Records(log, "update rolled back");
  ASSERT_EQ(rolled.size(), 1U) << log;
  EXPECT_NE(rolled[0].find("level=ERROR"), std::string::npos) << rolled[0];
  EXPECT_NE(rolled[0].find("version=0.14.0 error=\"it exited with status 3 "
                           "before its first poll\""),
            std::string::npos)
      << rolled[0];
  // The refusal names the release and why; the program on disk is the one
  // the worker had, with only the memory of the rolled-back release beside
  // it.
  const auto refused = Records(log, "update check failed");
  ASSERT_EQ(refused.size(), 1U) << log;
  EXPECT_NE(refused[0].find("release 0.14.0 was installed and rolled back "
                            "(it exited with status 3 before its first "
                            "poll)"),
            std::string::npos)
      << refused[0];
  EXPECT_TRUE(pm::test::ReadFile(w.exe) == pm::test::ReadFile(PM_CLIENT_EXE));
  EXPECT_EQ(pm::test::Names(w.tmp.path() / "bin"),
            (std::vector<std::string>{"pm-client", "pm-client.rolled-back"}));
  EXPECT_TRUE(IterationRan(w.tmp)) << w.tmp.Read("server.log");

  ::kill(-w.first, SIGINT);
  EXPECT_EQ(WaitExit(w.first, 60s), 0) << w.tmp.Read("client.log");
}

// A new worker that ends successfully before its first poll was asked to
// stop (a Ctrl+C, a service stop): no rollback, and the first one ends too.
TEST(EndToEndTest, UpdateStoppedBeforeItsFirstPollIsNotRolledBack) {
  const std::string ends_well =
      "#!/bin/sh\n"
      "if [ \"$1\" = version ]; then echo 'pm-client 0.14.0'; fi\n"
      "exit 0\n";
  UpdatedWorker w(ends_well);
  ASSERT_FALSE(w.site.empty()) << w.tmp.Read("server.log");
  EXPECT_EQ(WaitExit(w.first, 90s), 0) << w.tmp.Read("client.log");
  const std::string log = w.tmp.Read("client.log");
  EXPECT_EQ(log.find("rolled back"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "msg=\"run loop started\""), 1U) << log;
  EXPECT_TRUE(pm::test::ReadFile(w.exe) == ends_well);
}

// A release whose worker hangs before its first poll: killed once the
// probation (shortened here) is over, and rolled back.
TEST(EndToEndTest, UpdateThatHangsBeforeItsFirstPollIsRolledBack) {
  const std::string hangs =
      "#!/bin/sh\n"
      "if [ \"$1\" = version ]; then echo 'pm-client 0.14.0'; exit 0; fi\n"
      "echo $$ >\"$(dirname \"$0\")/../hung.pid\"\n"
      "exec sleep 600\n";
  ASSERT_EQ(::setenv("PM_CLIENT_TEST_PROBATION_MS", "1500", 1), 0);
  UpdatedWorker w(hangs);
  ::unsetenv("PM_CLIENT_TEST_PROBATION_MS");
  ASSERT_FALSE(w.site.empty()) << w.tmp.Read("server.log");
  const bool back = WaitUntil(
      [&] {
        const std::string log = w.tmp.Read("client.log");
        return Count(log, "msg=\"run loop started\"") >= 2 &&
               Count(log, "was installed and rolled back") >= 1;
      },
      90s);
  const std::string log = w.tmp.Read("client.log");
  ASSERT_TRUE(back) << log;
  const auto rolled = Records(log, "update rolled back");
  ASSERT_EQ(rolled.size(), 1U) << log;
  EXPECT_NE(rolled[0].find("error=\"it did not reach its first poll within "
                           "1.5s\""),
            std::string::npos)
      << rolled[0];
  EXPECT_TRUE(pm::test::ReadFile(w.exe) == pm::test::ReadFile(PM_CLIENT_EXE));
  EXPECT_EQ(pm::test::Names(w.tmp.path() / "bin"),
            (std::vector<std::string>{"pm-client", "pm-client.rolled-back"}));
  // Nothing of the hung program is left.
  const std::string hung = w.tmp.Read("hung.pid");
  ASSERT_FALSE(hung.empty());
  EXPECT_NE(::kill(std::stoi(hung), 0), 0);

  ::kill(-w.first, SIGINT);
  EXPECT_EQ(WaitExit(w.first, 60s), 0) << w.tmp.Read("client.log");
}

// A rolled-back release is remembered beside the program: a worker started
// afresh (a service restart, a reboot: no process of the chain is left)
// neither downloads nor installs it again, and status says it is skipped;
// a newer release is installed as usual, after which the memory goes.
TEST(EndToEndTest, RolledBackReleaseIsSkippedAfterARestartUntilANewerOne) {
  pm::test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path workspace = tmp.path() / "ws";
  fs::create_directories(bin);
  fs::create_directories(workspace);
  const std::string exe = (bin / "pm-client").string();
  fs::copy_file(PM_CLIENT_EXE, exe);
  const std::string exits_at_start =
      "#!/bin/sh\n"
      "if [ \"$1\" = version ]; then echo 'pm-client 0.13.5'; exit 0; fi\n"
      "exit 3\n";
  PublishAs(tmp, "0.13.5", exits_at_start);
  ServerProcess server;
  const std::string site = StartSite(tmp, server);
  ASSERT_FALSE(site.empty()) << tmp.Read("server.log");
  const std::string config = tmp.Write(
      "config.json",
      "{\"server_url\": \"" + site + "\", \"token\": \"agent-token\", " +
          "\"workspace\": \"" + workspace.string() +
          "\", \"harness\": \"claude-code\", \"interval_minutes\": 5, " +
          "\"auto_update\": true}\n");
  const std::string reason = "it exited with status 3 before its first poll";
  const auto downloads = [&] {
    return Count(tmp.Read("server.log"), "/downloads/" + AssetName());
  };
  // Starts a worker as a service manager does, logging to `log`, and returns
  // once `done` holds for that log (false when it did not within 90 s).
  const auto start = [&](const std::string& log,
                         const std::function<bool(const std::string&)>& done,
                         pid_t& pid) {
    pid = Spawn({exe, "run", "--config", config}, tmp.File(log));
    return WaitUntil([&] { return done(tmp.Read(log)); }, 90s);
  };
  const auto skipped = [](const std::string& log) {
    return Count(log, "was installed and rolled back") >= 1;
  };

  pid_t first = -1;
  ASSERT_TRUE(start("first.log", skipped, first)) << tmp.Read("first.log");
  EXPECT_EQ(Records(tmp.Read("first.log"), "update rolled back").size(), 1U);
  EXPECT_EQ(downloads(), 1U) << tmp.Read("server.log");
  EXPECT_NE(tmp.Read("bin/pm-client.rolled-back").find(reason),
            std::string::npos)
      << tmp.Read("bin/pm-client.rolled-back");
  // The service is stopped: the whole chain ends.
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_EQ(WaitExit(first, 30s), 0) << tmp.Read("first.log");

  // Started afresh, without a word from the chain that rolled it back.
  pid_t again = -1;
  ASSERT_TRUE(start("again.log", skipped, again)) << tmp.Read("again.log");
  EXPECT_TRUE(IterationRan(tmp));
  const std::string again_log = tmp.Read("again.log");
  const auto refused = Records(again_log, "update check failed");
  ASSERT_EQ(refused.size(), 1U) << again_log;
  EXPECT_NE(refused[0].find("release 0.13.5 was installed and rolled back (" +
                            reason + ")"),
            std::string::npos)
      << refused[0];
  EXPECT_EQ(again_log.find("updated pm-client"), std::string::npos)
      << again_log;
  EXPECT_EQ(downloads(), 1U) << tmp.Read("server.log");
  EXPECT_TRUE(pm::test::ReadFile(exe) == pm::test::ReadFile(PM_CLIENT_EXE));
  ::kill(again, SIGTERM);
  ASSERT_EQ(WaitExit(again, 30s), 0) << again_log;

  const pid_t status = Spawn({exe, "status", "--config", config},
                             tmp.File("status.out"),
                             tmp.File("status.err"));
  EXPECT_EQ(WaitExit(status, 60s), 0) << tmp.Read("status.err");
  EXPECT_NE(tmp.Read("status.out")
                .find("\nSkipped:   0.13.5 — rolled back (" + reason + ")\n"),
            std::string::npos)
      << tmp.Read("status.out");

  // A newer release is tried as usual, and once it is up nothing is
  // skipped any more.
  const std::string next = pm::test::ReadFile(PM_CLIENT_NEXT_EXE);
  PublishNext(tmp, next);
  pid_t newer = -1;
  ASSERT_TRUE(start(
      "newer.log",
      [](const std::string& log) {
        return Count(log, "msg=\"run loop started\"") >= 2 &&
               Count(log, "msg=\"no newer release\"") >= 1;
      },
      newer))
      << tmp.Read("newer.log");
  EXPECT_TRUE(pm::test::ReadFile(exe) == next);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return pm::test::Names(bin) == std::vector<std::string>{"pm-client"};
      },
      30s))
      << ::testing::PrintToString(pm::test::Names(bin));
  ::kill(newer, SIGTERM);
  EXPECT_EQ(WaitExit(newer, 30s), 0) << tmp.Read("newer.log");
}

// A file of rolled-back releases that is not the program's own never stops
// updates: each worker warns of it, and the update is installed.
TEST(EndToEndTest, DamagedRollbackFileIsIgnoredWithAWarning) {
  UpdatedWorker w(pm::test::ReadFile(PM_CLIENT_NEXT_EXE),
                  "{\"rolled_back\": [");
  ASSERT_FALSE(w.site.empty()) << w.tmp.Read("server.log");
  ASSERT_TRUE(w.Restarted("msg=\"no newer release\""))
      << w.tmp.Read("client.log");
  const auto warned = Records(w.tmp.Read("client.log"),
                              "rolled-back releases not read — ignoring them");
  ASSERT_EQ(warned.size(), 2U) << w.tmp.Read("client.log");
  EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("pm-client.rolled-back"), std::string::npos)
      << warned[0];
  EXPECT_TRUE(pm::test::ReadFile(w.exe) ==
              pm::test::ReadFile(PM_CLIENT_NEXT_EXE));
  ::kill(-w.first, SIGINT);
  EXPECT_EQ(WaitExit(w.first, 60s), 0) << w.tmp.Read("client.log");
}

// A release whose program cannot start here, or is another version than
// announced (the first case used to restart the worker into itself): the
// running worker tries it beside itself, says why at ERROR level and keeps
// working with the program it has.
TEST(EndToEndTest, WorkerKeepsItsProgramWhenTheReleaseFailsItsTrial) {
  struct Case {
    std::string name;
    std::string program;  // served as 0.14.0
    std::string why;      // part of the record's error
  };
  const Case cases[] = {
      {"binary of the running version",
       PM_CLIENT_EXE,
       "/downloads/version.txt announces version 0.14.0 but its binary is "
       "version 0.13.0-prod — not installing it again"},
      {"binary that cannot start",
       PM_CLIENT_BROKEN_EXE,
       "error while loading shared libraries: libpm_vanished.so: cannot open "
       "shared object file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatedWorker w(pm::test::ReadFile(c.program));
    ASSERT_FALSE(w.site.empty()) << w.tmp.Read("server.log");
    const std::string before = pm::test::ReadFile(PM_CLIENT_EXE);
    EXPECT_TRUE(IterationRan(w.tmp)) << w.tmp.Read("client.log");
    const std::string log = w.tmp.Read("client.log");
    EXPECT_EQ(Count(log, "msg=\"run loop started\""), 1U) << log;
    EXPECT_EQ(Count(log, "msg=\"updated pm-client — restarting\""), 0U) << log;
    const auto refused = Records(log, "update check failed");
    ASSERT_EQ(refused.size(), 1U) << log;
    EXPECT_NE(refused[0].find("level=ERROR"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("install 0.14.0: "), std::string::npos)
        << refused[0];
    EXPECT_NE(refused[0].find(c.why), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("not installing it again"), std::string::npos)
        << refused[0];
    EXPECT_EQ(Count(w.tmp.Read("server.log"), "/downloads/" + AssetName()), 1U)
        << w.tmp.Read("server.log");
    EXPECT_TRUE(pm::test::ReadFile(w.exe) == before);
    EXPECT_EQ(pm::test::Names(fs::path(w.exe).parent_path()),
              std::vector<std::string>{"pm-client"});

    ::kill(-w.first, SIGINT);
    EXPECT_EQ(WaitExit(w.first, 30s), 0) << w.tmp.Read("client.log");
  }
}

// The automatic updater with the real trial run: a release the loader
// refuses is downloaded once; while the site announces it, later checks
// refuse it without downloading it again.
TEST(EndToEndTest, ReleaseThatCannotStartIsNotDownloadedAgain) {
  pm::test::TempDir tmp;
  fs::create_directories(tmp.path() / "bin");
  const std::string exe = (tmp.path() / "bin" / "pm-client").string();
  fs::copy_file(PM_CLIENT_EXE, exe);
  test::DownloadArea area;
  area.PublishRelease(
      "0.14.0", AssetName(), pm::test::ReadFile(PM_CLIENT_BROKEN_EXE));
  Auto updater;
  updater.Version = "0.13.0-prod";
  updater.Exe = exe;
  updater.BaseURL = area.URL();
  std::string first;
  for (int check = 1; check <= 3; ++check) {
    SCOPED_TRACE(check);
    auto got = updater.Update(util::Context());
    ASSERT_FALSE(got);
    EXPECT_TRUE(util::Is(got.error(), kErrReleaseMismatch));
    EXPECT_NE(got.error().Message().find("libpm_vanished.so"),
              std::string::npos)
        << got.error().Message();
    if (check == 1) {
      first = got.error().Message();
    }
    EXPECT_EQ(got.error().Message(), first);
  }
  const auto targets = area.Targets();
  EXPECT_EQ(
      std::count(targets.begin(), targets.end(), "/downloads/" + AssetName()),
      1);
  EXPECT_TRUE(pm::test::ReadFile(exe) == pm::test::ReadFile(PM_CLIENT_EXE));
  EXPECT_EQ(pm::test::Names(tmp.path() / "bin"),
            std::vector<std::string>{"pm-client"});
}

TEST(UpdateCommandTest, InterruptedDownloadLeavesNothingBehind) {
  pm::test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  const std::string exe = (bin / "pm-client").string();
  fs::copy_file(PM_CLIENT_EXE, exe);
  const std::string before = pm::test::ReadFile(exe);
  PublishNext(tmp, pm::test::ReadFile(PM_CLIENT_NEXT_EXE));
  ServerProcess server;
  const std::string site = StartSite(tmp, server);
  ASSERT_FALSE(site.empty()) << tmp.Read("server.log");
  // The binary's reply waits long enough for the interrupt to come first.
  platform::HttpClient http(10s);
  platform::HttpRequest fault;
  fault.method = "POST";
  fault.url = site + "/_dev/faults";
  fault.headers = {{"Content-Type", "application/json"}};
  fault.body = "{\"path_prefix\": \"/downloads/" + AssetName() +
               "\", \"delay_ms\": 60000}";
  auto posted = http.Fetch(util::Context(), fault, platform::ReplyLimits{});
  ASSERT_TRUE(posted.has_value()) << posted.error().Message();
  ASSERT_LT(posted->status, 300);

  const pid_t update =
      Spawn({exe, "update", "--server", site}, tmp.File("update.log"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return tmp.Read("server.log").find("/downloads/" + AssetName()) !=
               std::string::npos;
      },
      60s))
      << tmp.Read("update.log");
  ::kill(update, SIGINT);
  EXPECT_EQ(WaitExit(update, 15s), 1) << tmp.Read("update.log");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bin)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"pm-client"});
  EXPECT_TRUE(pm::test::ReadFile(exe) == before);
}

// Whether the run command gives its loop an updater, and what it logs about
// it: never in once mode, never with automatic updates off, and a
// development build says so once.
TEST(EndToEndTest, UpdaterIsChosenOnlyWhenAllowed) {
  struct Case {
    std::string name;
    std::string program;
    bool auto_update;
    bool once;
    std::string dev_record;  // "" when none is expected
  };
  const Case cases[] = {
      {"updates off", PM_CLIENT_EXE, false, false, ""},
      {"once", PM_CLIENT_EXE, true, true, ""},
      {"development build",
       PM_CLIENT_DEV_EXE,
       true,
       false,
       "level=INFO msg=\"development build — automatic updates off\"\n"},
      {"development build, updates off", PM_CLIENT_DEV_EXE, false, false, ""},
  };
  const std::string next = pm::test::ReadFile(PM_CLIENT_NEXT_EXE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir tmp;
    fs::create_directories(tmp.path() / "ws");
    PublishNext(tmp, next);
    const std::string exe = tmp.File("pm-client");
    fs::copy_file(c.program, exe);
    const std::string before = pm::test::ReadFile(exe);

    ServerProcess server;
    const std::string site = StartSite(tmp, server);
    ASSERT_FALSE(site.empty());
    const std::string config =
        tmp.Write("config.json",
                  "{\"server_url\": \"" + site +
                      "\", \"token\": \"agent-token\", \"workspace\": \"" +
                      tmp.File("ws") + "\", \"auto_update\": " +
                      (c.auto_update ? "true" : "false") + "}\n");
    std::vector<std::string> argv{exe, "run", "--config", config};
    if (c.once) {
      argv.push_back("--once");
    }
    const pid_t pid = Spawn(argv, tmp.File("client.log"));
    EXPECT_TRUE(IterationRan(tmp)) << tmp.Read("client.log");
    if (!c.once) {
      ::kill(-pid, SIGINT);
    }
    EXPECT_EQ(WaitExit(pid, 60s), 0) << tmp.Read("client.log");

    const std::string log = tmp.Read("client.log");
    if (c.dev_record.empty()) {
      EXPECT_EQ(log.find("development build"), std::string::npos) << log;
    } else {
      EXPECT_EQ(Count(log, c.dev_record), 1U) << log;
    }
    EXPECT_EQ(log.find("automatic updates off — cannot locate"),
              std::string::npos)
        << log;
    if (!c.once) {
      EXPECT_NE(log.find("msg=\"run loop started\""), std::string::npos);
      EXPECT_NE(log.find("auto_update=false"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("release"), std::string::npos) << log;
    EXPECT_EQ(tmp.Read("server.log").find("/downloads/"), std::string::npos);
    EXPECT_TRUE(pm::test::ReadFile(exe) == before);
  }
}

// `pm-client update` against a download area: what it prints, in order, and
// what it leaves on disk.
TEST(UpdateCommandTest, PrintsEachStepAndInstallsOnlyWhenItShould) {
  const std::string next = pm::test::ReadFile(PM_CLIENT_NEXT_EXE);
  ASSERT_FALSE(next.empty());
  const std::string older = pm::test::ReadFile(PM_CLIENT_OLDER_EXE);
  ASSERT_FALSE(older.empty());
  struct Case {
    std::string name;
    std::string site_version;  // the build of that version is served
    std::vector<std::string> flags;
    bool tampered = false;  // the asset does not match its checksum
    std::string out;        // with {src}, {asset} and {exe}
    std::string err;
    int status = 0;
    bool installed = false;
    // The worker rolled the site's version back here before.
    bool rolled_back = false;
  };
  const std::string head = "Source:  {src}\nCurrent: 0.13.0-prod\nLatest:  ";
  const std::string was_rolled_back =
      "This release was rolled back here before (it exited with status 3 "
      "before its first poll)";
  const Case cases[] = {
      {"check newer",
       "0.14.0",
       {"--check"},
       false,
       head + "0.14.0\nUpdate available — run `pm-client update` to install "
              "it.\n",
       "",
       0,
       false},
      {"same version",
       "0.13.0",
       {},
       false,
       head + "0.13.0\nAlready up to date.\n",
       "",
       0,
       false},
      {"older version",
       "0.12.0",
       {"--check"},
       false,
       head + "0.12.0\nAlready up to date.\n",
       "",
       0,
       false},
      {"check and force",
       "0.12.0",
       {"--check", "--force"},
       false,
       head + "0.12.0\nUpdate available — run `pm-client update` to install "
              "it.\n",
       "",
       0,
       false},
      {"install",
       "0.14.0",
       {},
       false,
       head + "0.14.0\nDownloading {asset}… done, checksum verified\n"
              "Updated {exe} to 0.14.0\nRestart any running `pm-client run` "
              "loop to pick it up.\n",
       "",
       0,
       true},
      {"force older",
       "0.12.0",
       {"--force"},
       false,
       head + "0.12.0\nDownloading {asset}… done, checksum verified\n"
              "Updated {exe} to 0.12.0\nRestart any running `pm-client run` "
              "loop to pick it up.\n",
       "",
       0,
       true},
      // By hand the user's choice: told, and installed.
      {"check rolled back",
       "0.14.0",
       {"--check"},
       false,
       head + "0.14.0\n" + was_rolled_back +
           "; automatic updates skip it.\nUpdate available — run `pm-client "
           "update` to install it.\n",
       "",
       0,
       false,
       true},
      {"install rolled back",
       "0.14.0",
       {},
       false,
       head + "0.14.0\n" + was_rolled_back +
           "; installing it as asked.\nDownloading {asset}… done, checksum "
           "verified\nUpdated {exe} to 0.14.0\nRestart any running "
           "`pm-client run` loop to pick it up.\n",
       "",
       0,
       true,
       true},
      {"checksum mismatch",
       "0.14.0",
       {},
       true,
       head + "0.14.0\nDownloading {asset}… failed\n",
       "pm-client: " + AssetName() + ": checksum mismatch: expected " +
           test::Sha256Hex(next) + ", got " + test::Sha256Hex("tampered") +
           "\n",
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir tmp;
    fs::create_directories(tmp.path() / "bin");
    const std::string exe = (tmp.path() / "bin" / "pm-client").string();
    fs::copy_file(PM_CLIENT_EXE, exe);
    const std::string before = pm::test::ReadFile(exe);
    if (c.rolled_back) {
      tmp.Write("bin/pm-client.rolled-back",
                R"({"rolled_back": [{"version": "0.14.0", "reason": )"
                R"("it exited with status 3 before its first poll"}]})");
    }

    const std::string& served = c.site_version == "0.12.0" ? older : next;
    test::DownloadArea area;
    area.PublishRelease(c.site_version, AssetName(), served);
    if (c.tampered) {
      area.Publish(AssetName(), "tampered");
    }
    // The site comes from the configuration (with a trailing slash).
    const std::string config =
        tmp.Write("config.json",
                  "{\"server_url\": \"" + area.URL() +
                      "/\", \"token\": \"t\", \"workspace\": \"" +
                      tmp.path().string() + "\"}\n");
    std::vector<std::string> argv{exe, "update", "--config", config};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    const pid_t pid = Spawn(argv, tmp.File("out"), tmp.File("err"));
    EXPECT_EQ(WaitExit(pid, 120s), c.status);

    std::string want = c.out;
    auto fill = [&](const std::string& key, const std::string& value) {
      for (auto at = want.find(key); at != std::string::npos;
           at = want.find(key)) {
        want.replace(at, key.size(), value);
      }
    };
    fill("{src}", area.URL() + "/downloads/");
    fill("{asset}", area.URL() + "/downloads/" + AssetName());
    fill("{exe}", fs::canonical(exe).string());
    EXPECT_EQ(tmp.Read("out"), want);
    EXPECT_EQ(tmp.Read("err"), c.err);
    EXPECT_TRUE(pm::test::ReadFile(exe) == (c.installed ? served : before));
    // A release installed is no longer remembered as rolled back.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "bin"),
                            fs::directory_iterator()),
              c.rolled_back && !c.installed ? 2 : 1);
  }
}

// release.json for `program` as `version` and its release.json.sig, signed
// with the build's throwaway key (PM_TEST_RELEASE_KEY) as key "test-1".
void SignRelease(const pm::test::TempDir& tmp,
                 const std::string& version,
                 const std::string& program,
                 const std::string& expires,
                 std::string& manifest,
                 std::string& signature) {
  manifest = "{\"product\": \"pm-client\", \"version\": \"" + version +
             "\", \"issued_at\": \"2026-01-01T00:00:00Z\", \"expires_at\": \"" +
             expires +
             "\", \"min_version\": \"0.0.0\", \"rollout_percent\": 100, "
             "\"files\": [{\"name\": \"" +
             AssetName() + "\", \"size\": " + std::to_string(program.size()) +
             ", \"sha256\": \"" + test::Sha256Hex(program) + "\"}]}\n";
  const std::string file = tmp.Write("release.json.unsigned", manifest);
  const std::string cmd = "openssl dgst -sha256 -sign " +
                          std::string(PM_TEST_RELEASE_KEY) + " " + file +
                          " | openssl base64 -A > " + tmp.File("sig.b64");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  signature = "key-id test-1\nsignature " + tmp.Read("sig.b64") + "\n";
}

// Publishes `program` as signed release `version` in `area`.
void PublishSigned(test::DownloadArea& area,
                   const pm::test::TempDir& tmp,
                   const std::string& version,
                   const std::string& program) {
  area.PublishRelease(version, AssetName(), program);
  std::string manifest;
  std::string signature;
  ASSERT_NO_FATAL_FAILURE(SignRelease(
      tmp, version, program, "2099-01-01T00:00:00Z", manifest, signature));
  area.Publish("release.json", manifest);
  area.Publish("release.json.sig", signature);
}

// A build that pins a key installs a release only with its signed manifest,
// an older one only with --force and still signed.
TEST(UpdateCommandTest, SignedBuildInstallsOnlySignedReleases) {
  const std::string next = pm::test::ReadFile(PM_CLIENT_NEXT_EXE);
  const std::string older = pm::test::ReadFile(PM_CLIENT_OLDER_EXE);
  struct Case {
    std::string name;
    std::string version;  // published, signed unless `unsigned_release`
    bool unsigned_release;
    std::vector<std::string> flags;
    int status;
    std::string out_part;  // the last line printed, or the error
  };
  const Case cases[] = {
      {"signed",
       "0.14.0",
       false,
       {},
       0,
       "done, signature and checksum verified"},
      {"unsigned", "0.14.0", true, {}, 1, "release.json.sig: HTTP 404"},
      {"older signed, forced",
       "0.12.0",
       false,
       {"--force"},
       0,
       "done, signature and checksum verified"},
      {"older signed", "0.12.0", false, {}, 0, "Already up to date."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir tmp;
    fs::create_directories(tmp.path() / "bin");
    const std::string exe = (tmp.path() / "bin" / "pm-client").string();
    fs::copy_file(PM_CLIENT_SIGNED_EXE, exe);
    const std::string before = pm::test::ReadFile(exe);
    const std::string& served = c.version == "0.12.0" ? older : next;
    test::DownloadArea area;
    if (c.unsigned_release) {
      area.PublishRelease(c.version, AssetName(), served);
    } else {
      ASSERT_NO_FATAL_FAILURE(PublishSigned(area, tmp, c.version, served));
    }
    std::vector<std::string> argv{exe, "update", "--server", area.URL()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    const pid_t pid = Spawn(argv, tmp.File("out"), tmp.File("err"));
    EXPECT_EQ(WaitExit(pid, 120s), c.status) << tmp.Read("err");
    const std::string printed = tmp.Read("out") + tmp.Read("err");
    EXPECT_NE(printed.find(c.out_part), std::string::npos) << printed;
    const bool installed = c.out_part.rfind("done", 0) == 0;
    EXPECT_TRUE(pm::test::ReadFile(exe) == (installed ? served : before));
  }
}

// A signed worker offered an expired manifest keeps its program, says so as
// a warning of its own, and works on.
TEST(EndToEndTest, SignedWorkerWarnsOfAnExpiredManifestAndWorksOn) {
  pm::test::TempDir tmp;
  fs::create_directories(tmp.path() / "bin");
  fs::create_directories(tmp.path() / "downloads");
  fs::create_directories(tmp.path() / "ws");
  const std::string exe = (tmp.path() / "bin" / "pm-client").string();
  fs::copy_file(PM_CLIENT_SIGNED_EXE, exe);
  const std::string before = pm::test::ReadFile(exe);
  // The development server plays the site.
  PublishNext(tmp, pm::test::ReadFile(PM_CLIENT_NEXT_EXE));
  std::string manifest;
  std::string signature;
  ASSERT_NO_FATAL_FAILURE(SignRelease(tmp,
                                      "0.14.0",
                                      pm::test::ReadFile(PM_CLIENT_NEXT_EXE),
                                      "2026-06-01T00:00:00Z",
                                      manifest,
                                      signature));
  tmp.Write("downloads/release.json", manifest);
  tmp.Write("downloads/release.json.sig", signature);
  ServerProcess server;
  const std::string site = StartSite(tmp, server);
  ASSERT_FALSE(site.empty()) << tmp.Read("server.log");
  const std::string config =
      tmp.Write("config.json",
                "{\"server_url\": \"" + site +
                    "\", \"token\": \"agent-token\", " + "\"workspace\": \"" +
                    tmp.File("ws") + "\", \"auto_update\": true}\n");
  const pid_t worker = Spawn({exe, "run", "--config", config}, tmp.File("log"));
  EXPECT_TRUE(IterationRan(tmp)) << tmp.Read("log");
  ::kill(-worker, SIGINT);
  EXPECT_EQ(WaitExit(worker, 60s), 0) << tmp.Read("log");
  const std::string log = tmp.Read("log");
  const auto expired = Records(log, "release manifest expired");
  ASSERT_EQ(expired.size(), 1U) << log;
  EXPECT_NE(expired[0].find("level=WARN"), std::string::npos) << expired[0];
  EXPECT_NE(expired[0].find("expired at 2026-06-01T00:00:00Z"),
            std::string::npos)
      << expired[0];
  EXPECT_EQ(log.find("update check failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("no newer release"), std::string::npos) << log;
  EXPECT_TRUE(pm::test::ReadFile(exe) == before);
}

// Without a loadable libcrypto a signed build cannot verify a download: it
// says so, as an error and never an abort, and the worker goes on.
TEST(EndToEndTest, WithoutLibcryptoUpdatesFailAndTheWorkerGoesOn) {
  pm::test::TempDir tmp;
  tmp.Write("lib/libcrypto.so.3", "not a library\n");
  fs::create_directories(tmp.path() / "bin");
  fs::create_directories(tmp.path() / "ws");
  const std::string exe = (tmp.path() / "bin" / "pm-client").string();
  fs::copy_file(PM_CLIENT_SIGNED_EXE, exe);
  const std::string before = pm::test::ReadFile(exe);
  test::DownloadArea area;
  ASSERT_NO_FATAL_FAILURE(PublishSigned(
      area, tmp, "0.14.0", pm::test::ReadFile(PM_CLIENT_NEXT_EXE)));
  const std::string message =
      "cannot verify downloads: libcrypto.so.3 not found — install OpenSSL 3";

  ASSERT_EQ(::setenv("LD_LIBRARY_PATH", tmp.File("lib").c_str(), 1), 0);
  const pid_t update = Spawn({exe, "update", "--server", area.URL()},
                             tmp.File("out"),
                             tmp.File("err"));
  EXPECT_EQ(WaitExit(update, 60s), 1);
  EXPECT_EQ(tmp.Read("err"),
            "pm-client: check the latest version: " + message + "\n");

  const std::string config =
      tmp.Write("config.json",
                "{\"server_url\": \"" + area.URL() + "\", \"token\": \"t\", " +
                    "\"workspace\": \"" + tmp.File("ws") +
                    "\", \"auto_update\": true}\n");
  const pid_t worker = Spawn({exe, "run", "--config", config}, tmp.File("log"));
  ::unsetenv("LD_LIBRARY_PATH");
  // The failed check is said, and the loop goes on to its iteration.
  const bool went_on = WaitUntil(
      [&] {
        const std::string log = tmp.Read("log");
        return log.find("update check failed") != std::string::npos &&
               log.find("iteration failed") != std::string::npos;
      },
      60s);
  const std::string log = tmp.Read("log");
  EXPECT_TRUE(went_on) << log;
  const auto failed = Records(log, "update check failed");
  ASSERT_EQ(failed.size(), 1U) << log;
  EXPECT_NE(failed[0].find("level=ERROR"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(message), std::string::npos) << failed[0];
  EXPECT_EQ(::kill(worker, 0), 0) << "the worker ended: " << log;
  ::kill(-worker, SIGINT);
  EXPECT_EQ(WaitExit(worker, 60s), 0) << tmp.Read("log");
  EXPECT_TRUE(pm::test::ReadFile(exe) == before);
}

// A release whose program cannot start here, or is another version than the
// site announces: tried beside the executable, reported in the loader's or
// the program's own words, and nothing is replaced.
TEST(UpdateCommandTest, ReleaseThatFailsItsTrialIsNotInstalled) {
  struct Case {
    std::string name;
    std::string program;  // served as 0.14.0
    std::string err;      // how standard error begins
    std::string also;     // and something it holds
  };
  const Case cases[] = {
      {"needs a library this machine lacks",
       PM_CLIENT_BROKEN_EXE,
       "pm-client: the downloaded program does not start (exit status 127): "
       "\"{bin}/.pm-client-update-",
       ": error while loading shared libraries: libpm_vanished.so: cannot "
       "open shared object file: No such file or directory\"\n"},
      {"is another version",
       PM_CLIENT_OLDER_EXE,
       "pm-client: {site}/downloads/version.txt announces version 0.14.0 but "
       "its binary is version 0.12.0\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    const std::string exe = (bin / "pm-client").string();
    fs::copy_file(PM_CLIENT_EXE, exe);
    const std::string before = pm::test::ReadFile(exe);
    test::DownloadArea area;
    area.PublishRelease("0.14.0", AssetName(), pm::test::ReadFile(c.program));

    const pid_t pid = Spawn({exe, "update", "--server", area.URL()},
                            tmp.File("out"),
                            tmp.File("err"));
    EXPECT_EQ(WaitExit(pid, 120s), 1);
    EXPECT_EQ(tmp.Read("out"),
              "Source:  " + area.URL() +
                  "/downloads/\nCurrent: 0.13.0-prod\nLatest:  "
                  "0.14.0\nDownloading " +
                  area.URL() + "/downloads/" + AssetName() + "… failed\n");
    std::string want = c.err;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{
                                         "{bin}", fs::canonical(bin).string()},
                                     {"{site}", area.URL()}}) {
      if (const auto at = want.find(key); at != std::string::npos) {
        want.replace(at, key.size(), value);
      }
    }
    const std::string err = tmp.Read("err");
    EXPECT_EQ(err.rfind(want, 0), 0U) << err;
    EXPECT_NE(err.find(c.also), std::string::npos) << err;
    EXPECT_LT(err.size(), 1024U) << err;
    EXPECT_TRUE(pm::test::ReadFile(exe) == before);
    EXPECT_EQ(pm::test::Names(bin), std::vector<std::string>{"pm-client"});
  }
}

TEST(UpdateCommandTest, UnreadableSiteEndsAfterTheSourceLine) {
  pm::test::TempDir tmp;
  test::DownloadArea area;
  const pid_t pid =
      Spawn({PM_CLIENT_EXE, "update", "--server", area.URL() + "//"},
            tmp.File("out"),
            tmp.File("err"));
  EXPECT_EQ(WaitExit(pid, 60s), 1);
  EXPECT_EQ(tmp.Read("out"), "Source:  " + area.URL() + "/downloads/\n");
  EXPECT_EQ(tmp.Read("err"),
            "pm-client: check the latest version: GET " + area.URL() +
                "/downloads/version.txt: HTTP 404: 404 page not found\n");
}

TEST(UpdateCommandTest, SiteWithoutSchemeIsRefusedBeforeAnyRequest) {
  pm::test::TempDir tmp;
  test::DownloadArea area;
  area.PublishRelease("9.0.0", AssetName(), "new build");
  // A listening site, reachable without a scheme as plain http.
  const std::string bare = area.URL().substr(std::string("http://").size());
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    const std::string name = flags.empty() ? "install" : "check";
    SCOPED_TRACE(name);
    std::vector<std::string> argv{PM_CLIENT_EXE, "update", "--server", bare};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const pid_t pid =
        Spawn(argv, tmp.File(name + ".out"), tmp.File(name + ".err"));
    EXPECT_EQ(WaitExit(pid, 60s), 1);
    EXPECT_EQ(tmp.Read(name + ".out"), "Source:  " + bare + "/downloads/\n");
    EXPECT_EQ(tmp.Read(name + ".err"),
              "pm-client: refusing to install from \"" + bare +
                  "\" — the address names no scheme, and without one it "
                  "would be fetched over plain http; use https://\n");
  }
  EXPECT_EQ(area.server.RequestCount(), 0U);
}

// A program installed by a system package (its marker beside it), or in a
// folder this user cannot write to: the worker says so once at start and
// never asks the download area, and the update command refuses. Root may
// write to any folder, so root runs the programs of that case as nobody.
TEST(EndToEndTest, ProgramThatCannotBeReplacedIsNeverUpdated) {
  struct Case {
    std::string name;
    bool packaged;           // else the folder is read-only
    std::string record;      // the start of the run command's record
    std::string update_err;  // the start of update's error; {dir}: the folder
  };
  const Case cases[] = {
      {"packaged",
       true,
       "level=INFO msg=\"automatic updates off — pm-client is managed by the "
       "package manager\"\n",
       "pm-client: pm-client is managed by the package manager — update the "
       "package instead\n"},
      {"read-only folder",
       false,
       "level=WARN msg=\"automatic updates off — cannot replace this binary\" "
       "error=\"{dir} is not writable: open {dir}/.pm-client-update-",
       "pm-client: {dir} is not writable: open {dir}/.pm-client-update-"},
  };
  const std::string next = pm::test::ReadFile(PM_CLIENT_NEXT_EXE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::test::TempDir tmp;
    const fs::path bin = tmp.path() / "usr" / "bin";
    fs::create_directories(bin);
    fs::create_directories(tmp.path() / "ws");
    PublishNext(tmp, next);
    const std::string exe = (bin / "pm-client").string();
    fs::copy_file(PM_CLIENT_EXE, exe);
    const std::string before = pm::test::ReadFile(exe);
    int as_id = -1;
    if (c.packaged) {
      tmp.Write("usr/share/pm-client/package-managed", "");
    } else {
      fs::permissions(bin, fs::perms(0555));
      if (::geteuid() == 0) {
        as_id = 65534;
        ASSERT_EQ(::chown(tmp.File("ws").c_str(), as_id, as_id), 0);
      }
    }
    // Writable again at the end, so that the folder can be removed.
    struct Writable {
      fs::path dir;
      ~Writable() { fs::permissions(dir, fs::perms(0755)); }
    } writable{bin};
    auto fill = [&](std::string text) {
      for (auto at = text.find("{dir}"); at != std::string::npos;
           at = text.find("{dir}")) {
        text.replace(at, 5, bin.string());
      }
      return text;
    };

    ServerProcess server;
    const std::string site = StartSite(tmp, server);
    ASSERT_FALSE(site.empty());
    const std::string config =
        tmp.Write("config.json",
                  "{\"server_url\": \"" + site +
                      "\", \"token\": \"agent-token\", \"workspace\": \"" +
                      tmp.File("ws") + "\", \"auto_update\": true}\n");

    const pid_t run = Spawn(
        {exe, "run", "--config", config}, tmp.File("client.log"), "", as_id);
    EXPECT_TRUE(IterationRan(tmp)) << tmp.Read("client.log");
    ::kill(-run, SIGINT);
    EXPECT_EQ(WaitExit(run, 60s), 0) << tmp.Read("client.log");
    const std::string log = tmp.Read("client.log");
    EXPECT_EQ(Count(log, fill(c.record)), 1U) << log;
    EXPECT_NE(log.find("auto_update=false"), std::string::npos) << log;

    const pid_t update = Spawn({exe, "update", "--config", config},
                               tmp.File("out"),
                               tmp.File("err"),
                               as_id);
    EXPECT_EQ(WaitExit(update, 60s), 1);
    EXPECT_EQ(tmp.Read("err").rfind(fill(c.update_err), 0), 0U)
        << tmp.Read("err");
    // A packaged program refuses before asking the site; the other learns
    // of the release but downloads nothing.
    EXPECT_EQ(tmp.Read("out").find("Latest:  0.14.0\n") != std::string::npos,
              !c.packaged)
        << tmp.Read("out");
    EXPECT_EQ(tmp.Read("out").find("Downloading"), std::string::npos);

    EXPECT_EQ(tmp.Read("server.log").find("/downloads/" + AssetName()),
              std::string::npos);
    EXPECT_EQ(tmp.Read("server.log").find("/downloads/version.txt") !=
                  std::string::npos,
              !c.packaged);
    EXPECT_TRUE(pm::test::ReadFile(exe) == before);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(bin), fs::directory_iterator()),
        1);
  }
}

#else

TEST(EndToEndTest, RunningWorkerUpdatesItselfAndRestarts) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(EndToEndTest, UpdaterIsChosenOnlyWhenAllowed) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(UpdateCommandTest, PrintsEachStepAndInstallsOnlyWhenItShould) {
  GTEST_SKIP() << "needs the program";
}

TEST(EndToEndTest, ProgramThatCannotBeReplacedIsNeverUpdated) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(EndToEndTest, RestartedWorkerStopsWhenItsStarterIsAskedTo) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(EndToEndTest, WorkerKeepsItsProgramWhenTheReleaseFailsItsTrial) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(EndToEndTest, ReleaseThatCannotStartIsNotDownloadedAgain) {
  GTEST_SKIP() << "needs the program";
}

TEST(UpdateCommandTest, ReleaseThatFailsItsTrialIsNotInstalled) {
  GTEST_SKIP() << "needs the program";
}

TEST(UpdateCommandTest, InterruptedDownloadLeavesNothingBehind) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(UpdateCommandTest, SignedBuildInstallsOnlySignedReleases) {
  GTEST_SKIP() << "needs the program";
}

TEST(EndToEndTest, WithoutLibcryptoUpdatesFailAndTheWorkerGoesOn) {
  GTEST_SKIP() << "needs the program";
}

TEST(EndToEndTest, SignedWorkerWarnsOfAnExpiredManifestAndWorksOn) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(EndToEndTest, UpdateThatDoesNotComeUpIsRolledBack) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(EndToEndTest, UpdateThatHangsBeforeItsFirstPollIsRolledBack) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(EndToEndTest, UpdateStoppedBeforeItsFirstPollIsNotRolledBack) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(EndToEndTest, RolledBackReleaseIsSkippedAfterARestartUntilANewerOne) {
  GTEST_SKIP() << "needs the program and the development server";
}

TEST(EndToEndTest, DamagedRollbackFileIsIgnoredWithAWarning) {
  GTEST_SKIP() << "needs the program and the development server";
}

#endif

}  // namespace
}  // namespace pm::selfupdate
