// pm-client-windows-amd64.exe under Wine, against the development server on
// the Linux side of loopback, with the Windows build of the fake harness as
// claude.exe. scripts/test-windows runs these with PM_WINDOWS_BUILD set; a
// Linux-only build skips them. The real Claude Code tool for Windows (a
// native claude.exe) does not start under Debian's Wine 8: it needs
// bcryptprimitives.dll, which that Wine lacks.
#include "platform/sha256.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

using namespace std::chrono_literals;

// Text that no quoting may change on its way to the harness: blanks, quotes,
// backslashes before quotes and at the end, tabs, line breaks, characters
// cmd.exe treats specially and text beyond ASCII.
constexpr const char* kAwkwardText =
    "Fix \"C:\\Program Files\\app\\\" and C:\\tmp\\\n"
    "\tkeep %PATH%, !x!, a^b & c | d < e > f\n"
    "Grüße — 日本語 \\\\server\\share\\ \\\"";

std::vector<json> ReadArgvFile(const std::string& path) {
  std::vector<json> all;
  std::istringstream in(test::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    all.push_back(json::parse(line));
  }
  return all;
}

// The launches' arguments with those that differ by platform blanked out:
// the path of the temporary MCP configuration, and that of the workspace's
// rules file, which the Windows program names by its drive path.
json WithoutPlatformPaths(json launches) {
  for (auto& argv : launches) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
      const std::string arg = argv[i].get<std::string>();
      if (arg.rfind("--mcp-config=", 0) == 0) {
        argv[i] = "--mcp-config=<path>";
      } else if (arg == "--settings" && i + 1 < argv.size()) {
        std::string path = argv[i + 1].get<std::string>();
        std::replace(path.begin(), path.end(), '\\', '/');
        const std::string rules = "/.claude/settings.json";
        EXPECT_TRUE(
            path.size() > rules.size() &&
            path.compare(path.size() - rules.size(), rules.size(), rules) == 0)
            << argv[i + 1];
        argv[++i] = "<workspace>/.claude/settings.json";
      }
    }
  }
  return launches;
}

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    programs_ = FindWindowsPrograms();
    if (!programs_) {
      GTEST_SKIP() << "needs the Windows build under Wine; scripts/"
                      "test-windows runs this with PM_WINDOWS_BUILD set";
    }
  }

  std::optional<WindowsPrograms> programs_;
};

TEST_F(WindowsProgram, RunsATodoInAWorkspaceWithBlanksAndNonAsciiName) {
  Rig rig("Wörk späce — 日本");
  rig.UseWine(*programs_);
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string transcript =
      std::string(PM_SOURCE_DIR) + "/tests/harness/fixtures/run_mcp_tools.txt";
  rig.UseFakeHarness("cwd-file " + WinePath(rig.dir().File("cwd.txt")) +
                     "\ntranscript " + WinePath(transcript) + "\n");
  // A time zone without daylight saving, so the offset is known.
  rig.SetClientEnv("TZ", "Asia/Kolkata");
  // Written as a Windows user may write it: with a trailing backslash.
  rig.WriteConfig(1, 5, {{"workspace", WinePath(rig.Workspace()) + "\\"}});

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;

  EXPECT_EQ(test::ReadFile(rig.dir().File("cwd.txt")),
            WinePath(rig.Workspace()) + "\n");
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  const json& run = state["runs"][0];
  const std::string session = "37006463-de7c-44af-82d8-e341815041f7";
  EXPECT_EQ(run["status"], "finished") << log;
  EXPECT_EQ(run["session_id"], session);
  EXPECT_EQ(run["activity"], test::ReadFile(transcript));
  EXPECT_EQ(run["usage"]["total_tokens"], 1950) << run["usage"];
  EXPECT_EQ(FindTodo(state, "7")->at("agent_session_id"), session);
  ASSERT_FALSE(state["harness_reports"].empty()) << log;
  EXPECT_NE(state["harness_reports"].back().dump().find("2.1.328"),
            std::string::npos)
      << state["harness_reports"];

  const auto closed = LogLines(log, "run closed");
  ASSERT_EQ(closed.size(), 1u) << log;
  EXPECT_NE(closed[0].find("+05:30 level=INFO"), std::string::npos)
      << closed[0];
  EXPECT_FALSE(std::filesystem::exists(rig.LockPath()));
}

// Where `npm install -g @anthropic-ai/claude-code` puts the tool on Windows:
// its native program inside the package, and on the search path only npm's
// batch file that starts it.
void MoveBehindNpmShim(Rig& rig) {
  const std::filesystem::path bin = rig.BinDir();
  const auto package = bin / "node_modules/@anthropic-ai/claude-code/bin";
  std::filesystem::create_directories(package);
  std::filesystem::rename(bin / "claude.exe", package / "claude.exe");
  std::filesystem::rename(bin / "claude.control", package / "claude.control");
  rig.dir().Write(
      "bin/claude.cmd",
      "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\n"
      "EXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n"
      "\"%dp0%\\node_modules\\@anthropic-ai\\claude-code\\bin\\claude.exe\""
      "   %*\r\n");
}

TEST_F(WindowsProgram, HarnessReceivesTheArgumentsLinuxPasses) {
  json todo = AiTodo("7");
  todo["agent_session_id"] = "5d0f7c2e-1111-4222-8333-944455556666";
  // The account's pre-prompt opens the system prompt argument.
  json seed = Seed({todo});
  seed["settings"]["pre_prompt"] = kAwkwardText;
  enum class Platform { kLinux, kWindows, kWindowsNpmShim };
  std::vector<json> argv_by_platform;
  for (const auto platform :
       {Platform::kLinux, Platform::kWindows, Platform::kWindowsNpmShim}) {
    SCOPED_TRACE(static_cast<int>(platform));
    Rig rig;
    if (platform != Platform::kLinux) {
      rig.UseWine(*programs_);
    }
    ASSERT_NO_FATAL_FAILURE(rig.StartServer(seed));
    const std::string argv_file = rig.dir().File("argv.jsonl");
    rig.UseFakeHarness("argv-file " + rig.ClientPath(argv_file) + "\n");
    if (platform == Platform::kWindowsNpmShim) {
      MoveBehindNpmShim(rig);
    }
    rig.WriteConfig();
    std::optional<platform::ExitStatus> status;
    const std::string log = rig.RunClient({"run", "--once"}, status);
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_EQ(status->code, 0) << log;
    // Compacting the recorded session, then the run that resumes it.
    const auto launches = ReadArgvFile(argv_file);
    ASSERT_EQ(launches.size(), 2u) << log;
    argv_by_platform.push_back(WithoutPlatformPaths(launches));
  }
  ASSERT_EQ(argv_by_platform.size(), 3u);
  EXPECT_EQ(argv_by_platform[1], argv_by_platform[0]);
  EXPECT_EQ(argv_by_platform[2], argv_by_platform[0]);
  const json& run = argv_by_platform[0].back();
  const auto system =
      std::find(run.begin(), run.end(), "--append-system-prompt");
  ASSERT_NE(system, run.end()) << run;
  EXPECT_EQ(std::next(system)->get<std::string>().rfind(kAwkwardText, 0), 0u)
      << *std::next(system);
}

TEST_F(WindowsProgram, InterruptEndsTheHarnessAndClosesTheRun) {
  Rig rig;
  rig.UseWine(*programs_);
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string started = rig.dir().File("started.txt");
  rig.UseFakeHarness(
      "out {\"type\":\"system\",\"subtype\":\"init\","
      "\"session_id\":\"5d0f7c2e-1111-4222-8333-944455556666\"}"
      "\nspawn-child " +
      WinePath(rig.dir().File("child.pid")) + "\npid-file " +
      WinePath(started) + "\nhang\n");
  rig.WriteConfig();

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  ASSERT_GT(ReadNumberFile(started, 120s), 0) << client->Output();
  ASSERT_TRUE(client->WaitForOutput("msg=\"run registered\"", 30s))
      << client->Output();
  const std::string harness = WinePath(rig.BinDir()) + "\\claude.exe";
  ASSERT_FALSE(NoProcessNaming(harness, 0ms)) << "no harness process seen";

  // Wine turns the signal into the console's Ctrl+C event.
  client->Send(platform::Signal::kInterrupt);
  const auto status = client->Wait(60s);
  const std::string log = client->Output();
  ASSERT_TRUE(status.has_value()) << "still running 60 s after Ctrl+C\n" << log;
  EXPECT_EQ(status->code, 0) << log;
  // The harness and the process it started end with the run.
  EXPECT_TRUE(NoProcessNaming(harness, 15s)) << "the harness still runs";

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "failed") << log;
  EXPECT_EQ(state["runs"][0]["session_id"],
            "5d0f7c2e-1111-4222-8333-944455556666");
  EXPECT_EQ(LogLines(log, "run closed").size(), 1u) << log;
  EXPECT_TRUE(LogLines(log, "iteration failed").empty()) << log;
  EXPECT_FALSE(std::filesystem::exists(rig.LockPath()));
}

TEST_F(WindowsProgram, KilledWorkerLeavesNoHarnessAndNoBlockingLock) {
  // Killed outright, the worker's job object ends the harness; its lock
  // names a process that is gone, so the next worker takes it at once.
  Rig rig;
  rig.UseWine(*programs_);
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string started = rig.dir().File("started.txt");
  rig.UseFakeHarness("pid-file " + WinePath(started) + "\nhang\n");
  rig.WriteConfig();

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  ASSERT_GT(ReadNumberFile(started, 120s), 0) << client->Output();
  const std::string harness = WinePath(rig.BinDir()) + "\\claude.exe";
  ASSERT_FALSE(NoProcessNaming(harness, 0ms)) << "no harness process seen";
  const std::string holder = test::ReadFile(rig.LockPath());
  ASSERT_FALSE(holder.empty());

  ASSERT_EQ(::kill(static_cast<pid_t>(client->Pid()), SIGKILL), 0);
  ASSERT_TRUE(client->Wait(30s).has_value());
  EXPECT_TRUE(NoProcessNaming(harness, 30s)) << "the harness still runs";
  ASSERT_EQ(test::ReadFile(rig.LockPath()), holder) << "the lock stays";

  rig.UseFakeHarness("exit 0\n");
  std::optional<platform::ExitStatus> next;
  const std::string log = rig.RunClient({"run", "--once"}, next);
  ASSERT_TRUE(next.has_value()) << log;
  EXPECT_EQ(next->code, 0) << log;
  EXPECT_EQ(LogLines(log, "run closed").size(), 1u) << log;
  EXPECT_FALSE(std::filesystem::exists(rig.LockPath()));
}

TEST_F(WindowsProgram, BatchFileHarnessCannotTakeALineBreak) {
  Rig rig;
  rig.UseWine(*programs_);
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  // A hand-written wrapper, not a plain launcher of one program: cmd.exe
  // would cut the prompt at its first line break, so the launch is refused.
  rig.dir().Write("bin/claude.cmd",
                  "@echo off\r\n"
                  "if \"%~1\"==\"--version\" goto version\r\n"
                  "echo started>\"%~dp0started.txt\"\r\n"
                  "exit /b 0\r\n"
                  ":version\r\n"
                  "echo 2.1.328 (Claude Code)\r\n");
  rig.WriteConfig();

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 1) << log;
  EXPECT_NE(log.find("a batch file cannot take an argument with a line "
                     "break"),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(rig.dir().File("bin/started.txt")));
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "failed");
  // The version probe goes through the batch file.
  ASSERT_FALSE(state["harness_reports"].empty()) << log;
  EXPECT_NE(state["harness_reports"].back().dump().find("2.1.328"),
            std::string::npos)
      << state["harness_reports"];
}

// A 40 KB pre-prompt would not fit the 32,767 characters of a Windows
// command line: Claude Code reads it from a file of the worker's own; the
// Codex CLI, which cannot, is not started, and the run says why.
TEST_F(WindowsProgram, LongPrePromptFitsTheCommandLineOrFailsClearly) {
  std::string pre_prompt = "PRE-PROMPT-START\n";
  while (pre_prompt.size() < 40 * 1024) {
    pre_prompt += "One more line of the owner's pre-prompt — keep going.\n";
  }
  json codex_todo = AiTodo("8");
  codex_todo["ai_harness"] = "codex";
  json seed = Seed({AiTodo("7"), codex_todo});
  seed["settings"]["pre_prompt"] = pre_prompt;
  Rig rig;
  rig.UseWine(*programs_);
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(seed));
  const std::string prompt_copy = rig.dir().File("prompt.txt");
  const std::string argv_file = rig.dir().File("claude.argv");
  rig.UseFakeHarness("argv-file " + rig.ClientPath(argv_file) +
                     "\ncopy-arg-file --append-system-prompt-file " +
                     rig.ClientPath(prompt_copy) + "\n");
  std::filesystem::copy_file(rig.BinDir() + "/claude.exe",
                             rig.BinDir() + "/codex.exe");
  rig.dir().Write("bin/codex.control",
                  "argv-file " + rig.ClientPath(rig.dir().File("codex.argv")) +
                      "\nversion codex-cli 0.177.3\n");
  rig.WriteConfig();

  std::optional<platform::ExitStatus> status;
  std::string log = rig.RunClient({"run", "--once", "--todo", "7"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;
  // The whole system prompt, pre-prompt first, came through the file (after
  // the line of its permission bits), named on the command line instead.
  const std::string copied = test::ReadFile(prompt_copy);
  const auto body = copied.find('\n') + 1;
  ASSERT_GT(body, 0u) << copied.substr(0, 200);
  EXPECT_EQ(copied.substr(body, pre_prompt.size()), pre_prompt);
  EXPECT_GT(copied.size(), body + pre_prompt.size());
  const auto launches = ReadArgvFile(argv_file);
  ASSERT_EQ(launches.size(), 1u) << log;
  const json& run = launches[0];
  EXPECT_EQ(std::find(run.begin(), run.end(), "--append-system-prompt"),
            run.end());
  const auto file_flag =
      std::find(run.begin(), run.end(), "--append-system-prompt-file");
  ASSERT_NE(file_flag, run.end()) << run;
  // In the temporary folder (the Wine prefix's, C:), and gone again.
  std::string file = std::next(file_flag)->get<std::string>();
  ASSERT_EQ(file.rfind("C:\\", 0), 0u) << file;
  EXPECT_NE(file.find("\\pm-prompt-"), std::string::npos) << file;
  std::replace(file.begin(), file.end(), '\\', '/');
  EXPECT_FALSE(std::filesystem::exists(programs_->wine_prefix + "/drive_c/" +
                                       file.substr(3)))
      << file;

  log = rig.RunClient({"run", "--once", "--todo", "8"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 1) << log;
  EXPECT_NE(log.find("characters long — Windows takes at most 32766"),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(rig.dir().File("codex.argv")));

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 2u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "finished");
  EXPECT_EQ(state["runs"][1]["status"], "failed");
  EXPECT_EQ(state["runs"][1]["harness"], "codex");
}

// The names beside the program that are neither the program nor the memory
// of rolled-back releases: its previous programs, and the sign of a program
// coming up while its parent has not yet seen it.
std::vector<std::string> Leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const std::string& name : test::Names(folder)) {
    if (name != "pm-client.exe" && name != "pm-client.exe.rolled-back") {
      names.push_back(name);
    }
  }
  return names;
}

// True when `names` are `count` previous programs and nothing else.
bool OnlyPreviousPrograms(const std::vector<std::string>& names,
                          std::size_t count) {
  return names.size() == count &&
         std::all_of(names.begin(), names.end(), [](const std::string& name) {
           return name.rfind("pm-client.exe.old", 0) == 0;
         });
}

// Waits until the leftovers beside the program are `count` previous
// programs, for up to 30 s; returns them.
std::vector<std::string> SettledLeftovers(const std::filesystem::path& folder,
                                          std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!OnlyPreviousPrograms(Leftovers(folder), count) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  return Leftovers(folder);
}

TEST_F(WindowsProgram, RunningWorkerUpdatesItselfAndRestarts) {
  Rig rig;
  // The release the site serves.
  const std::string asset = "pm-client-windows-amd64.exe";
  const std::string next = test::ReadFile(programs_->client_next);
  ASSERT_FALSE(next.empty());
  platform::Sha256 sum;
  sum.Update(next);
  rig.dir().Write("downloads/" + asset, next);
  rig.dir().Write("downloads/version.txt", "0.14.0\n");
  rig.dir().Write("downloads/SHA256SUMS", sum.Final() + "  " + asset + "\n");
  // The installed program, in a folder with blanks and characters beyond
  // ASCII.
  const std::filesystem::path folder = rig.dir().File("Prögramme (x86)");
  std::filesystem::create_directories(folder);
  WindowsPrograms installed = *programs_;
  installed.client = (folder / "pm-client.exe").string();
  std::filesystem::copy_file(programs_->client, installed.client);
  rig.UseWine(installed);
  ASSERT_NO_FATAL_FAILURE(
      rig.StartServer(Seed({}), rig.dir().File("downloads")));
  rig.UseFakeHarness("exit 0\n");
  rig.WriteConfig(1, 5, {{"auto_update", true}});

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  // The first worker installs the release and hands over to it; the new one
  // starts its own loop and finds nothing newer.
  WaitForRestartAfterUpdate(*client, 120s);
  const std::string log = client->Output();
  ASSERT_EQ(Count(log, "msg=\"no newer release\""), 1u) << log;
  EXPECT_EQ(Count(log,
                  "msg=\"updated pm-client — restarting\" "
                  "version=0.14.0"),
            1u)
      << log;
  EXPECT_TRUE(test::ReadFile(installed.client) == next);
  // The replaced program still runs from the file its update put aside, so
  // that may stay; the new worker's sign that it came up goes once the
  // first one saw it.
  const auto settled = [&] {
    const auto left = Leftovers(folder);
    return left.empty() || OnlyPreviousPrograms(left, 1);
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!settled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(settled()) << ::testing::PrintToString(test::Names(folder));

  // Ctrl+C reaches every program of the console: the new worker stops, the
  // waiting first one ignores it and ends with the new one's status.
  client->SendGroup(platform::Signal::kInterrupt);
  const auto status = client->Wait(60s);
  ASSERT_TRUE(status.has_value()) << client->Output();
  EXPECT_EQ(status->code, 0) << client->Output();
  EXPECT_EQ(client->Output().find("pm-client:"), std::string::npos)
      << client->Output();
  EXPECT_FALSE(std::filesystem::exists(rig.LockPath()));
}

// A release that names its version but whose worker ends at once: the first
// worker puts its own program back (renaming the file it runs from), says
// so, and runs it again, which does not install that release a second time,
// nor does a worker started afresh later.
TEST_F(WindowsProgram, UpdateThatExitsAtStartIsRolledBack) {
  Rig rig;
  const std::string asset = "pm-client-windows-amd64.exe";
  const std::string broken = test::ReadFile(programs_->client_exits_at_start);
  ASSERT_FALSE(broken.empty());
  platform::Sha256 sum;
  sum.Update(broken);
  rig.dir().Write("downloads/" + asset, broken);
  rig.dir().Write("downloads/version.txt", "0.14.0\n");
  rig.dir().Write("downloads/SHA256SUMS", sum.Final() + "  " + asset + "\n");
  const std::filesystem::path folder = rig.dir().File("Prögramme");
  std::filesystem::create_directories(folder);
  WindowsPrograms installed = *programs_;
  installed.client = (folder / "pm-client.exe").string();
  std::filesystem::copy_file(programs_->client, installed.client);
  const std::string before = test::ReadFile(installed.client);
  rig.UseWine(installed);
  ASSERT_NO_FATAL_FAILURE(
      rig.StartServer(Seed({}), rig.dir().File("downloads")));
  rig.UseFakeHarness("exit 0\n");
  rig.WriteConfig(1, 5, {{"auto_update", true}});

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!(Count(client->Output(), "msg=\"run loop started\"") >= 2 &&
           Count(client->Output(), "was installed and rolled back") >= 1) &&
         client->Running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  const std::string log = client->Output();
  const auto rolled = LogLines(log, "update rolled back");
  ASSERT_EQ(rolled.size(), 1u) << log;
  EXPECT_NE(rolled[0].find("level=ERROR"), std::string::npos) << rolled[0];
  EXPECT_NE(rolled[0].find("it exited with status 3 before its first poll"),
            std::string::npos)
      << rolled[0];
  ASSERT_EQ(Count(log, "was installed and rolled back"), 1u) << log;
  EXPECT_TRUE(test::ReadFile(installed.client) == before);
  // Beside the program only the memory of the release it rolled back.
  EXPECT_EQ(
      test::Names(folder),
      (std::vector<std::string>{"pm-client.exe", "pm-client.exe.rolled-back"}));

  client->SendGroup(platform::Signal::kInterrupt);
  const auto status = client->Wait(60s);
  ASSERT_TRUE(status.has_value()) << client->Output();
  EXPECT_EQ(status->code, 0) << client->Output();

  // Started afresh (the logon task, after a reboot): the release is skipped
  // from that memory, not installed and rolled back once more.
  Child* again = rig.StartClient({"run"});
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->WaitForOutput("was installed and rolled back", 120s))
      << again->Output();
  const std::string again_log = again->Output();
  EXPECT_NE(again_log.find("release 0.14.0 was installed and rolled back (it "
                           "exited with status 3 before its first poll)"),
            std::string::npos)
      << again_log;
  EXPECT_TRUE(LogLines(again_log, "update rolled back").empty()) << again_log;
  EXPECT_EQ(Count(again_log, "msg=\"run loop started\""), 1u) << again_log;
  EXPECT_TRUE(test::ReadFile(installed.client) == before);
  again->SendGroup(platform::Signal::kInterrupt);
  const auto again_status = again->Wait(60s);
  ASSERT_TRUE(again_status.has_value()) << again->Output();
  EXPECT_EQ(again_status->code, 0) << again->Output();
}

// Serves `program` as release `version` from the download area of `rig`.
void ServeRelease(const Rig& rig,
                  const std::string& program,
                  const std::string& version) {
  const std::string asset = "pm-client-windows-amd64.exe";
  const std::string binary = test::ReadFile(program);
  ASSERT_FALSE(binary.empty()) << program;
  platform::Sha256 sum;
  sum.Update(binary);
  rig.dir().Write("downloads/" + asset, binary);
  rig.dir().Write("downloads/SHA256SUMS", sum.Final() + "  " + asset + "\n");
  rig.dir().Write("downloads/version.txt", version + "\n");
}

// How long an update of StartWorkerThatUpdatesTwice has to come up.
constexpr std::chrono::milliseconds kSecondUpdateProbation = 30s;

// A worker of release 0.13.0 installed in a folder of its own installs
// release 0.14.0 and restarts into it; that worker finds `second` served as
// release 0.15.0 at its own first check and installs it in turn, while the
// first worker still waits, running from its previous program. Returns the
// worker's console, and the installed program's path in `exe`.
Child* StartWorkerThatUpdatesTwice(Rig& rig,
                                   const WindowsPrograms& programs,
                                   const std::string& second,
                                   std::filesystem::path& exe) {
  ServeRelease(rig, programs.client_next, "0.14.0");
  if (::testing::Test::HasFatalFailure()) {
    return nullptr;
  }
  const std::filesystem::path folder = rig.dir().File("Prögramme");
  std::filesystem::create_directories(folder);
  WindowsPrograms installed = programs;
  exe = folder / "pm-client.exe";
  installed.client = exe.string();
  std::filesystem::copy_file(programs.client, installed.client);
  rig.UseWine(installed);
  rig.StartServer(Seed({}), rig.dir().File("downloads"));
  if (::testing::Test::HasFatalFailure()) {
    return nullptr;
  }
  // The new worker's first look at the site is held back until the next
  // release is served, which happens as soon as the first worker says it
  // installed 0.14.0: before it even starts the new one.
  EXPECT_TRUE(rig.PostDev("/_dev/faults",
                          {{"path_prefix", "/downloads/version.txt"},
                           {"after", 1},
                           {"count", 1},
                           {"stall_ms", 5000}}));
  // So the new worker installs that before its first poll; the first one's
  // probation ends while the test still watches.
  rig.SetClientEnv("PM_CLIENT_TEST_PROBATION_MS",
                   std::to_string(kSecondUpdateProbation.count()));
  rig.UseFakeHarness("exit 0\n");
  rig.WriteConfig(1, 5, {{"auto_update", true}});
  Child* client = rig.StartClient({"run"});
  if (client == nullptr) {
    return nullptr;
  }
  EXPECT_TRUE(client->WaitForOutput(
      "msg=\"updated pm-client — restarting\" version=0.14.0", 120s))
      << client->Output();
  ServeRelease(rig, second, "0.15.0");
  return client;
}

// Waits until the output of `client` holds `count` loop starts and `needle`,
// or it ended, for up to `limit`.
void WaitForLoops(const Child& client,
                  std::size_t count,
                  const std::string& needle,
                  std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!(Count(client.Output(), "msg=\"run loop started\"") >= count &&
           Count(client.Output(), needle) >= 1) &&
         client.Running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
}

// A running program's file can be renamed but not deleted: the second
// update of one chain of workers cannot put its previous program where the
// first one's still runs, and leaves nothing behind for good.
TEST_F(WindowsProgram, RunningWorkerUpdatesItselfTwiceInOneRun) {
  Rig rig;
  std::filesystem::path exe;
  Child* client = StartWorkerThatUpdatesTwice(
      rig, *programs_, programs_->client_after_next, exe);
  ASSERT_NE(client, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  const auto second_started = std::chrono::steady_clock::now();
  // The third worker's own check finds nothing newer.
  WaitForLoops(*client, 3, "msg=\"no newer release\"", 180s);
  // The second worker, which installed before its first poll, said it was
  // up as it handed over: the first one's probation passes without a
  // rollback.
  while (std::chrono::steady_clock::now() <
             second_started + kSecondUpdateProbation + 5s &&
         client->Running()) {
    std::this_thread::sleep_for(100ms);
  }
  const std::string log = client->Output();
  EXPECT_EQ(Count(log,
                  "msg=\"updated pm-client — restarting\" "
                  "version=0.15.0"),
            1u)
      << log;
  ASSERT_EQ(Count(log, "msg=\"run loop started\""), 3u) << log;
  EXPECT_EQ(Count(log, "msg=\"no newer release\""), 1u) << log;
  EXPECT_TRUE(LogLines(log, "update check failed").empty()) << log;
  EXPECT_TRUE(LogLines(log, "update rolled back").empty()) << log;
  EXPECT_TRUE(test::ReadFile(exe.string()) ==
              test::ReadFile(programs_->client_after_next));
  // Each waiting worker runs from its own previous program, which stays
  // while it runs.
  const auto held = SettledLeftovers(exe.parent_path(), 2);
  EXPECT_TRUE(OnlyPreviousPrograms(held, 2)) << ::testing::PrintToString(held);

  client->SendGroup(platform::Signal::kInterrupt);
  const auto status = client->Wait(60s);
  ASSERT_TRUE(status.has_value()) << client->Output();
  EXPECT_EQ(status->code, 0) << client->Output();
  EXPECT_EQ(client->Output().find("pm-client:"), std::string::npos)
      << client->Output();

  // Started afresh, the worker deletes the previous programs no process
  // runs from any more.
  Child* again = rig.StartClient({"run"});
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->WaitForOutput("msg=\"no newer release\"", 120s))
      << again->Output();
  EXPECT_EQ(test::Names(exe.parent_path()),
            std::vector<std::string>{"pm-client.exe"});
  again->SendGroup(platform::Signal::kInterrupt);
  const auto again_status = again->Wait(60s);
  ASSERT_TRUE(again_status.has_value()) << again->Output();
  EXPECT_EQ(again_status->code, 0) << again->Output();
}

// The second update of a chain does not come up: the second worker puts
// its own program back and runs it again, while the first one still waits.
TEST_F(WindowsProgram, SecondUpdateThatExitsAtStartIsRolledBack) {
  Rig rig;
  std::filesystem::path exe;
  Child* client = StartWorkerThatUpdatesTwice(
      rig, *programs_, programs_->client_after_next_exits_at_start, exe);
  ASSERT_NE(client, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  // The second worker, started again, skips the release it rolled back.
  WaitForLoops(*client, 3, "was installed and rolled back", 180s);
  const std::string log = client->Output();
  const auto rolled = LogLines(log, "update rolled back");
  ASSERT_EQ(rolled.size(), 1u) << log;
  EXPECT_NE(rolled[0].find("version=0.15.0"), std::string::npos) << rolled[0];
  EXPECT_NE(rolled[0].find("it exited with status 3 before its first poll"),
            std::string::npos)
      << rolled[0];
  EXPECT_EQ(Count(log, "msg=\"run loop started\""), 3u) << log;
  EXPECT_TRUE(test::ReadFile(exe.string()) ==
              test::ReadFile(programs_->client_next));
  // Only the first worker's previous program is left, and it still runs.
  const auto held = SettledLeftovers(exe.parent_path(), 1);
  EXPECT_TRUE(OnlyPreviousPrograms(held, 1)) << ::testing::PrintToString(held);
  EXPECT_TRUE(
      std::filesystem::exists(exe.parent_path() / "pm-client.exe.rolled-back"));

  client->SendGroup(platform::Signal::kInterrupt);
  const auto status = client->Wait(60s);
  ASSERT_TRUE(status.has_value()) << client->Output();
  EXPECT_EQ(status->code, 0) << client->Output();
}

// The Windows program's endpoint port, from its log; 0 when none came.
int WindowsListeningPort(const Child& client) {
  if (!client.WaitForOutput("msg=listening address=127.0.0.1:", 120s)) {
    return 0;
  }
  static const std::regex line(R"(msg=listening address=127\.0\.0\.1:(\d+))");
  std::smatch m;
  const std::string out = client.Output();
  return std::regex_search(out, m, line) ? std::stoi(m[1]) : 0;
}

std::string GetBody(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(10);
  cli.set_read_timeout(10);
  auto res = cli.Get(path);
  return res && res->status == 200 ? res->body : std::string();
}

TEST_F(WindowsProgram, CtrlCDrainsTheRunWhileTheEndpointShowsIt) {
  Rig rig;
  rig.UseWine(*programs_);
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string started = rig.dir().File("started.txt");
  rig.UseFakeHarness("pid-file " + WinePath(started) +
                     "\nout working\nsleep 8000\nout handed in\n");
  rig.WriteConfig(1, 5, {{"drain_minutes", 30}, {"listen_address", ":0"}});

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  const int port = WindowsListeningPort(*client);
  ASSERT_GT(port, 0) << client->Output();
  ASSERT_GT(ReadNumberFile(started, 120s), 0) << client->Output();
  json doc = json::parse(GetBody(port, "/status.json"));
  ASSERT_EQ(doc["runs"].size(), 1u) << doc.dump();
  // One run over the whole list: registered without a todo.
  EXPECT_EQ(doc["runs"][0]["harness"], "claude-code");
  EXPECT_EQ(doc["draining"], false);
  EXPECT_EQ(GetBody(port, "/healthz"), "ok\n");

  // Wine turns the signal into the console's Ctrl+C event.
  client->Send(platform::Signal::kInterrupt);
  ASSERT_TRUE(
      client->WaitForOutput("msg=\"draining — finishing 1 running runs", 30s))
      << client->Output();
  doc = json::parse(GetBody(port, "/status.json"));
  EXPECT_EQ(doc["draining"], true) << doc.dump();
  const auto status = client->Wait(120s);
  const std::string log = client->Output();
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "finished") << log;
  EXPECT_EQ(state["runs"][0]["activity"], "working\nhanded in\n");
}

TEST_F(WindowsProgram, ASecondCtrlCStopsTheDrainedRun) {
  Rig rig;
  rig.UseWine(*programs_);
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string started = rig.dir().File("started.txt");
  rig.UseFakeHarness("pid-file " + WinePath(started) + "\nout working\nhang\n");
  rig.WriteConfig(1, 5, {{"drain_minutes", 30}});

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  ASSERT_GT(ReadNumberFile(started, 120s), 0) << client->Output();
  client->Send(platform::Signal::kInterrupt);
  ASSERT_TRUE(client->WaitForOutput("msg=\"draining", 30s)) << client->Output();
  client->Send(platform::Signal::kInterrupt);
  const auto status = client->Wait(60s);
  const std::string log = client->Output();
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;
  EXPECT_TRUE(NoProcessNaming(WinePath(rig.BinDir()) + "\\claude.exe", 15s));
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "failed") << log;
  const std::string activity = state["runs"][0]["activity"];
  EXPECT_TRUE(
      activity.ends_with("[pm-client] run stopped: the worker was stopped\n"))
      << activity;
}

}  // namespace
}  // namespace pm::integration
