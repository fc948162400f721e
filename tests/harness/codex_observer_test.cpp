#include "harness/codex/stream_observer.hpp"
#include "harness/harness_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::harness {
namespace {

codex::streamState ObserveCodex(const std::vector<std::string>& lines) {
  return test::ObserveLines<codex::streamState>(lines);
}

// Transcripts of codex 0.177.3 (`codex exec --json`, standard error merged
// in as the launcher reads it) against a scripted model API.
TEST(CodexObserverTest, RecordedRuns) {
  struct Case {
    const char* file;
    std::string thread;
    bool saw_thread;
    std::vector<AgentRecord> records;
    std::optional<MCPHealth> pallmark;
    std::optional<RunUsage> usage;
  };
  const Case cases[] = {
      {"codex_text.jsonl",
       "01a27c36-2c71-7941-95cf-63cdde6c6e67",
       true,
       {},
       std::nullopt,
       RunUsage{1000, 50, 1050, std::nullopt}},
      // The transcript's MCP server took `todo_id`; Pallmark's
      // set_todo_agent takes `id` (the schema the model is given), so this
      // call names no todo and records nothing.
      {"codex_mcp_tools.jsonl",
       "01a27c34-7d9d-7ad2-a964-13d89a09ad17",
       true,
       {},
       std::nullopt,
       RunUsage{3000, 150, 3150, std::nullopt}},
      // The token's variable was unset: the tool logged that the server is
      // unavailable and printed no MCP item at all.
      {"codex_mcp_no_token.jsonl",
       "01a27c34-8de5-7271-8931-2a0f9365516b",
       true,
       {},
       MCPHealth::Failed(),
       RunUsage{3000, 150, 3150, std::nullopt}},
      // The third turn of a thread: its running total.
      {"codex_resume.jsonl",
       "01a27c36-2c71-7941-95cf-63cdde6c6e67",
       true,
       {},
       std::nullopt,
       RunUsage{3000, 150, 3150, std::nullopt}},
      // error and turn.failed are activity only.
      {"codex_api_error.jsonl",
       "01a27c32-bd87-7ed0-a1c0-37520a50fb65",
       true,
       {},
       std::nullopt,
       std::nullopt},
      {"codex_backend_down.jsonl",
       "01a27c33-338f-7d21-b8aa-1334af66aabf",
       true,
       {},
       std::nullopt,
       std::nullopt},
      // An unknown thread: nothing on standard output, the failure and a
      // backtrace on standard error.
      {"codex_resume_unknown.txt", "", false, {}, std::nullopt, std::nullopt},
      // An error item before the turn (unknown model) and a shell command.
      {"codex_unknown_model.jsonl",
       "01a27c36-3d65-7fe2-937c-5c72e5c63537",
       true,
       {},
       std::nullopt,
       RunUsage{1000, 50, 1050, std::nullopt}},
      {"codex_shell.jsonl",
       "01a27c32-8c04-7932-aaf4-389dd62cb06a",
       true,
       {},
       std::nullopt,
       RunUsage{2000, 100, 2100, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = test::Fixture(c.file);
    ASSERT_FALSE(text.empty());
    const codex::streamState s = ObserveCodex(test::SplitLines(text));
    EXPECT_EQ(s.sessionID, c.thread);
    EXPECT_EQ(s.progressed, c.saw_thread);
    EXPECT_EQ(s.records, c.records);
    EXPECT_EQ(s.pallmark, c.pallmark);
    EXPECT_EQ(s.usage, c.usage);
  }
}

// The tool's MCP item as it prints it, with the Pallmark tool's arguments.
std::string McpItem(const std::string& event,
                    const std::string& server,
                    const std::string& tool,
                    const std::string& arguments,
                    const std::string& status = "completed") {
  return R"({"type":")" + event +
         R"(","item":{"id":"item_0","type":"mcp_tool_call","server":")" +
         server + R"(","tool":")" + tool + R"(","arguments":)" + arguments +
         R"(,"result":null,"error":null,"status":")" + status + R"("}})";
}

// The tool's own words for a failure, from real transcripts.
TEST(CodexObserverTest, FailureWords) {
  struct Case {
    const char* file;
    std::string last_error;
    std::int64_t refused_pallmark;
  };
  const Case cases[] = {
      {"codex_api_error.jsonl",
       "We’re currently experiencing high demand, which may cause temporary "
       "errors.",
       0},
      {"codex_http429.jsonl",
       "exceeded retry limit, last status: 429 Too Many Requests",
       0},
      {"codex_no_api_key.jsonl",
       "Missing environment variable: `FAKE_OPENAI_KEY`.",
       0},
      // Only reconnect notices: the tool is waiting, it has not failed.
      {"codex_backend_down.jsonl", "", 0},
      // An unknown thread: the tool's log line on standard error.
      {"codex_resume_unknown.txt",
       "thread/resume: thread/resume failed: no rollout found for thread id "
       "00000000-dead-beef-0000-000000000000 (code -32600)",
       0},
      {"codex_mcp_no_approval.jsonl", "", 1},
      {"codex_mcp_tools.jsonl", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = test::Fixture(c.file);
    ASSERT_FALSE(text.empty());
    const codex::streamState s = ObserveCodex(test::SplitLines(text));
    EXPECT_EQ(s.lastError, c.last_error);
    EXPECT_EQ(s.refusedPallmark, c.refused_pallmark);
  }
}

TEST(CodexObserverTest, AgentRecords) {
  const std::string args = R"({"id":"7","agent":"codex","model":"gpt-5.5"})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<AgentRecord> want;
  };
  const Case cases[] = {
      {"completed call",
       {McpItem("item.completed", "pallmark", "set_todo_agent", args)},
       {{"7", "codex", "gpt-5.5"}}},
      // The started item and the completed one are the same call.
      {"started then completed",
       {McpItem(
            "item.started", "pallmark", "set_todo_agent", args, "in_progress"),
        McpItem("item.completed", "pallmark", "set_todo_agent", args)},
       {{"7", "codex", "gpt-5.5"}}},
      // A refused call (approval) still names the todo the agent works on.
      {"failed call",
       {McpItem(
           "item.completed", "pallmark", "set_todo_agent", args, "failed")},
       {{"7", "codex", "gpt-5.5"}}},
      {"repeated calls, in order",
       {McpItem(
            "item.completed", "pallmark", "set_todo_agent", R"({"id":"8"})"),
        McpItem("item.completed", "pallmark", "set_todo_agent", args)},
       {{"8", "", ""}, {"7", "codex", "gpt-5.5"}}},
      {"another server",
       {McpItem("item.completed", "other", "set_todo_agent", args)},
       {}},
      {"another tool",
       {McpItem("item.completed", "pallmark", "set_todo_status", args)},
       {}},
      {"tool name with a prefix",
       {McpItem("item.completed", "pallmark", "x_set_todo_agent", args)},
       {}},
      {"no id",
       {McpItem("item.completed",
                "pallmark",
                "set_todo_agent",
                R"({"agent":"codex"})")},
       {}},
      {"empty id",
       {McpItem(
           "item.completed", "pallmark", "set_todo_agent", R"({"id":""})")},
       {}},
      {"null arguments",
       {McpItem("item.completed", "pallmark", "set_todo_agent", "null")},
       {}},
      // A key of interest of another type: the line is passed over.
      {"numeric id",
       {McpItem("item.completed", "pallmark", "set_todo_agent", R"({"id":7})")},
       {}},
      {"arguments as text",
       {McpItem("item.completed",
                "pallmark",
                "set_todo_agent",
                R"("{\"id\":\"7\"}")")},
       {}},
      {"not an item",
       {R"({"type":"item.completed","item":"mcp_tool_call"})"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ObserveCodex(c.lines).records, c.want);
  }
}

TEST(CodexObserverTest, ThreadAndUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string thread;
    std::optional<RunUsage> usage;
  };
  const Case cases[] = {
      {"first non-empty thread id stays",
       {R"({"type":"thread.started","thread_id":""})",
        R"({"type":"thread.started","thread_id":"t-1"})",
        R"({"type":"thread.started","thread_id":"t-2"})"},
       "t-1",
       std::nullopt},
      // Only thread.started names the thread.
      {"thread id on another event",
       {R"({"type":"turn.started","thread_id":"t-1"})"},
       "",
       std::nullopt},
      {"the last total wins; cached and reasoning counts are parts",
       {R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":2,"reasoning_output_tokens":1}})",
        R"({"type":"turn.completed","usage":{"input_tokens":20,"cached_input_tokens":8,"output_tokens":3}})"},
       "",
       RunUsage{20, 3, 23, std::nullopt}},
      {"usage on another event",
       {R"({"type":"turn.failed","usage":{"input_tokens":10,"output_tokens":2}})"},
       "",
       std::nullopt},
      {"a failed turn keeps the earlier total",
       {R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}})",
        R"({"type":"error","message":"boom"})",
        R"({"type":"turn.failed","error":{"message":"boom"}})"},
       "",
       RunUsage{10, 2, 12, std::nullopt}},
      {"a count with a fraction: line passed over",
       {R"({"type":"turn.completed","usage":{"input_tokens":1.5,"output_tokens":2}})"},
       "",
       std::nullopt},
      {"a numeric thread id: line passed over",
       {R"({"type":"thread.started","thread_id":7})"},
       "",
       std::nullopt},
      {"two values on a line",
       {R"({"type":"thread.started","thread_id":"t-1"} {})"},
       "",
       std::nullopt},
      {"absurd counts wrap instead of overflowing",
       {R"({"type":"turn.completed","usage":{"input_tokens":9223372036854775807,"output_tokens":1}})"},
       "",
       RunUsage{INT64_MAX, 1, INT64_MIN, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const codex::streamState s = ObserveCodex(c.lines);
    EXPECT_EQ(s.sessionID, c.thread);
    EXPECT_EQ(s.usage, c.usage);
  }
}

// What the tool prints when the model API refuses it (its lines as codex
// 0.177.3 printed them), and its notices that it is only waiting.
TEST(CodexObserverTest, UsageLimitAndRetryNotices) {
  struct Case {
    const char* name;
    std::string line;
    bool usage_limit;
    bool retry_notice;
  };
  const Case cases[] = {
      {"429 as an error event",
       R"x({"type":"error","message":"exceeded retry limit, last status: 429 Too Many Requests"})x",
       true,
       false},
      {"429 as the failed turn",
       R"x({"type":"turn.failed","error":{"message":"exceeded retry limit, last status: 429 Too Many Requests"}})x",
       true,
       false},
      {"a usage limit in words",
       R"x({"type":"turn.failed","error":{"message":"You've hit your usage limit. Try again later."}})x",
       true,
       false},
      {"an overloaded API is no limit",
       R"x({"type":"turn.failed","error":{"message":"We’re currently experiencing high demand, which may cause temporary errors."}})x",
       false,
       false},
      {"an agent message that speaks of 429",
       R"x({"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"HTTP 429 handling added"}})x",
       false,
       false},
      {"waiting for the network",
       R"x({"type":"error","message":"Reconnecting... waiting for network (Connection failed: error sending request)"})x",
       false,
       true},
      {"retrying an overloaded API",
       R"x({"type":"error","message":"Reconnecting... 1/5 (We’re currently experiencing high demand, which may cause temporary errors.)"})x",
       false,
       true},
      {"the word in an agent message",
       R"x({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Reconnecting the database pool"}})x",
       false,
       false},
      {"the word in a log line",
       "WARN codex_core: Reconnecting...",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ObserveCodex({c.line}).usageLimit.has_value(), c.usage_limit);
    EXPECT_EQ(codex::retryNotice(c.line), c.retry_notice);
  }
}

TEST(CodexObserverTest, McpServerFailureFromTheToolsLog) {
  struct Case {
    const char* name;
    std::string line;
    bool failed;
  };
  const Case cases[] = {
      {"missing token",
       "2026-12-16T00:15:48.755135Z  WARN codex_mcp_startup: MCP server "
       "unavailable server_name=\"pallmark\" reason=\"initialization "
       "failed\"",
       true},
      {"refused token",
       "2026-12-16T00:15:48.755135Z  WARN codex_mcp_startup: MCP server "
       "unavailable server_name=\"pallmark\" reason=\"authentication "
       "required; sign in to the MCP server\"",
       true},
      {"another server",
       "WARN codex_mcp_startup: MCP server unavailable "
       "server_name=\"pallmark-old\" reason=\"x\"",
       false},
      {"the text inside an event is no log line",
       R"({"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"MCP server unavailable server_name=\"pallmark\""}})",
       false},
      {"another warning", "WARN codex_core: something else", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const codex::streamState s = ObserveCodex({c.line});
    if (c.failed) {
      EXPECT_EQ(s.pallmark, MCPHealth::Failed());
    } else {
      EXPECT_EQ(s.pallmark, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace pm::harness
