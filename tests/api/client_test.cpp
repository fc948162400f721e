#include "api/client.hpp"

#include "support/http_test_server.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pm::api {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::RecordedRequest;
using test::Reply;
using Clock = std::chrono::steady_clock;

RunSpec Spec(std::string harness, std::string model = "") {
  RunSpec s;
  s.Harness = std::move(harness);
  s.Model = std::move(model);
  return s;
}

HarnessReport Report(std::string harness, std::string version = "") {
  HarnessReport r;
  r.Harness = std::move(harness);
  r.Version = std::move(version);
  return r;
}

RunUsage Usage(std::int64_t in,
               std::int64_t out,
               std::optional<double> cost = std::nullopt) {
  RunUsage u;
  u.InputTokens = in;
  u.OutputTokens = out;
  u.TotalTokens = in + out;
  u.CostUSD = cost;
  return u;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : client_(server_.URL() + "/", "tok") {
    client_.RetryPause = 5ms;
  }

  RecordedRequest Only() {
    auto reqs = server_.Requests();
    EXPECT_EQ(reqs.size(), 1U);
    return reqs.empty() ? RecordedRequest{} : reqs.front();
  }

  HttpTestServer server_;
  Client client_;
  util::Context bg_;
};

TEST(ClientBaseURLTest, DropsEveryTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://pm.example", "https://pm.example"},
      {"https://pm.example/", "https://pm.example"},
      {"https://pm.example//", "https://pm.example"},
      {"https://pm.example/base/", "https://pm.example/base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Client(c.in, "t").BaseURL, c.want);
    EXPECT_EQ(Client(c.in, "t").Token, "t");
  }
}

TEST_F(ClientTest, SettingsIsAPlainAuthorizedGet) {
  server_.Enqueue(200,
                  R"({"pre_prompt":"Be brief.","HARNESS":"claude-code",)"
                  R"("model":"opus","effort":"high","unknown":[1,2]})");
  auto s = client_.Settings(bg_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->PrePrompt, "Be brief.");
  EXPECT_EQ(s->Harness, "claude-code");  // case-insensitive fallback
  EXPECT_EQ(s->Model, "opus");
  EXPECT_EQ(s->Effort, "high");

  const RecordedRequest r = Only();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/client/settings");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  for (const char* absent :
       {"Content-Type", "Accept", "Expect", "User-Agent", "Accept-Encoding"}) {
    EXPECT_FALSE(r.HasHeader(absent)) << absent;
  }
  EXPECT_EQ(r.body, "");
}

TEST_F(ClientTest, PostAndPatchCarryContentType) {
  server_.Enqueue(201, R"({"id":"r1","status":"running"})");
  server_.Enqueue(204, "");
  ASSERT_TRUE(client_.CreateRun(bg_, Spec("claude-code")));
  ASSERT_TRUE(client_.FinishRun(bg_, "r1", "finished", "", "", std::nullopt));
  for (const RecordedRequest& r : server_.Requests()) {
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.HasHeader("Accept"));
    EXPECT_FALSE(r.HasHeader("Expect"));
    EXPECT_FALSE(r.HasHeader("User-Agent"));
  }
}

// Each row is run once through an operation that wants a result (Settings)
// and once through one that does not (FinishRun). A redirect that is not
// followed is in client_posix_test.cpp.
TEST_F(ClientTest, StatusesAndErrorBodies) {
  struct Case {
    const char* name;
    Reply reply;
    std::int64_t want_status;  // 0: success
    const char* want_settings_msg;
    const char* want_finish_msg;
  };
  const std::string long_error =
      R"({"error":")" + std::string(5000, 'x') + R"("})";
  Reply plain_html{500, "<html>oops</html>", "text/html"};
  const Case cases[] = {
      {"204", Reply{204, ""}, 0, "unexpected end of JSON input", nullptr},
      {"304",
       Reply{304, ""},
       304,
       "GET /api/client/settings: HTTP 304",
       "PATCH /api/client/runs/r: HTTP 304"},
      {"404 with error",
       Reply{404, R"({"error":"no such run"})"},
       404,
       "GET /api/client/settings: no such run (HTTP 404)",
       "PATCH /api/client/runs/r: no such run (HTTP 404)"},
      {"404 empty error",
       Reply{404, R"({"error":""})"},
       404,
       "GET /api/client/settings: HTTP 404",
       "PATCH /api/client/runs/r: HTTP 404"},
      {"error not text",
       Reply{409, R"({"error":{"code":1}})"},
       409,
       "GET /api/client/settings: HTTP 409",
       "PATCH /api/client/runs/r: HTTP 409"},
      {"not json",
       plain_html,
       500,
       "GET /api/client/settings: HTTP 500",
       "PATCH /api/client/runs/r: HTTP 500"},
      {"cut at 4096",
       Reply{400, long_error},
       400,
       "GET /api/client/settings: HTTP 400",
       "PATCH /api/client/runs/r: HTTP 400"},
      {"503",
       Reply{503, R"({"error":"down"})"},
       503,
       "GET /api/client/settings: down (HTTP 503)",
       "PATCH /api/client/runs/r: down (HTTP 503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    auto s = client_.Settings(bg_);
    server_.Enqueue(c.reply);
    auto f = client_.FinishRun(bg_, "r", "failed", "", "", std::nullopt);

    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want_settings_msg);
    if (c.want_status == 0) {
      EXPECT_TRUE(f);
      EXPECT_EQ(util::As<HttpError>(s.error()), nullptr);
      continue;
    }
    const HttpError* he = util::As<HttpError>(s.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Status, c.want_status);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.want_finish_msg);
    ASSERT_NE(util::As<HttpError>(f.error()), nullptr);
    EXPECT_EQ(util::As<HttpError>(f.error())->Status, c.want_status);
  }
}

TEST_F(ClientTest, ErrorBodyReadingStopsAtTheCap) {
  // Five 4 KiB pieces a second apart: reading them all would take five
  // seconds; the client stops after the first.
  Reply slow{500, std::string(5 * 4096, 'e'), "text/plain"};
  slow.piece_size = 4096;
  slow.piece_delay = 1s;
  server_.Enqueue(slow);
  const auto start = Clock::now();
  util::Status st = client_.Do(bg_, "GET", "/x", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "GET /x: HTTP 500");
  EXPECT_LT(Clock::now() - start, 4s);
}

// The longest reply of each kind is read whole; one byte more fails (a
// success) or is cut (an error body).
TEST_F(ClientTest, ReplyLimits) {
  // Settings and error replies of exactly `size` bytes; what follows the
  // first JSON value is read but never parsed.
  auto settings = [](std::size_t size) {
    const std::string value = R"({"model":"m"})";
    return value + std::string(size - value.size(), ' ');
  };
  auto error = [](std::size_t size) {
    const std::string head = R"({"error":")";
    return head + std::string(size - head.size() - 2, 'e') + R"("})";
  };
  auto unannounced = [](Reply r) {
    r.piece_size = 1 << 20;
    return r;
  };
  const std::string url = server_.URL() + "/api/client/settings";
  const std::string too_large =
      "GET " + url + ": reply larger than 16777216 bytes";
  struct Case {
    const char* name;
    Reply reply;
    std::string want_msg;  // "": succeeds
  };
  const Case cases[] = {
      {"success at the limit", Reply{200, settings(kMaxReplyBytes)}, ""},
      {"success one byte over",
       Reply{200, settings(kMaxReplyBytes + 1)},
       too_large},
      {"success over, length not announced",
       unannounced(Reply{200, settings(kMaxReplyBytes + 1)}),
       too_large},
      {"error body at the limit",
       Reply{400, error(kMaxErrorBodyBytes)},
       "GET /api/client/settings: " +
           std::string(kMaxErrorBodyBytes - 12, 'e') + " (HTTP 400)"},
      {"error body one byte over, cut",
       Reply{400, error(kMaxErrorBodyBytes + 1)},
       "GET /api/client/settings: HTTP 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    auto s = client_.Settings(bg_);
    if (c.want_msg.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->Model, "m");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want_msg);
    EXPECT_EQ(util::As<platform::ReplyTooLarge>(s.error()) != nullptr,
              c.reply.status < 300);
  }

  // A reply that would never end costs no more than the limit: the client
  // stops reading there, and only what the sockets buffer went out besides.
  Reply endless(200, "", "application/json");
  endless.filler = 4 * kMaxReplyBytes;
  endless.piece_size = 64 * 1024;
  server_.Enqueue(endless);
  const std::size_t replies_before = server_.SentBodyBytes().size();
  auto s = client_.Settings(bg_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), too_large);
  ASSERT_TRUE(server_.WaitForSentReplies(replies_before + 1, 30s));
  EXPECT_LT(server_.SentBodyBytes().back(), 2 * kMaxReplyBytes);
}

TEST_F(ClientTest, ErrorReplyCutOffMidBodyIsStillAnHttpError) {
  Reply dying{503, R"({"error":"overloaded, try again later"})"};
  dying.piece_size = 8;
  dying.abort_after = 16;
  server_.Enqueue(dying);
  util::Status st = client_.Do(bg_, "GET", "/x", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "GET /x: HTTP 503");
  ASSERT_NE(util::As<HttpError>(st.error()), nullptr);
  EXPECT_EQ(util::As<HttpError>(st.error())->Status, 503);
}

TEST_F(ClientTest, RepliesThatDoNotDecode) {
  struct Case {
    const char* name;
    Reply reply;
    const char* want_prefix;
  };
  Reply slow{200, R"({"pre_prompt":"slow but whole","model":"m"})"};
  slow.piece_size = 7;
  slow.piece_delay = 10ms;
  const Case cases[] = {
      {"html", Reply{200, "<html></html>", "text/html"}, "invalid JSON"},
      {"empty", Reply{200, ""}, "unexpected end of JSON input"},
      {"cut short",
       Reply{200, R"({"model":"m)"},
       "unexpected end of JSON input"},
      {"wrong member type",
       Reply{200, R"({"model":5})"},
       "json: cannot unmarshal number into field Settings.model"},
      {"array", Reply{200, "[]"}, "json: cannot unmarshal array"},
      {"slow pieces decode", slow, nullptr},
      {"trailing data ignored",
       Reply{200, R"({"model":"m"} trailing)"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    auto s = client_.Settings(bg_);
    if (c.want_prefix == nullptr) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->Model, "m");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().rfind(c.want_prefix, 0), 0U)
        << s.error().Message();
    EXPECT_EQ(util::As<HttpError>(s.error()), nullptr);
  }
}

TEST(RetryableTest, Rules) {
  // `retry`: worth another attempt of DoRetry; `refused`: can never pass,
  // however often it is sent (the activity uploader drops such a text).
  struct Case {
    const char* name;
    util::Error err;
    bool retry;
    bool refused;
  };
  auto http = [](std::int64_t status) {
    return util::Error::WithDetail("x", HttpError{status});
  };
  const Case cases[] = {
      {"408", http(408), true, false},
      {"429", http(429), true, false},
      {"500", http(500), true, false},
      {"503 wrapped", http(503).Wrap("report"), true, false},
      {"400", http(400), false, true},
      {"401", http(401), false, true},
      {"404", http(404), false, true},
      {"409", http(409), false, true},
      {"413 wrapped", http(413).Wrap("append"), false, true},
      {"422", http(422), false, true},
      {"302", http(302), false, true},
      {"canceled",
       util::Errorf("GET u: %w", util::Err(util::kErrCanceled)),
       false,
       false},
      {"deadline",
       util::Errorf("GET u: %w", util::Err(util::kErrDeadlineExceeded)),
       false,
       false},
      {"network",
       util::Error::New("GET u: Couldn't connect to server"),
       true,
       false},
      {"decode", util::Error::New("unexpected end of JSON input"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryable(c.err), c.retry);
    EXPECT_EQ(refusedForGood(c.err), c.refused);
  }
}

TEST_F(ClientTest, DoRetryAttempts) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t want_attempts;
    const char* want_msg;  // nullptr: success
  };
  const Case cases[] = {
      {"503 three times",
       {Reply{503, R"({"error":"one"})"},
        Reply{503, R"({"error":"two"})"},
        Reply{503, R"({"error":"three"})"}},
       3,
       "POST /p: three (HTTP 503)"},
      {"400 is final",
       {Reply{400, R"({"error":"bad"})"}},
       1,
       "POST /p: bad (HTTP 400)"},
      {"404 is final", {Reply{404, ""}}, 1, "POST /p: HTTP 404"},
      {"408 then success", {Reply{408, ""}, Reply{200, "{}"}}, 2, nullptr},
      {"429 then success", {Reply{429, ""}, Reply{201, "{}"}}, 2, nullptr},
      {"500 then 400",
       {Reply{500, ""}, Reply{400, ""}},
       2,
       "POST /p: HTTP 400"},
      {"undecodable then success",
       {Reply{200, "not json"}, Reply{200, "{}"}},
       2,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.RequestCount();
    for (const Reply& r : c.replies) {
      server_.Enqueue(r);
    }
    util::Status st = client_.DoRetry(
        bg_,
        "POST",
        "/p",
        [](json::Writer& w) { w.BeginObject().EndObject(); },
        [](const json::Value&) { return util::Ok(); });
    EXPECT_EQ(server_.RequestCount() - before, c.want_attempts);
    if (c.want_msg == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_msg);
    }
  }
}

TEST_F(ClientTest, DoRetryPausesHalfASecondThenASecond) {
  Client real(server_.URL(), "tok");  // the real pauses
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  server_.SetHandler([&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    arrivals.push_back(Clock::now());
    return Reply{503, ""};
  });
  util::Status st = real.ReportHarnesses(bg_, {});
  ASSERT_FALSE(st);
  ASSERT_NE(util::As<HttpError>(st.error()), nullptr);
  EXPECT_EQ(util::As<HttpError>(st.error())->Status, 503);
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 3U);
  EXPECT_GE(arrivals[1] - arrivals[0], 490ms);
  EXPECT_GE(arrivals[2] - arrivals[1], 990ms);
}

TEST_F(ClientTest, RefusedConnectionIsTriedThreeTimes) {
  // A refused connection leaves no trace on any server, so the attempts are
  // counted by the pauses between them: two pauses (p + 2p) must pass, and a
  // fourth attempt would add another 3p.
  Client refused("http://127.0.0.1:" + std::to_string(test::ClosedPort()),
                 "tok");
  refused.RetryPause = 300ms;
  const auto start = Clock::now();
  util::Status st = refused.DoRetry(bg_, "GET", "/x", nullptr, nullptr);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(util::As<HttpError>(st.error()), nullptr);
  EXPECT_EQ(st.error().Message().rfind("GET " + refused.BaseURL + "/x: ", 0),
            0U)
      << st.error().Message();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1800ms);
}

TEST_F(ClientTest, CancelDuringPauseReturnsPreviousError) {
  client_.RetryPause = 10s;
  auto ctx = util::WithCancel(bg_);
  server_.Enqueue(503, R"({"error":"busy"})");
  // The reply is immediate; the cancellation comes well inside the pause.
  std::thread canceller([&] {
    server_.WaitForRequests(1, 10s);
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  util::Status st = client_.ReportHarnesses(ctx.ctx, {Report("x")});
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "POST /api/client/harnesses: busy (HTTP 503)");
  EXPECT_FALSE(util::Is(st.error(), util::kErrCanceled));
  EXPECT_EQ(server_.RequestCount(), 1U);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(ClientTest, CancelledOrTimedOutRequestsAreNotRetried) {
  // Already cancelled: nothing is sent at all.
  auto cancelled = util::WithCancel(bg_);
  cancelled.cancel();
  util::Status st =
      client_.DoRetry(cancelled.ctx, "GET", "/x", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::Is(st.error(), util::kErrCanceled));
  EXPECT_EQ(server_.RequestCount(), 0U);

  // The client's own time-out: one attempt.
  Reply hang;
  hang.hang = true;
  server_.SetHandler([hang](const RecordedRequest&) { return hang; });
  Client quick(
      server_.URL(), "tok", std::make_shared<platform::HttpClient>(300ms));
  quick.RetryPause = 5ms;
  st = quick.DoRetry(bg_, "GET", "/slow", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::Is(st.error(), util::kErrDeadlineExceeded))
      << st.error().Message();
  EXPECT_EQ(server_.RequestCount(), 1U);
}

TEST_F(ClientTest, ListRunsPaths) {
  struct Case {
    const char* name;
    std::string todo_id;
    std::string repo;
    std::int64_t limit;
    const char* want;
  };
  const Case cases[] = {
      {"no filters", "", "", 0, "/api/client/runs"},
      {"negative limit", "", "", -3, "/api/client/runs"},
      {"todo with space",
       "a b",
       "",
       10,
       "/api/client/runs?limit=10&todo_id=a+b"},
      {"only limit", "", "", 5, "/api/client/runs?limit=5"},
      {"all",
       "t/1",
       "org/repo",
       10,
       "/api/client/runs?limit=10&repo=org%2Frepo&todo_id=t%2F1"},
      {"query characters",
       "50%?x=1&y#",
       "",
       0,
       "/api/client/runs?todo_id=50%25%3Fx%3D1%26y%23"},
      {"non-ascii", "caf\xC3\xA9", "", 0, "/api/client/runs?todo_id=caf%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(200, R"({"runs":[]})");
    auto runs = client_.ListRuns(bg_, c.todo_id, c.repo, c.limit);
    ASSERT_TRUE(runs) << runs.error().Message();
    EXPECT_TRUE(runs->empty());
    EXPECT_EQ(server_.Requests().back().target, c.want);
    EXPECT_EQ(server_.Requests().back().method, "GET");
  }
}

TEST_F(ClientTest, ListRunsDecoding) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t want_runs;  // when it succeeds
    const char* want_err;   // prefix; nullptr: success
  };
  const Case cases[] = {
      {"two runs",
       R"({"runs":[{"id":"r2","todo_id":"t","harness":"claude-code",)"
       R"("session_id":"s2","status":"running",)"
       R"("started_at":"2026-12-15T07:12:00.5+01:00","finished_at":null},)"
       R"({"id":"r1","status":"finished","started_at":"2026-12-14T10:00:00Z",)"
       R"("finished_at":"2026-12-14T10:30:00Z"}]})",
       2,
       nullptr},
      {"missing runs", "{}", 0, nullptr},
      {"null runs", R"({"runs":null})", 0, nullptr},
      {"bad started_at",
       R"({"runs":[{"id":"r","started_at":"yesterday"}]})",
       0,
       ""},
      {"numeric started_at",
       R"({"runs":[{"id":"r","started_at":5}]})",
       0,
       "json: cannot unmarshal number"},
      {"runs not a list",
       R"({"runs":{"id":"r"}})",
       0,
       "json: cannot unmarshal object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(200, c.body);
    auto runs = client_.ListRuns(bg_, "", "", 0);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(runs);
      EXPECT_EQ(runs.error().Message().rfind(c.want_err, 0), 0U)
          << runs.error().Message();
      continue;
    }
    ASSERT_TRUE(runs) << runs.error().Message();
    ASSERT_EQ(runs->size(), c.want_runs);
  }

  server_.Enqueue(200, cases[0].body);
  auto runs = client_.ListRuns(bg_, "", "", 0);
  ASSERT_TRUE(runs);
  const api::Run& a = (*runs)[0];
  EXPECT_EQ(a.ID, "r2");
  EXPECT_EQ(a.TodoID, "t");
  EXPECT_EQ(a.SessionID, "s2");
  EXPECT_EQ(a.Status, "running");
  EXPECT_EQ(util::FormatRFC3339Nano(a.StartedAt),
            "2026-12-15T07:12:00.5+01:00");
  EXPECT_FALSE(a.FinishedAt);
  const api::Run& b = (*runs)[1];
  ASSERT_TRUE(b.FinishedAt);
  EXPECT_EQ(util::FormatRFC3339Nano(*b.FinishedAt), "2026-12-14T10:30:00Z");
}

TEST_F(ClientTest, RunIdsStayOneSegment) {
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"x/y", "/api/client/runs/x%2Fy"},
      {"a b", "/api/client/runs/a%20b"},
      {"50%", "/api/client/runs/50%25"},
      {"q?x#f", "/api/client/runs/q%3Fx%23f"},
      {"a;b,c", "/api/client/runs/a%3Bb%2Cc"},
      {"caf\xC3\xA9", "/api/client/runs/caf%C3%A9"},
      {"k$&+:=@~._-Z9", "/api/client/runs/k$&+:=@~._-Z9"},
      {"..", "/api/client/runs/%2E%2E"},
      {".", "/api/client/runs/%2E"},
      {"...", "/api/client/runs/..."},
      {"..a", "/api/client/runs/..a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    server_.Enqueue(204, "");
    ASSERT_TRUE(client_.FinishRun(bg_, c.id, "finished", "", "", std::nullopt));
    EXPECT_EQ(server_.Requests().back().target, c.want);
    EXPECT_EQ(server_.Requests().back().method, "PATCH");

    server_.Enqueue(204, "");
    ASSERT_TRUE(client_.AppendActivity(bg_, c.id, "line\n"));
    EXPECT_EQ(server_.Requests().back().target,
              std::string(c.want) + "/activity");
  }
}

TEST_F(ClientTest, FinishRunBodies) {
  struct Case {
    const char* name;
    std::string status, session, todo;
    std::optional<RunUsage> usage;
    const char* want;
  };
  const Case cases[] = {
      {"status and todo",
       "finished",
       "",
       "t1",
       std::nullopt,
       R"({"status":"finished","todo_id":"t1"})"},
      {"status only", "failed", "", "", std::nullopt, R"({"status":"failed"})"},
      {"usage without cost",
       "finished",
       "s-1",
       "t<1>",
       Usage(10, 5),
       R"({"session_id":"s-1","status":"finished","todo_id":"t\u003c1\u003e",)"
       R"("usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}})"},
      {"cost zero kept",
       "finished",
       "",
       "",
       Usage(0, 0, 0.0),
       R"({"status":"finished","usage":{"input_tokens":0,"output_tokens":0,)"
       R"("total_tokens":0,"cost_usd":0}})"},
      {"cost shortest form",
       "failed",
       "",
       "",
       Usage(1, 2, 0.1 + 0.2),
       R"({"status":"failed","usage":{"input_tokens":1,"output_tokens":2,)"
       R"("total_tokens":3,"cost_usd":0.30000000000000004}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(200, "ignored, not read");
    ASSERT_TRUE(
        client_.FinishRun(bg_, "r", c.status, c.session, c.todo, c.usage));
    EXPECT_EQ(server_.Requests().back().body, c.want);
  }
}

TEST_F(ClientTest, CreateRunBodyAndReply) {
  struct Case {
    const char* name;
    RunSpec spec;
    const char* want;
  };
  RunSpec every = Spec("claude-code", "m");
  every.TodoID = "t/1";
  every.SessionID = "s";
  every.Agent = "a";
  every.Repo = "o/r";
  const Case cases[] = {
      {"fresh run over the list",
       Spec("claude-code"),
       R"({"harness":"claude-code"})"},
      {"with model",
       Spec("claude-code", "opus"),
       R"({"harness":"claude-code","model":"opus"})"},
      {"every member",
       every,
       R"({"todo_id":"t/1","harness":"claude-code","session_id":"s",)"
       R"("agent":"a","model":"m","repo":"o/r"})"},
      {"empty harness still written", Spec(""), R"({"harness":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(
        201,
        R"({"id":"run-9","harness":"claude-code","status":"running",)"
        R"("started_at":"2026-12-15T07:00:00Z"})");
    auto run = client_.CreateRun(bg_, c.spec);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->ID, "run-9");
    EXPECT_EQ(run->Status, "running");
    const RecordedRequest r = server_.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/client/runs");
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(ClientTest, ReportHarnessesBodies) {
  util::Time resets = util::ParseRFC3339("2026-12-15T12:00:00.250Z").value();
  HarnessReport full = Report("claude-code", "2.1.328 (Claude Code)");
  full.Plan = "max";
  full.Limits = "{ \"five_hour\" : { \"utilization\" : 12 } }";
  full.SessionUsedPct = 0;
  full.WeekUsedPct = 57;
  full.SessionResetsAt = resets;
  full.WeekResetsAt = resets;
  HarnessReport bad_limits = Report("x");
  bad_limits.Limits = "{not json";
  struct Case {
    const char* name;
    std::vector<HarnessReport> reports;
    const char* want;
  };
  const Case cases[] = {
      {"empty list", {}, R"({"harnesses":[]})"},
      {"no usage data",
       {Report("codex", "codex 1.2")},
       R"({"harnesses":[{"harness":"codex","version":"codex 1.2"}]})"},
      {"full",
       {full, Report("gemini")},
       R"js({"harnesses":[{"harness":"claude-code","version":"2.1.328 (Claude Code)",)js"
       R"("plan":"max","limits":{"five_hour":{"utilization":12}},)"
       R"("session_used_pct":0,"week_used_pct":57,)"
       R"("session_resets_at":"2026-12-15T12:00:00.25Z",)"
       R"("week_resets_at":"2026-12-15T12:00:00.25Z"},{"harness":"gemini"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(204, "");
    ASSERT_TRUE(client_.ReportHarnesses(bg_, c.reports));
    const RecordedRequest r = server_.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/client/harnesses");
    EXPECT_EQ(r.body, c.want);
  }

  // Invalid limits fail the encoding; nothing is sent.
  const std::size_t before = server_.RequestCount();
  util::Status st = client_.ReportHarnesses(bg_, {bad_limits});
  ASSERT_FALSE(st);
  EXPECT_EQ(server_.RequestCount(), before);
}

TEST_F(ClientTest, SharedByManyThreads) {
  server_.SetHandler([](const RecordedRequest& r) {
    return Reply{
        200,
        R"({"model":")" + r.target.substr(r.target.find('=') + 1) + R"("})"};
  });
  // Settings takes no argument, so ListRuns carries each thread's mark.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto runs = client_.ListRuns(bg_, "t" + std::to_string(t), "", 0);
        auto s = client_.Settings(bg_);
        if (runs && s) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(ok.load(), 60);
  EXPECT_EQ(server_.RequestCount(), 120U);
}

}  // namespace
}  // namespace pm::api
