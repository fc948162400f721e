// `pm-client run` as a user starts it, against the development server, with
// the fake harness playing `claude`.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

using namespace std::chrono_literals;

// A stream-json record as the tool prints it, with its session.
std::string Record(const std::string& type, const std::string& session) {
  return json{{"type", type}, {"subtype", "init"}, {"session_id", session}}
      .dump();
}

// Times on the server's clock, as RFC 3339 text with a fixed layout, compare
// as text.
struct Interval {
  std::string from;
  std::string to;
};

// The largest number of intervals that contain one instant.
int MaxOverlap(const std::vector<Interval>& all) {
  int best = 0;
  for (const auto& probe : all) {
    int n = 0;
    for (const auto& other : all) {
      n += other.from <= probe.from && probe.from < other.to ? 1 : 0;
    }
    best = std::max(best, n);
  }
  return best;
}

TEST(RunCommand, ParallelRunsStayWithinTheConcurrency) {
  Rig rig;
  std::vector<json> todos;
  for (int i = 1; i <= 5; ++i) {
    todos.push_back(AiTodo(std::to_string(i)));
  }
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed(todos)));
  rig.UseFakeHarness("out " + Record("system", "") + "\nsleep 1500\n");
  rig.WriteConfig(3);

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 5u) << log;
  std::set<std::string> todo_ids;
  std::vector<Interval> intervals;
  for (const auto& run : state["runs"]) {
    SCOPED_TRACE(run.dump());
    EXPECT_EQ(run["status"], "finished");
    ASSERT_TRUE(run["finished_at"].is_string());
    todo_ids.insert(run["todo_id"].get<std::string>());
    intervals.push_back({run["started_at"], run["finished_at"]});
  }
  EXPECT_EQ(todo_ids, (std::set<std::string>{"1", "2", "3", "4", "5"}));
  // Each harness runs between its run's registration and its close.
  const int overlap = MaxOverlap(intervals);
  EXPECT_LE(overlap, 3);
  EXPECT_GE(overlap, 2) << "the runs never overlapped";

  EXPECT_EQ(LogLines(log, "run registered").size(), 5u) << log;
  const auto reported = LogLines(log, "harnesses reported");
  ASSERT_EQ(reported.size(), 1u) << log;
  EXPECT_GT(log.find(reported[0]), log.rfind("msg=\"run closed\"")) << log;
  EXPECT_NE(reported[0].find("count=1"), std::string::npos) << reported[0];
}

// The threads of process `pid` now (Linux), or -1 once it is gone.
int ThreadCount(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}

TEST(RunCommand, ManyTodosDoNotMeanManyThreads) {
  // Twenty todos at a concurrency of 2: the worker's threads stay as few as
  // two runs need, and every todo is still worked.
  constexpr int kTodos = 20;
  Rig rig;
  std::vector<json> todos;
  for (int i = 1; i <= kTodos; ++i) {
    todos.push_back(AiTodo(std::to_string(i)));
  }
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed(todos)));
  rig.UseFakeHarness("out " + Record("system", "") + "\nsleep 100\n");
  rig.WriteConfig(2);

  Child* client = rig.StartClient({"run", "--once"});
  ASSERT_NE(client, nullptr);
  int most = 0;
  while (client->Running()) {
    most = std::max(most, ThreadCount(client->Pid()));
    std::this_thread::sleep_for(5ms);
  }
  const auto status = client->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << client->Output();
  EXPECT_EQ(rig.State()["runs"].size(), static_cast<std::size_t>(kTodos));
  RecordProperty("most_threads", most);
  EXPECT_GT(most, 0) << "no thread count was read";
  // Two runs with their readers and flush timers, the signal watcher and
  // the lock's refresher fit well under one thread per todo.
  EXPECT_LT(most, kTodos) << "threads grew with the number of todos";
}

// The pm-mcp-*.json files in `dir`: each holds an agent token.
std::vector<std::string> MCPConfigFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pm-mcp-", 0) == 0 && name.size() > 5 &&
        name.substr(name.size() - 5) == ".json") {
      found.push_back(name);
    }
  }
  return found;
}

// Every way a user or a service manager stops a worker: Ctrl+C, a stop
// request and a closed terminal all end the harness, close the run and
// leave neither lock nor token file behind.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsTheHarnessAndClosesTheRun) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string pid_file = rig.dir().File("harness.pid");
  const std::string grandchild_file = rig.dir().File("grandchild.pid");
  // The session's record comes before the id the test waits for.
  rig.UseFakeHarness("out " +
                     Record("system", "5d0f7c2e-1111-4222-8333-944455556666") +
                     "\nspawn-child " + grandchild_file + "\npid-file " +
                     pid_file + "\nhang\n");
  rig.WriteConfig();

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  const long harness = ReadNumberFile(pid_file, 60s);
  ASSERT_GT(harness, 0) << client->Output();
  const long grandchild = ReadNumberFile(grandchild_file, 5s);
  ASSERT_GT(grandchild, 0) << client->Output();
  ASSERT_TRUE(client->WaitForOutput("msg=\"run registered\"", 30s))
      << client->Output();
  EXPECT_EQ(test::ReadFile(rig.LockPath()),
            std::to_string(client->Pid()) + "\n");
  EXPECT_EQ(MCPConfigFiles(rig.Tmp()).size(), 1u);

  ASSERT_EQ(::kill(static_cast<pid_t>(client->Pid()), GetParam()), 0);
  const auto status = client->Wait(15s);
  const std::string log = client->Output();
  ASSERT_TRUE(status.has_value()) << "still running 15 s after the signal\n"
                                  << log;
  EXPECT_EQ(status->code, 0) << log;
  EXPECT_EQ(status->signal, 0) << log;
  EXPECT_TRUE(ProcessGone(harness, 5s)) << "the harness still runs";
  EXPECT_TRUE(ProcessGone(grandchild, 5s)) << "the harness's child still runs";
  EXPECT_FALSE(std::filesystem::exists(rig.LockPath()));
  EXPECT_EQ(MCPConfigFiles(rig.Tmp()), std::vector<std::string>{});

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  const json& run = state["runs"][0];
  EXPECT_EQ(run["status"], "failed") << log;
  EXPECT_EQ(run["session_id"], "5d0f7c2e-1111-4222-8333-944455556666");
  EXPECT_EQ(LogLines(log, "run closed").size(), 1u) << log;
  EXPECT_TRUE(LogLines(log, "closing run failed").empty()) << log;
  // A stop ends the loop quietly.
  EXPECT_TRUE(LogLines(log, "iteration failed").empty()) << log;
}

INSTANTIATE_TEST_SUITE_P(RunCommand,
                         StopSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case SIGINT:
                               return std::string("Interrupt");
                             case SIGTERM:
                               return std::string("Terminate");
                             default:
                               return std::string("Hangup");
                           }
                         });

TEST(RunCommand, KilledWorkerTakesItsHarnessAlong) {
  // SIGKILL leaves pm-client no chance to act: the system ends the harness
  // and what it started.
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string pid_file = rig.dir().File("harness.pid");
  const std::string grandchild_file = rig.dir().File("grandchild.pid");
  const std::string fds_file = rig.dir().File("harness.fds");
  rig.UseFakeHarness("fds-file " + fds_file + "\nspawn-child " +
                     grandchild_file + "\npid-file " + pid_file + "\nhang\n");
  rig.WriteConfig();

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  const long harness = ReadNumberFile(pid_file, 60s);
  ASSERT_GT(harness, 0) << client->Output();
  const long grandchild = ReadNumberFile(grandchild_file, 5s);
  ASSERT_GT(grandchild, 0) << client->Output();
  // The worker's connections to the server stay with the worker.
  EXPECT_EQ(test::ReadFile(fds_file), "0 1 2\n");

  ASSERT_EQ(::kill(static_cast<pid_t>(client->Pid()), SIGKILL), 0);
  const auto status = client->Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(ProcessGone(harness, 10s)) << "the harness still runs";
  EXPECT_TRUE(ProcessGone(grandchild, 10s)) << "the harness's child still runs";

  // Its lock and token file stay until the next worker starts, which takes
  // the lock of the dead process at once and deletes the file.
  EXPECT_TRUE(std::filesystem::exists(rig.LockPath()));
  EXPECT_EQ(MCPConfigFiles(rig.Tmp()).size(), 1u);
  rig.UseFakeHarness("exit 0\n");
  std::optional<platform::ExitStatus> next;
  const std::string log = rig.RunClient({"run", "--once"}, next);
  ASSERT_TRUE(next.has_value()) << log;
  EXPECT_EQ(next->code, 0) << log;
  EXPECT_EQ(MCPConfigFiles(rig.Tmp()), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(rig.LockPath()));
}

TEST(RunCommand, SecondRunOnTheSameWorkspaceIsRefused) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string pid_file = rig.dir().File("harness.pid");
  rig.UseFakeHarness("pid-file " + pid_file + "\nhang\n");
  rig.WriteConfig();

  Child* first = rig.StartClient({"run"});
  ASSERT_NE(first, nullptr);
  ASSERT_GT(ReadNumberFile(pid_file, 60s), 0) << first->Output();
  const std::string lock_before = test::ReadFile(rig.LockPath());
  ASSERT_EQ(lock_before, std::to_string(first->Pid()) + "\n");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run"}, {"run", "--once"}, {"run", "--todo", "7"}}) {
    SCOPED_TRACE(args.back());
    std::optional<platform::ExitStatus> status;
    const std::string out = rig.RunClient(args, status, 60s);
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(status->code, 1) << out;
    EXPECT_EQ(out,
              "pm-client: another pm-client holds " + rig.LockPath() +
                  " — is a run already active?\n");
  }
  EXPECT_EQ(test::ReadFile(rig.LockPath()), lock_before);
  EXPECT_TRUE(first->Running()) << first->Output();
  EXPECT_EQ(rig.State()["runs"].size(), 1u);

  first->Send(platform::Signal::kInterrupt);
  const auto status = first->Wait(15s);
  ASSERT_TRUE(status.has_value()) << first->Output();
  EXPECT_EQ(status->code, 0) << first->Output();
  EXPECT_FALSE(std::filesystem::exists(rig.LockPath()));
}

TEST(RunCommand, LoopOutlivesAnIterationWithoutServer) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  rig.UseFakeHarness("exit 0\n");
  rig.WriteConfig(1, 1);
  // The iteration's first request (one attempt, no retries) fails once.
  ASSERT_TRUE(rig.PostDev("/_dev/faults",
                          {{"path_prefix", "/api/client/settings"},
                           {"status", 503},
                           {"error", "down for maintenance"},
                           {"count", 1}}));

  Child* client = rig.StartClient({"run"});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->WaitForOutput("msg=\"iteration failed\"", 60s))
      << client->Output();
  // The loop waits for its next cycle instead of ending.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(client->Running()) << client->Output();
  client->Send(platform::Signal::kInterrupt);
  const auto status = client->Wait(15s);
  const std::string log = client->Output();
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;

  const auto failed = LogLines(log, "iteration failed");
  ASSERT_EQ(failed.size(), 1u) << log;
  EXPECT_NE(failed[0].find("level=ERROR"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("fetch agent settings"), std::string::npos)
      << failed[0];
  EXPECT_NE(failed[0].find("down for maintenance"), std::string::npos)
      << failed[0];
  EXPECT_EQ(LogLines(log, "run loop started").size(), 1u) << log;

  const json state = rig.State();
  EXPECT_TRUE(state["runs"].empty());
  int settings_requests = 0;
  for (const auto& r : state["requests"]) {
    settings_requests += r["path"] == "/api/client/settings" ? 1 : 0;
  }
  EXPECT_EQ(settings_requests, 1);
  EXPECT_TRUE(state["faults"].empty()) << state["faults"].dump();
}

TEST(RunCommand, TodoThatIsNotNewIsRefused) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(
      rig.StartServer(Seed({AiTodo("7"), AiTodo("9", "in_progress")})));
  rig.UseFakeHarness("exit 0\n");
  rig.WriteConfig(4);
  for (const std::string id : {"9", "12"}) {
    SCOPED_TRACE(id);
    std::optional<platform::ExitStatus> status;
    const std::string out = rig.RunClient({"run", "--todo", id}, status, 60s);
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(status->code, 1) << out;
    EXPECT_NE(
        out.find("pm-client: todo " + id + " is not a new, ready AI task\n"),
        std::string::npos)
        << out;
    EXPECT_FALSE(std::filesystem::exists(rig.LockPath()));
  }
  EXPECT_TRUE(rig.State()["runs"].empty());
}

TEST(RunCommand, ParallelFailuresReachTheTerminalOnePerLine) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("1"), AiTodo("2")})));
  rig.UseFakeHarness("exit 1\n");
  rig.WriteConfig(2);
  std::optional<platform::ExitStatus> status;
  const std::string out = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << out;
  EXPECT_EQ(status->code, 1) << out;
  EXPECT_NE(out.find("\npm-client: harness run failed: exit status 1\n"
                     "harness run failed: exit status 1\n"),
            std::string::npos)
      << out;
}

TEST(RunCommand, ActivityTextRefusedForGoodIsDroppedAndTheRestArrives) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  // The first batch is refused once (a 400 is never worth sending again);
  // the second, printed after the first timed flush, must still arrive.
  rig.UseFakeHarness("out first batch\nsleep 3000\nout second batch\n");
  rig.WriteConfig();
  ASSERT_TRUE(rig.PostDev("/_dev/faults",
                          {{"path_prefix", "/api/client/runs/run-1/activity"},
                           {"status", 400},
                           {"error", "bad chunk"},
                           {"count", 1}}));
  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1U) << log;
  EXPECT_EQ(state["runs"][0]["activity"], "second batch\n");
  EXPECT_EQ(state["runs"][0]["status"], "finished");
  int activity_posts = 0;
  for (const auto& r : state["requests"]) {
    activity_posts += r["path"] == "/api/client/runs/run-1/activity" ? 1 : 0;
  }
  EXPECT_EQ(activity_posts, 2) << "the refused text was sent again";
  const auto failed = LogLines(log, "activity append failed");
  ASSERT_EQ(failed.size(), 1U) << log;
  EXPECT_NE(failed[0].find("error=\"12 bytes of activity refused: POST "
                           "/api/client/runs/run-1/activity: bad chunk (HTTP "
                           "400)\""),
            std::string::npos)
      << failed[0];
}

// Mixed lines: short and long (several beyond 64 KiB), multi-byte text,
// characters that JSON encoders like to escape, and backslashes.
std::string MixedTranscript(std::size_t total) {
  std::mt19937 rng(20261215);
  const std::vector<std::string> pieces = {"plain words ",
                                           "<script>alert('x')</script> ",
                                           "a & b > c < d ",
                                           "Grüße — naïve café ",
                                           "日本語のテキスト ",
                                           "emoji 😀🚀 ",
                                           "quote \\\" backslash \\\\ ",
                                           "\\u2028 line sep \xe2\x80\xa8 ",
                                           "tab\\t ",
                                           "{\"nested\": [1, 2]} "};
  const std::vector<std::size_t> sizes = {
      40, 300, 2000, 9000, 33000, 70000, 140000};
  std::string out;
  int n = 0;
  while (out.size() < total) {
    const std::size_t want = sizes[rng() % sizes.size()];
    std::string text;
    while (text.size() < want) {
      text += pieces[rng() % pieces.size()];
    }
    out += R"({"type":"assistant","seq":)" + std::to_string(n++) +
           R"(,"message":{"content":[{"type":"text","text":")" + text +
           "\"}]}}\n";
  }
  return out;
}

TEST(RunCommand, ActivityHoldsEverythingTheHarnessPrinted) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  const std::string expected = MixedTranscript(6u << 20);
  const std::string transcript = rig.dir().Write("transcript.txt", expected);
  rig.UseFakeHarness("transcript " + transcript + "\n");
  rig.WriteConfig();

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;
  EXPECT_TRUE(LogLines(log, "activity append failed").empty()) << log;

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u);
  const std::string activity = state["runs"][0]["activity"];
  EXPECT_EQ(state["runs"][0]["status"], "finished");
  ASSERT_EQ(activity.size(), expected.size());
  EXPECT_TRUE(activity == expected)
      << "first difference at byte "
      << std::mismatch(activity.begin(), activity.end(), expected.begin())
                 .first -
             activity.begin();
}

// About `total` bytes of short stream-json lines.
std::string ShortLines(std::size_t total) {
  std::string out;
  for (int n = 0; out.size() < total; ++n) {
    out += R"({"type":"assistant","seq":)" + std::to_string(n) +
           R"(,"message":{"content":[{"type":"text","text":"step <)" +
           std::to_string(n) + ">\"}]}}\n";
  }
  return out;
}

// What goes wrong around one run, and what the harness prints meanwhile.
struct ActivityCase {
  const char* name;
  // Faults for the run's activity uploads (path_prefix is added).
  std::vector<json> faults;
  // The harness's script around the transcript files part1 and part2 (the
  // placeholders @1 and @2) and its final result record (@R).
  std::string script;
  std::size_t part1 = 0;    // bytes of short lines
  std::size_t part2 = 0;    // bytes of mixed lines
  bool interrupt = false;   // Ctrl+C once the harness waits (pid-file)
  std::size_t skipped = 0;  // length of a line the harness prints too long
  bool warned = false;      // a failed upload must have been logged
};

void PrintTo(const ActivityCase& c, std::ostream* os) { *os << c.name; }

class ActivityUnderFaults : public ::testing::TestWithParam<ActivityCase> {};

constexpr const char* kResultSession = "7a1e9c40-3333-4444-8555-966677778888";

// In every case the server's activity holds exactly what the harness
// printed (the token masked, a too-long line left out), in order, all of it
// before the close; the run carries the result record's session; and the
// log accounts for every failed upload and loses nothing.
TEST_P(ActivityUnderFaults, ArrivesWholeAndInOrderBeforeTheClose) {
  const ActivityCase& c = GetParam();
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({AiTodo("7")})));
  // A line carrying the token opens each part: the server must see it masked.
  const std::string token_line =
      std::string("Authorization: Bearer ") + Rig::kToken + "\n";
  const std::string masked_line = "Authorization: Bearer ***\n";
  const std::string part1 = token_line + ShortLines(c.part1);
  const std::string part2 = token_line + MixedTranscript(c.part2);
  const std::string result =
      json{{"type", "result"},
           {"session_id", kResultSession},
           {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}}
          .dump() +
      "\n";
  const std::string f1 = rig.dir().Write("part1.txt", part1);
  const std::string f2 = rig.dir().Write("part2.txt", part2);
  const std::string fr = rig.dir().Write("result.txt", result);
  const std::string pid_file = rig.dir().File("harness.pid");
  std::string script = c.script;
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{
           {"@1", "transcript " + f1},
           {"@2", "transcript " + f2},
           {"@R", "transcript " + fr},
           {"@P", "pid-file " + pid_file}}) {
    for (auto at = script.find(from); at != std::string::npos;
         at = script.find(from)) {
      script.replace(at, from.size(), to);
    }
  }
  rig.UseFakeHarness(script);
  rig.WriteConfig();
  for (json fault : c.faults) {
    fault["path_prefix"] = "/api/client/runs/run-1/activity";
    ASSERT_TRUE(rig.PostDev("/_dev/faults", fault));
  }

  std::string log;
  if (c.interrupt) {
    Child* client = rig.StartClient({"run"});
    ASSERT_NE(client, nullptr);
    ASSERT_GT(ReadNumberFile(pid_file, 60s), 0) << client->Output();
    client->Send(platform::Signal::kInterrupt);
    const auto status = client->Wait(30s);
    log = client->Output();
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_EQ(status->code, 0) << log;
  } else {
    std::optional<platform::ExitStatus> status;
    log = rig.RunClient({"run", "--once"}, status);
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_EQ(status->code, 0) << log;
  }

  auto masked = [&](std::string text) {
    text.replace(0, token_line.size(), masked_line);
    return text;
  };
  std::string expected = masked(part1) + masked(part2) + result;
  if (c.interrupt) {
    // The worker's own last line says that its stop ended the run.
    expected += "[pm-client] run stopped: the worker was stopped\n";
  }
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1U) << log;
  const json& run = state["runs"][0];
  const std::string activity = run["activity"];
  EXPECT_EQ(activity.size(), expected.size()) << log;
  EXPECT_TRUE(activity == expected)
      << "first difference at byte "
      << std::mismatch(activity.begin(), activity.end(), expected.begin())
                 .first -
             activity.begin();
  EXPECT_EQ(run["status"], c.interrupt ? "failed" : "finished");
  EXPECT_EQ(run["session_id"], kResultSession) << log;
  if (!c.interrupt) {
    const json usage = run.value("usage", json::object());
    EXPECT_EQ(usage.is_object() ? usage.value("total_tokens", 0) : 0, 18)
        << run.dump();
  }

  // Nothing reaches the activity once the run is closed.
  const json& requests = state["requests"];
  std::size_t close_at = requests.size();
  std::size_t last_activity = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string path = requests[i]["path"];
    if (requests[i]["method"] == "PATCH") {
      close_at = std::min(close_at, i);
    }
    if (path.ends_with("/activity")) {
      last_activity = i;
    }
  }
  ASSERT_LT(close_at, requests.size()) << "the run was never closed";
  EXPECT_LT(last_activity, close_at);

  // The log accounts for what went wrong, and nothing was lost.
  const auto failed = LogLines(log, "activity append failed");
  for (const auto& line : failed) {
    EXPECT_NE(line.find(" held="), std::string::npos) << line;
    EXPECT_EQ(line.find("not sent"), std::string::npos) << line;
    EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
  }
  EXPECT_EQ(!failed.empty(), c.warned) << log;
  const auto skipped = LogLines(log, "harness output line too long — skipped");
  if (c.skipped > 0) {
    ASSERT_EQ(skipped.size(), 1U) << log;
    EXPECT_NE(skipped[0].find(" length=" + std::to_string(c.skipped)),
              std::string::npos)
        << skipped[0];
  } else {
    EXPECT_TRUE(skipped.empty()) << log;
  }
  EXPECT_TRUE(LogLines(log, "closing run failed").empty()) << log;
}

INSTANTIATE_TEST_SUITE_P(
    RunCommand,
    ActivityUnderFaults,
    ::testing::Values(
        // The first upload (the timed one) takes 3 s; the batches after it,
        // full ones among them, wait their turn.
        ActivityCase{"SlowFirstUpload",
                     {{{"stall_ms", 3000}, {"count", 1}}},
                     "@1\nsleep 2500\n@2\n@R\n",
                     10'000,
                     400'000},
        // Every activity upload fails for 5 s; what failed is sent later.
        ActivityCase{"OutageOfFiveSeconds",
                     {{{"status", 503}, {"for_ms", 5000}}},
                     "@1\nsleep 1500\n@2\nsleep 1000\n@R\n",
                     100'000,
                     100'000,
                     false,
                     0,
                     true},
        // Connections drop in the middle of a many-chunk batch.
        ActivityCase{"ConnectionsDroppedMidUpload",
                     {{{"drop", true}, {"after", 3}, {"count", 4}}},
                     "@1\n@2\n@R\n",
                     600'000,
                     300'000,
                     false,
                     0,
                     true},
        // Ctrl+C while the last lines are buffered and uploads are slow.
        ActivityCase{"InterruptWhileBuffered",
                     {{{"delay_ms", 800}}},
                     "@1\n@2\n@R\n@P\nhang\n",
                     8'000,
                     8'000,
                     true},
        // A 5 MiB line between ordinary ones is left out; the rest counts.
        ActivityCase{"OverlongLineIsSkipped",
                     {},
                     "@1\nlong-line 5242880\n@2\n@R\n",
                     50'000,
                     50'000,
                     false,
                     5242880},
        // Output far faster than a slow server takes it, far past what the
        // worker lets wait: the harness is held back, nothing is dropped. (The
        // server speeds up later, so that the end does not depend on how
        // fast this machine uploads 8 MiB; bench/activity_faults.sh runs
        // 50 MiB against a server that stays slow.)
        ActivityCase{"FastOutputSlowServer",
                     {{{"delay_ms", 20}, {"count", 120}}},
                     "@1\n@2\n@R\n",
                     5u << 20,
                     5u << 20}),
    [](const ::testing::TestParamInfo<ActivityCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace pm::integration
