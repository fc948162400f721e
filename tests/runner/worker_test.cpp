// The worker's iteration and run lifecycle against the development server
// (in-process, on loopback), with a scripted harness in place of the tool.
#include "platform/clock.hpp"
#include "runner/worker_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

TEST_F(WorkerTest, OneNewTodoIsRegisteredStreamedClosedAndRecorded) {
  Start({NewTodo("7"), NewTodo("8", "in_progress"), NewTodo("9", "NEW")});
  harness_->script = [](const harness::LaunchSpec&) {
    harness::Facts r = FinishedResult(kSession);
    r.records.push_back({"7", "claude-code", ""});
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
  // The lines reach the server unchanged and in order, each with its newline, whether they are
  // JSON or not.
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
  // The whole log is compared, so this also shows that no harness report was logged.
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
    // The hold of 100 ms keeps each launch busy long enough for others to overlap it.
    return Script{{"working"}, FinishedResult(kSession), {}, false, 100ms};
  };

  ASSERT_TRUE(runner_->Once(util::Context(), ""));

  const auto launches = harness_->launches();
  ASSERT_EQ(launches.size(), 5U);
  // The peak is counted inside Launch. It must never pass 3, but at least 2 is enough as proof of
  // overlap, since thread scheduling decides whether a third joins in time.
  EXPECT_LE(harness_->maxRunning(), 3);
  EXPECT_GE(harness_->maxRunning(), 2) << "runs overlap";
  std::vector<std::string> todos;
  for (const auto& run : Runs()) {
    todos.push_back(run.todo_id);
    EXPECT_EQ(run.status, "finished");
  }
  // Runs are registered from several threads, so their order is not fixed.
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
    // Tasks 1 and 3 fail and 2 succeeds. A dedicated run's prompt names its task, which is how the
    // script tells them apart.
    if (spec.Prompt.find("task 2:") == std::string::npos) {
      s.error = util::Error::New("harness run failed: exit status 1");
    }
    return s;
  };
  auto st = runner_->Once(util::Context(), "");
  // --todo is not given, so the parallel path runs.
  ASSERT_FALSE(st);
  // One failure neither stops the remaining runs nor hides another: the messages are joined with a
  // newline.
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
      // A failed resume gathers nothing but the old session id, so the fresh one can only come
      // from the second launch.
      s.result = harness::Facts{};
      s.result.sessionID = spec.Resume;
      // The %w wraps the sentinel error, so the worker can recognise it with util::Is whatever the
      // text around it says.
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
  // The second launch is a plain first start: no session, no compacting, and the prompt of a new
  // run instead of the one that says to continue.
  EXPECT_TRUE(launches[1].Resume.empty());
  EXPECT_FALSE(launches[1].CompactFirst);
  EXPECT_EQ(launches[1].Prompt,
            "Work the AI tasks now, following the standing routine in your "
            "instructions.");
  EXPECT_TRUE(Logged(
      std::string("msg=\"session not resumable — starting fresh\" session=") +
      kSession));
  const auto runs = Runs();
  // Still one run on the server, whose activity holds the lines of both launches.
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].session_id, kFreshSession)
      << "the close carries the new session";
  EXPECT_EQ(runs[0].activity,
            std::string("line of ") + kSession + "\nline of fresh\n");
  EXPECT_EQ(TodoState("7").agent_session_id, kFreshSession);
}

// A run whose harness hangs is ended by its stall watch or time limit,
// closed as failed with a line that says why, keeps its session for the next
// iteration, and the other runs of the iteration go on.
TEST_F(WorkerTest, HungRunIsEndedClosedAndItsSessionKept) {
  // A zero duration switches that limit off, so each case can end in only one way.
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds stall;
    std::string reason;
  };
  const Case cases[] = {
      {"silent past the stall time", 0ms, 150ms, "no output for 30 minutes"},
      {"past the time limit", 200ms, 0ms, "time limit of 360 minutes reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::Todo resumed = NewTodo("1");
    resumed.agent_session_id = kSession;
    Start({resumed, NewTodo("2"), NewTodo("3")}, 2);
    // Only the durations are shortened. The reason is worded from separate minute counts, which is
    // why it still speaks of 30 and 360 minutes.
    runner_->Limits.runTimeout = c.timeout;
    runner_->Limits.stall = c.stall;
    harness_->script = [](const harness::LaunchSpec& spec) {
      Script s{{"working"}, FinishedResult(kSession), {}, false, {}};
      if (spec.Resume == kSession) {
        // Hangs before any answer: the launcher would call the session
        // dead, but a hang says nothing about the session.
        s.wait_for_cancel = true;
        s.error = util::Errorf("resume %s: %w: %v",
                               spec.Resume,
                               util::Err(harness::ErrSessionNotResumable),
                               "signal: killed");
      }
      return s;
    };

    auto st = runner_->Once(util::Context(), "");
    ASSERT_FALSE(st);
    // The caller still gets the launcher's error. It is the worker's own ending of the run that
    // must keep this error from causing a relaunch.
    EXPECT_TRUE(util::Is(st.error(), harness::ErrSessionNotResumable));
    EXPECT_EQ(harness_->launches().size(), 3U) << "no fresh relaunch";
    EXPECT_FALSE(Logged("session not resumable"));
    const auto runs = Runs();
    ASSERT_EQ(runs.size(), 3U);
    for (const auto& run : runs) {
      SCOPED_TRACE(run.todo_id);
      if (run.todo_id != "1") {
        EXPECT_EQ(run.status, "finished");
        continue;
      }
      EXPECT_EQ(run.status, "failed");
      EXPECT_EQ(run.session_id, kSession);
      EXPECT_EQ(run.activity,
                "working\n[pm-client] run ended: " + c.reason + "\n");
      EXPECT_TRUE(Logged("level=WARN msg=\"run ended early\" run=" + run.id +
                         " todo=1 reason=\"" + c.reason + "\"\n"));
    }
    EXPECT_EQ(TodoState("1").agent_session_id, kSession);
    // Start runs again for the next case, so the runner and the server are shut down by hand. The
    // framework calls TearDown once more after the last case, so it must bear being repeated.
    TearDown();
    log_.clear();
  }
}

// A tool that only says it is retrying an unreachable model API is stalled
// all the same; counted as output, the same notices keep it alive until its
// time limit.
TEST_F(WorkerTest, RetryNoticesDoNotKeepAStalledRunAlive) {
  // The same notices arrive every 20 ms in both cases. When they do not count as output, the
  // silence reaches 200 ms long before the limit of 900 ms; when they do, it starts over at each
  // notice and only the time limit is left.
  struct Case {
    const char* name;
    bool waiting_lines;
    std::string reason;
  };
  const Case cases[] = {
      {"notices are waiting", true, "no output for 30 minutes"},
      {"notices are output", false, "time limit of 360 minutes reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({NewTodo("7")});
    runner_->Limits.runTimeout = 900ms;
    runner_->Limits.stall = 200ms;
    harness_->waiting_lines = c.waiting_lines;
    harness_->script = [](const harness::LaunchSpec&) {
      // The `true` makes the launch wait for its cancel, and the tick lines are printed during
      // that wait.
      Script s{{"started"}, FinishedResult(kSession), {}, true, {}};
      s.tick_line = "Reconnecting... waiting for network";
      s.tick = 20ms;
      return s;
    };
    ASSERT_FALSE(runner_->Once(util::Context(), ""));
    const auto runs = Runs();
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].status, "failed");
    // Only the end is compared, since the number of notices before it depends on timing.
    EXPECT_TRUE(
        runs[0].activity.ends_with("[pm-client] run ended: " + c.reason + "\n"))
        << runs[0].activity;
    TearDown();
    log_.clear();
  }
}

// A run timed on the worker's own clock, moved by hand: it says it is still
// working every ten minutes and ends at the last nanosecond of its stall
// time, with no test waiting that long.
TEST_F(WorkerTest, ARunIsTimedOnTheWorkersClock) {
  Start({NewTodo("7")});
  // Without this the run's waits would not follow clock_, and advancing it would do nothing for
  // them.
  runner_->RunClock = clock_;
  runner_->Limits.stall = 30min;
  harness_->script = [](const harness::LaunchSpec&) {
    return Script{{}, FinishedResult(kSession), {}, true, {}};
  };
  // Written by the worker thread and read only after the join, so it needs no lock.
  util::Status st = util::Ok();
  std::thread worker([&] { st = runner_->Once(util::Context(), ""); });
  // The stall watch, the progress log and the activity's timed flush.
  clock_->AwaitWaiters(3);
  const auto reported = [&](const std::string& elapsed) {
    // "elapsed=" is 8 characters long, so "elapsed=10m0s" also yields "silent=10m0s". The two are
    // equal because this script prints nothing.
    const std::string line = "msg=\"run still working\" run=run-1 todo=\"\" " +
                             elapsed + " silent=" + elapsed.substr(8) + "\n";
    // The report is written by the watch's own task once the time came.
    for (int i = 0; i < 30'000 && !Logged(line); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return Logged(line);
  };
  clock_->Advance(10min);
  EXPECT_TRUE(reported("elapsed=10m0s")) << ::testing::PrintToString(Log());
  clock_->Advance(10min);
  EXPECT_TRUE(reported("elapsed=20m0s")) << ::testing::PrintToString(Log());
  // The steps add up to 30 minutes less one nanosecond, so the run must still be open; the next
  // nanosecond ends it.
  clock_->Advance(10min - 1ns);
  ASSERT_EQ(Runs().size(), 1U);
  EXPECT_EQ(Runs()[0].status, "running");
  clock_->Advance(1ns);
  worker.join();
  ASSERT_FALSE(st);
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].status, "failed");
  // The reports of ongoing work go to the log only. The activity holds just the line about the
  // end.
  EXPECT_EQ(runs[0].activity,
            "[pm-client] run ended: no output for 30 minutes\n");
}

// Codex reports what its thread used in all: a run's usage is what the
// thread used beyond its total before, and none when that is not known.
TEST_F(WorkerTest, ThreadTotalsBecomeEachRunsOwnUsage) {
  Start({NewTodo("7")});
  // The thread's total as the tool reports it, raised by hand between iterations. Output is a
  // twentieth of it: 3000 gives 150 and a total of 3150.
  std::int64_t input = 3000;
  harness_->script = [&](const harness::LaunchSpec&) {
    harness::Facts r = FinishedResult(kSession);
    // The empty last member is the cost, so no cost appears in the usage sent.
    r.usage = harness::RunUsage{input, input / 20, input + input / 20, {}};
    r.usageMeaning = harness::UsageMeaning::kSessionTotal;
    r.records.push_back({"7", "codex", ""});  // so the next run resumes
    return Script{{}, r, {}, false, {}};
  };
  // An empty list is reported as a failure but still returns, so that back() is never called on
  // it.
  const auto usage_of_last_run = [&] {
    const auto runs = Runs();
    EXPECT_FALSE(runs.empty());
    return runs.empty() || !runs.back().usage ? std::string("none")
                                              : runs.back().usage->dump();
  };

  ASSERT_TRUE(runner_->Once(util::Context(), ""));  // a new thread
  EXPECT_EQ(usage_of_last_run(),
            R"({"input_tokens":3000,"output_tokens":150,"total_tokens":3150})");
  input = 4000;
  ASSERT_TRUE(runner_->Once(util::Context(), ""));  // resumed
  ASSERT_EQ(harness_->launches().back().Resume, kSession);
  // The thread now stands at 4000, 200 and 4200; less the 3000, 150 and 3150 from before, this run
  // used 1000, 50 and 1050.
  EXPECT_EQ(usage_of_last_run(),
            R"({"input_tokens":1000,"output_tokens":50,"total_tokens":1050})");
  // Without the earlier total the run's share is not known.
  std::filesystem::remove(dir_.File(".pm-client-sessions.json"));
  // The file removed above held the total of 4000. Reporting all 5000 as this run's own would
  // count the earlier runs twice.
  input = 5000;
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  EXPECT_EQ(usage_of_last_run(), "none");
  EXPECT_TRUE(Logged(
      "msg=\"run usage unknown — the session's earlier total is not known\""));
}

// The account's model and effort are for the account's harness: a todo
// that picks another one gets that tool's defaults, or its own choices.
TEST_F(WorkerTest, ATodoOnAnotherHarnessDoesNotInheritTheAccountsModel) {
  // Set before Start, which copies the settings into the server's seed; a later change would not
  // reach it.
  settings_.model = "claude-opus";
  settings_.effort = "high";
  devserver::Todo plain = NewTodo("1");
  devserver::Todo other = NewTodo("2");
  other.ai_harness = "codex";
  devserver::Todo other_with_model = NewTodo("3");
  other_with_model.ai_harness = "codex";
  other_with_model.ai_model = "gpt-5.5";
  Start({plain, other, other_with_model}, 3, [](config::Config& cfg) {
    cfg.Isolation = config::kIsolationShared;
  });
  (void)runner_->Once(util::Context(), "");  // codex is not installed here
  std::map<std::string, std::string> models;
  for (const auto& run : Runs()) {
    models[run.todo_id] = run.harness + " " + run.model;
  }
  EXPECT_EQ(models["1"], "claude-code claude-opus");
  // The space is the separator with nothing after it: no model was passed on, so codex would use
  // its own default.
  EXPECT_EQ(models["2"], "codex ");
  EXPECT_EQ(models["3"], "codex gpt-5.5");
  ASSERT_EQ(harness_->launches().size(), 1U);
  EXPECT_EQ(harness_->launches()[0].Effort, "high");
}

TEST_F(WorkerTest, ParallelRunsStartSpacedApart) {
  Start({NewTodo("1"), NewTodo("2"), NewTodo("3"), NewTodo("4")}, 4);
  // Overrides the zero spacing that Start sets for the other tests.
  runner_->StartSpacing = 150ms;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
  harness_->script = [&](const harness::LaunchSpec&) {
    std::lock_guard lock(mu);
    starts.push_back(std::chrono::steady_clock::now());
    return Script{{}, FinishedResult(kSession), {}, false, {}};
  };
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  // Once returns only after its runs have ended, so the list is read here without the lock.
  ASSERT_EQ(starts.size(), 4U);
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    // The moment is taken inside the launch, a little after the start was let through, so 10 ms of
    // the 150 are allowed for jitter.
    EXPECT_GE(starts[i] - starts[i - 1], 140ms) << i;
  }
}

// A drain lets the runs in flight finish; a run still waiting for its turn
// to start is new work, and its tool is never started.
TEST_F(WorkerTest, ADrainKeepsARunWaitingForItsStartFromStarting) {
  Start({NewTodo("1"), NewTodo("2")}, 2);
  runner_->RunClock = clock_;  // the second start waits until told
  // The clock stands still, so the second start waits for as long as the test does not advance it.
  runner_->StartSpacing = 1h;
  // Longer than the hour the clock is advanced below, so that step cannot run into the drain's
  // limit. The stall watch is off for the same reason.
  runner_->DrainLimit = 24h;
  runner_->Limits.stall = 0s;
  std::promise<void> finish_first;
  std::shared_future<void> first_may_finish = finish_first.get_future();
  // Keeps the first tool at work until the test releases it, so that the drain surely begins with
  // one run in flight.
  harness_->script = [&](const harness::LaunchSpec&) {
    first_may_finish.wait();
    return Script{{"done"}, FinishedResult(kSession), {}, false, {}};
  };
  // Two stops of different strength: `now` would cut off running tools, while `stop` only begins
  // the drain. As a child of `now`, `stop` ends with it too.
  auto [now, stop_now] = util::WithCancel(util::Context());
  auto [stop, begin_drain] = util::WithCancel(now);
  util::Status st = util::Ok();
  std::thread worker([&] { st = runner_->Once(now, "", stop); });
  // Both runs are registered: one works, the other waits for its turn.
  for (int i = 0;
       i < 30'000 && (Runs().size() < 2 || harness_->launches().empty());
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(Runs().size(), 2U);
  // The drain begins before the first tool may finish, so the other run is still waiting for its
  // turn when it is told.
  begin_drain();
  finish_first.set_value();
  // Both runs must be closed before the clock moves. Otherwise the waiting run could get its turn,
  // and the test would prove nothing.
  for (int i = 0; i < 30'000 && (Runs()[0].status == "running" ||
                                 Runs()[1].status == "running");
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  clock_->Advance(1h);  // the turn the waiting run would have had
  worker.join();
  stop_now();
  // A drain is no failure of the iteration, although the run that never started is closed as
  // failed.
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(harness_->launches().size(), 1U) << "the waiting run started";
  std::map<std::string, devserver::Run> by_status;
  for (const auto& run : Runs()) {
    // Keyed by status, so two entries mean one finished run and one failed run, whichever of the
    // two started first.
    by_status[run.status] = run;
  }
  ASSERT_EQ(by_status.size(), 2U);
  EXPECT_EQ(by_status["finished"].activity, "done\n");
  const devserver::Run& stopped = by_status["failed"];
  EXPECT_EQ(stopped.activity,
            "[pm-client] run stopped: the worker was stopped\n");
  EXPECT_EQ(TodoState(stopped.todo_id).status, "new") << "never taken";
  EXPECT_TRUE(Logged("msg=\"run closed\" run=" + stopped.id +
                     " status=failed session=\"\" todo=" + stopped.todo_id))
      << ::testing::PrintToString(Log());
}

// What a run refused by the account's usage limit looks like to the worker.
harness::Facts RefusedByUsageLimit(
    std::optional<std::chrono::system_clock::time_point> reset = {}) {
  // The session and its usage are kept as for a normal end. Without `reset` the tool names no
  // time, and the worker has to learn it elsewhere.
  harness::Facts r = FinishedResult(kSession);
  r.usageLimit = harness::UsageLimitHit{reset};
  return r;
}

// Only the session window varies; the week stays at 20 percent, so it is never the one that is
// used up.
harness::Usage UsageAt(std::int16_t pct, util::SysNanos reset) {
  harness::Usage u;
  u.SessionUsedPct = pct;
  u.SessionResetsAt = util::Time{reset, 0};
  u.WeekUsedPct = 20;
  return u;
}

TEST_F(WorkerTest, UsageLimitPausesTheHarnessUntilTheReset) {
  Start({NewTodo("7")});
  // Taken from the manual clock, which decides when the pause is over.
  const util::SysNanos reset = clock_->Wall() + 2min;
  bool refuse = true;
  harness_->script = [&](const harness::LaunchSpec&) {
    if (!refuse) {
      return Script{{"working"}, FinishedResult(kSession), {}, false, {}};
    }
    // The limit is hit during the run: the usage endpoint now shows it.
    inventory_->Set({}, {{"claude-code", UsageAt(100, reset)}});
    return Script{{"API Error: Request rejected (429)"},
                  RefusedByUsageLimit(),
                  util::Error::New("harness run failed: exit status 1"),
                  false,
                  {}};
  };

  ASSERT_FALSE(runner_->Once(util::Context(), ""));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].status, "failed");
  // The run's readers are told why it ended and when work resumes, right after the tool's own last
  // line.
  EXPECT_EQ(runs[0].activity,
            "API Error: Request rejected (429)\n[pm-client] usage limit "
            "reached — work resumes after " +
                ResumeTimeText(reset) + "\n");
  const std::string until = util::FormatRFC3339Millis(platform::InLocal(reset));
  EXPECT_TRUE(
      Logged("level=WARN msg=\"usage limit reached — pausing "
             "harness\" harness=claude-code until=" +
             until + "\n"));

  // Until the reset nothing of that harness starts, also in a worker started
  // afresh; the pause is logged once.
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  // Shares the workspace through Cfg, so it finds the pause in the file there. It logs to nowhere,
  // so its own notice is not counted below.
  auto restarted =
      New(harness_,
          std::make_shared<util::Logger>([] { return util::Time{}; },
                                         [](std::string_view) {}),
          runner_->Cfg,
          inventory_,
          clock_);
  ASSERT_TRUE(restarted->Once(util::Context(), ""));
  EXPECT_EQ(harness_->launches().size(), 1U);
  EXPECT_EQ(Runs().size(), 1U);
  const auto lines = Log();
  // Two iterations of the same worker met the pause, but it is logged once for this harness and
  // end time.
  EXPECT_EQ(std::count(lines.begin(),
                       lines.end(),
                       "level=INFO msg=\"harness paused by its usage limit\" "
                       "harness=claude-code until=" +
                           until + "\n"),
            1);

  // After the reset the work goes on by itself, and the pause is gone.
  clock_->Advance(2min + 1s);
  refuse = false;
  inventory_->Set({}, {{"claude-code", UsageAt(3, reset + 5h)}});
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  EXPECT_EQ(harness_->launches().size(), 2U);
  EXPECT_EQ(Runs().back().status, "finished");
  // The run that got through removed the entry from the file, so a later hit starts again with the
  // shortest back-off.
  EXPECT_TRUE(UsagePauses(dir_.File(kPauseFileName)).All().empty());
}

TEST_F(WorkerTest, UsageLimitResetFromTheToolElseABackOff) {
  Start({NewTodo("7")});
  // Empty at first. The inventory knows no usage either, so neither source gives a reset time.
  std::optional<std::chrono::system_clock::time_point> tool_reset;
  harness_->script = [&](const harness::LaunchSpec&) {
    return Script{{},
                  RefusedByUsageLimit(tool_reset),
                  util::Error::New("harness run failed: exit status 1"),
                  false,
                  {}};
  };
  // A second reader of the worker's file, which shows what was stored and not just what the worker
  // remembers.
  UsagePauses file(dir_.File(kPauseFileName));
  // Nothing tells the reset: 5 minutes, then 10 for the next hit in a row.
  for (const auto back_off : {5min, 10min}) {
    SCOPED_TRACE(back_off.count());
    const util::SysNanos now = clock_->Wall();
    ASSERT_FALSE(runner_->Once(util::Context(), ""));
    const auto kept = file.All();
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].Harness, "claude-code");
    EXPECT_EQ(kept[0].Until.utc, now + back_off);
    // Goes past the pause so that the next iteration launches again. The pause running out does
    // not reset the count of hits, hence 10 minutes after 5.
    clock_->Advance(back_off + 1s);
  }
  // The tool's own reset time wins.
  const util::SysNanos now = clock_->Wall();
  // In whole seconds, which convert to the system clock's own precision without loss. A third
  // back-off would be 20 minutes, so the 47 can only come from the tool.
  tool_reset = std::chrono::time_point_cast<std::chrono::seconds>(now + 47min);
  ASSERT_FALSE(runner_->Once(util::Context(), ""));
  EXPECT_EQ(file.All().at(0).Until.utc, *tool_reset);
  // Every iteration launched, so no earlier pause was still in force.
  EXPECT_EQ(harness_->launches().size(), 3U);
}

TEST_F(WorkerTest, UsedUpWindowPausesBeforeAnyLaunch) {
  Start({NewTodo("7"), NewTodo("8")}, 2);
  const util::SysNanos reset = clock_->Wall() + 90min;
  inventory_->Set({{"claude-code", "2.1.328 (Claude Code)"}},
                  {{"claude-code", UsageAt(100, reset)}});
  // A slow answer: the second run must wait for it, not start meanwhile.
  inventory_->usage_delay = 200ms;
  // Finding the harness used up is no error: the work is only put off.
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  EXPECT_TRUE(harness_->launches().empty());
  EXPECT_TRUE(Runs().empty()) << "no run is registered";
  // Kept with the reset time of the usage answer, as if a run had been refused.
  EXPECT_EQ(UsagePauses(dir_.File(kPauseFileName)).All().at(0).Until.utc,
            reset);
  EXPECT_TRUE(
      Logged("level=WARN msg=\"usage limit reached — pausing "
             "harness\" harness=claude-code until="));
  EXPECT_TRUE(Logged("msg=\"harnesses reported\" count=1"))
      << "the harness report still goes out";
}

TEST_F(WorkerTest, TheTokenNeverReachesTheActivity) {
  Start({NewTodo("7")});
  harness_->script = [](const harness::LaunchSpec&) {
    // The tool prints the very token the worker is configured with. Just the token is replaced,
    // and the rest of the line stays as printed.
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
    harness::Facts r = FinishedResult(kSession);
    r.pallmark = harness::MCPHealth::Failed();
    return Script{{}, r, {}, false, {}};
  };
  ASSERT_TRUE(runner_->Once(util::Context(), ""));
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"Pallmark MCP server did not connect — the run "
             "had no todo tools\" "
             "status=failed server=" +
             runner_->Cfg.ServerURL));
  // The failed connection is logged as an error but does not change the run's outcome.
  EXPECT_EQ(Runs().at(0).status, "finished");
}

TEST_F(WorkerTest, InterruptedRunIsStillClosedAsFailed) {
  Start({NewTodo("7")});
  harness_->script = [](const harness::LaunchSpec&) {
    // The launch ends only through a cancel, so the interrupt below is what ends the run.
    return Script{{"started"}, FinishedResult(kSession), {}, true, {}};
  };
  auto [ctx, cancel] = util::WithCancel(util::Context());
  std::thread interrupt([&, c = cancel] {
    // Interrupts only once the tool is launched. The 50 ms after that give it time to print its
    // line and settle into its wait.
    while (harness_->launches().empty()) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto st = runner_->Once(ctx, "7");
  interrupt.join();
  ASSERT_FALSE(st);
  // The cancel stays recognisable under the text "harness run failed", because the launch wraps
  // it.
  EXPECT_TRUE(util::Is(st.error(), util::kErrCanceled));
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1U);
  // Closing the run and recording the session need requests after the cancel, so they cannot
  // depend on the cancelled context.
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(TodoState("7").agent_session_id, kSession)
      << "sessions are recorded after the interrupt too";
  // The workspace lock must be gone as well, or it would be left behind for the next worker.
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
  // Calls the report step directly, so no iteration adds log lines or requests of its own.
  const auto report = [&] {
    RunnerTestPeer::reportHarnesses(*runner_, util::Context());
  };
  const std::string reported_none =
      "level=INFO msg=\"harnesses reported\" count=0\n";

  report();
  EXPECT_EQ(Reports(), std::vector<std::string>{"[]"})
      << "with nothing installed, an empty list still goes out";
  EXPECT_EQ(Log(), std::vector<std::string>{reported_none});

  // One nanosecond short of the age at which an unchanged report is sent again.
  clock_->Advance(5min - 1ns);
  report();
  EXPECT_EQ(Reports().size(), 1U) << "unchanged and younger than 5 minutes";
  EXPECT_EQ(Log().size(), 1U) << "a skipped report logs nothing";

  // Exactly five minutes is old enough. The clock does not move again in this test, so the later
  // reports go out for their content alone.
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
  // codex has an empty version and no usage, so those members are left out instead of being sent
  // empty.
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
  // Makes the unchanged report due, so that this call really sends and meets the refusal.
  clock_->Advance(5min);
  RunnerTestPeer::reportHarnesses(*runner_, util::Context());
  EXPECT_EQ(Reports().size(), 1U);
  ASSERT_EQ(Log().size(), 2U);
  EXPECT_NE(Log()[1].find("level=WARN msg=\"harness report failed\" error="),
            std::string::npos)
      << Log()[1];

  // The clock has not moved since the refusal. Had the failed send counted, the report would be
  // seconds old and be skipped.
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
      // Counted back from the manual clock, so the age is exact whatever the real time is.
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
  // The window includes its last moment: 72 hours resume, while 72 hours and one second start
  // fresh.
  EXPECT_EQ(launches[1].Resume, "") << "one second older than the window";
}

TEST(PickResumableTest, SkipsRunningRefusedAndOldRuns) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  // Builds a run that started `age` before the one fixed `now`, so the comparisons at the edge of
  // the window are exact.
  auto run =
      [&](std::string session, std::string status, std::chrono::hours age) {
        api::Run r;
        r.SessionID = std::move(session);
        r.Status = std::move(status);
        r.StartedAt = util::Time{now - age, 0};
        return r;
      };
  const auto resumable = [](const std::string& id) { return id != "refused"; };
  // Newest first. The first three fall out in turn: still running, without a session, and refused
  // by the harness. Of the two that remain, b comes before c.
  const std::vector<api::Run> runs = {run("a", "running", 1h),
                                      run("", "finished", 1h),
                                      run("refused", "failed", 2h),
                                      run("b", "finished", 10h),
                                      run("c", "finished", 11h)};
  EXPECT_EQ(PickResumable(runs, now, 72h, resumable), "b");
  // b is 10 hours old and c 11, so a window of 8 hours leaves nothing, which is told by an empty
  // id.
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
