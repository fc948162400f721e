/*
 * Runs the MCP client against a test HTTP server and checks both directions of the exchange: the
 * request as it arrives on the wire, and the value or error message the caller gets back. A test
 * first queues the reply it wants, since the client call blocks until it is answered, then makes
 * the call, and then looks at the recorded requests or the result. Replies range from well-formed
 * tool results to oversized, cut-off and hanging ones. Bodies and messages are mostly compared as
 * whole strings, so key order, escaping and wording are part of what is fixed here.
 */
#include "mcp/client.hpp"

#include "support/http_test_server.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace pm::mcp {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::RecordedRequest;
using test::Reply;

// A successful tools/call reply whose first content element holds `text`.
std::string ToolReply(std::string_view text_json) {
  // The argument is spliced in as it stands, so it must already be a quoted and escaped JSON
  // string: passing "ok" with its quotes gives "text":"ok". A tool that answers with JSON
  // therefore has that JSON escaped inside a string.
  return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)" +
         std::string(text_json) + "}]}}";
}

// GoogleTest builds a new fixture for each test, so the queue and the request log start empty
// there but build up within a test. The server is declared before the client because the client's
// initializer reads its URL, and because members are destroyed in reverse order.
class McpClientTest : public ::testing::Test {
 protected:
  // The two extra slashes must be dropped by the client: the tests expect the target "/api/mcp",
  // not "///api/mcp".
  McpClientTest() : client_(server_.URL() + "//", "agent-token") {}
  HttpTestServer server_;
  Client client_;
  util::Context bg_;
};

// The body is compared as text, which pins the alphabetical key order, the absence of spaces and
// the fixed id of 1.
TEST_F(McpClientTest, ListTodosRequestIsExact) {
  server_.Enqueue(200, ToolReply(R"("{\"todos\":[]}")"));
  auto todos = client_.ListAITodos(bg_);
  ASSERT_TRUE(todos) << todos.error().Message();
  EXPECT_TRUE(todos->empty());

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1U);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/mcp");
  EXPECT_EQ(r.body,
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call",)"
            R"("params":{"arguments":{"ai_only":true},"name":"list_todos"}})");
  EXPECT_EQ(r.Header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // HTTP libraries commonly add headers such as Accept or User-Agent by themselves, so their
  // absence has to be asserted by name.
  for (const char* absent : {"Accept",
                             "Expect",
                             "User-Agent",
                             "Mcp-Session-Id",
                             "Accept-Encoding"}) {
    EXPECT_FALSE(r.HasHeader(absent)) << absent;
  }
}

// Empty agent and model are left out of the arguments, while an empty session is still sent as "".
// The id travels in the JSON body and not in the URL, so slashes, spaces, percent signs and UTF-8
// bytes must arrive unchanged.
TEST_F(McpClientTest, SetTodoAgentArguments) {
  struct Case {
    const char* name;
    std::string id, session, agent, model;
    std::string want_args;
  };
  const std::vector<Case> cases = {
      {"all",
       "t1",
       "s1",
       "claude-code",
       "opus",
       R"({"agent":"claude-code","id":"t1","model":"opus","session_id":"s1"})"},
      {"no agent or model",
       "t1",
       "s1",
       "",
       "",
       R"({"id":"t1","session_id":"s1"})"},
      {"empty session still sent",
       "t1",
       "",
       "claude-code",
       "",
       R"({"agent":"claude-code","id":"t1","session_id":""})"},
      {"id with slash", "a/b", "s", "", "", R"({"id":"a/b","session_id":"s"})"},
      {"id with space percent question",
       "a b%?c",
       "s",
       "",
       "",
       R"({"id":"a b%?c","session_id":"s"})"},
      {"non-ascii id",
       "caf\xC3\xA9",
       "s",
       "",
       "",
       "{\"id\":\"caf\xC3\xA9\",\"session_id\":\"s\"}"},
      {"html-sensitive model",
       "t",
       "s",
       "",
       "<m&n>",
       R"({"id":"t","model":"\u003cm\u0026n\u003e","session_id":"s"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(200, ToolReply(R"("ok")"));
    ASSERT_TRUE(client_.SetTodoAgent(bg_, c.id, c.session, c.agent, c.model));
    // The log keeps the requests of the earlier cases too, so the last entry is the one this case
    // sent.
    const RecordedRequest r = server_.Requests().back();
    EXPECT_EQ(r.target, "/api/mcp");
    EXPECT_EQ(
        r.body,
        R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" +
            c.want_args + R"(,"name":"set_todo_agent"}})");
  }
}

TEST_F(McpClientTest, ReleaseCallsSendTheirArguments) {
  server_.Enqueue(200, ToolReply(R"("{}")"));
  ASSERT_TRUE(client_.SetTodoStatus(bg_, "7", "new"));
  server_.Enqueue(200, ToolReply(R"("{}")"));
  ASSERT_TRUE(client_.AddTodoNote(bg_, "7", "[pm-client] a <note>"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2U);
  // Both requests carry id 1: the client does not number its calls.
  EXPECT_EQ(
      reqs[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":)"
      R"({"arguments":{"id":"7","status":"new"},"name":"set_todo_status"}})");
  EXPECT_EQ(
      reqs[1].body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":)"
      R"({"arguments":{"id":"7","text":"[pm-client] a \u003cnote\u003e"},)"
      R"("name":"add_todo_note"}})");

  // The server's refusal is the caller's to see.
  server_.Enqueue(
      200,
      R"({"jsonrpc":"2.0","id":1,"result":{"isError":true,"content":[{"type":"text","text":"todo \"7\" not found"}]}})");
  // This refusal arrives with HTTP status 200, so only isError marks it as a failure. The escaped
  // quotes in the reply are decoded before the text goes into the message.
  auto st = client_.SetTodoStatus(bg_, "7", "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(mcp: tool error: todo "7" not found)");
}

TEST_F(McpClientTest, ReplyRules) {
  struct Case {
    const char* name;
    Reply reply;
    const char* want_text;  // nullptr: fails
    std::string want_err;   // exact message, or prefix when ending in '*'
  };
  const std::string big(10000, 'x');
  // The reply goes out 9 bytes at a time with pauses, so the client has to keep reading until the
  // body is whole.
  Reply slow{200, ToolReply(R"("slow")")};
  slow.piece_size = 9;
  slow.piece_delay = 5ms;
  // Only status 200 is decoded: a 201 carrying a perfectly good tool reply still fails, with its
  // body quoted in the message. Error bodies lose the blank space around them, and an empty one
  // leaves the message ending in "204: ". Within a 200, an error member is looked at before the
  // result.
  const std::vector<Case> cases = {
      {"first of two contents",
       Reply{200,
             R"({"result":{"content":[{"type":"text","text":"one"},)"
             R"({"type":"text","text":"two"}]}})"},
       "one",
       ""},
      {"first content whatever its type",
       Reply{200, R"({"result":{"content":[{"type":"image","text":"img"}]}})"},
       "img",
       ""},
      {"slow reply", slow, "slow", ""},
      {"tool error",
       Reply{200,
             R"({"result":{"isError":true,"content":[{"type":"text",)"
             R"("text":"no such todo"}]}})"},
       nullptr,
       "mcp: tool error: no such todo"},
      {"rpc error wins over result",
       Reply{200,
             R"({"error":{"code":-32602,"message":"bad params"},)"
             R"("result":{"content":[{"type":"text","text":"x"}]}})"},
       nullptr,
       "mcp: bad params"},
      {"no result",
       Reply{200, R"({"jsonrpc":"2.0","id":1})"},
       nullptr,
       "mcp: empty result"},
      {"empty content",
       Reply{200, R"({"result":{"content":[]}})"},
       nullptr,
       "mcp: empty result"},
      {"null result",
       Reply{200, R"({"result":null})"},
       nullptr,
       "mcp: empty result"},
      {"event stream",
       Reply{200, "event: message\ndata: {}\n\n", "text/event-stream"},
       nullptr,
       "mcp: decode response: *"},
      {"html page",
       Reply{200, "<html>login</html>", "text/html"},
       nullptr,
       "mcp: decode response: *"},
      {"empty body",
       Reply{200, ""},
       nullptr,
       "mcp: decode response: unexpected end of JSON input"},
      {"content not a list",
       Reply{200, R"({"result":{"content":"text"}})"},
       nullptr,
       "mcp: decode response: json: cannot unmarshal string*"},
      {"isError not bool",
       Reply{200, R"({"result":{"isError":"yes","content":[]}})"},
       nullptr,
       "mcp: decode response: json: cannot unmarshal string*"},
      {"reply is a list",
       Reply{200, "[1]"},
       nullptr,
       "mcp: decode response: json: cannot unmarshal array*"},
      {"201",
       Reply{201, ToolReply(R"("x")")},
       nullptr,
       "mcp: HTTP 201: " + ToolReply(R"("x")")},
      {"204", Reply{204, ""}, nullptr, "mcp: HTTP 204: "},
      {"401 with blank lines",
       Reply{401, "\n\n  invalid agent token \n\n", "text/plain"},
       nullptr,
       "mcp: HTTP 401: invalid agent token"},
      {"500 cut at 4096",
       Reply{500, big, "text/plain"},
       nullptr,
       "mcp: HTTP 500: " + std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    // The queued reply decides the outcome here, so the tool name and the empty arguments are just
    // enough to make a call.
    auto text = client_.callTool(bg_, "list_todos", json::Value::object());
    if (c.want_text != nullptr) {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, c.want_text);
      continue;
    }
    ASSERT_FALSE(text);
    const std::string& msg = text.error().Message();
    if (!c.want_err.empty() && c.want_err.back() == '*') {
      // The star is dropped and the rest must open the message: rfind with position 0 can match
      // only at the start. Prefixes are used where the remaining text is parser detail.
      const std::string prefix = c.want_err.substr(0, c.want_err.size() - 1);
      EXPECT_EQ(msg.rfind(prefix, 0), 0U) << msg;
    } else {
      EXPECT_EQ(msg, c.want_err);
    }
  }
}

// The longest reply of each kind is read whole; one byte more fails (status
// 200) or is cut (any other status).
TEST_F(McpClientTest, ReplyLimits) {
  // A tools/call reply of exactly `size` bytes; what follows the first JSON
  // value is read but never parsed.
  auto tool_reply = [](std::size_t size) {
    // The size must be at least the length of the JSON value, or the unsigned subtraction wraps
    // round. The padding is spaces, which leave the value itself untouched.
    const std::string value = ToolReply(R"("ok")");
    return value + std::string(size - value.size(), ' ');
  };
  auto unannounced = [](Reply r) {
    // Sent in pieces of 1048576 bytes without an announced length, the reply forces the client to
    // count what it reads instead of relying on a header.
    r.piece_size = 1 << 20;
    return r;
  };
  // The limit is written out as a number, 16777216 = 16 * 1024 * 1024, so a new limit must be
  // entered here as well. The message opens with the method and URL, not with "mcp: ".
  const std::string too_large =
      "POST " + client_.BaseURL + "/api/mcp: reply larger than 16777216 bytes";
  // Exactly as long as an error body may be. The cases one byte over append "!", a different
  // character, so the expected message shows that precisely this byte was cut.
  const std::string refusal(kMaxErrorBodyBytes, 'r');
  struct Case {
    const char* name;
    Reply reply;
    std::string want_msg;  // "": succeeds
  };
  const Case cases[] = {
      {"200 at the limit", Reply{200, tool_reply(kMaxReplyBytes)}, ""},
      {"200 one byte over",
       Reply{200, tool_reply(kMaxReplyBytes + 1)},
       too_large},
      {"200 over, length not announced",
       unannounced(Reply{200, tool_reply(kMaxReplyBytes + 1)}),
       too_large},
      {"refusal at the limit",
       Reply{500, refusal, "text/plain"},
       "mcp: HTTP 500: " + refusal},
      {"refusal one byte over, cut",
       Reply{500, refusal + "!", "text/plain"},
       "mcp: HTTP 500: " + refusal},
      {"other 2xx one byte over, cut",
       Reply{202, refusal + "!", "text/plain"},
       "mcp: HTTP 202: " + refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    auto text = client_.callTool(bg_, "list_todos", json::Value::object());
    if (c.want_msg.empty()) {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, "ok");
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), c.want_msg);
    // Callers can tell an oversized reply by its error type. An overlong refusal is cut instead
    // and must not have that type.
    EXPECT_EQ(util::As<platform::ReplyTooLarge>(text.error()) != nullptr,
              c.want_msg == too_large);
  }

  // A reply that would never end costs no more than the limit: the client
  // stops reading there, and only what the sockets buffer went out besides.
  Reply endless(200, "", "application/json");
  // Four times the limit is 64 MiB, far more than the client may read.
  endless.filler = 4 * kMaxReplyBytes;
  endless.piece_size = 64 * 1024;
  server_.Enqueue(endless);
  const std::size_t replies_before = server_.SentBodyBytes().size();
  auto text = client_.callTool(bg_, "list_todos", json::Value::object());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), too_large);
  // The client returns before the server has noticed that its reply was broken off. Without
  // waiting for one more entry than before, back() could still be the size of an earlier reply.
  ASSERT_TRUE(server_.WaitForSentReplies(replies_before + 1, 30s));
  // The bound is 32 MiB: the 16 MiB limit plus generous room for socket buffers, and still half of
  // what the server had to offer.
  EXPECT_LT(server_.SentBodyBytes().back(), 2 * kMaxReplyBytes);
}

TEST_F(McpClientTest, ReplyCutOffMidBody) {
  Reply refusal{401, "denied, and more that never arrives", "text/plain"};
  refusal.piece_size = 3;
  // Six bytes are exactly "denied". For a refusal, whatever arrived before the break is still
  // reported with its status.
  refusal.abort_after = 6;
  server_.Enqueue(refusal);
  auto text = client_.callTool(bg_, "list_todos", json::Value::object());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "mcp: HTTP 401: denied");

  Reply partial{200, ToolReply(R"("never whole")")};
  partial.piece_size = 10;
  // After 20 bytes the client holds {"jsonrpc":"2.0","id and nothing more, so a broken 200
  // surfaces as a decoding error rather than as a partial result.
  partial.abort_after = 20;
  server_.Enqueue(partial);
  text = client_.callTool(bg_, "list_todos", json::Value::object());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message().rfind("mcp: decode response: ", 0), 0U)
      << text.error().Message();
}

TEST_F(McpClientTest, ListAITodosDecodes) {
  const std::string todos_text =
      R"({"todos":[{"id":"t/1","title":"Fix it","status":"new","ai_task":true,)"
      R"("ai_plan":true,"ai_ready":true,"ai_harness":"claude-code",)"
      R"("ai_model":"opus","ai_effort":"high","agent_session_id":"s-1",)"
      R"("extra":1},{"ID":"t2","Status":"review"}],"total":2})";
  server_.Enqueue(200, ToolReply(json::Quoted(todos_text)));
  auto todos = client_.ListAITodos(bg_);
  ASSERT_TRUE(todos) << todos.error().Message();
  ASSERT_EQ(todos->size(), 2U);
  const Todo& a = (*todos)[0];
  EXPECT_EQ(a.ID, "t/1");
  EXPECT_EQ(a.Title, "Fix it");
  EXPECT_EQ(a.Status, "new");
  EXPECT_TRUE(a.AITask);
  EXPECT_TRUE(a.Plan);
  EXPECT_TRUE(a.Ready);
  EXPECT_EQ(a.AIHarness, "claude-code");
  EXPECT_EQ(a.AIModel, "opus");
  EXPECT_EQ(a.AIEffort, "high");
  EXPECT_EQ(a.AgentSessionID, "s-1");
  EXPECT_EQ((*todos)[1].ID, "t2");
  EXPECT_EQ((*todos)[1].Status, "review");
  EXPECT_FALSE((*todos)[1].AITask);
}

TEST_F(McpClientTest, ListAITodosTextRules) {
  struct Case {
    const char* name;
    std::string text;  // the tool's text
    std::size_t want;  // todos when it succeeds
    bool fails;
  };
  const Case cases[] = {
      {"missing todos", "{}", 0, false},
      {"null todos", R"({"todos":null})", 0, false},
      {"a list instead of an object", R"([{"id":"t"}])", 0, true},
      {"not json", "no todos today", 0, true},
      {"todos not a list", R"({"todos":"t1"})", 0, true},
      {"wrong member type", R"({"todos":[{"id":7}]})", 0, true},
      {"trailing data", R"({"todos":[]} extra)", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(200, ToolReply(json::Quoted(c.text)));
    auto todos = client_.ListAITodos(bg_);
    if (!c.fails) {
      ASSERT_TRUE(todos) << todos.error().Message();
      EXPECT_EQ(todos->size(), c.want);
      continue;
    }
    ASSERT_FALSE(todos);
    EXPECT_EQ(todos.error().Message().rfind("mcp: parse todos: ", 0), 0U)
        << todos.error().Message();
  }
}

TEST_F(McpClientTest, TransportFailuresComeBackUnchanged) {
  // Nothing listens on this port, so the connection itself fails. The error starts with the method
  // and URL and gets no "mcp: " in front.
  Client refused("http://127.0.0.1:" + std::to_string(test::ClosedPort()), "t");
  auto r = refused.ListAITodos(bg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message().rfind("POST " + refused.BaseURL + "/api/mcp: ", 0),
      0U)
      << r.error().Message();

  Reply hang;
  hang.hang = true;
  server_.Enqueue(hang);
  // The server takes the request and never answers, so only this deadline ends the call. The error
  // must still be recognisable as a deadline, not just carry its text.
  auto ctx = util::WithTimeout(bg_, 300ms);
  util::Status st = client_.SetTodoAgent(ctx.ctx, "t", "s", "", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::Is(st.error(), util::kErrDeadlineExceeded))
      << st.error().Message();
  // Nothing is retried here.
  EXPECT_EQ(server_.RequestCount(), 1U);
}

}  // namespace
}  // namespace pm::mcp
