// The worker's iteration and run lifecycle against the development server
// (in-process, on loopback), with a scripted harness in place of the tool.
#include "runner/runner.hpp"
#include "runner/runner_fakes.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "devserver/server.hpp"
#include "devserver/service.hpp"

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "pmat_secret-token";
constexpr const char* kSession = "0b5e2a8c-1111-4222-8333-944455556666";
constexpr const char* kFreshSession = "1c6f3b9d-2222-4333-8444-a55566667777";

// What one scripted launch does.
struct Script {
  std::vector<std::string> lines;
  harness::Result result;
  std::optional<util::Error> error;
  bool wait_for_cancel = false;
  std::chrono::milliseconds hold{0};
};

// Plays scripts in place of the Claude Code tool and records every launch.
class ScriptedHarness : public harness::Harness {
 public:
  std::function<Script(const harness::LaunchSpec&)> script;

  util::Result<std::string> Detect() const override {
    return std::string("/bin/true");
  }
  util::Status Launch(const util::Context& ctx,
                      const harness::LaunchSpec& spec,
                      const harness::LineFn& on_line,
                      harness::Result& result) const override {
    {
      std::lock_guard lock(mu_);
      launches_.push_back(spec);
    }
    const int now = ++running_;
    int seen = max_running_.load();
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    const Script s = script(spec);
    for (const auto& line : s.lines) {
      on_line(line + "\n");
    }
    if (s.hold.count() > 0) {
      (void)ctx.WaitFor(s.hold);  // a cancel ends the hold early
    }
    if (s.wait_for_cancel) {
      ctx.Wait();
    }
    --running_;
    result = s.result;
    if (s.wait_for_cancel) {
      return util::Errorf("harness run failed: %w", *ctx.Err());
    }
    if (s.error) {
      return *s.error;
    }
    return util::Ok();
  }
  std::vector<std::string> MCPRegisterCommand(
      const std::string&, const std::string&) const override {
    return {};
  }
  std::vector<std::string> MCPRemoveCommand() const override { return {}; }
  std::string Name() const override { return "claude-code"; }
  bool ResumableSessionID(const std::string& id) const override {
    return id.size() == 36;
  }

  std::vector<harness::LaunchSpec> launches() const {
    std::lock_guard lock(mu_);
    return launches_;
  }
  int maxRunning() const { return max_running_.load(); }

 private:
  mutable std::mutex mu_;
  mutable std::vector<harness::LaunchSpec> launches_;
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> max_running_{0};
};

devserver::Todo NewTodo(const std::string& id,
                        const std::string& status = "new") {
  devserver::Todo t;
  t.id = id;
  t.title = "todo " + id;
  t.status = status;
  t.ai_task = true;
  t.ai_ready = true;
  return t;
}

harness::Result FinishedResult(const std::string& session) {
  harness::Result r;
  r.SessionID = session;
  r.Model = "claude-test-model";
  r.Usage = harness::RunUsage{60, 5, 65, 0.25};
  r.MCPServers["pallmark"] = "connected";
  return r;
}

class WorkerTest : public ::testing::Test {
 protected:
  void Start(std::vector<devserver::Todo> todos, std::int64_t concurrency = 1) {
    devserver::Seed seed;
    seed.todos = std::move(todos);
    devserver::ServiceOptions opts;
    opts.token = kToken;
    service_ = std::make_unique<devserver::Service>(opts, seed);
    server_ = std::make_unique<devserver::Server>(*service_);
    ASSERT_TRUE(server_->Start("127.0.0.1", 0));

    config::Config cfg;
    cfg.ServerURL = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
    cfg.Token = kToken;
    cfg.Workspace = dir_.path().string();
    cfg.Concurrency = concurrency;
    cfg.ApplyDefaults();
    harness_ = std::make_shared<ScriptedHarness>();
    harness_->script = [](const harness::LaunchSpec&) {
      return Script{{}, FinishedResult(kSession), {}, false, {}};
    };
    auto log = std::make_shared<util::Logger>(
        [] {
          return util::Time{
              std::chrono::time_point_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now()),
              0};
        },
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line.substr(line.find(' ') + 1));
        });
    runner_ = New(harness_, log, cfg, inventory_, clock_);
  }

  void TearDown() override {
    // Closing the clients' pooled connections first lets the server stop at
    // once instead of waiting out its keep-alive time.
    runner_.reset();
    if (server_) {
      server_->Stop();
    }
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool Logged(const std::string& needle) {
    const auto lines = Log();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(needle) != std::string::npos;
    });
  }
  // The harness lists the server received, oldest first, as JSON text.
  std::vector<std::string> Reports() {
    return service_->WithStore([](devserver::Store& s) {
      std::vector<std::string> out;
      for (const auto& r : s.reports()) {
        out.push_back(r.harnesses.dump());
      }
      return out;
    });
  }
  // Makes the server refuse the next harness report.
  void RefuseNextReport() {
    devserver::HttpRequest req;
    req.method = "POST";
    req.target = "/_dev/faults";
    req.body =
        R"({"path_prefix":"/api/client/harnesses","status":400,"count":1})";
    ASSERT_EQ(service_->Serve(req).status, 204);
  }
  std::vector<devserver::Run> Runs() {
    return service_->WithStore([](devserver::Store& s) { return s.runs(); });
  }
  devserver::Todo TodoState(const std::string& id) {
    return service_->WithStore(
        [&](devserver::Store& s) { return *s.FindTodo(id); });
  }

  test::TempDir dir_;
  std::unique_ptr<devserver::Service> service_;
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<ScriptedHarness> harness_;
  std::shared_ptr<FakeInventory> inventory_ = std::make_shared<FakeInventory>();
  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>();
  std::unique_ptr<Runner> runner_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(WorkerTest, OneNewTodoIsRegisteredStreamedClosedAndRecorded) {
  Start({NewTodo("7"), NewTodo("8", "in_progress"), NewTodo("9", "NEW")});
  harness_->script = [](const harness::LaunchSpec&) {
    harness::Result r = FinishedResult(kSession);
    r.AgentRecords.push_back({"7", "claude-code", ""});
    return Script{{R"({"type":"system","subtype":"init"})", "plain text line"},
                  r,
                  {},
                  false,
                  {}};
  };

  ASSERT_TRUE(runner_->Once(util::Context(), ""));

  const auto launches = harness_->launches();
  ASSERT_EQ(launches.size(), 1U);
  EXPECT_EQ(launches[0].Dir, dir_.path().string());
  EXPECT_EQ(launches[0].Prompt,
            "Work the AI tasks now, following the standing routine in your "
            "instructions.");
  EXPECT_TRUE(launches[0].CompactFirst);
  EXPECT_EQ(launches[0].MCP.ServerURL, runner_->Cfg.ServerURL)
      << "the configured URL, trailing slash kept";
  EXPECT_EQ(launches[0].MCP.Token, kToken);

  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].todo_id, "7");
  EXPECT_EQ(runs[0].status, "finished");
  EXPECT_EQ(runs[0].session_id, kSession);
  EXPECT_EQ(runs[0].activity,
            "{\"type\":\"system\",\"subtype\":\"init\"}\nplain text line\n");
  ASSERT_TRUE(runs[0].usage.has_value());
  EXPECT_EQ(
      runs[0].usage->dump(),
      R"({"cost_usd":0.25,"input_tokens":60,"output_tokens":5,"total_tokens":65})");
  EXPECT_EQ(TodoState("7").agent_session_id, kSession);

  // One todo without a session to resume: the run is registered without a
  // todo and closed with the one the harness recorded itself on.
  EXPECT_TRUE(Logged("msg=\"run registered\" run=" + runs[0].id +
                     " todo=\"\" resume=false"));
  EXPECT_TRUE(Logged("msg=\"run closed\" run=" + runs[0].id +
                     " status=finished session=" + kSession));
  EXPECT_TRUE(Logged("msg=\"harnesses reported\""));
}

TEST_F(WorkerTest, NothingNewSkipsTheLaunch) {
  Start({NewTodo("8", "review"), NewTodo("9", "NEW")});
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  EXPECT_TRUE(harness_->launches().empty());
  EXPECT_EQ(Log(),
            std::vector<std::string>{
                "level=INFO msg=\"no new AI tasks — skipping launch\"\n"});

  auto st = runner_->Once(util::Context(), "8");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "todo 8 is not a new, ready AI task");
  st = runner_->Once(util::Context(), "404");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "todo 404 is not a new, ready AI task");
}

TEST_F(WorkerTest, ParallelRunsAreDedicatedAndBounded) {
  Start({NewTodo("1"), NewTodo("2"), NewTodo("3"), NewTodo("4"), NewTodo("5")},
        3);
  harness_->script = [](const harness::LaunchSpec&) {
    return Script{{"working"}, FinishedResult(kSession), {}, false, 100ms};
  };

  ASSERT_TRUE(runner_->Once(util::Context(), ""));

  const auto launches = harness_->launches();
  ASSERT_EQ(launches.size(), 5U);
  EXPECT_LE(harness_->maxRunning(), 3);
  EXPECT_GE(harness_->maxRunning(), 2) << "runs overlap";
  std::vector<std::string> todos;
  for (const auto& run : Runs()) {
    todos.push_back(run.todo_id);
    EXPECT_EQ(run.status, "finished");
  }
  std::sort(todos.begin(), todos.end());
  EXPECT_EQ(todos, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  for (const auto& l : launches) {
    EXPECT_NE(l.Prompt.find("\n\nThis run is dedicated to task "),
              std::string::npos);
  }
}

TEST_F(WorkerTest, ParallelFailuresJoinInTodoOrder) {
  Start({NewTodo("1"), NewTodo("2"), NewTodo("3")}, 2);
  harness_->script = [](const harness::LaunchSpec& spec) {
    Script s{{}, FinishedResult(kSession), {}, false, {}};
    if (spec.Prompt.find("task 2:") == std::string::npos) {
      s.error = util::Error::New("harness run failed: exit status 1");
    }
    return s;
  };
  auto st = runner_->Once(util::Context(), "");
  // --todo is not given, so the parallel path runs.
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "harness run failed: exit status 1\nharness run failed: exit status 1");
  int failed = 0;
  for (const auto& run : Runs()) {
    failed += run.status == "failed" ? 1 : 0;
  }
  EXPECT_EQ(failed, 2);
}

TEST_F(WorkerTest, DeadSessionIsRetriedOnceFresh) {
  devserver::Todo todo = NewTodo("7");
  todo.agent_session_id = kSession;
  Start({todo});
  harness_->script = [](const harness::LaunchSpec& spec) {
    Script s{{"line of " +
              (spec.Resume.empty() ? std::string("fresh") : spec.Resume)},
             FinishedResult(kFreshSession),
             {},
             false,
             {}};
    if (!spec.Resume.empty()) {
      s.result = harness::Result{};
      s.result.SessionID = spec.Resume;
      s.error = util::Errorf("resume %s: %w: %v",
                             spec.Resume,
                             util::Err(harness::ErrSessionNotResumable),
                             "exit 1");
    }
    return s;
  };

  ASSERT_TRUE(runner_->Once(util::Context(), ""));

  const auto launches = harness_->launches();
  ASSERT_EQ(launches.size(), 2U);
  EXPECT_EQ(launches[0].Resume, kSession);
  EXPECT_EQ(launches[0].Prompt,
            "Continue working the AI tasks, following the standing routine in "
            "your instructions. Task 7 has new "
            "work for you — start with it.");
  EXPECT_TRUE(launches[1].Resume.empty());
  EXPECT_FALSE(launches[1].CompactFirst);
  EXPECT_EQ(launches[1].Prompt,
            "Work the AI tasks now, following the standing routine in your "
            "instructions.");
  EXPECT_TRUE(Logged(
      std::string("msg=\"session not resumable — starting fresh\" session=") +
      kSession));
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].session_id, kFreshSession)
      << "the close carries the new session";
  EXPECT_EQ(runs[0].activity,
            std::string("line of ") + kSession + "\nline of fresh\n");
  EXPECT_EQ(TodoState("7").agent_session_id, kFreshSession);
}

TEST_F(WorkerTest, TheTokenNeverReachesTheActivity) {
  Start({NewTodo("7")});
  harness_->script = [](const harness::LaunchSpec&) {
    return Script{{std::string("Authorization: Bearer ") + kToken, "end"},
                  FinishedResult(kSession),
                  {},
                  false,
                  {}};
  };
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  EXPECT_EQ(Runs().at(0).activity, "Authorization: Bearer ***\nend\n");
}

TEST_F(WorkerTest, MCPServerThatDidNotConnectIsAnErrorRecord) {
  Start({NewTodo("7")});
  harness_->script = [](const harness::LaunchSpec&) {
    harness::Result r = FinishedResult(kSession);
    r.MCPServers["pallmark"] = "failed";
    return Script{{}, r, {}, false, {}};
  };
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"Pallmark MCP server did not connect — the run "
             "had no todo tools\" "
             "status=failed server=" +
             runner_->Cfg.ServerURL));
  EXPECT_EQ(Runs().at(0).status, "finished");
}

TEST_F(WorkerTest, InterruptedRunIsStillClosedAsFailed) {
  Start({NewTodo("7")});
  harness_->script = [](const harness::LaunchSpec&) {
    return Script{{"started"}, FinishedResult(kSession), {}, true, {}};
  };
  auto [ctx, cancel] = util::WithCancel(util::Context());
  std::thread interrupt([&, c = cancel] {
    while (harness_->launches().empty()) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto st = runner_->Once(ctx, "7");
  interrupt.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::Is(st.error(), util::kErrCanceled));
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(TodoState("7").agent_session_id, kSession)
      << "sessions are recorded after the interrupt too";
  EXPECT_FALSE(std::filesystem::exists(dir_.File(".pm-client.lock")));
}

TEST_F(WorkerTest, OneRunOverSeveralTodosResumesTheRecordedSession) {
  devserver::Todo second = NewTodo("2");
  second.agent_session_id = kSession;
  devserver::Todo bad = NewTodo("3");
  bad.agent_session_id = "not-a-session";
  Start({NewTodo("1"), bad, second});
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  const auto launches = harness_->launches();
  ASSERT_EQ(launches.size(), 1U);
  EXPECT_EQ(launches[0].Resume, kSession);
  EXPECT_EQ(Runs().at(0).todo_id, "2");
  EXPECT_TRUE(
      Logged("msg=\"recorded session id is not resumable — ignoring\" todo=3 "
             "session=not-a-session"));
}

TEST_F(WorkerTest, HarnessReportIsSentAgainOnlyWhenChangedOrFiveMinutesOld) {
  Start({});
  const auto report = [&] {
    RunnerTestPeer::reportHarnesses(*runner_, util::Context());
  };
  const std::string reported_none =
      "level=INFO msg=\"harnesses reported\" count=0\n";

  report();
  EXPECT_EQ(Reports(), std::vector<std::string>{"[]"})
      << "with nothing installed, an empty list still goes out";
  EXPECT_EQ(Log(), std::vector<std::string>{reported_none});

  clock_->Advance(5min - 1ns);
  report();
  EXPECT_EQ(Reports().size(), 1U) << "unchanged and younger than 5 minutes";
  EXPECT_EQ(Log().size(), 1U) << "a skipped report logs nothing";

  clock_->Advance(1ns);
  report();
  EXPECT_EQ(Reports().size(), 2U) << "the same report after 5 minutes";

  harness::Usage usage;
  usage.Plan = "max";
  usage.SessionUsedPct = 40;
  inventory_->Set({{"claude-code", "2.1.0 (Claude Code)"}, {"codex", ""}},
                  {{"claude-code", usage}});
  report();
  ASSERT_EQ(Reports().size(), 3U) << "a changed report goes out at once";
  EXPECT_EQ(
      Reports().back(),
      // As the server keeps it: members sorted.
      R"js([{"harness":"claude-code","plan":"max","session_used_pct":40,)js"
      R"js("version":"2.1.0 (Claude Code)"},{"harness":"codex"}])js");

  usage.SessionUsedPct = 41;
  inventory_->Set({{"claude-code", "2.1.0 (Claude Code)"}, {"codex", ""}},
                  {{"claude-code", usage}});
  report();
  EXPECT_EQ(Reports().size(), 4U) << "one percentage more is a change";
  EXPECT_EQ(Log().back(), "level=INFO msg=\"harnesses reported\" count=2\n");
}

TEST_F(WorkerTest, FailedHarnessReportIsSentAgainAtTheNextCall) {
  Start({});
  RunnerTestPeer::reportHarnesses(*runner_, util::Context());
  RefuseNextReport();
  clock_->Advance(5min);
  RunnerTestPeer::reportHarnesses(*runner_, util::Context());
  EXPECT_EQ(Reports().size(), 1U);
  ASSERT_EQ(Log().size(), 2U);
  EXPECT_NE(Log()[1].find("level=WARN msg=\"harness report failed\" error="),
            std::string::npos)
      << Log()[1];

  RunnerTestPeer::reportHarnesses(*runner_, util::Context());
  EXPECT_EQ(Reports().size(), 2U)
      << "the failed send did not count as the last report";
}

TEST_F(WorkerTest, ResumeWindowIsMeasuredOnTheWorkersClock) {
  Start({NewTodo("7")});
  const auto seed_history = [&](std::chrono::nanoseconds age) {
    service_->WithStore([&](devserver::Store& s) {
      devserver::Run old;
      old.id = "run-old";
      old.todo_id = "7";
      old.harness = "claude-code";
      old.session_id = kSession;
      old.status = "finished";
      old.started_at = util::Time{clock_->Wall() - age, 0};
      s.runs() = {old};
      s.FindTodo("7")->agent_session_id.clear();
    });
  };

  // The default window is 72 hours; a run started exactly that long ago is
  // still resumed.
  seed_history(72h);
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  clock_->Advance(1s);
  seed_history(72h + 1s);
  ASSERT_TRUE(runner_->Once(util::Context(), ""));

  const auto launches = harness_->launches();
  ASSERT_EQ(launches.size(), 2U);
  EXPECT_EQ(launches[0].Resume, kSession);
  EXPECT_EQ(launches[1].Resume, "") << "one second older than the window";
}

TEST(PickResumableTest, SkipsRunningRefusedAndOldRuns) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  auto run =
      [&](std::string session, std::string status, std::chrono::hours age) {
        api::Run r;
        r.SessionID = std::move(session);
        r.Status = std::move(status);
        r.StartedAt = util::Time{now - age, 0};
        return r;
      };
  const auto resumable = [](const std::string& id) { return id != "refused"; };
  const std::vector<api::Run> runs = {run("a", "running", 1h),
                                      run("", "finished", 1h),
                                      run("refused", "failed", 2h),
                                      run("b", "finished", 10h),
                                      run("c", "finished", 11h)};
  EXPECT_EQ(PickResumable(runs, now, 72h, resumable), "b");
  EXPECT_EQ(PickResumable(runs, now, 8h, resumable), "");
  EXPECT_EQ(PickResumable(runs, now, 10h, resumable), "b")
      << "exactly one window ago still passes";
  EXPECT_EQ(PickResumable(runs, now, 0h, resumable), "b") << "no age limit";
}

TEST(OverlayTest, TodoChoicesWinOnlyWhenSet) {
  api::Settings account;
  account.PrePrompt = "pre";
  account.Harness = "claude-code";
  account.Model = "opus";
  account.Effort = "high";
  mcp::Todo todo;
  todo.AIModel = "sonnet";
  const api::Settings out = overlay(account, todo);
  EXPECT_EQ(out.PrePrompt, "pre");
  EXPECT_EQ(out.Harness, "claude-code");
  EXPECT_EQ(out.Model, "sonnet");
  EXPECT_EQ(out.Effort, "high");
}

}  // namespace
}  // namespace pm::runner
