// The worker's stop in stages, black-box: the first stop signal lets the
// runs in flight finish and takes no new todo, the second stops them, the
// third ends the program at once; SIGQUIT stops them at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStoppedLine =
    "[pm-client] run stopped: the worker was stopped\n";

void Signal(const Child& client, int signo) {
  ASSERT_EQ(::kill(static_cast<pid_t>(client.Pid()), signo), 0);
}

TEST(Drain, TheRunInFlightFinishesAndNoTodoListedMeanwhileStarts) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string started = rig.dir().File("started");
  rig.UseFakeHarness("stamp " + started +
                     "\nout working\nsleep 20000\nout handed in\n");
  rig.WriteConfig(1, 5, {{"drain_minutes", 30}});
  rig.SetClientEnv("PM_CLIENT_TEST_INTERVAL_MS", "200");

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  ASSERT_GT(ReadNumberFile(started, 60s), 0) << client->Output();
  // A todo made ready during the run, then the stop.
  ASSERT_TRUE(rig.PostDev("/_dev/todos", AiTodo("8")));
  ASSERT_NO_FATAL_FAILURE(Signal(*client, SIGTERM));
  ASSERT_TRUE(client->WaitForOutput(
      "level=WARN msg=\"draining — finishing 1 running runs; send the signal "
      "again to stop them now\" count=1 drain=30m0s",
      10s))
      << client->Output();
  // Draining, the worker still lists its run for status.
  {
    const json worker =
        json::parse(test::ReadFile(rig.Workspace() + "/.pm-client-state.json"));
    ASSERT_EQ(worker["runs"].size(), 1u) << worker.dump();
    EXPECT_EQ(worker["runs"][0]["harness"], "claude-code");
    EXPECT_EQ(worker["pid"], client->Pid());
  }

  const auto status = client->Wait(60s);
  const std::string log = client->Output();
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "finished") << log;
  const std::string activity = state["runs"][0]["activity"];
  EXPECT_EQ(activity, "working\nhanded in\n");
  EXPECT_EQ(LogLines(log, "run registered").size(), 1u) << log;
  EXPECT_FALSE(std::filesystem::exists(rig.LockPath()));
}

// A second stop signal, or SIGQUIT alone, or a first signal without a drain
// time: the run is stopped now, within its grace, and closed as failed.
struct StopNow {
  const char* name;
  int drain_minutes;
  std::vector<int> signals;
  const char* cause;  // what the run's close names
};

class DrainStopNow : public ::testing::TestWithParam<StopNow> {};

TEST_P(DrainStopNow, EndsTheRunWithinItsGrace) {
  const StopNow& c = GetParam();
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string pid_file = rig.dir().File("harness.pid");
  // It lets a stop request go by: only the kill at the grace's end stops it.
  rig.UseFakeHarness("ignore-sigterm\npid-file " + pid_file +
                     "\nout working\nhang\n");
  rig.WriteConfig(1, 5, {{"drain_minutes", c.drain_minutes}});
  rig.SetClientEnv("PM_CLIENT_TEST_STOP_GRACE_MS", "2000");

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  const long harness = ReadNumberFile(pid_file, 60s);
  ASSERT_GT(harness, 0) << client->Output();
  for (std::size_t i = 0; i < c.signals.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(client->WaitForOutput("msg=\"draining", 10s))
          << client->Output();
    }
    ASSERT_NO_FATAL_FAILURE(Signal(*client, c.signals[i]));
  }
  const auto stopped = std::chrono::steady_clock::now();
  const auto status = client->Wait(30s);
  const std::string log = client->Output();
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;
  // The grace of 2 s, then the close (its 15 s at most, far less here).
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 12s) << log;
  EXPECT_TRUE(ProcessGone(harness, 5s));
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "failed");
  const std::string activity = state["runs"][0]["activity"];
  EXPECT_TRUE(activity.ends_with(kStoppedLine)) << activity;
  EXPECT_NE(log.find(std::string(" reason=\"the worker was stopped (") +
                     c.cause + ")\"\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(LogLines(log, "iteration failed").empty()) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Drain,
    DrainStopNow,
    ::testing::Values(
        StopNow{"SecondSignal", 30, {SIGTERM, SIGINT}, "interrupted by SIGINT"},
        StopNow{"Quit", 30, {SIGQUIT}, "interrupted by SIGQUIT"},
        StopNow{"NoDrainTime", 0, {SIGTERM}, "interrupted by SIGTERM"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Drain, TheRunIsStoppedWhenTheDrainTimeIsUp) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string started = rig.dir().File("started");
  rig.UseFakeHarness("stamp " + started + "\nout working\nsleep 60000\n");
  rig.WriteConfig(1, 5, {{"drain_minutes", 2}});
  // Two minutes of drain last 2 s.
  rig.SetClientEnv("PM_CLIENT_TEST_MINUTE_MS", "1000");

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  ASSERT_GT(ReadNumberFile(started, 60s), 0) << client->Output();
  ASSERT_NO_FATAL_FAILURE(Signal(*client, SIGTERM));
  const auto status = client->Wait(30s);
  const std::string log = client->Output();
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;
  EXPECT_EQ(LogLines(log, "drain time is up — stopping running runs").size(),
            1u)
      << log;
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "failed");
  const std::string activity = state["runs"][0]["activity"];
  EXPECT_TRUE(activity.ends_with(kStoppedLine)) << activity;
  EXPECT_NE(log.find(" reason=\"the worker was stopped (drain time up after "
                     "SIGTERM)\"\n"),
            std::string::npos)
      << log;
}

TEST(Drain, TheThirdSignalEndsTheProgramAtOnce) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string pid_file = rig.dir().File("harness.pid");
  rig.UseFakeHarness("ignore-sigterm\npid-file " + pid_file + "\nhang\n");
  rig.WriteConfig(1, 5, {{"drain_minutes", 30}});
  // A grace far longer than the test: only the exit can end it in time.
  rig.SetClientEnv("PM_CLIENT_TEST_STOP_GRACE_MS", "50000");

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  const long harness = ReadNumberFile(pid_file, 60s);
  ASSERT_GT(harness, 0) << client->Output();
  ASSERT_NO_FATAL_FAILURE(Signal(*client, SIGTERM));
  ASSERT_TRUE(client->WaitForOutput("msg=\"draining", 10s)) << client->Output();
  ASSERT_NO_FATAL_FAILURE(Signal(*client, SIGTERM));
  ASSERT_TRUE(client->WaitForOutput("msg=\"stopping running runs now\"", 10s))
      << client->Output();
  ASSERT_NO_FATAL_FAILURE(Signal(*client, SIGTERM));
  const auto status = client->Wait(5s);
  ASSERT_TRUE(status.has_value()) << client->Output();
  EXPECT_EQ(status->code, 1) << client->Output();
  // The harness goes with the program.
  EXPECT_TRUE(ProcessGone(harness, 5s));
  // The lock left holds a process that is gone: the next worker takes it.
  Child* next = rig.StartClient({"run", "--todo", "nope"});
  ASSERT_NE(next, nullptr);
  const auto next_status = next->Wait(30s);
  ASSERT_TRUE(next_status.has_value());
  EXPECT_NE(next->Output().find("todo nope is not a new, ready AI task"),
            std::string::npos)
      << next->Output();
}

TEST(Drain, AnIdleWorkerEndsAtTheFirstSignal) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({})));
  rig.WriteConfig(1, 5, {{"drain_minutes", 30}});
  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->WaitForOutput("no new AI tasks", 30s))
      << client->Output();
  ASSERT_NO_FATAL_FAILURE(Signal(*client, SIGTERM));
  const auto status = client->Wait(5s);
  ASSERT_TRUE(status.has_value()) << client->Output();
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(client->Output().find("draining"), std::string::npos);
}

}  // namespace
}  // namespace pm::integration
