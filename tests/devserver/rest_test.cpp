/*
 * Drives the dev server's client API over HTTP and checks both the replies and what the server
 * records about them. Tests send requests through the fixture's Get, Post and Patch, read a reply
 * with BodyJson, then take State() and look up runs in it with FindById. Tests that need
 * particular runs call Start with a seed before their first request; the others create runs by
 * POST and rely on ids counting up from run-1. A result is asserted before its status is read,
 * because an httplib::Result holds no response when the transport failed.
 */
#include "util/time.hpp"

#include <chrono>

#include "devserver_fixture.hpp"

namespace pm::devserver::test {
namespace {

using RestTest = DevServerTest;

// Sends 7 endpoints with 4 credentials each, 28 requests. The bodies are well formed, so only the
// credential can be the cause of a refusal. No run-1 exists here, so getting 401 and not 404 also
// shows that the token is checked before the run is looked up.
TEST_F(RestTest, EveryClientEndpointRefusesAMissingOrWrongToken) {
  struct Endpoint {
    const char* method;
    const char* path;
    const char* body;
  };
  const Endpoint endpoints[] = {
      {"GET", "/api/client/settings", ""},
      {"GET", "/api/client/runs?limit=5", ""},
      {"POST", "/api/client/runs", R"({"harness":"claude-code"})"},
      {"PATCH", "/api/client/runs/run-1", R"({"status":"finished"})"},
      {"POST", "/api/client/runs/run-1/activity", R"({"chunk":"x"})"},
      {"POST", "/api/client/harnesses", R"({"harnesses":[]})"},
      {"POST",
       "/api/mcp",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"ai_only":true},"name":"list_todos"}})"},
  };
  struct Credential {
    const char* name;
    httplib::Headers headers;
  };
  // Each row is a different near miss: the suffix catches a comparison that only looks at the
  // token's beginning, and the Basic row carries the right token under the wrong scheme.
  const Credential credentials[] = {
      {"no header", {}},
      {"wrong token", {{"Authorization", "Bearer wrong"}}},
      {"token with a suffix", {{"Authorization", "Bearer agent-token-12"}}},
      {"basic scheme", {{"Authorization", "Basic agent-token-1"}}},
  };
  for (const auto& e : endpoints) {
    for (const auto& c : credentials) {
      SCOPED_TRACE(std::string(e.method) + " " + e.path + " with " + c.name);
      // A client from NewClient carries just the headers given here; the fixture's own helpers
      // send the valid token, which would defeat the test.
      auto client = NewClient();
      // Any method other than GET or POST is sent as PATCH, so a new row with, say, DELETE needs a
      // branch of its own.
      httplib::Result res =
          std::string(e.method) == "GET" ? client->Get(e.path, c.headers)
          : std::string(e.method) == "POST"
              ? client->Post(e.path, c.headers, e.body, "application/json")
              : client->Patch(e.path, c.headers, e.body, "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      json::Value body = BodyJson(res);
      ASSERT_TRUE(body.is_object());
      EXPECT_FALSE(body.value("error", "").empty());
    }
  }
  // Nothing was registered by the refused requests.
  EXPECT_TRUE(State()["runs"].empty());
  // The /api/mcp row is a complete tools/call, so it would show up here had it got past the token
  // check.
  EXPECT_TRUE(State()["mcp_calls"].empty());
}

// Compares the raw text, since a comparison of parsed objects need not notice a changed member
// order. Empty settings must be sent as empty strings, not left out.
TEST_F(RestTest, SettingsComeInDeclaredMemberOrder) {
  auto res = Get("/api/client/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(
      res->body,
      R"({"pre_prompt":"Be brief.","harness":"","model":"m","effort":""})");
}

TEST_F(RestTest, RunIsRegisteredAndClosed) {
  // Taken before the request so that started_at has a lower bound. The minute of slack on both
  // sides lets a timestamp without fractions pass: a run started at 10:00:00.7 may be stamped
  // 10:00:00, which is earlier than this value.
  auto before = std::chrono::system_clock::now();
  auto created = Post("/api/client/runs",
                      R"({"todo_id":"7","harness":"claude-code","model":"m"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  json::Value run = BodyJson(created);
  EXPECT_EQ(run["id"], "run-1");
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["todo_id"], "7");
  EXPECT_EQ(run["harness"], "claude-code");
  EXPECT_EQ(run["model"], "m");
  EXPECT_TRUE(run["finished_at"].is_null());
  auto started = util::ParseRFC3339(run.value("started_at", ""));
  ASSERT_TRUE(started) << run.dump();
  EXPECT_GE(started->utc, before - std::chrono::minutes(1));
  EXPECT_LE(started->utc,
            std::chrono::system_clock::now() + std::chrono::minutes(1));

  auto second = Post("/api/client/runs", R"({"harness":"claude-code"})");
  ASSERT_TRUE(second);
  EXPECT_EQ(BodyJson(second)["id"], "run-2");

  auto closed = Patch(
      "/api/client/runs/run-1",
      R"({"session_id":"sess-1","status":"failed","todo_id":"7","usage":{"input_tokens":1850,"output_tokens":100,"total_tokens":1950,"cost_usd":0.5}})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200);

  json::Value state = State();
  json::Value r1 = FindById(state["runs"], "run-1");
  EXPECT_EQ(r1["status"], "failed");
  EXPECT_EQ(r1["session_id"], "sess-1");
  EXPECT_EQ(r1["usage"]["total_tokens"], 1950);
  // 0.5 has an exact binary form, so plain equality holds; a cost such as 0.1 would be more
  // fragile after arithmetic.
  EXPECT_EQ(r1["usage"]["cost_usd"], 0.5);
  auto finished = util::ParseRFC3339(r1.value("finished_at", ""));
  ASSERT_TRUE(finished) << r1.dump();
  // Not strictly greater, because a run opened and closed within one clock step has equal times.
  EXPECT_GE(finished->utc, started->utc);
  EXPECT_EQ(FindById(state["runs"], "run-2")["status"], "running");
}

TEST_F(RestTest, ClosingRejectsUnknownRunsAndStatuses) {
  // Creates run-1, the target of the 400 rows; with the run in place, it is the body that gets
  // refused.
  ASSERT_TRUE(Post("/api/client/runs", R"({"harness":"claude-code"})"));
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"unknown run",
       "/api/client/runs/run-99",
       R"({"status":"finished"})",
       404},
      {"status running",
       "/api/client/runs/run-1",
       R"({"status":"running"})",
       400},
      {"no status", "/api/client/runs/run-1", R"({"todo_id":"7"})", 400},
      {"not JSON", "/api/client/runs/run-1", "status=finished", 400},
      {"usage not an object",
       "/api/client/runs/run-1",
       R"({"status":"finished","usage":3})",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Patch(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_FALSE(BodyJson(res).value("error", "").empty());
  }
  // The usage row carries a valid status, so this fails if the server applies the status before it
  // has checked the rest of the body.
  EXPECT_EQ(FindById(State()["runs"], "run-1")["status"], "running");
}

// The path must be split at slashes before it is unescaped: x%2Fy is one segment naming the run
// "x/y", while x/y is two segments and matches no route.
TEST_F(RestTest, RunIdIsOnePercentEscapedSegment) {
  // Seeded because ids the server hands out, such as run-1, hold no character that needs escaping.
  Start(SeedFrom(R"({"runs":[
      {"id":"x/y","harness":"claude-code","started_at":"2026-01-01T00:00:00Z"},
      {"id":"a b","harness":"claude-code","started_at":"2026-01-01T00:00:00Z"}]})"));
  auto closed = Patch("/api/client/runs/x%2Fy", R"({"status":"finished"})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200) << closed->body;
  auto activity = Post("/api/client/runs/a%20b/activity", R"({"chunk":"hi"})");
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->status, 204);
  // The unescaped form is a different path: two segments under runs.
  auto split = Patch("/api/client/runs/x/y", R"({"status":"finished"})");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->status, 404);

  json::Value state = State();
  EXPECT_EQ(FindById(state["runs"], "x/y")["status"], "finished");
  EXPECT_EQ(FindById(state["runs"], "a b")["activity"], "hi");
}

// The seed order is old, older, other, so neither insertion order nor its reverse gives the
// expected list; the server has to sort by start time. The posted runs start now, later than the
// seeded ones, and the newer of the two must come first even if their timestamps are equal.
TEST_F(RestTest, ListingIsMostRecentFirstFilteredAndCapped) {
  Start(SeedFrom(R"({"runs":[
      {"id":"old","todo_id":"7","harness":"claude-code","status":"finished",
       "started_at":"2026-01-01T10:00:00Z","finished_at":"2026-01-01T10:05:00Z"},
      {"id":"older","todo_id":"7","repo":"shop","harness":"claude-code","status":"failed",
       "started_at":"2025-12-31T10:00:00+01:00"},
      {"id":"other","todo_id":"a b","harness":"claude-code","status":"finished",
       "started_at":"2026-01-02T10:00:00Z"}]})"));
  ASSERT_TRUE(
      Post("/api/client/runs", R"({"todo_id":"7","harness":"claude-code"})"));
  ASSERT_TRUE(
      Post("/api/client/runs", R"({"todo_id":"7","harness":"claude-code"})"));

  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // The row with limit=2 and repo=shop shows that filters apply before the cap: the two newest
  // runs are run-2 and run-1, neither in shop, so capping first would give an empty list. A plus
  // and %20 both mean a blank in the query.
  const Case cases[] = {
      {"", {"run-2", "run-1", "other", "old", "older"}},
      {"?limit=3", {"run-2", "run-1", "other"}},
      {"?limit=10&todo_id=7", {"run-2", "run-1", "old", "older"}},
      {"?todo_id=a+b", {"other"}},
      {"?todo_id=a%20b", {"other"}},
      {"?repo=shop", {"older"}},
      {"?limit=2&repo=shop&todo_id=7", {"older"}},
      {"?todo_id=none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get(std::string("/api/client/runs") + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json::Value body = BodyJson(res);
    std::vector<std::string> ids;
    for (const auto& r : body["runs"]) {
      ids.push_back(r.value("id", ""));
    }
    EXPECT_EQ(ids, c.ids);
  }
  // The listed record carries every member of a Run, finished_at null while
  // running.
  json::Value listed = BodyJson(Get("/api/client/runs?limit=1"))["runs"][0];
  for (const char* key : {"id",
                          "todo_id",
                          "harness",
                          "session_id",
                          "agent",
                          "model",
                          "repo",
                          "status",
                          "started_at"}) {
    EXPECT_TRUE(listed[key].is_string()) << key;
  }
  // Checked before the member is read, so that an absent finished_at cannot pass for a null one.
  EXPECT_TRUE(listed.contains("finished_at"));
  EXPECT_TRUE(listed["finished_at"].is_null());

  auto bad = Get("/api/client/runs?limit=ten");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(RestTest, ActivityIsAppendedInOrder) {
  ASSERT_TRUE(Post("/api/client/runs", R"({"harness":"claude-code"})"));
  ASSERT_TRUE(Post("/api/client/runs", R"({"harness":"claude-code"})"));
  // Raw literals keep the backslashes, so the server receives JSON escapes and has to decode them.
  // The chunks are joined with nothing between them; line feeds come only from the chunks
  // themselves.
  const std::string chunks[] = {
      R"({"chunk":"{\"type\":\"system\"}\n"})",
      R"({"chunk":"line <two> & \u2028 \u00e9\n"})",
      R"({"chunk":"three, no newline"})",
  };
  for (const auto& c : chunks) {
    auto res = Post("/api/client/runs/run-1/activity", c);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
  }
  ASSERT_TRUE(
      Post("/api/client/runs/run-2/activity", R"({"chunk":"other run"})"));

  json::Value state = State();
  json::Value r1 = FindById(state["runs"], "run-1");
  EXPECT_EQ(
      r1["activity"],
      "{\"type\":\"system\"}\nline <two> & \u2028 \u00e9\nthree, no newline");
  EXPECT_EQ(r1["activity_chunks"], 3);
  EXPECT_EQ(FindById(state["runs"], "run-2")["activity"], "other run");

  struct Case {
    const char* name;
    const char* path;
    const char* body;
    int status;
  };
  const Case refused[] = {
      {"unknown run",
       "/api/client/runs/run-9/activity",
       R"({"chunk":"x"})",
       404},
      {"no chunk", "/api/client/runs/run-1/activity", R"({"text":"x"})", 400},
      {"chunk not text",
       "/api/client/runs/run-1/activity",
       R"({"chunk":5})",
       400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // Two of the refused posts name run-1, so the count staying at 3 shows they appended nothing.
  EXPECT_EQ(FindById(State()["runs"], "run-1")["activity_chunks"], 3);
}

TEST_F(RestTest, HarnessReportsAreKeptAsSent) {
  // The delimiter j is needed because the text contains a parenthesis followed by a quote, after
  // "Claude Code", which would end a plain raw literal.
  const std::string report =
      R"j({"harnesses":[{"harness":"claude-code","version":"2.1.328 (Claude Code)","plan":"max","limits":{"five_hour":{"utilization":12.5}},"session_used_pct":13}]})j";
  auto res = Post("/api/client/harnesses", report);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // An empty list is a valid report and is stored, while a body without the harnesses member is
  // refused and leaves no entry, hence two reports below.
  auto empty = Post("/api/client/harnesses", R"({"harnesses":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  auto missing = Post("/api/client/harnesses", R"({"harness":"claude-code"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);

  json::Value reports = State()["harness_reports"];
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["harnesses"], json::Parse(report).value()["harnesses"]);
  EXPECT_TRUE(reports[1]["harnesses"].empty());
}

TEST_F(RestTest, RequestLogKeepsMethodPathHeadersAndBody) {
  ASSERT_TRUE(Post("/api/client/runs", R"({"harness":"claude-code"})"));
  ASSERT_TRUE(Get("/api/client/runs?limit=10&todo_id=a+b"));
  json::Value requests = State()["requests"];
  // The State() call itself must add no entry.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/client/runs");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer agent-token-1");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(requests[0]["body"], R"({"harness":"claude-code"})");
  EXPECT_EQ(requests[0]["status"], 201);
  // The log keeps the target as sent, query included, with a+b not decoded.
  EXPECT_EQ(requests[1]["path"], "/api/client/runs?limit=10&todo_id=a+b");
  EXPECT_FALSE(requests[1]["headers"].contains("Content-Type"));
  // cpp-httplib adds REMOTE_ADDR to a request's headers on the server side; the log must leave it
  // out since the client never sent it.
  EXPECT_FALSE(requests[1]["headers"].contains("REMOTE_ADDR"));
}

TEST_F(RestTest, UnknownPathsAndMethodsGetJsonErrors) {
  struct Case {
    const char* name;
    httplib::Result res;
    int status;
  };
  // All four requests are sent while this array is built, before the loop checks any. A known path
  // with the wrong method gives 405, an unknown path 404.
  Case cases[] = {
      {"unknown client path", Get("/api/client/nothing"), 404},
      {"unknown top path", Get("/nothing"), 404},
      {"settings by POST", Post("/api/client/settings", "{}"), 405},
      {"runs by PATCH", Patch("/api/client/runs", "{}"), 405},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.res);
    EXPECT_EQ(c.res->status, c.status);
    EXPECT_FALSE(BodyJson(c.res).value("error", "").empty());
  }
}

}  // namespace
}  // namespace pm::devserver::test
