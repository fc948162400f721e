/*
 * Drives the installed command-line tool as a child process against the development server that
 * the base fixture provides. A test either registers the server in the tool's home folder with
 * AddServer and then runs `mcp list`, or hands the tool a config file for one scripted run. It
 * then checks two sides: what the tool printed, and what the server recorded, read back through
 * State(). Registration has to come before the listing, because the two are separate processes
 * that share only the home folder.
 */
#include "support/child.hpp"
#include "support/claude_tool.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "devserver_fixture.hpp"

// The real Claude Code tool registers the development server as an HTTP MCP
// server and health-checks it with `claude mcp list`, which performs the
// whole handshake (server/discover, initialize, notifications/initialized,
// tools/list) without needing a model.
namespace pm::devserver::test {
namespace {

using pm::test::Child;
using pm::test::ChildResult;

// GoogleTest builds a new fixture object for each test, so a registration made by one test is not
// seen by the next, while several tool runs within one test share the same home.
class ClaudeCliTest : public DevServerTest {
 public:
  // Skipping in SetUp keeps the test body from running, so a machine without the tool reports a
  // skip instead of a failure.
  void SetUp() override {
    DevServerTest::SetUp();
    claude_ = pm::test::ClaudeBinary();
    if (!std::filesystem::exists(claude_)) {
      GTEST_SKIP() << "Claude Code tool not installed at " << claude_;
    }
  }

  // Runs the tool offline with its own home folder; `model_url` is the
  // Messages API it talks to (none listens at the default).
  ChildResult Claude(const std::vector<std::string>& args,
                     const std::string& model_url = "http://127.0.0.1:1") {
    std::vector<std::string> argv{claude_};
    argv.insert(argv.end(), args.begin(), args.end());
    // PATH is handed over explicitly because the child gets only the listed variables. getenv
    // returns null when it is unset, hence the fallback.
    const char* path = std::getenv("PATH");
    ChildResult r = pm::test::RunChild(
        {.argv = argv,
         .env = {{"HOME", home_.path().string()},
                 {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
                 {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                 {"DISABLE_AUTOUPDATER", "1"},
                 {"ANTHROPIC_API_KEY", "sk-test"},
                 {"ANTHROPIC_BASE_URL", model_url},
                 {"CLAUDE_CODE_MAX_RETRIES", "2"}},
         .only_env = true},
        std::chrono::seconds(120));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The test goes on after a failure here, so callers still check the status themselves.
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out) << r.out;
    return r;
  }

  // Adding succeeds whatever the token is; a wrong one shows only when the tool connects. The name
  // given here is the one the listing prints before the colon.
  ChildResult AddServer(std::string_view token) {
    return Claude({"mcp",
                   "add",
                   "--transport",
                   "http",
                   "pallmark",
                   "http://127.0.0.1:" + std::to_string(port()) + "/api/mcp",
                   "--header",
                   "Authorization: Bearer " + std::string(token),
                   "--scope",
                   "user"});
  }

  std::string claude_;
  pm::test::TempDir home_;
};

// The JSON-RPC methods of the logged MCP posts, in order, with their status.
std::vector<std::string> McpMethods(const json::Value& state) {
  // A POST is listed by the method in its body, any other request by its HTTP verb: an initialize
  // call answered with 200 becomes "initialize 200", a GET answered with 405 would become "GET
  // 405".
  std::vector<std::string> out;
  for (const auto& r : state["requests"]) {
    if (r["path"] != "/api/mcp") {
      continue;
    }
    std::string method = r["method"].get<std::string>();
    if (method == "POST") {
      // The log cuts long bodies, so one may no longer parse. Such a request, or one without a
      // method, is kept as "?" so that the order and number of requests stay true.
      auto body = json::Parse(r["body"].get<std::string>());
      method = body && body->is_object() ? body->value("method", "?") : "?";
    }
    out.push_back(method + " " + std::to_string(r["status"].get<int>()));
  }
  return out;
}

// Compares whole entries, so "initialize 200" is not satisfied by "notifications/initialized 202".
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(ClaudeCliTest, McpListConnectsWithTheAgentToken) {
  ChildResult add = AddServer(kToken);
  ASSERT_EQ(add.status, 0) << add.out;
  ChildResult list = Claude({"mcp", "list"});
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("pallmark:"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Connected"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("Failed"), std::string::npos) << list.out;

  json::Value state = State();
  std::vector<std::string> methods = McpMethods(state);
  // The probe is answered "method not found", and the tool falls back to the
  // classic handshake.
  ASSERT_FALSE(methods.empty());
  // The status is 200 although the method is refused, because JSON-RPC carries its error in the
  // reply body.
  EXPECT_EQ(methods.front(), "server/discover 200");
  EXPECT_TRUE(Contains(methods, "initialize 200"))
      << ::testing::PrintToString(methods);
  // A notification has no JSON-RPC reply, so the server only acknowledges it with 202.
  EXPECT_TRUE(Contains(methods, "notifications/initialized 202"))
      << ::testing::PrintToString(methods);
  EXPECT_TRUE(Contains(methods, "tools/list 200"))
      << ::testing::PrintToString(methods);
  // Guards the [0] lookups below.
  ASSERT_FALSE(state["mcp_sessions"].empty());
  EXPECT_EQ(state["mcp_sessions"][0]["client_name"], "claude-code");
  EXPECT_FALSE(
      state["mcp_sessions"][0]["protocol_version"].get<std::string>().empty());
}

// A harness run as the worker launches it: the scripted model makes the
// tool call the server's tools over the tool's own MCP session.
TEST_F(ClaudeCliTest, HarnessRunCallsToolsOverItsSession) {
  pm::test::TempDir work;
  const std::string script = work.Write("script.json", R"({"turns":[
      {"text":"Listing the AI tasks.",
       "tool_use":[{"name":"mcp__pallmark__list_todos","input":{"ai_only":true}}]},
      {"tool_use":[{"name":"mcp__pallmark__set_todo_status","input":{"id":"7","status":"in_progress"}}]},
      {"tool_use":[{"name":"mcp__pallmark__set_todo_agent","input":{"id":"7","model":"m"}}]},
      {"tool_use":[{"name":"mcp__pallmark__set_todo_status","input":{"id":"7","status":"completed"}}]},
      {"text":"Done."}]})");
  // The server comes from this file rather than from AddServer. Token and port are pasted in as
  // they are, so the token must not hold characters that JSON would need escaped.
  const std::string mcp_config = work.Write(
      "pm-mcp-1.json",
      R"({"mcpServers":{"pallmark":{"headers":{"Authorization":"Bearer )" +
          std::string(kToken) + R"("},"type":"http","url":"http://127.0.0.1:)" +
          std::to_string(port()) + R"(/api/mcp"}}})");
  const std::string model_port_file = work.File("model.port");
  auto model = Child::Start({.argv = {PM_MODEL_BACKEND_BIN,
                                      "--script",
                                      script,
                                      "--port-file",
                                      model_port_file},
                             .only_env = true});
  ASSERT_NE(model, nullptr);
  std::string model_port;
  // The model program picks its port and reports it through the file. An empty read means not
  // ready yet; 3000 tries 10 ms apart wait about 30 seconds.
  for (int i = 0; i < 3000 && model_port.empty(); ++i) {
    model_port = pm::test::ReadFile(model_port_file);
    if (model_port.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ChildResult run;
  // Without a port the run is skipped but the test goes on, so that the model program is still
  // stopped below. ASSERT returns at once, which is why the check on the port comes after the
  // stop.
  if (!model_port.empty()) {
    run = Claude({"-p",
                  "Work the AI tasks now.",
                  "--output-format",
                  "stream-json",
                  "--verbose",
                  "--mcp-config",
                  mcp_config,
                  "--allowedTools",
                  "mcp__pallmark",
                  "--max-turns",
                  "20"},
                 "http://127.0.0.1:" + std::to_string(std::stoi(model_port)));
  }
  model->Send(platform::Signal::kTerminate);
  model->Wait(std::chrono::seconds(30));
  ASSERT_FALSE(model_port.empty());

  EXPECT_EQ(run.status, 0) << run.out;
  // Matches the raw output text, so it depends on the member order and on there being no spaces.
  EXPECT_NE(run.out.find(R"("name":"pallmark","status":"connected")"),
            std::string::npos)
      << run.out;
  json::Value state = State();
  json::Value seven = FindById(state["todos"], "7");
  // Still "in_progress" because the last scripted call, which asks for "completed", is refused and
  // changes nothing.
  EXPECT_EQ(seven["status"], "in_progress");
  // The script passes only an id and a model; the server supplies the agent name.
  EXPECT_EQ(seven["agent"], "claude-code");
  EXPECT_EQ(seven["agent_model"], "m");
  std::vector<std::string> calls;
  for (const auto& c : state["mcp_calls"]) {
    EXPECT_EQ(c["connection"], "session");
    EXPECT_EQ(c["client"], "claude-code");
    calls.push_back(c["tool"].get<std::string>() +
                    (c["is_error"].get<bool>() ? " error" : ""));
  }
  EXPECT_EQ(calls,
            (std::vector<std::string>{"list_todos",
                                      "set_todo_status",
                                      "set_todo_agent",
                                      "set_todo_status error"}));
}

TEST_F(ClaudeCliTest, McpListWaitsForASlowInitialize) {
  // The fault applies to one initialize request only, so the probe that comes before it does not
  // use it up.
  AddFault(R"({"mcp_method":"initialize","delay_ms":2000,"count":1})");
  ChildResult add = AddServer(kToken);
  ASSERT_EQ(add.status, 0) << add.out;
  ChildResult list = Claude({"mcp", "list"});
  EXPECT_NE(list.out.find("Connected"), std::string::npos) << list.out;
  json::Value requests = State()["requests"];
  std::vector<std::string> faults;
  for (const auto& r : requests) {
    if (r.contains("fault")) {
      faults.push_back(r["fault"].get<std::string>());
    }
  }
  // Proves that the delay really was served; "Connected" alone would also appear if the fault had
  // never matched.
  EXPECT_EQ(faults, (std::vector<std::string>{"delay 2000ms"}));
}

TEST_F(ClaudeCliTest, McpListFailsWithAWrongToken) {
  ChildResult add = AddServer("wrong-token");
  ASSERT_EQ(add.status, 0) << add.out;
  ChildResult list = Claude({"mcp", "list"});
  EXPECT_NE(list.out.find("pallmark:"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Failed"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("Connected"), std::string::npos) << list.out;

  json::Value state = State();
  std::vector<std::string> methods = McpMethods(state);
  // The loop below would pass on an empty list, so at least one request must have arrived.
  ASSERT_FALSE(methods.empty());
  for (const auto& m : methods) {
    EXPECT_NE(m.find(" 401"), std::string::npos) << m;
  }
  EXPECT_TRUE(state["mcp_sessions"].empty());
  // A refused token is final: no OAuth discovery elsewhere on the server.
  for (const auto& r : state["requests"]) {
    EXPECT_EQ(r["path"], "/api/mcp");
  }
}

}  // namespace
}  // namespace pm::devserver::test
