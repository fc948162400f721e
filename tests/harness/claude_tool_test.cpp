// Runs of the real Claude Code tool (the pinned copy), offline: its model
// API is the scripted pm-model-backend and its MCP server a loopback
// endpoint. Each run costs about a second, so these tests are few and each
// checks much.
#include "support/claude_tool.hpp"

#include "harness/claude/claude_code.hpp"
#include "harness/detect.hpp"
#include "harness/harness_support.hpp"
#include "harness/launcher.hpp"
#include "harness/mcp_test_server.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/real_tool/real_tool_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace pm::harness {
namespace {

using namespace claude;  // NOLINT(google-build-using-namespace)

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kToken = "agent-token";

using test::Lines;

class ClaudeToolTest : public test::RealToolTest {
 protected:
  void SetUp() override {
    claude_ = test::ClaudeBinary();
    ASSERT_NO_FATAL_FAILURE(RequireTool(
        claude_, "the pinned Claude Code tool", "claude", "PM_CLAUDE_BIN"));
    home_ = dir_.File("home");
    workspace_ = dir_.File("workspace");
    std::filesystem::create_directories(home_);
    dir_.Write(
        "workspace/.claude/settings.json",
        R"({"permissions":{"allow":["mcp__pallmark__set_todo_agent","mcp__pallmark__list_todos"]}})");
    test::MarkTrusted(home_, workspace_);
    cc_.Path = claude_;
  }

  // Starts the model backend with `script` and points the tool's
  // environment at it.
  void StartBackend(const std::string& script) {
    const long port = StartModelBackend(script);
    ASSERT_GT(port, 0);
    // The tool leaves folders of its own in the temporary folder: the test's.
    std::filesystem::create_directories(dir_.File("tmp"));
    env_ = std::make_unique<test::ScopedEnv>(test::EnvChanges{
        {"HOME", home_},
        {"TMPDIR", dir_.File("tmp")},
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port)},
        {"ANTHROPIC_API_KEY", "sk-test"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_MAX_RETRIES", "2"}});
  }

  // The requests the model backend received, one JSON object each.
  std::vector<json> ModelRequests() const { return ModelLog(); }

  // Runs one command line of the tool (its name replaced by the path).
  platform::TeeResult RunTool(std::vector<std::string> argv) {
    EXPECT_EQ(argv[0], "claude");
    argv[0] = claude_;
    return platform::RunTee(util::Context(), argv, {}, {});
  }

  std::string claude_;
  std::string home_;
  std::string workspace_;
  ClaudeCode cc_;
};

TEST_F(ClaudeToolTest, LaunchCompactAndResume) {
  StartBackend(R"({"turns":[
    {"text":"Recording myself.","tool_use":[{"name":"mcp__pallmark__set_todo_agent",
      "input":{"id":"7","agent":"claude-code","model":"m"}}]},
    {"text":"Todo 7 is recorded."},
    {"text":"Summary of the work so far."},
    {"text":"Continuing."}]})");
  test::McpTestServer mcp(kToken);

  LaunchSpec spec;
  spec.Dir = workspace_;
  spec.Prompt = "Work the AI tasks now.";
  spec.SystemPrompt = "PM-SYSTEM-PROMPT-MARKER";
  spec.MCP = {mcp.BaseURL() + "/", kToken};
  Lines lines;
  RunResult first;
  const auto configs_before = test::McpConfigFiles();
  auto st = cc_.Launch(util::Context(), spec, lines.Fn(), first);
  // The launch's temporary MCP configuration is gone again.
  for (const auto& path : test::McpConfigFiles()) {
    EXPECT_NE(std::find(configs_before.begin(), configs_before.end(), path),
              configs_before.end())
        << path;
  }
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();

  EXPECT_TRUE(cc_.ResumableSessionID(first.SessionID)) << first.SessionID;
  EXPECT_FALSE(first.Model.empty());
  EXPECT_EQ(first.PallmarkMCP, MCPHealth::Up()) << lines.Text();
  EXPECT_EQ(first.AgentRecords,
            (std::vector<AgentRecord>{{"7", "claude-code", "m"}}));
  ASSERT_TRUE(first.Usage.has_value());
  EXPECT_GT(first.Usage->InputTokens, 0);
  EXPECT_GT(first.Usage->OutputTokens, 0);
  EXPECT_EQ(first.Usage->TotalTokens,
            first.Usage->InputTokens + first.Usage->OutputTokens);
  EXPECT_TRUE(first.Usage->CostUSD.has_value());
  // The call reached the MCP server: the workspace's permission rules
  // applied because the folder is trusted.
  const auto calls = mcp.ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["name"], "set_todo_agent");
  EXPECT_EQ(calls[0]["arguments"]["id"], "7");
  // The system prompt reached the model.
  const auto requests = ModelRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(
      requests[0]["body"]["system"].dump().find("PM-SYSTEM-PROMPT-MARKER"),
      std::string::npos);

  // Compact the session, then resume it: compaction keeps the id.
  spec.Prompt = "Continue.";
  spec.Resume = first.SessionID;
  spec.CompactFirst = true;
  Lines later;
  RunResult second;
  st = cc_.Launch(util::Context(), spec, later.Fn(), second);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << later.Text();
  EXPECT_NE(later.Text().find("\"compact_boundary\""), std::string::npos)
      << later.Text();
  EXPECT_EQ(second.SessionID, first.SessionID);
  EXPECT_EQ(second.PallmarkMCP, MCPHealth::Up());
  EXPECT_TRUE(second.AgentRecords.empty());
}

// A system prompt too long for a Windows command line reaches the model
// whole, from a file the tool reads, which is gone after the launch.
TEST_F(ClaudeToolTest, LongSystemPromptReachesTheModelFromAFile) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(R"({"turns":[{"text":"Read it."}]})"));
  LaunchSpec spec;
  spec.Dir = workspace_;
  spec.Prompt = "Work the AI tasks now.";
  std::string filler;
  while (filler.size() < 40 * 1024) {
    filler += "A line of the account's pre-prompt — ✓\n";
  }
  spec.SystemPrompt = "PM-LONG-PROMPT-START\n" + filler + "PM-LONG-PROMPT-END";
  ASSERT_GT(spec.SystemPrompt.size(), kInlineSystemPromptBytes);
  Lines lines;
  RunResult result;
  auto st = cc_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
  std::string system;
  for (const auto& request : ModelRequests()) {
    if (request.value("kind", "") == "turn") {
      system = request["body"]["system"].dump();
    }
  }
  ASSERT_FALSE(system.empty());
  // As JSON text: the whole prompt, its line breaks escaped.
  EXPECT_NE(system.find(json(spec.SystemPrompt).dump().substr(1, 200)),
            std::string::npos)
      << system.substr(0, 2000);
  const std::string tail = json(spec.SystemPrompt).dump();
  EXPECT_NE(system.find(tail.substr(tail.size() - 201, 200)),
            std::string::npos);
  EXPECT_NE(system.find("PM-LONG-PROMPT-END"), std::string::npos);
  for (const auto& entry :
       std::filesystem::directory_iterator(dir_.File("tmp"))) {
    EXPECT_NE(entry.path().filename().string().rfind("pm-prompt-", 0), 0u)
        << entry.path();
  }
}

TEST_F(ClaudeToolTest, UnknownSessionIsNotResumable) {
  StartBackend(R"({"turns":[]})");
  const std::string unknown = "0b5e2a8c-1111-4222-8333-944455556666";
  LaunchSpec spec;
  spec.Dir = workspace_;
  spec.Prompt = "Continue.";
  spec.Resume = unknown;
  spec.CompactFirst = true;  // the compaction fails the same way
  Lines lines;
  RunResult result;
  auto st = cc_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(util::Is(st.error(), ErrSessionNotResumable));
  EXPECT_EQ(st.error().Message(),
            "resume " + unknown + ": session cannot be resumed: exit status 1");
  EXPECT_EQ(result.SessionID, unknown);
  EXPECT_NE(
      lines.Text().find("No conversation found with session ID: " + unknown),
      std::string::npos)
      << lines.Text();
  // Neither run asked the model anything.
  EXPECT_TRUE(ModelRequests().empty());
}

TEST_F(ClaudeToolTest, StalledModelIsCancelledAndFailingModelIsNoDeadSession) {
  StartBackend(R"({"turns":[{"stall":true},{"http_error":500,"repeat":3}]})");
  LaunchSpec spec;
  spec.Dir = workspace_;
  spec.Prompt = "Work.";
  auto cc = util::WithCancel(util::Context());
  Lines lines;
  // Cancel once the model backend holds the tool's request (the stalled
  // turn): cancelling earlier would leave that turn for the resumed run.
  std::thread canceller([&] {
    for (int i = 0; i < 1200; ++i) {
      const auto requests = ModelRequests();
      if (std::any_of(requests.begin(), requests.end(), [](const json& r) {
            return r.value("kind", "") == "turn";
          })) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    cc.cancel();
  });
  RunResult stalled;
  const auto start = std::chrono::steady_clock::now();
  auto st = cc_.Launch(cc.ctx, spec, lines.Fn(), stalled);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(util::Is(st.error(), util::kErrCanceled)) << st.error().Message();
  // Asked to stop, the tool ends by itself (status 143) well within the
  // grace.
  EXPECT_EQ(st.error().Message(),
            "harness run failed: exit status 143 (context canceled)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(cc_.ResumableSessionID(stalled.SessionID)) << lines.Text();

  // The killed session resumes, but the model fails every attempt: the tool
  // reports the failure as an assistant answer, so this is an ordinary
  // failure, not a session that cannot be resumed.
  spec.Resume = stalled.SessionID;
  Lines later;
  RunResult failed;
  // Bounded, so a tool that hangs fails this test instead of the whole run.
  auto bounded = util::WithTimeout(util::Context(), 150s);
  st = cc_.Launch(bounded.ctx, spec, later.Fn(), failed);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(util::Is(st.error(), ErrSessionNotResumable)) << later.Text();
  // The tool's own words on the failing API, then the exit status.
  EXPECT_EQ(st.error().Message(),
            "harness run failed: " + failed.LastError + " (exit status 1)");
  EXPECT_EQ(failed.LastError.rfind("API Error: 500 scripted failure", 0), 0U)
      << failed.LastError;
  EXPECT_EQ(failed.SessionID, stalled.SessionID);
  EXPECT_NE(later.Text().find("\"api_retry\""), std::string::npos)
      << later.Text();
}

// The account's usage limit, as the vendor's API answers it (429
// rate_limit_error with the unified rate-limit headers): the tool fails
// without retrying and the observer recognises the refusal. What the tool
// printed is kept as fixtures/usage_limit_429.txt.
TEST_F(ClaudeToolTest, UsageLimitRefusalIsRecognised) {
  StartBackend(R"({"turns":[{"rate_limit_reset_in":120,"repeat":20}]})");
  LaunchSpec spec;
  spec.Dir = workspace_;
  spec.Prompt = "Work.";
  Lines lines;
  RunResult result;
  auto bounded = util::WithTimeout(util::Context(), 150s);
  const auto before = std::chrono::system_clock::now();
  auto st = cc_.Launch(bounded.ctx, spec, lines.Fn(), result);
  ASSERT_FALSE(st.has_value()) << lines.Text();
  // The tool's own words come before the exit status.
  EXPECT_EQ(st.error().Message(),
            "harness run failed: " + result.LastError + " (exit status 1)");
  EXPECT_NE(result.LastError.find("429"), std::string::npos) << lines.Text();
  ASSERT_TRUE(result.UsageLimit.has_value()) << lines.Text();
  if (result.UsageLimit->ResetsAt) {
    // A reset the tool printed is the one the API sent.
    EXPECT_GE(*result.UsageLimit->ResetsAt, before + 110s) << lines.Text();
    EXPECT_LE(*result.UsageLimit->ResetsAt,
              std::chrono::system_clock::now() + 130s)
        << lines.Text();
  }
  EXPECT_NE(lines.Text().find("\"api_error_status\":429"), std::string::npos)
      << lines.Text();
}

TEST_F(ClaudeToolTest, McpConfigTakesSeveralValuesUnlessJoinedWithEquals) {
  StartBackend(R"({"turns":[]})");
  test::McpTestServer mcp(kToken);
  const std::string config = dir_.Write(
      "mcp.json",
      R"({"mcpServers":{"pallmark":{"headers":{"Authorization":"Bearer agent-token"},"type":"http","url":")" +
          mcp.BaseURL() + R"(/api/mcp"}}})");
  // A plain word after "--mcp-config FILE" is read as a second
  // configuration, and the run fails before it starts.
  const test::ChildResult split = test::RunChild({.argv = {claude_,
                                                           "-p",
                                                           "hi",
                                                           "--output-format",
                                                           "stream-json",
                                                           "--verbose",
                                                           "--mcp-config",
                                                           config,
                                                           "word"},
                                                  .dir = workspace_},
                                                 2min);
  EXPECT_EQ(split.status, 1) << split.out;
  EXPECT_NE(split.out.find("Invalid MCP configuration"), std::string::npos)
      << split.out;
  EXPECT_NE(split.out.find("word"), std::string::npos) << split.out;

  // Joined with "=", which the launcher passes, the path stands alone and
  // extra arguments that start with a word do not disturb it.
  LaunchSpec spec;
  spec.Dir = workspace_;
  spec.Prompt = "hi";
  spec.MCP = {mcp.BaseURL(), kToken};
  spec.ExtraArgs = {"word", "--max-turns", "3"};
  Lines lines;
  RunResult result;
  auto st = cc_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
  EXPECT_EQ(result.PallmarkMCP, MCPHealth::Up());
}

TEST_F(ClaudeToolTest, RegisterAndRemoveTheMcpServer) {
  test::ScopedEnv env({{"HOME", home_},
                       {"DISABLE_AUTOUPDATER", "1"},
                       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
  const auto add =
      RunTool(cc_.MCPRegisterCommand("http://127.0.0.1:9", kToken));
  ASSERT_TRUE(add.status.has_value()) << add.output;
  const json config = json::parse(test::ReadFile(home_ + "/.claude.json"));
  const json& entry = config["mcpServers"]["pallmark"];
  EXPECT_EQ(entry["url"], "http://127.0.0.1:9/api/mcp");
  EXPECT_EQ(entry["headers"]["Authorization"], std::string("Bearer ") + kToken);

  const auto again =
      RunTool(cc_.MCPRegisterCommand("http://127.0.0.1:9", kToken));
  ASSERT_FALSE(again.status.has_value());
  EXPECT_EQ(again.status.error().Message(), "exit status 1");
  EXPECT_NE(again.output.find("already exists"), std::string::npos)
      << again.output;

  const auto remove = RunTool(cc_.MCPRemoveCommand());
  ASSERT_TRUE(remove.status.has_value()) << remove.output;
  EXPECT_FALSE(json::parse(test::ReadFile(home_ + "/.claude.json"))
                   .value("mcpServers", json::object())
                   .contains("pallmark"));
  EXPECT_FALSE(RunTool(cc_.MCPRemoveCommand()).status.has_value());
}

TEST_F(ClaudeToolTest, DetectAllReadsTheToolsVersion) {
  std::filesystem::create_directories(dir_.File("bin"));
  std::filesystem::create_symlink(claude_, dir_.File("bin/claude"));
  test::ScopedEnv env({{"PATH", dir_.File("bin")},
                       {"HOME", home_},
                       {"DISABLE_AUTOUPDATER", "1"}});
  EXPECT_EQ(DetectAll(util::Context()),
            (std::vector<InstalledHarness>{
                {"claude-code", "2.1.328 (Claude Code)"}}));
}

}  // namespace
}  // namespace pm::harness
