// Supervised runs of the built program: a harness that hangs or runs too
// long is ended, its whole process tree with it, and parallel starts are
// spaced. Minutes are shortened through the program's test-only
// PM_CLIENT_TEST_MINUTE_MS and PM_CLIENT_TEST_STOP_GRACE_MS.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

using namespace std::chrono_literals;

// The children of process `pid` that ended and were never reaped (Linux).
std::vector<long> ZombieChildren(long pid) {
  std::vector<long> zombies;
  // Each running process has a directory in /proc whose name is its number, so an entry with any
  // character other than a digit is not a process and is passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The second field of stat is the program's name in parentheses, and that name may itself hold
    // blanks or parentheses. Reading from the last ')' avoids miscounting: "42 (a) b) Z 17 ..."
    // leaves " Z 17 ...", which gives state Z and parent 17.
    const auto close = text.rfind(')');
    // A process may be gone between the listing of /proc and the reading of its stat. The text is
    // then empty, holds no ')' and the entry is skipped.
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state == "Z") {
      zombies.push_back(std::stol(name));
    }
  }
  return zombies;
}

TEST(Supervision, SilentHarnessesAreEndedAndTheIterationGoesOn) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(
      rig.StartServer(Seed({AiTodo("1"), AiTodo("2"), AiTodo("3")})));
  const std::string pids = rig.dir().File("harness.pids");
  rig.UseFakeHarness(
      "out {\"type\":\"system\",\"session_id\":"
      "\"5d0f7c2e-1111-4222-8333-944455556666\"}\nstamp " +
      pids + "\nhang\n");
  // With a minute of 400 ms, each harness is ended after about 0.4 s without output, while the
  // messages still speak of 1 minute. Zero spacing keeps the default gap between starts out of
  // this test.
  rig.WriteConfig(2, 5, {{"stall_minutes", 1}, {"start_spacing_seconds", 0}});
  rig.SetClientEnv("PM_CLIENT_TEST_MINUTE_MS", "400");

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status, 120s);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 1) << log;

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 3U) << log;
  for (const auto& run : state["runs"]) {
    SCOPED_TRACE(run.dump());
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["session_id"], "5d0f7c2e-1111-4222-8333-944455556666");
    const std::string activity = run["activity"];
    EXPECT_TRUE(
        activity.ends_with("\n[pm-client] run ended: no output for 1 minute\n"))
        << activity;
  }
  EXPECT_EQ(LogLines(log, "run ended early").size(), 3U) << log;
  for (const auto& line : LogLines(log, "run ended early")) {
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_NE(line.find(" reason=\"no output for 1 minute\""),
              std::string::npos)
        << line;
  }
  // The session is kept on the todo for the next iteration.
  const json* todo = FindTodo(state, "2");
  ASSERT_NE(todo, nullptr);
  EXPECT_EQ((*todo)["agent_session_id"],
            "5d0f7c2e-1111-4222-8333-944455556666");
}

TEST(Supervision, HarnessPrintingPastTheTimeLimitIsEnded) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  std::string script;
  // The script would take about 10 s: 100 ticks with 100 ms after each. Both limits are 1.5 s, but
  // a tick every 0.1 s keeps the silence far below that, so only the time limit can end the run.
  for (int i = 0; i < 100; ++i) {
    script += "out tick " + std::to_string(i) + "\nsleep 100\n";
  }
  rig.UseFakeHarness(script);
  rig.WriteConfig(1, 5, {{"run_timeout_minutes", 1}, {"stall_minutes", 1}});
  rig.SetClientEnv("PM_CLIENT_TEST_MINUTE_MS", "1500");

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status, 120s);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 1) << log;
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1U) << log;
  const std::string activity = state["runs"][0]["activity"];
  EXPECT_TRUE(activity.starts_with("tick 0\ntick 1\n")) << activity;
  EXPECT_TRUE(activity.ends_with(
      "\n[pm-client] run ended: time limit of 1 minute reached\n"))
      << activity;
  // The last tick would come after about 9.9 s, so finding it would mean that the limit of 1.5 s
  // did not end the harness.
  EXPECT_EQ(activity.find("tick 99"), std::string::npos)
      << "the harness ran to its end";
  EXPECT_EQ(state["runs"][0]["status"], "failed");
}

TEST(Supervision, HarnessIgnoringTheStopIsKilledWithAllItStarted) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string pid_file = rig.dir().File("harness.pid");
  const std::string orphan_file = rig.dir().File("orphan.pid");
  // The signal is ignored from the first step on, and the child is started before pid-file is
  // reached. Once the test has read the harness's number, both preparations are behind it.
  rig.UseFakeHarness("ignore-sigterm\nspawn-session-child " + orphan_file +
                     "\npid-file " + pid_file + "\nout started\nhang\n");
  rig.WriteConfig(1, 5, {{"stall_minutes", 1}});
  rig.SetClientEnv("PM_CLIENT_TEST_MINUTE_MS", "300");
  rig.SetClientEnv("PM_CLIENT_TEST_STOP_GRACE_MS", "1500");

  // Without --once the worker goes on after the failed run, which the look for zombies among its
  // children needs.
  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  const long harness = ReadNumberFile(pid_file, 60s);
  ASSERT_GT(harness, 0) << client->Output();
  const long orphan = ReadNumberFile(orphan_file, 5s);
  ASSERT_GT(orphan, 0) << client->Output();
  // Silent for 0.3 s, it is asked to stop and goes on: it is killed only
  // once the grace of 1.5 s is over.
  std::this_thread::sleep_for(1000ms);
  // The stop is due about 0.3 s after the last output and the kill about 1.5 s later, at 1.8 s.
  // This look at roughly 1 s falls between the two.
  EXPECT_FALSE(ProcessGone(harness, 0ms)) << "killed before the grace ended";
  ASSERT_TRUE(client->WaitForOutput("msg=\"run closed\"", 30s))
      << client->Output();
  EXPECT_NE(client->Output().find("msg=\"run ended early\""), std::string::npos)
      << client->Output();
  EXPECT_TRUE(ProcessGone(harness, 5s)) << "the harness still runs";
  EXPECT_TRUE(ProcessGone(orphan, 5s))
      << "what it started in a session of its own still runs";
  // The worker adopted the orphan and reaped it: no zombie stays behind.
  EXPECT_EQ(ZombieChildren(client->Pid()), std::vector<long>{});

  // The interrupt must come after the zombie check: when the worker ends, its children pass to
  // another parent and would no longer be found under its number.
  client->Send(platform::Signal::kInterrupt);
  const auto status = client->Wait(30s);
  ASSERT_TRUE(status.has_value()) << client->Output();
  // An interrupted worker ends with 0 even though its run failed, unlike run --once, which returns
  // 1 for failed runs.
  EXPECT_EQ(status->code, 0) << client->Output();
  EXPECT_EQ(rig.State()["runs"][0]["status"], "failed");
}

TEST(Supervision, ParallelRunsStartAtLeastThreeSecondsApart) {
  constexpr int kRuns = 8;
  Rig rig;
  std::vector<json> todos;
  for (int i = 1; i <= kRuns; ++i) {
    todos.push_back(AiTodo(std::to_string(i)));
  }
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed(todos)));
  const std::string stamps = rig.dir().File("starts");
  rig.UseFakeHarness("stamp " + stamps + "\nsleep 200\n");
  rig.WriteConfig(kRuns);  // the default spacing

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status, 180s);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;
  std::vector<long long> starts;
  std::istringstream in(test::ReadFile(stamps));
  // Reading stops at the end of the file or at the first text that is not a number. The size check
  // below catches missing stamps and also guarantees that front() and back() exist.
  for (long long ms = 0; in >> ms;) {
    starts.push_back(ms);
  }
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kRuns)) << log;
  // Parallel harnesses need not write their stamps in order of time, and the gaps below make sense
  // only between neighbours in time.
  std::sort(starts.begin(), starts.end());
  // The worker launches them 3 s apart; each harness reads its clock once it
  // has started, which takes a busy machine some tens of milliseconds more
  // or less.
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 2850) << "start " << i;
  }
  // The tolerance of 150 ms applies once to the whole span and must not add up: 8 runs need at
  // least 7 * 3000 - 150 = 20850 ms, while seven gaps of 2850 ms would pass one by one but reach
  // only 19950 ms.
  EXPECT_GE(starts.back() - starts.front(), (kRuns - 1) * 3000 - 150);
}

}  // namespace
}  // namespace pm::integration
