// Runs of the real Codex CLI (the pinned copy), offline: its model API is
// the scripted pm-model-backend, its MCP server the development server, and
// its home (CODEX_HOME, HOME) a throwaway folder whose configuration turns
// off everything that would reach the network. A run takes about a second,
// so these tests are few and each checks much.
#include "support/codex_tool.hpp"

#include "harness/codex/codex.hpp"
#include "harness/detect.hpp"
#include "harness/harness_support.hpp"
#include "harness/tools.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/real_tool/real_tool_test.hpp"
#include "support/temp_dir.hpp"
#include "util/logger.hpp"
#include "util/strings.hpp"
#include "workspace/routine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace pm::harness {
namespace {

using codex::Codex;

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kCodexToken = "codex-agent-token-5e1d";

using test::Lines;

class CodexToolTest : public test::RealToolTest {
 protected:
  void SetUp() override {
    codex_ = test::CodexBinary();
    ASSERT_NO_FATAL_FAILURE(
        RequireTool(codex_, "the pinned Codex CLI", "codex", "PM_CODEX_BIN"));
    home_ = dir_.File("home");
    codex_home_ = home_ + "/.codex";
    // The launch folder is no git repository, as the workspace is not.
    workspace_ = dir_.File("workspace");
    std::filesystem::create_directories(workspace_);
    std::filesystem::create_directories(dir_.File("tmp"));
    tool_.Path = codex_;
  }

  // Starts the model backend with `script` and points the tool at it. The
  // tool's temporary folder is the test's own: under the system's it would
  // warn that it cannot make its helper links.
  void StartBackend(const json& script) {
    const long port = StartModelBackend(script.dump());
    ASSERT_GT(port, 0);
    test::WriteOfflineCodexHome(codex_home_, port);
    env_ = std::make_unique<test::ScopedEnv>(
        test::EnvChanges{{"HOME", home_},
                         {"CODEX_HOME", codex_home_},
                         {"TMPDIR", dir_.File("tmp")},
                         {"FAKE_OPENAI_KEY", "sk-test"}});
  }

  // Starts the development server with one new AI todo, 7.
  void StartServer() { RealToolTest::StartServer(kCodexToken); }

  // The requests the model backend received, one JSON object each.
  std::vector<json> ModelRequests() const { return ModelLog(); }

  LaunchSpec Spec(const std::string& prompt) const {
    LaunchSpec spec;
    spec.Dir = workspace_;
    spec.Prompt = prompt;
    return spec;
  }

  std::string codex_;
  std::string home_;
  std::string codex_home_;
  std::string workspace_;
  Codex tool_;
};

// The developer messages of a model request, their texts joined.
std::string DeveloperText(const json& request) {
  std::string text;
  for (const auto& item : request["body"]["input"]) {
    if (item.value("role", "") != "developer") {
      continue;
    }
    for (const auto& part : item["content"]) {
      text += part.value("text", "") + "\n";
    }
  }
  return text;
}

TEST_F(CodexToolTest, FreshRunResumeAndFailingModel) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"responses",
        {{"turns",
          {{{"text", "Recording myself."},
            {"tool_use",
             {{{"name", "mcp__pallmark__set_todo_agent"},
               {"input",
                {{"id", "7"}, {"agent", "codex"}, {"model", "gpt-5.5"}}}}}}},
           {{"text", "Todo 7 is recorded."}},
           {{"text", "Continuing."}},
           {{"http_error", 429},
            {"headers", {{"Retry-After", "0"}}},
            {"error",
             {{"message", "Rate limit reached"},
              {"type", "requests"},
              {"code", "rate_limit_exceeded"}}}}}}}}}));

  // Quotes, backslashes, line breaks and non-ASCII text reach the model as
  // written.
  const std::string system_prompt =
      "PM-SYSTEM-PROMPT-MARKER\nRoutine: say \"done\" \\ end — ✓\n\tlast";
  LaunchSpec spec = Spec("Work the AI tasks now.");
  spec.SystemPrompt = system_prompt;
  spec.MCP = {"http://127.0.0.1:" + std::to_string(server_port_) + "/",
              kCodexToken};
  Lines lines;
  RunResult first;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), first);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();

  EXPECT_TRUE(tool_.ResumableSessionID(first.SessionID)) << lines.Text();
  EXPECT_EQ(first.Model, "gpt-5.5");  // the tool's configured default
  EXPECT_EQ(first.AgentRecords,
            (std::vector<AgentRecord>{{"7", "codex", "gpt-5.5"}}));
  // The tool search, the call, the answer: three responses so far.
  EXPECT_EQ(first.Usage, (RunUsage{3000, 150, 3150, std::nullopt}));
  EXPECT_EQ(first.SessionTotal, first.Usage);  // a new thread's total
  EXPECT_FALSE(first.PallmarkMCP.has_value());
  EXPECT_EQ(lines.Text().find(kCodexToken), std::string::npos) << lines.Text();

  // The call went through the server's MCP endpoint with the bearer token,
  // over the tool's own session.
  const json state = ServerState();
  ASSERT_EQ(state["mcp_calls"].size(), 1u) << state["mcp_calls"].dump(1);
  const json& call = state["mcp_calls"][0];
  EXPECT_EQ(call["tool"], "set_todo_agent");
  EXPECT_EQ(call["connection"], "session");
  EXPECT_EQ(call["arguments"]["id"], "7");
  EXPECT_FALSE(call["is_error"].get<bool>()) << call.dump();

  // The system prompt is the thread's developer instructions, exact.
  const auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["kind"], "tool_search");
  EXPECT_NE(DeveloperText(requests[0]).find(system_prompt + "\n"),
            std::string::npos)
      << DeveloperText(requests[0]);

  // Resumed: the same thread, whose running total keeps growing.
  spec.Prompt = "Continue.";
  spec.Resume = first.SessionID;
  spec.CompactFirst = true;
  spec.SessionTotal = first.SessionTotal;
  Lines later;
  RunResult second;
  st = tool_.Launch(util::Context(), spec, later.Fn(), second);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << later.Text();
  EXPECT_EQ(second.SessionID, first.SessionID);
  EXPECT_TRUE(second.AgentRecords.empty());
  EXPECT_EQ(second.SessionTotal, (RunUsage{4000, 200, 4200, std::nullopt}));
  // This run's own share: what the thread used beyond its earlier total.
  EXPECT_EQ(second.Usage, (RunUsage{1000, 50, 1050, std::nullopt}));
  EXPECT_NE(later.Text().find("Continuing."), std::string::npos)
      << later.Text();

  // The model API fails: the run fails as any other, not as a thread that
  // cannot be resumed, and what the tool printed is kept.
  spec.Prompt = "Once more.";
  Lines failing;
  RunResult third;
  st = tool_.Launch(util::Context(), spec, failing.Fn(), third);
  ASSERT_FALSE(st.has_value()) << failing.Text();
  EXPECT_FALSE(util::Is(st.error(), ErrSessionNotResumable));
  EXPECT_EQ(st.error().Message(),
            "harness run failed: exceeded retry limit, last status: 429 Too "
            "Many Requests (exit status 1)");
  EXPECT_EQ(third.SessionID, first.SessionID);
  EXPECT_FALSE(third.Usage.has_value());
  EXPECT_NE(failing.Text().find(R"("type":"turn.failed")"), std::string::npos)
      << failing.Text();
  EXPECT_NE(failing.Text().find("429 Too Many Requests"), std::string::npos)
      << failing.Text();
  EXPECT_EQ(ModelRequests().size(), 5u);
}

TEST_F(CodexToolTest, ThreadsThatCannotBeResumed) {
  // Stalled: a run that is not ended at once would hang here.
  ASSERT_NO_FATAL_FAILURE(
      StartBackend({{"responses", {{"turns", {{{"stall", true}}}}}}}));

  // An unknown thread: the tool ends before any event.
  const std::string unknown = "00000000-dead-beef-0000-000000000000";
  LaunchSpec spec = Spec("Continue.");
  spec.Resume = unknown;
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_FALSE(st.has_value()) << lines.Text();
  EXPECT_TRUE(util::Is(st.error(), ErrSessionNotResumable));
  EXPECT_EQ(st.error().Message(),
            "resume " + unknown + ": session cannot be resumed: exit status 1");
  EXPECT_NE(lines.Text().find("no rollout found for thread id " + unknown),
            std::string::npos)
      << lines.Text();
  EXPECT_TRUE(result.SessionID.empty());

  // An id that is no UUID is taken as a thread name; not finding one, the
  // tool starts a new thread, which is ended at once.
  spec.Resume = "not-a-session-id";
  Lines other;
  RunResult started;
  auto bounded = util::WithTimeout(util::Context(), 60s);
  st = tool_.Launch(bounded.ctx, spec, other.Fn(), started);
  ASSERT_FALSE(st.has_value()) << other.Text();
  EXPECT_TRUE(util::Is(st.error(), ErrSessionNotResumable))
      << st.error().Message();
  EXPECT_FALSE(bounded.ctx.Done()) << "the new thread was not ended";
  EXPECT_TRUE(tool_.ResumableSessionID(started.SessionID)) << other.Text();
  EXPECT_EQ(st.error().Message(),
            "resume not-a-session-id: session cannot be resumed: the tool "
            "started another thread " +
                started.SessionID);
  // Only the new thread can have reached the model; the unknown one did not.
  EXPECT_LE(ModelRequests().size(), 1u);
}

// The sweep through the tools table, on what the real tool recorded: the
// worker's thread unused past the horizon goes (its file, and for the tool
// too), a recent one stays and still resumes, and so does a thread the user
// ran in the same folder however old.
TEST_F(CodexToolTest, TheSweepTakesOnlyTheWorkersOldThreads) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"responses", {{"turns", {{{"text", "Done."}, {"repeat", 10}}}}}}}));
  namespace fs = std::filesystem;
  const std::string todo = workspace_ + "/.pm-worktrees/7";
  fs::create_directories(todo);
  const auto run = [&](const std::string& dir,
                       const std::string& resume,
                       bool workers) {
    LaunchSpec spec = Spec(workers ? "Work the AI tasks now." : "Say hi.");
    spec.Dir = dir;
    spec.Resume = resume;
    if (workers) {
      // As every run of the worker's: a pre-prompt, then the routine.
      spec.SystemPrompt =
          "Be brief.\n\n" + std::string(workspace::BuiltinRoutine());
    }
    Lines lines;
    RunResult result;
    auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
    EXPECT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
    return result.SessionID;
  };
  const std::string old_thread = run(todo, "", true);
  const std::string recent = run(workspace_, "", true);
  const std::string users = run(workspace_, "", false);
  ASSERT_FALSE(old_thread.empty());
  ASSERT_FALSE(recent.empty());
  ASSERT_FALSE(users.empty());
  // A resume writes on in the thread's own file.
  ASSERT_EQ(run(todo, old_thread, true), old_thread);

  const auto files_of = [&](const std::string& id) {
    std::vector<std::string> files;
    for (const auto& entry :
         fs::recursive_directory_iterator(codex_home_ + "/sessions")) {
      if (entry.path().filename().string().find(id) != std::string::npos) {
        files.push_back(entry.path().string());
      }
    }
    return files;
  };
  ASSERT_EQ(files_of(old_thread).size(), 1u);
  const auto weeks_ago = fs::file_time_type::clock::now() - 24h * 30;
  fs::last_write_time(files_of(old_thread)[0], weeks_ago);
  fs::last_write_time(files_of(users)[0], weeks_ago);

  const Tool* row = FindTool("codex");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->sweep, nullptr);
  std::vector<std::string> logged;
  auto log = std::make_shared<util::Logger>(
      [] { return util::Time{}; },
      [&](std::string_view line) { logged.emplace_back(line); });
  {
    // Found on the search path, as the worker finds it; the workspace named
    // through a link (the tool records folders resolved).
    test::ScopedEnv path({{"PATH",
                           fs::path(codex_).parent_path().string() + ":" +
                               platform::Getenv("PATH")}});
    const std::string link = dir_.File("ws-link");
    fs::create_directory_symlink(workspace_, link);
    row->sweep({link,
                std::chrono::time_point_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now()) -
                    24h * 14,
                util::Context(),
                log});
  }
  EXPECT_EQ(files_of(old_thread), std::vector<std::string>{});
  EXPECT_EQ(files_of(recent).size(), 1u);
  EXPECT_EQ(files_of(users).size(), 1u);
  ASSERT_EQ(logged.size(), 1u) << util::Join(logged, "");
  EXPECT_NE(logged[0].find(R"(msg="old Codex sessions removed" count=1)"),
            std::string::npos)
      << logged[0];

  // The kept ones resume; the swept one is gone for the tool too.
  EXPECT_EQ(run(workspace_, recent, true), recent);
  EXPECT_EQ(run(workspace_, users, false), users);
  LaunchSpec spec = Spec("Continue.");
  spec.Dir = todo;
  spec.Resume = old_thread;
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_FALSE(st.has_value()) << lines.Text();
  EXPECT_TRUE(util::Is(st.error(), ErrSessionNotResumable))
      << st.error().Message();
}

// The token reaches the tool's MCP client, whose calls go through, and no
// command the agent runs: not its shell, nor what that shell starts.
TEST_F(CodexToolTest, TheTokenReachesTheMcpClientAndNoCommandOfTheAgent) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string command =
      "env > env.txt; printf '%s' \"$PALLMARK_MCP_TOKEN\" > token.txt; "
      "sh -c 'env' > child-env.txt";
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"responses",
        {{"turns",
          {{{"tool_use",
             {{{"name", "mcp__pallmark__set_todo_agent"},
               {"input",
                {{"id", "7"}, {"agent", "codex"}, {"model", "gpt-5.5"}}}}}}},
           {{"tool_use",
             {{{"name", "exec_command"}, {"input", {{"cmd", command}}}}}}},
           {{"text", "Done."}}}}}}}));
  LaunchSpec spec = Spec("Work the AI tasks now.");
  spec.MCP = {"http://127.0.0.1:" + std::to_string(server_port_), kCodexToken};
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();

  const json state = ServerState();
  ASSERT_EQ(state["mcp_calls"].size(), 1u) << state["mcp_calls"].dump(1);
  EXPECT_EQ(state["mcp_calls"][0]["tool"], "set_todo_agent");
  EXPECT_FALSE(state["mcp_calls"][0]["is_error"].get<bool>());
  EXPECT_EQ(result.AgentRecords,
            (std::vector<AgentRecord>{{"7", "codex", "gpt-5.5"}}));

  for (const char* file : {"env.txt", "child-env.txt"}) {
    const std::string env = test::ReadFile(workspace_ + "/" + file);
    // The command ran, with the rest of the environment.
    EXPECT_NE(env.find("FAKE_OPENAI_KEY="), std::string::npos) << file << ":\n"
                                                               << env << "\n"
                                                               << lines.Text();
    EXPECT_EQ(env.find(kCodexToken), std::string::npos) << file;
    EXPECT_EQ(env.find("PALLMARK_MCP_TOKEN"), std::string::npos) << file;
  }
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/token.txt"));
  EXPECT_EQ(test::ReadFile(workspace_ + "/token.txt"), "");
  EXPECT_EQ(lines.Text().find(kCodexToken), std::string::npos);
}

// A refused token leaves the tool without its todo tools; it says so only
// in its log, which the result turns into the server's failed state.
TEST_F(CodexToolTest, RefusedTokenShowsTheServerFailed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"responses", {{"turns", {{{"text", "Nothing to do."}}}}}}}));
  LaunchSpec spec = Spec("Work.");
  spec.MCP = {"http://127.0.0.1:" + std::to_string(server_port_),
              "not-the-token"};
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
  EXPECT_EQ(result.PallmarkMCP, MCPHealth::Failed()) << lines.Text();
  EXPECT_EQ(lines.Text().find("not-the-token"), std::string::npos)
      << lines.Text();
}

TEST_F(CodexToolTest, RegisterAndRemoveTheMcpServer) {
  test::ScopedEnv env({{"HOME", home_},
                       {"CODEX_HOME", codex_home_},
                       {"TMPDIR", dir_.File("tmp")}});
  std::filesystem::create_directories(codex_home_);
  auto run = [&](std::vector<std::string> argv) {
    EXPECT_EQ(argv[0], "codex");
    argv[0] = codex_;
    return platform::RunTee(util::Context(), argv, {}, {});
  };
  const auto add =
      run(tool_.MCPRegisterCommand("http://127.0.0.1:9", kCodexToken));
  ASSERT_TRUE(add.status.has_value()) << add.output;
  const std::string config = test::ReadFile(codex_home_ + "/config.toml");
  EXPECT_NE(config.find("[mcp_servers.pallmark]"), std::string::npos) << config;
  EXPECT_NE(config.find("http://127.0.0.1:9/api/mcp"), std::string::npos)
      << config;
  EXPECT_NE(config.find("PALLMARK_MCP_TOKEN"), std::string::npos) << config;
  EXPECT_EQ(config.find(kCodexToken), std::string::npos) << config;

  // Setup's second run replaces the registration with the new address.
  const auto again =
      run(tool_.MCPRegisterCommand("http://127.0.0.1:10", kCodexToken));
  ASSERT_TRUE(again.status.has_value()) << again.output;
  const std::string replaced = test::ReadFile(codex_home_ + "/config.toml");
  EXPECT_NE(replaced.find("http://127.0.0.1:10/api/mcp"), std::string::npos)
      << replaced;
  EXPECT_EQ(replaced.find("http://127.0.0.1:9/"), std::string::npos)
      << replaced;

  const auto remove = run(tool_.MCPRemoveCommand());
  ASSERT_TRUE(remove.status.has_value()) << remove.output;
  EXPECT_EQ(test::ReadFile(codex_home_ + "/config.toml").find("pallmark"),
            std::string::npos);
}

TEST_F(CodexToolTest, DetectAllReadsTheToolsVersion) {
  std::filesystem::create_directories(dir_.File("bin"));
  std::filesystem::create_symlink(codex_, dir_.File("bin/codex"));
  // The npm wrapper is a node script: node must be found as well.
  auto node = platform::LookPath("node");
  ASSERT_TRUE(node) << node.error().Message();
  std::filesystem::create_symlink(*node, dir_.File("bin/node"));
  test::ScopedEnv env({{"PATH", dir_.File("bin")},
                       {"HOME", home_},
                       {"CODEX_HOME", codex_home_}});
  EXPECT_EQ(DetectAll(util::Context()),
            (std::vector<InstalledHarness>{{"codex", "codex-cli 0.177.3"}}));
}

}  // namespace
}  // namespace pm::harness
