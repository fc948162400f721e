#include "harness/gemini/gemini.hpp"
#include "harness/gemini/gemini_launch.hpp"
#include "harness/gemini/stream_observer.hpp"
#include "harness/harness_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pm::harness {
namespace {

gemini::streamState ObserveGemini(const std::vector<std::string>& lines) {
  return test::ObserveLines<gemini::streamState>(lines);
}

// The real tool's output (stream-json on standard output; the .txt files
// with its standard error first, as a launch reads both).
TEST(GeminiObserverTest, RealTranscripts) {
  struct Case {
    const char* file;
    std::string session;
    std::string model;
    std::optional<MCPHealth> pallmark;
    std::optional<RunUsage> usage;
    std::string reason;  // the start of the failure reason
    bool limit;
  };
  const RunUsage two_calls{2000, 100, 2120, std::nullopt};
  const RunUsage failed{0, 0, 0, std::nullopt};
  const Case cases[] = {
      // No -m: the model is the tool's router, "auto".
      {"gemini_a_text.jsonl",
       "720305c3-b6b5-4c5f-9db7-fc1f5efddaea",
       "auto",
       std::nullopt,
       two_calls,
       "",
       false},
      {"gemini_b_shell_yolo.jsonl",
       "e1cacdce-7f07-45cf-bfd2-bf643a3a68c2",
       "gemini-2.5-pro",
       std::nullopt,
       two_calls,
       "",
       false},
      // A resume's stats cover only its own run.
      {"gemini_c_resume_id.jsonl",
       "27b3b891-7595-410e-9eb7-d0f23f9b07ae",
       "gemini-2.5-pro",
       std::nullopt,
       RunUsage{1000, 50, 1060, std::nullopt},
       "",
       false},
      // Exit 42: only the failure on standard error.
      {"gemini_d_resume_unknown.txt",
       "",
       "",
       std::nullopt,
       std::nullopt,
       "",
       false},
      {"gemini_e_429_daily.jsonl",
       "464697e8-804e-4193-9774-d2bb877d1171",
       "gemini-2.5-pro",
       std::nullopt,
       failed,
       "[API Error: You have exhausted your daily quota",
       true},
      {"gemini_e_http500.jsonl",
       "6b3e6076-587b-4ef3-818d-d05d76fd1e5c",
       "gemini-2.5-pro",
       std::nullopt,
       failed,
       "[API Error: {\"error\":{\"code\":500",
       false},
      {"gemini_e_unknown_model.jsonl",
       "8b527679-9c57-4f7f-b153-76f14cf6e11b",
       "no-such-model",
       std::nullopt,
       failed,
       "[API Error: models/no-such-model is not found",
       false},
      // The recording rig's MCP server named the argument todo_id, where
      // Pallmark's tool takes id: the call names no todo, but its answer
      // shows the server connected.
      {"gemini_f_mcp.jsonl",
       "e0e03da5-3c10-4783-a948-09d032d4edc6",
       "gemini-2.5-pro",
       MCPHealth::Up(),
       two_calls,
       "",
       false},
      // A refused token: the model's call of the tool came back not
      // registered.
      {"gemini_f_mcp_badtoken.jsonl",
       "0bd8f505-ec3a-4ae3-84ed-9f5af4fef424",
       "gemini-2.5-pro",
       MCPHealth::Failed(),
       two_calls,
       "",
       false},
      // A server out of reach: the tool's notice on standard error.
      {"gemini_f_mcp_down.txt",
       "620cb92c-8167-4765-b0c2-6bd888653b6c",
       "gemini-2.5-pro",
       MCPHealth::Failed(),
       two_calls,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = test::Fixture(c.file);
    ASSERT_FALSE(text.empty());
    const gemini::streamState s = ObserveGemini(test::SplitLines(text));
    EXPECT_EQ(s.sessionID, c.session);
    EXPECT_EQ(s.model, c.model);
    EXPECT_EQ(s.progressed, !c.session.empty());
    EXPECT_TRUE(s.records.empty());
    EXPECT_EQ(s.pallmark, c.pallmark);
    EXPECT_EQ(s.usage, c.usage);
    EXPECT_EQ(s.sawResult, c.usage.has_value());  // stats come only there
    EXPECT_EQ(s.usageMeaning, UsageMeaning::kPerRun);
    EXPECT_EQ(s.lastError.substr(0, c.reason.size()), c.reason);
    EXPECT_EQ(s.lastError.empty(), c.reason.empty());
    EXPECT_EQ(s.usageLimit.has_value(), c.limit);
  }
}

// Only a todo-agent call whose result succeeded is a record; calls are
// matched to their results by tool_id, also when they interleave.
TEST(GeminiObserverTest, AgentRecordsNeedASuccessfulResult) {
  const gemini::streamState s = ObserveGemini({
      R"({"type":"init","session_id":"s-1","model":"m"})",
      R"({"type":"tool_use","tool_name":"mcp_pallmark_set_todo_agent","tool_id":"a","parameters":{"id":"7","agent":"gemini","model":"m"}})",
      R"({"type":"tool_use","tool_name":"mcp_pallmark_set_todo_agent","tool_id":"b","parameters":{"id":"8"}})",
      R"({"type":"tool_use","tool_name":"run_shell_command","tool_id":"c","parameters":{"command":"true"}})",
      R"({"type":"tool_result","tool_id":"b","status":"error","error":{"type":"execution_failed","message":"no"}})",
      R"({"type":"tool_result","tool_id":"a","status":"success","output":"ok"})",
      R"({"type":"tool_result","tool_id":"c","status":"success","output":""})",
      // A result seen twice counts once.
      R"({"type":"tool_result","tool_id":"a","status":"success","output":"ok"})",
      // No todo named: no record.
      R"({"type":"tool_use","tool_name":"set_todo_agent","tool_id":"d","parameters":{"agent":"x"}})",
      R"({"type":"tool_result","tool_id":"d","status":"success"})",
  });
  EXPECT_EQ(s.records, (std::vector<AgentRecord>{{"7", "gemini", "m"}}));
  EXPECT_EQ(s.pallmark, MCPHealth::Up());
  EXPECT_TRUE(s.pending.empty());
}

TEST(GeminiObserverTest, OnlyInitNamesTheSession) {
  const gemini::streamState s = ObserveGemini({
      R"({"type":"message","session_id":"not-this","role":"user"})",
      R"({"type":"init","session_id":"s-1","model":"m-1"})",
      R"({"type":"init","session_id":"s-2","model":"m-2"})",
      // Another JSON type in a watched member passes the line over whole.
      R"({"type":"result","status":"error","error":{"message":7}})",
      R"({"type":"result","status":"error","error":{"message":"429 quota"}})",
  });
  EXPECT_EQ(s.sessionID, "s-1");
  EXPECT_EQ(s.model, "m-1");
  EXPECT_EQ(s.lastError, "429 quota");
  EXPECT_TRUE(s.usageLimit.has_value());
}

TEST(GeminiLaunchTest, ExitCodes) {
  using gemini::Exit;
  struct Case {
    std::optional<int> code;
    Exit want;
  };
  const Case cases[] = {{41, Exit::kAuth},
                        {42, Exit::kNoSession},
                        {55, Exit::kUntrusted},
                        {173, Exit::kTooManyRequests},  // 429 mod 256
                        {244, Exit::kOther},            // 500 mod 256
                        {1, Exit::kOther},
                        {std::nullopt, Exit::kOther}};
  for (const auto& c : cases) {
    EXPECT_EQ(gemini::exitKind(c.code), c.want) << c.code.value_or(-1);
  }
}

TEST(GeminiLaunchTest, LaunchLine) {
  LaunchSpec spec;
  spec.Prompt = "-p looks like a flag";
  spec.Model = "gemini-2.5-pro";
  spec.Resume = "0b5e2a8c-1111-4222-8333-944455556666";
  spec.MCP = {"http://127.0.0.1:9/", "secret-token"};
  const std::vector<std::string> want = {"--skip-trust",
                                         "-p",
                                         "-p looks like a flag",
                                         "--output-format",
                                         "stream-json",
                                         "--approval-mode",
                                         "yolo",
                                         "-m",
                                         "gemini-2.5-pro",
                                         "--resume",
                                         spec.Resume,
                                         "--include-directories",
                                         "/r"};
  EXPECT_EQ(gemini::launchArgs(spec, "/r"), want);
  // The token only in the tool's own environment; the settings name it.
  const auto env = gemini::launchEnv(spec, "/t");
  EXPECT_EQ(env,
            (std::vector<std::pair<std::string, std::string>>{
                {"TMPDIR", "/t"},
                {"TEMP", "/t"},
                {"TMP", "/t"},
                {"GEMINI_CLI_NO_RELAUNCH", "true"},
                {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
                {"PALLMARK_MCP_TOKEN", "secret-token"}}));
  const std::string settings = gemini::settingsText(spec.MCP.Endpoint());
  EXPECT_EQ(settings.find("secret-token"), std::string::npos);
  EXPECT_NE(settings.find(R"("url":"http://127.0.0.1:9/api/mcp")"),
            std::string::npos)
      << settings;
  EXPECT_EQ(gemini::settingsText("").find("mcpServers"), std::string::npos);
}

}  // namespace
}  // namespace pm::harness

namespace pm::harness {
namespace {

// The tool's notices that it retries the model API show it waiting, not
// working: they must not keep a stalled run alive.
TEST(GeminiLaunchTest, RetryNoticesShowNoProgress) {
  struct Case {
    std::string line;
    bool progress;
  };
  const Case cases[] = {
      {"Attempt 1 failed with status 500. Retrying with backoff... "
       "_ApiError: {\"error\":{\"code\":500}}",
       false},
      {"Attempt 2 failed. Retrying with backoff... Error: exception "
       "TypeError: fetch failed sending request",
       false},
      // The last attempt ends the retries: the tool goes on to fail.
      {"Attempt 3 failed: {\"error\":{\"code\":500}}. Max attempts reached",
       true},
      {R"({"type":"message","role":"assistant","content":"Attempt 1 failed. Retrying","delta":true})",
       true},
      {"", true},
  };
  const gemini::Gemini tool;
  for (const auto& c : cases) {
    EXPECT_EQ(tool.ShowsProgress(c.line), c.progress) << c.line;
  }
}

}  // namespace
}  // namespace pm::harness
