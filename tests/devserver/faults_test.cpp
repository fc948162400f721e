/*
 * Drives fault injection over real HTTP. A test posts a fault to /_dev/faults, sends ordinary API
 * or MCP requests that should or should not match it, then reads /_dev/state to see what was
 * logged, stored and left armed. The request log is checked by position, so the order of requests
 * inside a test matters; calls to /_dev/ take no place in it. Tests that need a request still
 * waiting send it from a second thread and poll the log until it shows up.
 */
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "devserver_fixture.hpp"

namespace pm::devserver::test {
namespace {

using FaultTest = DevServerTest;

TEST_F(FaultTest, StatusFaultAnswersTheNextMatchingRequestsOnly) {
  AddFault(R"({"path_prefix":"/api/client/runs","status":503,"count":2})");
  // Other paths pass untouched and do not use up the count.
  auto settings = Get("/api/client/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto res = Post("/api/client/runs", R"({"harness":"claude-code"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(BodyJson(res)["error"], "injected fault");
  }
  auto third = Post("/api/client/runs", R"({"harness":"claude-code"})");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 201);
  EXPECT_EQ(BodyJson(third)["id"], "run-1");  // the faulted ones made no run

  json::Value state = State();
  EXPECT_EQ(state["runs"].size(), 1u);
  // A fault whose count is used up leaves the list by itself.
  EXPECT_TRUE(state["faults"].empty());
  json::Value requests = state["requests"];
  // One GET and three POSTs. The AddFault and State calls are not logged, so index 0 is the
  // settings request.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[0].contains("fault"));
  EXPECT_EQ(requests[1]["fault"], "status 503");
  EXPECT_EQ(requests[1]["status"], 503);
  EXPECT_EQ(requests[2]["fault"], "status 503");
  EXPECT_FALSE(requests[3].contains("fault"));
}

TEST_F(FaultTest, AfterLetsRequestsThroughFirstAndForMsEndsTheFault) {
  // With after 2 and count 1, requests one and two pass, the third gets the 503, and the fourth
  // passes because the count is spent.
  AddFault(
      R"({"path_prefix":"/api/client/runs","status":503,"after":2,"count":1})");
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto res = Post("/api/client/runs", R"({"harness":"claude-code"})");
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{201, 201, 503, 201}));

  // Taken before the fault is posted, so the server's 300 ms window cannot start earlier than
  // this.
  const auto added = std::chrono::steady_clock::now();
  AddFault(
      R"({"path_prefix":"/api/client/settings","status":503,"for_ms":300})");
  auto during = Get("/api/client/settings");
  ASSERT_TRUE(during);
  // If under 300 ms have gone by once the reply is here, the request was handled inside the window
  // and must have failed. On a slower run either answer is possible, so nothing is checked.
  if (std::chrono::steady_clock::now() - added <
      std::chrono::milliseconds(300)) {
    EXPECT_EQ(during->status, 503);
  }
  // Sleeps to a fixed point, so time already spent on the first GET counts. The extra 50 ms allow
  // for the window opening a little after `added`.
  std::this_thread::sleep_until(added + std::chrono::milliseconds(350));
  auto later = Get("/api/client/settings");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  EXPECT_TRUE(State()["faults"].empty());
}

TEST_F(FaultTest, FaultsMatchMethodMcpMethodAndTool) {
  AddFault(
      R"({"path_prefix":"/api/mcp","tool":"set_todo_agent","status":500,"error":"db down"})");
  AddFault(R"({"method":"PATCH","status":429})");
  // Same path as the first fault but another tool, so it passes. The second fault has no path and
  // matches on PATCH alone, which this POST is not.
  json::Value listed = CallTool("list_todos", {{"ai_only", true}});
  EXPECT_EQ(listed["result"]["isError"], false);
  // Sent with Mcp because CallTool would fail the test on a reply that is not 200.
  auto agent = Mcp(
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"7","session_id":"s"},"name":"set_todo_agent"}})");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->status, 500);
  EXPECT_EQ(BodyJson(agent)["error"], "db down");
  // Without a count a fault stays until cleared.
  auto again = Mcp(
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"7","session_id":"s"},"name":"set_todo_agent"}})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500);

  // A POST slips past the PATCH fault and creates run-1, which both PATCH requests below need.
  ASSERT_TRUE(Post("/api/client/runs", R"({"harness":"claude-code"})"));
  auto patch = Patch("/api/client/runs/run-1", R"({"status":"finished"})");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 429);

  auto cleared = NewClient()->Delete("/_dev/faults");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 204);
  auto after = Patch("/api/client/runs/run-1", R"({"status":"finished"})");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(FindById(State()["todos"], "7")["agent_session_id"], "");
}

TEST_F(FaultTest, GarbageAnswersOkWithABodyThatIsNotJson) {
  AddFault(R"({"path_prefix":"/api/mcp","garbage":true,"count":1})");
  auto res = Mcp(
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"ai_only":true},"name":"list_todos"}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->body.empty());
  EXPECT_FALSE(json::Parse(res->body));
  // The garbage reply takes the place of the tool call, so no call is recorded.
  EXPECT_TRUE(State()["mcp_calls"].empty());
}

TEST_F(FaultTest, DropClosesTheConnectionWithoutAReply) {
  AddFault(R"({"path_prefix":"/api/client/settings","drop":true,"count":1})");
  auto dropped = Get("/api/client/settings");
  EXPECT_FALSE(dropped);
  if (!dropped) {
    EXPECT_NE(dropped.error(), httplib::Error::Connection);  // it was accepted
  }
  auto next = Get("/api/client/settings");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  json::Value requests = State()["requests"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["fault"], "drop");
  // No reply was sent, so the log entry has status 0.
  EXPECT_EQ(requests[0]["status"], 0);
}

TEST_F(FaultTest, DelayHoldsOnlyTheMatchingMcpMethod) {
  AddFault(R"({"mcp_method":"initialize","delay_ms":400,"count":1})");
  // Does not match the fault, so it must not use up the count of 1 meant for initialize.
  auto ping = Mcp(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(ping);
  auto start = std::chrono::steady_clock::now();
  auto init = Mcp(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
  // A delay only holds the request; the answer after it is the normal one.
  EXPECT_EQ(BodyJson(init)["result"]["protocolVersion"], "2025-11-25");
  // The wait is the injected one, so it cannot be shorter.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  json::Value requests = State()["requests"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].contains("fault"));
  EXPECT_EQ(requests[1]["fault"], "delay 400ms");
}

TEST_F(FaultTest, StallHoldsTheRequestBeforeAnythingIsStored) {
  AddFault(R"({"path_prefix":"/api/client/runs","stall_ms":1500})");
  // The POST blocks until the stall is over, so it runs on its own thread while this one looks at
  // the server.
  auto pending = std::async(std::launch::async, [this] {
    return Post("/api/client/runs", R"({"harness":"claude-code"})");
  });
  // Once the request is in (logged), other requests are still served, and
  // the stalled one has stored nothing yet.
  for (int i = 0; i < 1000 && State()["requests"].empty(); ++i) {
    // At 10 ms a round, 1000 rounds bound the wait to roughly ten seconds plus the State calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto settings = Get("/api/client/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200);
  // The GET and this read have to finish within the 1500 ms stall; after it the run exists.
  EXPECT_TRUE(State()["runs"].empty()) << "stored before the stall ended";
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  auto created = pending.get();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  json::Value state = State();
  EXPECT_EQ(state["runs"].size(), 1u);
  // Logged on arrival, so the stalled POST comes before the settings GET that was answered first.
  EXPECT_EQ(state["requests"][0]["fault"], "stall 1500ms");
}

TEST_F(FaultTest, StopEndsALongDelayPromptly) {
  // Ten minutes, far beyond the limits below, so the test passes only if Stop cuts the delay
  // short.
  AddFault(R"({"path_prefix":"/api/client/settings","delay_ms":600000})");
  auto pending = std::async(std::launch::async,
                            [this] { return Get("/api/client/settings"); });
  // Wait until the request is in (logged), then stop under it.
  for (int i = 0; i < 1000 && State()["requests"].empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto start = std::chrono::steady_clock::now();
  // TearDown calls Stop again afterwards, so a second Stop must be harmless.
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The client must come back too, whether with a reply or an error; its result is not checked.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
}

TEST_F(FaultTest, BadFaultsAreRefusedAndDevPathsAreNeverFaulted) {
  struct Case {
    const char* name;
    const char* body;
  };
  // The rows on count, after and for_ms carry a valid status 500, so only the named field can
  // cause the refusal. "no effect" selects a path but gives nothing to do to it.
  const Case bad[] = {
      {"no effect", R"({"path_prefix":"/api"})"},
      {"not an HTTP status", R"({"status":42})"},
      {"negative count", R"({"status":500,"count":-1})"},
      {"negative after", R"({"status":500,"after":-1})"},
      {"negative for_ms", R"({"status":500,"for_ms":-5})"},
      {"count as text", R"({"status":500,"count":"2"})"},
      {"not JSON", "status=500"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto res = NewClient()->Post("/_dev/faults", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  AddFault(R"({"status":500})");  // every path outside /_dev/
  auto state = NewClient()->Get("/_dev/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // Only the fault just added is there: the refused bodies stored nothing.
  EXPECT_EQ(BodyJson(state)["faults"].size(), 1u);
  auto settings = Get("/api/client/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 500);
}

}  // namespace
}  // namespace pm::devserver::test
