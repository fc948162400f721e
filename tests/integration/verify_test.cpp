// pm-client verify against the development server: a line per check, and
// status 1 exactly when a check failed, each fault told apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

using namespace std::chrono_literals;

// The files of `dir` and below, with their sizes, to see nothing changed.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  // A directory that does not exist gives an empty list; the iterator below would throw on it.
  if (!std::filesystem::exists(dir)) {
    return out;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(
        e.path().string() + " " +
        (e.is_regular_file() ? std::to_string(e.file_size()) : "dir"));
  }
  // Directory iteration has no fixed order, so two listings of the same tree compare equal only
  // once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Verify, AllChecksPassOnAWorkingSetUp) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({})));
  // Answers its version (the rig's wrapper) and `mcp get pallmark`.
  rig.UseFakeHarness("exit 0\n");
  // The extra key draws the warning and its "→" line in the expected output, yet the status must
  // still be 0: a warning is not a failed check.
  rig.WriteConfig(1, 5, {{"interval_minute", 3}});
  std::filesystem::create_directories(rig.Workspace() + "/.claude");
  rig.dir().Write("workspace/.claude/settings.json", "{}\n");
  // Taken once the set-up has written its last file and before the client starts, so any
  // difference in the second listing comes from the verify run.
  const std::vector<std::string> before = Listing(rig.dir().path().string());

  std::optional<platform::ExitStatus> status;
  const std::string out = rig.RunClient({"verify"}, status, 120s);
  ASSERT_TRUE(status.has_value()) << out;
  EXPECT_EQ(status->code, 0) << out;
  const std::vector<std::string> lines = SplitLines(out);
  // The whole output is compared, so the order of the checks, the column widths and the absence of
  // further lines all count. The "→" line directly follows the line it belongs to.
  const std::vector<std::string> expected = {
      "warning  config      unknown keys, ignored: interval_minute",
      "  → correct or remove them in " + rig.dir().File("config.json"),
      "ok       server      " + rig.ServerURL() + " accepts the token",
      "ok       workspace   " + rig.Workspace() +
          " (writable, no worker holds it)",
      "ok       harness     claude-code: " + rig.BinDir() +
          "/claude (2.1.328 (Claude Code))",
      "ok       mcp         claude-code: the Pallmark MCP server is registered",
      "ok       rules       " + rig.Workspace() + "/.claude/settings.json",
  };
  EXPECT_EQ(lines, expected) << out;
  EXPECT_EQ(Listing(rig.dir().path().string()), before)
      << "verify changed files";
  EXPECT_EQ(rig.State()["runs"].size(), 0u);
}

TEST(Verify, EachFaultFailsItsOwnCheckWithTheFix) {
  struct Case {
    const char* name;
    json overrides;
    bool harness;
    const char* failed;  // the start of the one failed line
    const char* fix;
  };
  // The failed text is matched as a prefix, because some lines go on with an error text that is
  // not pinned here; the fix must equal the whole next line.
  const Case cases[] = {
      {"refused token",
       {{"token", "wrong-token"}},
       true,
       "failed   token       the server refused the token: GET "
       "/api/client/settings: ",
       "  → create a new token under Profile → Agent access, then run "
       "\"pm-client setup\""},
      {"unreachable server",
       {{"server_url", "http://127.0.0.1:9"}},
       true,
       "failed   server      http://127.0.0.1:9 is unreachable: ",
       "  → check server_url and this machine's network"},
      {"missing workspace",
       {{"workspace", "/nonexistent/pm-work"}},
       true,
       "failed   workspace   /nonexistent/pm-work does not exist",
       "  → create it, or run \"pm-client setup\" with --workspace"},
      {"missing harness",
       json::object(),
       false,
       "failed   harness     claude-code: claude not found",
       "  → install it, then run \"pm-client setup\" to connect it"},
      {"git missing for parallel runs",
       {{"concurrency", 2}},
       true,
       "failed   git         not found — parallel runs need it",
       "  → install git, or set concurrency to 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps one case's config, harness and PATH from reaching the next.
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({})));
    if (c.harness) {
      // This also makes `mcp get` fail, yet just one failed line is accepted below, so a missing
      // registration must not be reported as "failed".
      rig.UseFakeHarness("exit 1\n");  // no MCP registration
    }
    rig.WriteConfig(1, 5, c.overrides);
    // The fake claude is in bin/ too, so the harness check still passes and git alone is missing.
    if (std::string(c.name) == "git missing for parallel runs") {
      // The rig's search path holds git in /usr/bin: leave only bin/.
      rig.SetClientEnv("PATH", rig.BinDir());
    }
    std::optional<platform::ExitStatus> status;
    const std::string out = rig.RunClient({"verify"}, status, 120s);
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(status->code, 1) << out;
    const std::vector<std::string> lines = SplitLines(out);
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("failed")) {
        failed.push_back(lines[i]);
        // Stops the test before the next line reads past the end, should a failed line come last
        // without its fix.
        ASSERT_LT(i + 1, lines.size()) << out;
        EXPECT_EQ(lines[i + 1], c.fix) << out;
      }
    }
    // One fault must not make other checks fail as well; stopping here also guards failed[0]
    // below.
    ASSERT_EQ(failed.size(), 1u) << out;
    EXPECT_TRUE(failed[0].starts_with(c.failed)) << out;
    EXPECT_EQ(out.find(Rig::kToken), std::string::npos) << out;
  }
}

TEST(Verify, SeesTheLockOfARunningWorker) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({})));
  rig.UseFakeHarness("exit 0\n");
  rig.WriteConfig();
  Child* worker = rig.StartClient({"run"});
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(worker->WaitForOutput("no new AI tasks", 30s))
      << worker->Output();
  std::optional<platform::ExitStatus> status;
  const std::string out = rig.RunClient({"verify"}, status, 120s);
  // The process id ties the line to this very worker; the match stops before the version number,
  // which the test leaves open.
  EXPECT_NE(out.find("ok       workspace   " + rig.Workspace() +
                     " (writable, held by the running worker, process " +
                     std::to_string(worker->Pid()) + ", version "),
            std::string::npos)
      << out;
  // Named from its state file: waiting, it works no run.
  EXPECT_NE(out.find(", 0 runs)\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace pm::integration
