#include "util/time.hpp"

#include <set>

#include "devserver/mcp_endpoint.hpp"
#include "devserver/todo_tools.hpp"
#include "devserver_fixture.hpp"

namespace pm::devserver::test {
namespace {

using McpTest = DevServerTest;

// Used both as a real request and as input to PeekMcp, so a change here affects both tests.
constexpr char kListTodos[] =
    R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"ai_only":true},"name":"list_todos"}})";

// The parsed text of the first content block of a tools/call envelope.
json::Value ToolText(const json::Value& envelope) {
  const json::Value& content = envelope["result"]["content"];
  // The order matters: content[0] is read only once content is known to be an array with something
  // in it.
  if (!content.is_array() || content.empty() ||
      !content[0]["text"].is_string()) {
    // ASSERT macros return without a value and so do not compile in a function that returns one.
    // This records the failure and hands back a null value instead.
    ADD_FAILURE() << "no text content: " << envelope.dump();
    return {};
  }
  auto v = json::Parse(content[0]["text"].get<std::string>());
  EXPECT_TRUE(v) << content[0]["text"];
  return v ? std::move(*v) : json::Value();
}

// Opens an MCP session the way the Claude Code tool does and returns its id.
std::string OpenSession(const McpTest& t, const char* client_name) {
  // The name is pasted into the JSON text as it is, so callers must pass one without quotes or
  // backslashes.
  std::string body =
      std::string(
          R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":")") +
      client_name + R"(","version":"2.1.328"}}})";
  auto res = t.Mcp(body);
  EXPECT_TRUE(res);
  // The id comes back in a header, not in the body. A failed request gives an empty string, so
  // callers should check for that before using it.
  return res ? res->get_header_value("Mcp-Session-Id") : "";
}

TEST_F(McpTest, StatelessListTodosAnswersOneEnvelopeWithReadyAITodos) {
  auto res = Mcp(kListTodos);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // An exact match: a charset parameter after the type would fail here.
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // Only initialize hands out a session; a tools/call sent without one does not open one.
  EXPECT_FALSE(res->has_header("Mcp-Session-Id"));
  json::Value env = BodyJson(res);
  EXPECT_EQ(env["jsonrpc"], "2.0");
  EXPECT_EQ(env["id"], 1);
  EXPECT_FALSE(env.contains("error"));
  EXPECT_EQ(env["result"]["isError"], false);
  ASSERT_EQ(env["result"]["content"].size(), 1u);
  EXPECT_EQ(env["result"]["content"][0]["type"], "text");

  json::Value todos = ToolText(env)["todos"];
  // Kept as a vector, so the check below covers the order of the listing as well as its members.
  std::vector<std::string> ids;
  for (const auto& t : todos) {
    ids.push_back(t.value("id", ""));
  }
  // 9 is not ready and 10 is no AI task.
  EXPECT_EQ(ids, (std::vector<std::string>{"7", "8", "11"}));
  json::Value seven = FindById(todos, "7");
  EXPECT_EQ(seven["status"], "new");
  EXPECT_EQ(seven["ai_task"], true);
  EXPECT_EQ(seven["ai_ready"], true);
  EXPECT_EQ(seven["ai_plan"], false);
  EXPECT_EQ(seven["ai_instructions"], "do seven");
  EXPECT_EQ(seven["agent_session_id"], "");
  EXPECT_EQ(seven["attachments"][0]["name"], "brief.txt");
  EXPECT_FALSE(seven["attachments"][0].contains("text"));  // read by tool
  json::Value eight = FindById(todos, "8");
  EXPECT_EQ(eight["ai_plan"], true);
  EXPECT_EQ(eight["notes"][0]["text"], "Plan: do eight");
  json::Value eleven = FindById(todos, "11");
  EXPECT_EQ(eleven["epic_branch"], "epic/mobile-app");
  EXPECT_EQ(eleven["epic_autonomous"], true);
  // Outside an epic the key is absent altogether, not present with an empty value.
  EXPECT_FALSE(seven.contains("epic_branch"));

  // Without ai_only every todo is listed.
  json::Value all =
      ToolText(CallTool("list_todos", json::Value::object()))["todos"];
  EXPECT_EQ(all.size(), 5u);

  json::Value calls = State()["mcp_calls"];
  // The raw request and the CallTool request, in that order; calls[0] is the one with ai_only.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["tool"], "list_todos");
  // Compares parsed values, so spacing and key order in the recorded arguments do not matter.
  EXPECT_EQ(calls[0]["arguments"], json::Parse(R"({"ai_only":true})").value());
  EXPECT_EQ(calls[0]["connection"], "stateless");
}

TEST_F(McpTest, ServerDiscoverIsMethodNotFound) {
  auto res = Mcp(
      R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover","params":{"_meta":{}}})");
  ASSERT_TRUE(res);
  // An unknown method is an error inside the envelope; the HTTP exchange itself still succeeds.
  EXPECT_EQ(res->status, 200);
  json::Value env = BodyJson(res);
  // JSON-RPC ids may be strings or numbers, and the reply must echo the same one.
  EXPECT_EQ(env["id"], "server-discover-probe-1");
  EXPECT_EQ(env["error"]["code"], -32601);
  EXPECT_FALSE(env.contains("result"));
}

TEST_F(McpTest, InitializeNegotiatesVersionAndOpensSession) {
  struct Case {
    const char* requested;
    const char* answered;
  };
  // A version the server knows is echoed back. An unknown one, such as 2099-01-01, is answered
  // with 2025-11-25, and it is then up to the client whether to go on.
  const Case cases[] = {
      {"2025-06-18", "2025-06-18"},
      {"2024-11-05", "2024-11-05"},
      {"2025-11-25", "2025-11-25"},
      {"2099-01-01", "2025-11-25"},
  };
  // A set drops duplicates, so four entries at the end prove that four different ids were given
  // out.
  std::set<std::string> session_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto res = Mcp(
        std::string(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") +
        c.requested +
        R"(","capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"claude-code","version":"2.1.328"}}})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    json::Value env = BodyJson(res);
    // Zero is a valid id and must not be taken for a missing one.
    EXPECT_EQ(env["id"], 0);
    json::Value result = env["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered);
    // Compared as a whole: the server announces tools and nothing else, and does not copy the
    // client's roots capability.
    EXPECT_EQ(result["capabilities"], json::Parse(R"({"tools":{}})").value());
    EXPECT_EQ(result["serverInfo"]["name"], "pallmark");
    EXPECT_TRUE(result["serverInfo"]["version"].is_string());
    std::string session = res->get_header_value("Mcp-Session-Id");
    EXPECT_FALSE(session.empty());
    session_ids.insert(session);
  }
  EXPECT_EQ(session_ids.size(), 4u);
  json::Value sessions = State()["mcp_sessions"];
  // Nothing in the loop ends a session, so all four are still open.
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[0]["client_name"], "claude-code");
}

TEST_F(McpTest, HandshakeMessagesGetTheirProtocolAnswers) {
  std::string session = OpenSession(*this, "claude-code");
  ASSERT_FALSE(session.empty());
  httplib::Headers with_session{{"Mcp-Session-Id", session}};

  // A message without an id is a notification. It gets 202 and no body, since there is no request
  // to answer.
  auto note = Mcp(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                  with_session);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);
  EXPECT_TRUE(note->body.empty());

  auto list =
      Mcp(R"({"method":"tools/list","jsonrpc":"2.0","id":1})", with_session);
  ASSERT_TRUE(list);
  json::Value tools = BodyJson(list)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.value("name", ""));
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t.dump();
    EXPECT_FALSE(t.value("description", "").empty());
  }
  // Names and order must both match, so adding, removing or moving a tool means changing this
  // list.
  EXPECT_EQ(names,
            (std::vector<std::string>{"list_todos",
                                      "set_todo_status",
                                      "set_todo_agent",
                                      "add_todo_note",
                                      "get_todo_attachment",
                                      "set_todo_metadata",
                                      "get_project"}));

  auto ping =
      Mcp(R"({"jsonrpc":"2.0","id":"p","method":"ping"})", with_session);
  ASSERT_TRUE(ping);
  json::Value pong = BodyJson(ping);
  EXPECT_EQ(pong["id"], "p");
  // A ping is answered with an empty object, not with null and not without a result.
  EXPECT_EQ(pong["result"], json::Value::object());

  auto unknown = Mcp(R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
                     with_session);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(BodyJson(unknown)["error"]["code"], -32601);

  // Two messages go in and one answer comes out: the ping with id 7 is answered, the notification
  // is not. The reply stays an array even with a single entry.
  auto batch = Mcp(
      R"([{"jsonrpc":"2.0","id":7,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/cancelled"}])",
      with_session);
  ASSERT_TRUE(batch);
  json::Value answers = BodyJson(batch);
  ASSERT_TRUE(answers.is_array());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 7);

  auto parse_error = Mcp("{not json", with_session);
  ASSERT_TRUE(parse_error);
  // Unlike an unknown method, a body that cannot be parsed also fails at the HTTP level.
  EXPECT_EQ(parse_error->status, 400);
  EXPECT_EQ(BodyJson(parse_error)["error"]["code"], -32700);

  // The fixture's Delete takes headers and no token, so the Authorization header is written out
  // here. Its token has to stay equal to kToken.
  httplib::Headers auth{{"Authorization", "Bearer agent-token-1"}};
  auto get = NewClient()->Get("/api/mcp", auth);
  ASSERT_TRUE(get);
  // In MCP's HTTP transport a 405 on GET tells the client that the server offers no event stream.
  EXPECT_EQ(get->status, 405);
  auto delete_without = Delete("/api/mcp", auth);
  ASSERT_TRUE(delete_without);
  // DELETE means ending a session, so without a session id it is refused. The same request with
  // the id gets 200 below.
  EXPECT_EQ(delete_without->status, 405);
  // A copy, so that `auth` itself stays free of the session id.
  httplib::Headers end_session = auth;
  end_session.emplace("Mcp-Session-Id", session);
  auto deleted = Delete("/api/mcp", end_session);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_TRUE(State()["mcp_sessions"].empty());
}

TEST_F(McpTest, ToolMisuseGivesErrorResults) {
  struct Case {
    const char* name;
    const char* tool;
    const char* arguments;
  };
  const Case cases[] = {
      {"completed outside an autonomous epic",
       "set_todo_status",
       R"({"id":"7","status":"completed"})"},
      {"unknown status", "set_todo_status", R"({"id":"7","status":"done"})"},
      {"unknown todo", "set_todo_status", R"({"id":"99","status":"review"})"},
      {"todo not an AI task",
       "set_todo_status",
       R"({"id":"10","status":"in_progress"})"},
      {"missing id", "set_todo_status", R"({"status":"review"})"},
      {"status not text", "set_todo_status", R"({"id":"7","status":true})"},
      {"unknown tool", "delete_todo", R"({"id":"7"})"},
      {"arguments not an object", "add_todo_note", R"(["7","x"])"},
      {"empty note", "add_todo_note", R"({"id":"7","text":"  "})"},
      {"unknown attachment",
       "get_todo_attachment",
       R"({"id":"7","name":"nope.txt"})"},
      {"repos not a list",
       "set_todo_metadata",
       R"({"id":"7","repos":{"repo":"shop"}})"},
      {"pull request without url",
       "set_todo_metadata",
       R"({"id":"7","repos":[{"repo":"shop","pull_requests":[{"number":1}]}]})"},
      {"ai_only not boolean", "list_todos", R"({"ai_only":"yes"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument texts must be valid JSON. The array in the add_todo_note row is, so it reaches
    // the server, which has to turn it down.
    json::Value env = CallTool(c.tool, json::Parse(c.arguments).value());
    // Misuse, even of an unknown tool, is reported as a result with isError set and a text the
    // model can read, not as a protocol error.
    EXPECT_FALSE(env.contains("error"));
    EXPECT_EQ(env["result"]["isError"], true);
    ASSERT_FALSE(env["result"]["content"].empty());
    EXPECT_FALSE(env["result"]["content"][0].value("text", "").empty());
  }
  // Read once after all the rows: a refused call must leave status, notes and repos as they were.
  json::Value todos = State()["todos"];
  EXPECT_EQ(FindById(todos, "7")["status"], "new");
  EXPECT_EQ(FindById(todos, "10")["status"], "new");
  EXPECT_TRUE(FindById(todos, "7")["notes"].empty());
  EXPECT_TRUE(FindById(todos, "7")["repos"].empty());
}

TEST_F(McpTest, StatusesMoveAndCompletedNeedsAnAutonomousEpic) {
  for (const char* status : {"in_progress", "blocked", "review", "new"}) {
    SCOPED_TRACE(status);
    json::Value env =
        CallTool("set_todo_status", {{"id", "7"}, {"status", status}});
    EXPECT_EQ(env["result"]["isError"], false);
    EXPECT_EQ(FindById(State()["todos"], "7")["status"], status);
  }
  json::Value done =
      CallTool("set_todo_status", {{"id", "11"}, {"status", "completed"}});
  EXPECT_EQ(done["result"]["isError"], false);
  EXPECT_EQ(FindById(State()["todos"], "11")["status"], "completed");
  // A numeric id, as models sometimes send it, names the same todo.
  json::Value numeric =
      CallTool("set_todo_status", {{"id", 7}, {"status", "review"}});
  EXPECT_EQ(numeric["result"]["isError"], false);
  EXPECT_EQ(FindById(State()["todos"], "7")["status"], "review");
}

TEST_F(McpTest, SetTodoAgentRecordsWhatTheCallerGives) {
  // The worker's call after a run: keys sorted, every value given.
  json::Value env = CallTool("set_todo_agent",
                             {{"agent", "claude-code"},
                              {"id", "7"},
                              {"model", "m"},
                              {"session_id", "sess-7"}});
  EXPECT_EQ(env["result"]["isError"], false);
  // Read back through list_todos rather than State, to show that agents see the recorded values as
  // well.
  json::Value listed = FindById(
      ToolText(CallTool("list_todos", {{"ai_only", true}}))["todos"], "7");
  EXPECT_EQ(listed["agent_session_id"], "sess-7");
  EXPECT_EQ(listed["agent"], "claude-code");
  EXPECT_EQ(listed["agent_model"], "m");

  // An empty session id does not wipe the recorded one.
  CallTool("set_todo_agent", {{"id", "7"}, {"session_id", ""}});
  // The empty id counts as not given, so sess-7 from the first call stays.
  EXPECT_EQ(FindById(State()["todos"], "7")["agent_session_id"], "sess-7");

  // Over a harness's own session, a missing agent is the session's client.
  std::string session = OpenSession(*this, "claude-code");
  auto res = Mcp(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"set_todo_agent","arguments":{"id":"8","model":"m2"}}})",
      {{"Mcp-Session-Id", session}});
  ASSERT_TRUE(res);
  EXPECT_EQ(BodyJson(res)["result"]["isError"], false);
  json::Value state = State();
  json::Value eight = FindById(state["todos"], "8");
  EXPECT_EQ(eight["agent"], "claude-code");
  EXPECT_EQ(eight["agent_model"], "m2");
  // No session_id was given and none is made up: the MCP session id is not used in its place.
  EXPECT_EQ(eight["agent_session_id"], "");
  json::Value last = state["mcp_calls"].back();
  EXPECT_EQ(last["connection"], "session");
  EXPECT_EQ(last["mcp_session"], session);
  EXPECT_EQ(last["client"], "claude-code");
}

TEST_F(McpTest, NotesAttachmentsMetadataAndProject) {
  CallTool("add_todo_note",
           {{"id", "7"}, {"text", "Plan: change checkout.tsx"}});
  CallTool("add_todo_note", {{"id", "7"}, {"text", "Opened draft PR"}});
  // Notes are appended in call order, unlike repos further down, which are replaced.
  json::Value notes = FindById(State()["todos"], "7")["notes"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["text"], "Plan: change checkout.tsx");
  EXPECT_EQ(notes[1]["text"], "Opened draft PR");
  // The time depends on the run, so only its format is checked.
  EXPECT_TRUE(util::ParseRFC3339(notes[1].value("created_at", "")));

  json::Value text =
      CallTool("get_todo_attachment", {{"id", "7"}, {"name", "brief.txt"}});
  // Read straight from the envelope, because ToolText would try to parse the plain text as JSON.
  EXPECT_EQ(text["result"]["content"][0]["text"], "the brief");
  json::Value image =
      CallTool("get_todo_attachment", {{"id", "7"}, {"name", "shot.png"}});
  // An image comes as its own block type, with base64 data and a MIME type in place of text.
  EXPECT_EQ(image["result"]["content"][0]["type"], "image");
  EXPECT_EQ(image["result"]["content"][0]["mimeType"], "image/png");
  EXPECT_EQ(image["result"]["content"][0]["data"], "iVBORw0KGgo=");

  auto first = json::Parse(
      R"([{"repo":"shop","pull_requests":[{"url":"https://example.test/shop/pull/4","number":4,"title":"Gross total","state":"draft"}]},{"repo":"docs"}])");
  CallTool("set_todo_metadata", {{"id", "7"}, {"repos", first.value()}});
  // Leaves out docs and moves the pull request from draft to merged. A merge would keep two repos;
  // replacing leaves one.
  auto second = json::Parse(
      R"([{"repo":"shop","pull_requests":[{"url":"https://example.test/shop/pull/4","number":4,"title":"Gross total","state":"merged"}]}])");
  CallTool("set_todo_metadata", {{"id", "7"}, {"repos", second.value()}});
  json::Value repos = FindById(State()["todos"], "7")["repos"];
  ASSERT_EQ(repos.size(), 1u);  // replaced, not merged
  EXPECT_EQ(repos[0]["pull_requests"][0]["state"], "merged");
  EXPECT_EQ(repos[0]["pull_requests"][0]["number"], 4);

  json::Value project =
      ToolText(CallTool("get_project", json::Value::object()))["project"];
  EXPECT_EQ(project["name"], "Project P");
  EXPECT_EQ(project["todos"].size(), 5u);
  EXPECT_EQ(FindById(project["todos"], "11")["epic_branch"], "epic/mobile-app");
}

// PeekMcp runs on the raw body, so it must cope with input that is not JSON or not JSON-RPC.
// Whatever it cannot read comes back as an empty string.
TEST(McpPeekTest, ReadsMethodAndToolForFaultMatching) {
  struct Case {
    const char* body;
    const char* method;
    const char* tool;
  };
  // A tool is reported for the tools/call row only. The batch row gives the method of the message
  // inside the array, and a method that is a number counts as none.
  const Case cases[] = {
      {kListTodos, "tools/call", "list_todos"},
      {R"({"method":"initialize","id":0})", "initialize", ""},
      {R"([{"method":"ping","id":1}])", "ping", ""},
      {R"({"method":5})", "", ""},
      {"garbage", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    McpPeek peek = PeekMcp(c.body);
    EXPECT_EQ(peek.method, c.method);
    EXPECT_EQ(peek.tool, c.tool);
  }
}

}  // namespace
}  // namespace pm::devserver::test
