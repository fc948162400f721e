/*
 * Feeds hand-made snapshots to the functions that answer the worker's HTTP endpoints and checks
 * status, content type and body. Tests start from Base(), an idle worker whose last good poll is
 * 30 seconds old, and change just the fields they are about. Times are offsets from the fixed
 * kNow, so ages and timestamps come out the same on each run. Metrics text is read back through
 * Sample(), the status document through a JSON parser.
 */
#include "ops/handlers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <string>

namespace pm::ops {
namespace {

using namespace std::chrono_literals;

// This is 2027-01-15T08:00:00Z. StatusTest spells out the start time one hour before it, so
// changing this value means changing that string too.
constexpr UnixSeconds kNow = 1'800'000'000;

// With an interval of 300 seconds and no runs, this snapshot is healthy and both of its run slots
// are idle. Several expected values below derive from these fields, such as 1799999970 for the
// last poll (kNow - 30) and an uptime of 3600.
Snapshot Base() {
  Snapshot s;
  s.Version = "0.14.0";
  s.Pid = 4242;
  s.Now = kNow;
  s.StartedAt = kNow - 3600;
  s.Concurrency = 2;
  s.Interval = 300s;
  s.Harnesses = {"claude-code"};
  s.LastPollSuccess = kNow - 30;
  return s;
}

// The value of the sample whose name and labels are `series` exactly, or
// nothing.
std::optional<std::string> Sample(const std::string& text,
                                  const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The blank after the series makes the match exact: a longer metric name with the same
    // beginning does not count. The value is returned as text, so tests also pin how numbers are
    // written. The first match wins.
    if (line.starts_with(series + " ")) {
      return line.substr(series.size() + 1);
    }
  }
  return std::nullopt;
}

// A known path with a method other than GET gives 405, HEAD included, while an unknown path gives
// 404. The query is ignored when matching, but a trailing slash makes another path. The 200 for
// /healthz also depends on Base() being healthy.
TEST(ServeTest, RoutesByPathAndMethod) {
  const Snapshot s = Base();
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  for (const Case& c : {Case{"GET", "/healthz", 200},
                        Case{"GET", "/metrics?x=1", 200},
                        Case{"GET", "/status.json", 200},
                        Case{"POST", "/metrics", 405},
                        Case{"HEAD", "/healthz", 405},
                        Case{"GET", "/", 404},
                        Case{"GET", "/healthz/", 404},
                        Case{"GET", "/../etc/passwd", 404}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(Serve(c.method, c.target, s).Status, c.status);
  }
}

// Three intervals of 300 seconds make a limit of 900, which is inclusive: an age of 900 passes and
// 901 does not. Past the limit, a run at work keeps the worker healthy only if some poll has
// succeeded before and the last request did not fail.
TEST(HealthTest, OkWhileThePollIsRecentOrRunsAreAtWork) {
  struct Case {
    const char* name;
    std::optional<UnixSeconds> last_ok;
    bool busy;
    bool last_request_failed;
    int status;
  };
  // The interval is 5 minutes: healthy for 15 after the last good poll.
  const Case cases[] = {
      {"recent", kNow - 60, false, false, 200},
      {"exactly three intervals", kNow - 900, false, false, 200},
      {"just past three intervals", kNow - 901, false, false, 503},
      {"never polled", std::nullopt, false, false, 503},
      {"old poll, a run at work, server answering",
       kNow - 7200,
       true,
       false,
       200},
      {"old poll, a run at work, server gone", kNow - 7200, true, true, 503},
      {"never polled, a run at work", std::nullopt, true, false, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = Base();
    s.LastPollSuccess = c.last_ok;
    s.LastRequestFailed = c.last_request_failed;
    if (c.busy) {
      s.Runs.push_back({"12", "7", "claude-code", kNow - 100, "/ws"});
    }
    // The error is set in the healthy cases too, so the exact "ok" body below also shows that a
    // healthy reply leaves it out.
    s.LastError = "fetch agent settings: GET /api/client/settings: HTTP 503";
    const Reply r = Health(s);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    if (c.status == 200) {
      EXPECT_EQ(r.Body, "ok\n");
    } else {
      EXPECT_NE(r.Body.find("last error: fetch agent settings: GET "
                            "/api/client/settings: HTTP 503"),
                std::string::npos)
          << r.Body;
    }
  }
}

// The age of 1000 seconds is 16 * 60 + 40, written 16m40s, and the limit of 3 * 300 seconds is
// written 15m0s, with its zero seconds kept. The whole body is compared, final line feed included.
TEST(HealthTest, UnhealthyReplySaysHowOldTheLastGoodPollIs) {
  Snapshot s = Base();
  s.LastPollSuccess = kNow - 1000;
  s.LastError = "list AI tasks: connection refused";
  EXPECT_EQ(Health(s).Body,
            "unhealthy: last successful poll of the server 16m40s ago "
            "(healthy within 15m0s); last error: list AI tasks: connection "
            "refused\n");
}

// One run against a concurrency of 2 gives one running and one idle slot. The harness gauge covers
// the configured claude-code, which is not paused and shows 0, as well as codex, which appears
// only in the paused map and shows 1.
TEST(MetricsTest, CountsRunsRequestsAndTokens) {
  Snapshot s = Base();
  s.Runs.push_back({"12", "7", "claude-code", kNow - 100, "/ws"});
  s.RunsStarted = {{"claude-code", 3}, {"codex", 1}};
  s.RunsEnded = {{{"claude-code", "finished"}, 1},
                 {{"claude-code", "failed"}, 1}};
  // Buckets are cumulative. 45 falls within 60 and so counts in each larger bucket, while 4000 is
  // above 3600 and first counts at 7200. That gives 1, 1, 2 and 2 for the four bounds checked,
  // with a sum of 4045.
  s.RunDuration.Add(45);
  s.RunDuration.Add(4000);
  s.APIRequests = {{{"GET /settings", "200"}, 5}, {{"POST /runs", "error"}, 1}};
  s.ActivityBytesUploaded = 1234;
  s.ActivityChunkUploadsFailed = 2;
  s.Tokens = {{{"claude-code", "input"}, 100}, {{"claude-code", "output"}, 7}};
  s.Warnings = 4;
  s.Errors = 1;
  s.Paused = {{"codex", kNow + 600}};
  s.CPUSeconds = 1.5;
  s.ResidentBytes = 9'000'000;
  s.ProcessStart = kNow - 3601;
  const Reply r = Metrics(s);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = r.Body;
  const std::pair<const char*, const char*> expected[] = {
      {R"(pm_client_runs{state="running"})", "1"},
      {R"(pm_client_runs{state="idle"})", "1"},
      {R"(pm_client_runs_started_total{harness="claude-code"})", "3"},
      {R"(pm_client_runs_started_total{harness="codex"})", "1"},
      {R"(pm_client_runs_ended_total{harness="claude-code",outcome="failed"})",
       "1"},
      {R"(pm_client_run_duration_seconds_bucket{le="60"})", "1"},
      {R"(pm_client_run_duration_seconds_bucket{le="3600"})", "1"},
      {R"(pm_client_run_duration_seconds_bucket{le="7200"})", "2"},
      {R"(pm_client_run_duration_seconds_bucket{le="+Inf"})", "2"},
      {"pm_client_run_duration_seconds_sum", "4045"},
      {"pm_client_run_duration_seconds_count", "2"},
      {"pm_client_concurrency", "2"},
      {R"(pm_client_harness_paused{harness="claude-code"})", "0"},
      {R"(pm_client_harness_paused{harness="codex"})", "1"},
      {R"(pm_client_api_requests_total{endpoint="GET /settings",status="200"})",
       "5"},
      {R"(pm_client_api_requests_total{endpoint="POST /runs",status="error"})",
       "1"},
      {"pm_client_activity_bytes_uploaded_total", "1234"},
      {"pm_client_activity_chunk_uploads_failed_total", "2"},
      {R"(pm_client_tokens_total{harness="claude-code",kind="input"})", "100"},
      {R"(pm_client_errors_total{level="warn"})", "4"},
      {R"(pm_client_errors_total{level="error"})", "1"},
      {"pm_client_last_poll_success_timestamp_seconds", "1799999970"},
      {R"(pm_client_version_info{version="0.14.0"})", "1"},
      {"pm_client_process_cpu_seconds_total", "1.5"},
      {"pm_client_process_resident_memory_bytes", "9000000"},
      {"pm_client_process_start_time_seconds", "1799996399"},
  };
  // A missing series yields an empty optional, which equals no expected text, so it fails here
  // like a wrong value. Large numbers must be written out in full: 9000000, not 9e+06.
  for (const auto& [series, value] : expected) {
    SCOPED_TRACE(series);
    EXPECT_EQ(Sample(m, series), value) << m;
  }
}

// A raw line feed in the version would split its sample into two lines that both fail the pattern
// below, so escaping matters to the whole document and not just to that label.
TEST(MetricsTest, EveryLineIsOfTheTextFormat) {
  Snapshot s = Base();
  // A label value with the three characters the format escapes.
  s.Version = "0.14.0 \"odd\"\\\nbuild";
  s.RunsStarted = {{"claude-code", 1}};
  const std::string m = Metrics(s).Body;
  EXPECT_NE(
      m.find(R"(pm_client_version_info{version="0.14.0 \"odd\"\\\nbuild"} 1)"),
      std::string::npos)
      << m;
  const std::regex comment(R"(# (HELP|TYPE) pm_client_[a-z_]+ .+)");
  // A label value is a run of characters other than quote and backslash, or of backslash pairs,
  // which lets escaped quotes through but not bare ones. The number part checks only which
  // characters occur, so +Inf passes and NaN does not.
  const std::regex sample(
      R"(pm_client_[a-z_]+(\{([a-z_]+="([^"\\]|\\.)*",?)+\})? -?[0-9.e+Inf-]+)");
  std::istringstream in(m);
  int samples = 0;
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    if (line.starts_with("#")) {
      EXPECT_TRUE(std::regex_match(line, comment));
    } else {
      EXPECT_TRUE(std::regex_match(line, sample));
      ++samples;
    }
  }
  // Without a minimum, a nearly empty body would pass, since the loop would have little to check.
  EXPECT_GT(samples, 20);
  // The loop cannot notice a missing final line feed, because getline returns the last line either
  // way.
  EXPECT_TRUE(m.ends_with("\n"));
}

// The running series must be present with the value 0 when there are no runs; if it were left out,
// Sample() would return nothing. Idle is then the full concurrency, 3.
TEST(MetricsTest, AnIdleWorkerStillShowsItsRunSeries) {
  Snapshot s = Base();
  s.Concurrency = 3;
  const std::string m = Metrics(s).Body;
  EXPECT_EQ(Sample(m, R"(pm_client_runs{state="idle"})"), "3") << m;
  EXPECT_EQ(Sample(m, R"(pm_client_runs{state="running"})"), "0") << m;
}

TEST(StatusTest, ShowsTheWorkerAndItsRuns) {
  Snapshot s = Base();
  s.Draining = true;
  s.Runs.push_back({"12", "7", "codex", kNow - 125, "/ws/.worktrees/todo-7"});
  s.Paused = {{"claude-code", kNow + 60}};
  const Reply r = Status(s);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "application/json");
  const auto doc = nlohmann::json::parse(r.Body);
  EXPECT_EQ(doc["version"], "0.14.0");
  EXPECT_EQ(doc["pid"], 4242);
  EXPECT_EQ(doc["started_at"], "2027-01-15T07:00:00Z");
  EXPECT_EQ(doc["uptime_seconds"], 3600);
  EXPECT_EQ(doc["draining"], true);
  ASSERT_EQ(doc["runs"].size(), 1u);
  EXPECT_EQ(doc["runs"][0]["run"], "12");
  EXPECT_EQ(doc["runs"][0]["todo"], "7");
  EXPECT_EQ(doc["runs"][0]["harness"], "codex");
  EXPECT_EQ(doc["runs"][0]["folder"], "/ws/.worktrees/todo-7");
  EXPECT_EQ(doc["runs"][0]["elapsed_seconds"], 125);
  ASSERT_EQ(doc["paused"].size(), 1u);
  EXPECT_EQ(doc["paused"][0]["harness"], "claude-code");
}

}  // namespace
}  // namespace pm::ops
