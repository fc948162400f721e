/*
 * Checks how Claude usage figures are collected: a token is read from a credentials file, sent in
 * a GET to an endpoint, and the JSON reply becomes percentages and reset times. The window tests
 * call the conversion directly. The collector tests write credentials into a temporary directory,
 * point an oauthUsage at a loopback UsageServer and compare the result, or the error message, with
 * what that server was told to answer. Answer must come before Collect, because the handler
 * replies with whatever is set at that moment. The last test goes through CollectUsage, which
 * takes a harness name and finds the credentials through HOME.
 */
#include "harness/claude/usage.hpp"

#include "harness/harness_support.hpp"
#include "harness/usage.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace pm::harness {
namespace {

using namespace claude;  // NOLINT(google-build-using-namespace)

using namespace std::chrono_literals;

// Halves round up (12.5 gives 13, 12.49 gives 12) and the result is held within 0 to 100, so -3
// gives 0 and 140 gives 100. An absent utilization stays absent rather than turning into 0.
TEST(UsageWindowTest, PercentRoundingAndClamping) {
  struct Case {
    std::optional<double> utilization;
    std::optional<std::int16_t> want;
  };
  const Case cases[] = {{12.5, 13},
                        {12.49, 12},
                        {99.5, 100},
                        {-3, 0},
                        {140, 100},
                        {0, 0},
                        {0.42, 0},
                        // Just below one half: adding 0.5 would give 1.0.
                        {0.49999999999999994, 0},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    // -1000 only labels the row without a utilization; no row uses it as a value.
    SCOPED_TRACE(c.utilization.value_or(-1000));
    EXPECT_EQ((usageWindow{c.utilization, ""}.pct()), c.want);
  }
}

TEST(UsageWindowTest, ResetTimeKeepsItsOffset) {
  // The +02:00 offset is kept as 2 * 3600 = 7200 seconds instead of being converted to UTC, and
  // the fraction is printed back as .5 without padding zeros.
  const auto t = usageWindow{1, "2026-12-15T12:00:00.5+02:00"}.resetTime();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->offset_seconds, 7200);
  EXPECT_EQ(util::FormatRFC3339Nano(*t), "2026-12-15T12:00:00.5+02:00");
  // Empty and unparsable times both give no value rather than an error.
  EXPECT_FALSE((usageWindow{1, ""}.resetTime().has_value()));
  EXPECT_FALSE((usageWindow{1, "tomorrow"}.resetTime().has_value()));
}

// The vendor's usage endpoint on loopback, answering what the test sets.
class UsageServer {
 public:
  UsageServer() {
    // The handler captures this, so the object has to stay at one address; that is why copying is
    // deleted below. A request with another method or path gets 404 and is neither counted nor
    // recorded.
    server_.SetHandler([this](const test::RecordedRequest& req) {
      if (req.method != "GET" || req.target != "/api/oauth/usage") {
        return test::Reply{404, "", ""};
      }
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      // A header that was not sent is recorded as an empty string, so comparing with the expected
      // value also catches its absence.
      auth_ = req.Header("Authorization").value_or("");
      beta_ = req.Header("anthropic-beta").value_or("");
      return test::Reply{status_, body_};
    });
  }
  UsageServer(const UsageServer&) = delete;
  UsageServer& operator=(const UsageServer&) = delete;

  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return server_.URL() + "/api/oauth/usage"; }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Both values are copied under one lock, so they come from the same request.
  std::pair<std::string, std::string> headers() {
    std::lock_guard<std::mutex> lock(mu_);
    return {auth_, beta_};
  }

 private:
  // Guards the fields below that the handler shares with the test's own calls, up to but not
  // including server_.
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  // Answer does not reset this, so a test that sends several requests has to compare counts before
  // and after.
  int requests_ = 0;
  std::string auth_;
  std::string beta_;
  // Last, so it stops before what its handler uses goes away.
  test::HttpTestServer server_;
};

// The token is pasted in unescaped, so it must hold no quote or backslash. expires_at is in
// milliseconds since the epoch, the unit NowMillis returns.
std::string Credentials(const std::string& token, long long expires_at) {
  return R"({"claudeAiOauth":{"accessToken":")" + token +
         R"(","refreshToken":"r","expiresAt":)" + std::to_string(expires_at) +
         R"(,"scopes":["user:inference"],"subscriptionType":"max"},"other":1})";
}

long long NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UsageCollectorTest, ReadsBothWindows) {
  UsageServer server;
  // five_hour feeds the session fields and seven_day the week fields: 12.5 becomes 13 and 99.6
  // becomes 100. The null and array members must not disturb the parse.
  server.Answer(
      200,
      R"({"five_hour":{"utilization":12.5,"resets_at":"2026-12-15T12:00:00+01:00"},)"
      R"("seven_day":{"utilization":99.6,"resets_at":"2026-12-20T00:00:00.123Z"},)"
      R"("seven_day_opus":null,"extra":[1]})");
  test::TempDir dir;
  oauthUsage c;
  c.credentialsPath =
      dir.Write("creds.json", Credentials("tok", NowMillis() + 3600000));
  c.endpoint = server.URL();
  auto usage = c.Collect(util::Context());
  ASSERT_TRUE(usage.has_value()) << usage.error().Message();
  EXPECT_EQ(usage->Plan, "max");
  EXPECT_EQ(usage->Limits, "");
  EXPECT_EQ(usage->SessionUsedPct, std::optional<std::int16_t>(13));
  EXPECT_EQ(usage->WeekUsedPct, std::optional<std::int16_t>(100));
  // Stops the test here if either time is absent, since the lines below dereference both.
  ASSERT_TRUE(usage->SessionResetsAt && usage->WeekResetsAt);
  EXPECT_EQ(util::FormatRFC3339Nano(*usage->SessionResetsAt),
            "2026-12-15T12:00:00+01:00");
  EXPECT_EQ(util::FormatRFC3339Nano(*usage->WeekResetsAt),
            "2026-12-20T00:00:00.123Z");
  EXPECT_EQ(
      server.headers(),
      (std::pair<std::string, std::string>{"Bearer tok", "oauth-2025-04-20"}));
}

TEST(UsageCollectorTest, PartialReplies) {
  UsageServer server;
  test::TempDir dir;
  oauthUsage c;
  c.credentialsPath =
      dir.Write("creds.json", Credentials("tok", 0));  // no expiry test
  c.endpoint = server.URL();

  // "soon" is not a time, so only the reset time is dropped; the 40 percent still counts.
  server.Answer(200, R"({"five_hour":{"utilization":40,"resets_at":"soon"}})");
  auto session_only = c.Collect(util::Context());
  ASSERT_TRUE(session_only.has_value()) << session_only.error().Message();
  EXPECT_EQ(session_only->SessionUsedPct, std::optional<std::int16_t>(40));
  EXPECT_FALSE(session_only->SessionResetsAt.has_value());
  EXPECT_FALSE(session_only->WeekUsedPct.has_value());
  EXPECT_FALSE(session_only->WeekResetsAt.has_value());

  // One window is enough for success, and text after the first JSON value is ignored.
  server.Answer(200, R"({"seven_day":{"utilization":7}} trailing text)");
  auto week_only = c.Collect(util::Context());
  ASSERT_TRUE(week_only.has_value()) << week_only.error().Message();
  EXPECT_EQ(week_only->WeekUsedPct, std::optional<std::int16_t>(7));
}

TEST(UsageCollectorTest, Failures) {
  UsageServer server;
  test::TempDir dir;
  const long long later = NowMillis() + 3600000;
  struct Case {
    const char* name;
    std::optional<std::string> credentials;  // nullopt: no file
    int status;
    std::string body;
    std::string want;  // the message, or its start when ending in '*'
    // False for the credential failures: they must be found before any request goes out.
    bool requested;
  };
  // want must not be empty in any row, because the loop calls back() on it.
  const Case cases[] = {
      {"credentials missing", std::nullopt, 200, "", "*", false},
      {"credentials not JSON", "{not json", 200, "", "invalid JSON*", false},
      {"credentials wrong type",
       R"({"claudeAiOauth":{"accessToken":5}})",
       200,
       "",
       "json: *",
       false},
      {"no token",
       R"({"claudeAiOauth":{"expiresAt":0}})",
       200,
       "",
       "no access token",
       false},
      {"no oauth member", R"({"other":{}})", 200, "", "no access token", false},
      {"expired a second ago",
       Credentials("tok", NowMillis() - 1000),
       200,
       "",
       "access token expired",
       false},
      {"status 401",
       Credentials("tok", later),
       401,
       R"({"error":"x"})",
       "usage endpoint: HTTP 401",
       true},
      {"reply not JSON",
       Credentials("tok", later),
       200,
       "<html>",
       "invalid JSON*",
       true},
      {"no windows",
       Credentials("tok", later),
       200,
       R"({"other":{}})",
       "usage payload carried no windows",
       true},
      {"null utilizations with reset times",
       Credentials("tok", later),
       200,
       R"({"five_hour":{"utilization":null,"resets_at":"2026-12-15T12:00:00Z"},"seven_day":{"resets_at":"2026-12-15T12:00:00Z"}})",
       "usage payload carried no windows",
       true},
      {"window of the wrong type",
       Credentials("tok", later),
       200,
       R"({"five_hour":"full"})",
       "json: *",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oauthUsage collector;
    // Each row has its own file name, so the row without credentials cannot pick up a file written
    // by another.
    collector.credentialsPath = dir.File(std::string("creds-") + c.name);
    if (c.credentials) {
      dir.Write(std::string("creds-") + c.name, *c.credentials);
    }
    collector.endpoint = server.URL();
    server.Answer(c.status, c.body);
    const int before = server.requests();
    auto usage = collector.Collect(util::Context());
    ASSERT_FALSE(usage.has_value());
    const std::string& msg = usage.error().Message();
    // "json: *" is cut to "json: ", and rfind from position 0 returns 0 only if the message starts
    // with it. A lone "*" leaves an empty prefix, which matches any message.
    if (c.want.back() == '*') {
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_EQ(server.requests() - before, c.requested ? 1 : 0);
  }
  // The missing file is the platform's error, recognisable as such.
  oauthUsage missing;
  // No endpoint is needed, as the collector fails on the credentials first.
  missing.credentialsPath = dir.File("nope.json");
  auto err = missing.Collect(util::Context());
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(util::Is(err.error(), platform::kErrNotExist));
}

// A usage reply is read whole up to 1 MiB and refused beyond it.
TEST(UsageCollectorTest, ReplyLimit) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  UsageServer server;
  test::TempDir dir;
  oauthUsage c;
  c.credentialsPath = dir.Write("creds.json", Credentials("tok", 0));
  c.endpoint = server.URL();
  // What follows the first JSON value is read but never parsed.
  const std::string value = R"({"five_hour":{"utilization":1}})";
  // The value is 31 bytes, so 1048545 spaces bring the body to exactly 1048576, which is still
  // accepted.
  server.Answer(200, value + std::string(kLimit - value.size(), ' '));
  auto at_limit = c.Collect(util::Context());
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().Message();
  EXPECT_EQ(at_limit->SessionUsedPct, std::optional<std::int16_t>(1));

  // One space more makes 1048577 bytes, and the reply is refused although the JSON at its start is
  // valid.
  server.Answer(200, value + std::string(kLimit + 1 - value.size(), ' '));
  auto over = c.Collect(util::Context());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(),
            "GET " + server.URL() + ": reply larger than 1048576 bytes");
}

TEST(UsageCollectorTest, TransportFailureAndCancellation) {
  test::TempDir dir;
  oauthUsage c;
  c.credentialsPath = dir.Write("creds.json", Credentials("tok", 0));
  {
    // Nothing listens on a port just released.
    UsageServer gone;
    // The URL is copied out before the closing brace destroys the server and frees its port.
    c.endpoint = gone.URL();
  }
  auto refused = c.Collect(util::Context());
  ASSERT_FALSE(refused.has_value());
  // Only the prefix is compared, since the rest is the transport's own wording.
  EXPECT_EQ(refused.error().Message().rfind("GET " + c.endpoint + ": ", 0), 0u)
      << refused.error().Message();

  UsageServer server;
  // A good answer is set, so the failure below can only come from the cancellation.
  server.Answer(200, R"({"five_hour":{"utilization":1}})");
  c.endpoint = server.URL();
  auto cc = util::WithCancel(util::Context());
  // Cancelled before Collect starts, so the outcome does not depend on timing.
  cc.cancel();
  auto canceled = c.Collect(cc.ctx);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(util::Is(canceled.error(), util::kErrCanceled))
      << canceled.error().Message();
}

TEST(CollectUsageTest, FailuresAndUnknownHarnessesGiveNoUsage) {
  auto [none, ok] = CollectUsage(util::Context(), "codex");
  EXPECT_FALSE(ok);
  EXPECT_EQ(none, Usage{});
  // An empty directory as HOME keeps the result independent of any credentials the person running
  // the tests has.
  test::TempDir dir;
  // claude-code's collector reads ~/.claude/.credentials.json: absent here.
  test::ScopedEnv env({{"HOME", dir.path().string()}});
  auto [empty, found] = CollectUsage(util::Context(), "claude-code");
  EXPECT_FALSE(found);
  EXPECT_EQ(empty, Usage{});
}

}  // namespace
}  // namespace pm::harness
