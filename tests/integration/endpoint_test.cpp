// The health and metrics endpoint of the built program, on a loopback port
// it picks itself.
#include "support/test_socket.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <thread>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

using namespace std::chrono_literals;

// The port the worker logged it listens on; 0 when it did not within 30 s.
int ListeningPort(const Child& client) {
  if (!client.WaitForOutput("msg=listening address=127.0.0.1:", 30s)) {
    return 0;
  }
  static const std::regex line(R"(msg=listening address=127\.0\.0\.1:(\d+))");
  std::smatch m;
  const std::string out = client.Output();
  return std::regex_search(out, m, line) ? std::stoi(m[1]) : 0;
}

// A status of 0 means no HTTP response came at all, so it can't be confused with an answer from
// the endpoint.
struct Got {
  int status = 0;
  std::string body;
};

// Opens a new client for each request, with connecting and reading bounded to 5 s each. A failed
// request returns the empty Got, so a caller's status check fails instead of an empty result being
// dereferenced.
Got Get(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  auto res = cli.Get(path);
  if (!res) {
    return {};
  }
  return {res->status, res->body};
}

// The value of the series `series` (name and labels exactly), or -1.
double Series(const std::string& metrics, const std::string& series) {
  // The newline before and the space after pin the match to a whole sample name at the start of a
  // line. A longer name with the same beginning, or a mention within a "# HELP" line, does not
  // match.
  const auto at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) {
    return -1;
  }
  // The 2 skips the newline and the space around the name: for "\na 3" and the series "a", the
  // value starts at 0 + 1 + 2 = 3. stod stops at the end of the number, so the lines after it do
  // no harm.
  return std::stod(metrics.substr(at + series.size() + 2));
}

// Lets one run finish and the next one fail, then reads the endpoint in the pause before a third.
// The exact counts below rest on that pause: a run started earlier would raise them.
TEST(Endpoint, ServesEveryRouteAndCountsTheRuns) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  // Printed into the activity: it must never reach the endpoint.
  rig.UseFakeHarness(std::string("out activity-text-of-the-run ") +
                     Rig::kToken + "\n");
  // No host and port 0: the system picks a free port, and ListeningPort finds it only if the
  // worker bound 127.0.0.1.
  rig.WriteConfig(1, 5, {{"listen_address", ":0"}});
  // The todo stays new (the fake never hands it in): one run per cycle.
  rig.SetClientEnv("PM_CLIENT_TEST_INTERVAL_MS", "4000");

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  const int port = ListeningPort(*client);
  ASSERT_GT(port, 0) << client->Output();

  // A local client that connects and says nothing holds only its own slot.
  test::net::SocketLibrary sockets;
  // Stays open until the end of the test, so every request below must be answered beside it.
  const test::net::Socket silent = test::net::ConnectLoopback(port);
  ASSERT_NE(silent, test::net::kNoSocket);

  // The fake may be swapped only once the first run has closed, and before the next cycle starts;
  // otherwise the outcomes would not be one finished and one failed.
  ASSERT_TRUE(client->WaitForOutput("status=finished", 60s))
      << client->Output();
  // The next cycle's run fails.
  rig.UseFakeHarness("out failing\nexit 3\n");
  ASSERT_TRUE(client->WaitForOutput("status=failed", 60s)) << client->Output();
  std::this_thread::sleep_for(300ms);  // the counts follow the close line

  const Got health = Get(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  const Got metrics = Get(port, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  const std::string& m = metrics.body;
  EXPECT_EQ(Series(m, R"(pm_client_runs_started_total{harness="claude-code"})"),
            2)
      << m;
  EXPECT_EQ(
      Series(
          m,
          R"(pm_client_runs_ended_total{harness="claude-code",outcome="finished"})"),
      1)
      << m;
  EXPECT_EQ(
      Series(
          m,
          R"(pm_client_runs_ended_total{harness="claude-code",outcome="failed"})"),
      1)
      << m;
  EXPECT_EQ(Series(m, "pm_client_run_duration_seconds_count"), 2) << m;
  // Both runs are over, so the single slot that the concurrency setting allows counts as idle.
  EXPECT_EQ(Series(m, R"(pm_client_runs{state="running"})"), 0) << m;
  EXPECT_EQ(Series(m, R"(pm_client_runs{state="idle"})"), 1) << m;
  EXPECT_EQ(Series(m, "pm_client_concurrency"), 1) << m;
  EXPECT_EQ(
      Series(
          m,
          R"(pm_client_api_requests_total{endpoint="POST /runs",status="201"})"),
      2)
      << m;
  // A lower bound, one update per run: unlike the POST that registers a run, the number of PATCH
  // requests is not fixed here.
  EXPECT_GE(
      Series(
          m,
          R"(pm_client_api_requests_total{endpoint="PATCH /runs/{id}",status="200"})"),
      2)
      << m;
  EXPECT_GT(Series(m, "pm_client_activity_bytes_uploaded_total"), 0) << m;
  // 1.7e9 as Unix seconds falls in November 2023, so zero or a time counted from the process start
  // would fail.
  EXPECT_GT(Series(m, "pm_client_last_poll_success_timestamp_seconds"), 1.7e9)
      << m;
  EXPECT_GT(Series(m, "pm_client_process_resident_memory_bytes"), 0) << m;
  EXPECT_NE(m.find("pm_client_version_info{version=\"0.13.0-prod\"} 1"),
            std::string::npos)
      << m;

  const Got status = Get(port, "/status.json");
  ASSERT_EQ(status.status, 200);
  const json doc = json::parse(status.body);
  EXPECT_EQ(doc["pid"], client->Pid());
  EXPECT_EQ(doc["draining"], false);
  // Holds only between cycles, with no run in flight.
  EXPECT_EQ(doc["runs"], json::array());
  // The worker as its state file records it, for status.
  const json worker =
      json::parse(test::ReadFile(rig.Workspace() + "/.pm-client-state.json"));
  EXPECT_EQ(doc["pid"], worker["pid"]);
  EXPECT_EQ(doc["version"], worker["version"]);
  EXPECT_EQ(doc["version"], "0.13.0-prod");

  EXPECT_EQ(Get(port, "/").status, 404);
  // The fake harness printed both strings, so they did pass through the worker before these bodies
  // were built.
  for (const Got& g : {health, metrics, status}) {
    EXPECT_EQ(g.body.find(Rig::kToken), std::string::npos) << g.body;
    EXPECT_EQ(g.body.find("activity-text-of-the-run"), std::string::npos)
        << g.body;
  }
  test::net::Close(silent);
}

TEST(Endpoint, HealthTurnsUnhealthyWhenTheServerGoesAway) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({})));
  rig.WriteConfig(1, 5, {{"listen_address", "127.0.0.1:0"}});
  // Three intervals of 300 ms: unhealthy a second after the last good poll.
  rig.SetClientEnv("PM_CLIENT_TEST_INTERVAL_MS", "300");
  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  const int port = ListeningPort(*client);
  ASSERT_GT(port, 0) << client->Output();
  ASSERT_TRUE(client->WaitForOutput("no new AI tasks", 30s));
  EXPECT_EQ(Get(port, "/healthz").status, 200);

  // Only the settings request fails; the server itself keeps running, so the fault can be cleared
  // later through the same server.
  ASSERT_TRUE(rig.PostDev("/_dev/faults",
                          {{"path_prefix", "/api/client/settings"},
                           {"status", 503},
                           {"error", "down for maintenance"}}));
  Got health;
  // Up to 100 tries 100 ms apart, about 10 s, while the limit is passed after roughly one. The
  // status starts at 0, so at least one request is made.
  for (int i = 0; i < 100 && health.status != 503; ++i) {
    std::this_thread::sleep_for(100ms);
    health = Get(port, "/healthz");
  }
  EXPECT_EQ(health.status, 503) << health.body;
  EXPECT_TRUE(
      health.body.starts_with("unhealthy: last successful poll of the server "))
      << health.body;
  // The error text set in the fault must come back here, behind the step and the request that
  // failed.
  EXPECT_NE(
      health.body.find("; last error: fetch agent settings: GET "
                       "/api/client/settings: down for maintenance (HTTP 503)"),
      std::string::npos)
      << health.body;

  ASSERT_TRUE(rig.PostDev("/_dev/faults", {{"clear", true}}));
  // The status is still 503 from above, so this loop polls afresh; the same worker process must
  // recover without a restart.
  for (int i = 0; i < 100 && health.status != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    health = Get(port, "/healthz");
  }
  EXPECT_EQ(health.status, 200) << health.body;
}

// Covers the IPv4 wildcard, a private network address and the IPv6 wildcard, each with its own rig
// so that no state carries over.
TEST(Endpoint, AnAddressBeyondThisMachineIsRefusedAtStart) {
  for (const char* address :
       {"0.0.0.0:9100", "192.168.1.10:9100", "[::]:9100"}) {
    SCOPED_TRACE(address);
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
    rig.UseFakeHarness("out x\n");
    rig.WriteConfig(1, 5, {{"listen_address", address}});
    std::optional<platform::ExitStatus> status;
    const std::string log = rig.RunClient({"run"}, status, 60s);
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_EQ(status->code, 1) << log;
    // Compares the whole output, so the refusal must be the only thing printed.
    EXPECT_EQ(log,
              "pm-client: listen_address \"" + std::string(address) +
                  "\" is not a loopback address — the endpoint is for this "
                  "machine only: use 127.0.0.1:PORT or [::1]:PORT\n");
    EXPECT_EQ(rig.State()["runs"].size(), 0u);
  }
}

}  // namespace
}  // namespace pm::integration
