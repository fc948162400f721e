// Todos a run claimed and did not hand in are given back (or blocked after
// repeated failed ends) through the development server's MCP tools; the
// state file shows the runs; the run's own lines say what happened.
#include "mcp/client.hpp"
#include "platform/clock.hpp"
#include "platform/paths.hpp"
#include "runner/worker_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

class ReleaseTest : public WorkerTest {
 protected:
  // A script whose harness claims `todo` over MCP, as the routine has it,
  // then sets it to `final_status` (none: leaves it claimed) and ends as
  // `end` says.
  std::function<Script(const harness::LaunchSpec&)> Claiming(
      const std::string& todo,
      std::function<void(Script&)> end,
      const std::string& final_status = "") {
    // Read now, not when the script runs, so the script holds its own copy of the URL and stays
    // usable after Restart has replaced runner_.
    const std::string url = runner_->Cfg.ServerURL;
    return [=](const harness::LaunchSpec&) {
      const mcp::Client tool(url, kToken);
      // EXPECT rather than ASSERT: ASSERT leaves with a bare return, which does not compile in a
      // lambda that returns a Script.
      EXPECT_TRUE(tool.SetTodoStatus(util::Context(), todo, "in_progress"));
      if (!final_status.empty()) {
        EXPECT_TRUE(tool.SetTodoStatus(util::Context(), todo, final_status));
      }
      Script s{{"working"}, FinishedResult(kSession), {}, false, {}};
      s.result.records.push_back({todo, "claude-code", ""});
      // Runs last, so it can override anything set so far: the error, the result's counters or
      // whether the script waits to be cancelled.
      end(s);
      return s;
    };
  }
  // A new worker over the same workspace and server, as after a restart.
  void Restart() {
    // A copy, not a reference: the assignment to runner_ below lets go of the worker that owns the
    // original.
    const config::Config cfg = runner_->Cfg;
    auto log = std::make_shared<util::Logger>(
        platform::LocalNow, [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          // Cuts the line after its first space, so stored lines begin with "level=", as the
          // expectations need. A line without a space is kept whole, because npos + 1 wraps to 0.
          log_.emplace_back(line.substr(line.find(' ') + 1));
        });
    runner_ = New(harness_, log, cfg, inventory_, clock_);
    // Set on the worker and not part of cfg, so a new worker needs it again. The same holds for
    // other fields a test sets on runner_, such as StopCause.
    runner_->StartSpacing = 0s;
  }
  std::vector<std::string> Notes(const std::string& todo) {
    std::vector<std::string> out;
    for (const auto& n : TodoState(todo).notes) {
      out.push_back(n.text);
    }
    return out;
  }
};

Script& FailWith(Script& s, const std::string& message) {
  s.error = util::Error::New(message);
  return s;
}

TEST_F(ReleaseTest, AClaimedTodoIsGivenBackWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(Script&)> end;
    std::string reason;
  };
  const Case cases[] = {
      {"the harness failed",
       [](Script& s) {
         FailWith(s,
                  "harness run failed: API Error: Connection refused "
                  "(exit status 1)");
       },
       "harness run failed: API Error: Connection refused (exit status 1)"},
      {"the harness's words echo the token",
       [](Script& s) {
         // The token is in the harness's message but must come out as ***, so "header Bearer "
         // plus the token plus " refused" is expected as "header Bearer *** refused" wherever the
         // reason is shown.
         FailWith(s,
                  std::string("harness run failed: header Bearer ") + kToken +
                      " refused (exit status 1)");
       },
       "harness run failed: header Bearer *** refused (exit status 1)"},
      {"the harness finished without handing it in",
       [](Script&) {},
       "the harness finished without handing it in"},
      {"the Pallmark tools were refused",
       [](Script& s) { s.result.refusedPallmark = 2; },
       "harness refused the Pallmark tools — permission rules not applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({NewTodo("7")});
    harness_->script = Claiming("7", c.end);
    auto st = runner_->Once(util::Context(), "7");
    const auto runs = Runs();
    ASSERT_EQ(runs.size(), 1U);
    const std::string& run = runs[0].id;
    EXPECT_EQ(TodoState("7").status, "new");
    EXPECT_EQ(Notes("7"),
              std::vector<std::string>{
                  "[pm-client] run " + run +
                  " ended before this task was handed in: " + c.reason +
                  ". Its session is kept; the next run resumes it."});
    EXPECT_TRUE(Logged("level=INFO msg=\"todo released\" todo=7 run=" + run +
                       " reason=\"" + c.reason + "\""))
        << testing::PrintToString(Log());
    if (st) {
      EXPECT_EQ(runs[0].status, "finished");
    } else {
      EXPECT_EQ(runs[0].status, "failed");
      EXPECT_EQ(st.error().Message(), c.reason);
      EXPECT_EQ(runs[0].activity,
                "working\n[pm-client] run ended: " + c.reason + "\n");
      // Log lines keep their newline, so the "\n" here matches only where the reason is the last
      // field of the line.
      EXPECT_TRUE(Logged("reason=\"" + c.reason + "\"\n"));
    }
    // Called by hand so that the next case starts a fresh server and worker; log_ is emptied too,
    // so Logged can only match lines of the case at hand.
    TearDown();
    log_.clear();
    // Each case counts its own failed end.
    std::filesystem::remove(dir_.File(kClaimFileName));
  }
}

TEST_F(ReleaseTest, RefusedPallmarkToolsFailTheRunOnce) {
  Start({NewTodo("7")});
  harness_->script = [](const harness::LaunchSpec&) {
    Script s{{"working"}, FinishedResult(kSession), {}, false, {}};
    // The script sets no error, so the refusals alone have to fail the run. Three refused calls
    // must give one warning with count=3, not three warnings; the one other refusal is only
    // reported at INFO.
    s.result.refusedPallmark = 3;
    s.result.refusedOther = 1;
    return s;
  };
  auto st = runner_->Once(util::Context(), "7");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "harness refused the Pallmark tools — permission rules not applied");
  EXPECT_EQ(Runs()[0].status, "failed");
  const auto lines = Log();
  EXPECT_EQ(std::count_if(lines.begin(),
                          lines.end(),
                          [](const std::string& l) {
                            // Position 0 ties the match to the start of the line, so the same
                            // words quoted later in another line are not counted.
                            return l.find(
                                       "level=WARN msg=\"harness refused "
                                       "the Pallmark tools") == 0;
                          }),
            1);
  EXPECT_TRUE(
      Logged("msg=\"harness refused the Pallmark tools — permission "
             "rules not applied\" run=" +
             Runs()[0].id + " count=3\n"));
  EXPECT_TRUE(
      Logged("level=INFO msg=\"harness refused tool calls by the "
             "workspace's rules\" run=" +
             Runs()[0].id + " count=1\n"));
  // The tool never got to claim it: nothing to give back.
  EXPECT_EQ(TodoState("7").status, "new");
  EXPECT_TRUE(Notes("7").empty());
}

TEST_F(ReleaseTest, AnInterruptedRunGivesItsTodoBackAndSaysSo) {
  Start({NewTodo("7")});
  runner_->StopCause = [] { return std::string("SIGTERM"); };
  auto claim = Claiming("7", [](Script& s) { s.wait_for_cancel = true; });
  harness_->script = claim;
  auto [ctx, cancel] = util::WithCancel(util::Context());
  std::thread interrupt([&, c = cancel] {
    while (harness_->launches().empty()) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto st = runner_->Once(ctx, "7");
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole test program.
  interrupt.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stopped: interrupted by SIGTERM");
  // The message is reworded for people, but the error must still be recognisable as a cancellation
  // by callers that test for it.
  EXPECT_TRUE(util::Is(st.error(), util::kErrCanceled));
  EXPECT_EQ(TodoState("7").status, "new");
  ASSERT_EQ(Notes("7").size(), 1U);
  EXPECT_NE(
      Notes("7")[0].find("ended before this task was handed in: the worker was "
                         "stopped (interrupted by SIGTERM)."),
      std::string::npos);
  // The worker's own stop says nothing about the task: not counted.
  EXPECT_FALSE(std::filesystem::exists(dir_.File(kClaimFileName)) &&
               dir_.Read(kClaimFileName).find("\"7\"") != std::string::npos);
}

// A drain the stop cut short (the second signal, the drain's time): the run
// says the worker stopped it, its todo goes back as at a stop without a
// drain, and the worker's own stop is not counted against the todo.
TEST_F(ReleaseTest, ARunADrainCutShortGivesItsTodoBackUncounted) {
  struct Case {
    const char* name;
    std::chrono::milliseconds drain;
    bool second_signal;
    std::string cause;
  };
  // The hour in the first case cannot run out, so only the second signal ends that drain. In the
  // second case nobody signals again and the 100ms limit has to end it.
  const Case cases[] = {
      {"second signal", std::chrono::hours(1), true, "interrupted by SIGINT"},
      {"drain time up", 100ms, false, "drain time up after SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({NewTodo("7")});
    runner_->StopCause = [] { return std::string("SIGINT"); };
    runner_->DrainLimit = c.drain;
    harness_->script =
        Claiming("7", [](Script& s) { s.wait_for_cancel = true; });
    // Two nested contexts: stop is derived from now, so cancelling stop begins the drain while now
    // stays live, and cancelling now ends both. Once gets now as the run's context and stop as the
    // signal to drain.
    auto [now, stop_now] = util::WithCancel(util::Context());
    auto [stop, begin_drain] = util::WithCancel(now);
    std::thread signals([&, drain = begin_drain, cut = stop_now] {
      while (harness_->launches().empty()) {
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(50ms);
      drain();
      if (c.second_signal) {
        std::this_thread::sleep_for(50ms);
        cut();
      }
    });
    auto st = runner_->Once(now, "7", stop);
    signals.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "stopped: " + c.cause);
    const auto runs = Runs();
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].status, "failed");
    EXPECT_EQ(runs[0].activity,
              "working\n[pm-client] run stopped: the worker was stopped\n");
    EXPECT_TRUE(Logged("reason=\"the worker was stopped (" + c.cause + ")\"\n"))
        << testing::PrintToString(Log());
    EXPECT_EQ(TodoState("7").status, "new");
    EXPECT_EQ(
        Notes("7"),
        std::vector<std::string>{
            "[pm-client] run " + runs[0].id +
            " ended before this task was handed in: the worker was "
            "stopped (" +
            c.cause + "). Its session is kept; the next run resumes it."});
    EXPECT_FALSE(std::filesystem::exists(dir_.File(kClaimFileName)) &&
                 dir_.Read(kClaimFileName).find("\"7\"") != std::string::npos);
    // In the drain-time case nothing has cancelled now yet; this ends it before the fixture is
    // taken down.
    stop_now();
    TearDown();
    log_.clear();
  }
}

TEST_F(ReleaseTest, AHandedInTodoIsLeftAloneAndItsCountStartsOver) {
  Start({NewTodo("7")});
  harness_->script =
      Claiming("7", [](Script& s) { FailWith(s, "harness run failed: x"); });
  ASSERT_FALSE(runner_->Once(util::Context(), "7"));
  ASSERT_TRUE(dir_.Read(kClaimFileName).find("\"7\"") != std::string::npos);

  harness_->script = Claiming(
      "7", [](Script&) {}, "review");
  ASSERT_TRUE(runner_->Once(util::Context(), "7"));
  EXPECT_EQ(TodoState("7").status, "review");
  EXPECT_EQ(Notes("7").size(), 1U) << "only the first run's note";
  EXPECT_EQ(dir_.Read(kClaimFileName).find("\"7\""), std::string::npos);
}

// Four runs fail in all: one, the usage limit, two, three. Only the named three count, so the
// totals go 1, 1, 2, 3 and the block comes at i = 2.
TEST_F(ReleaseTest, TheThirdFailedEndInARowBlocksTheTodo) {
  Start({NewTodo("7")});
  const std::string reasons[] = {"harness run failed: one",
                                 "harness run failed: two",
                                 "harness run failed: three"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      // The count survives a restart of the worker.
      Restart();
    }
    const std::string reason = reasons[i];
    harness_->script =
        Claiming("7", [reason](Script& s) { FailWith(s, reason); });
    ASSERT_FALSE(runner_->Once(util::Context(), "7"));
    if (i == 0) {
      // A usage-limit end between them is not counted.
      harness_->script = Claiming("7", [](Script& s) {
        FailWith(s, "harness run failed: limit");
        s.result.usageLimit = harness::UsageLimitHit{};
      });
      ASSERT_FALSE(runner_->Once(util::Context(), "7"));
      // The pause it started would keep the next run from starting.
      std::filesystem::remove(dir_.File(kPauseFileName));
      // This restart also has to keep the count of 1 from the first failure, or the loop's last
      // run would not be the third.
      Restart();
    }
    if (i < 2) {
      EXPECT_EQ(TodoState("7").status, "new");
    }
  }
  EXPECT_EQ(TodoState("7").status, "blocked");
  const auto notes = Notes("7");
  // Two given back, the usage limit's, and the block.
  ASSERT_EQ(notes.size(), 4U);
  EXPECT_NE(notes[1].find("the harness's usage limit was reached"),
            std::string::npos);
  const std::string run = Runs().back().id;  // the latest
  // The reasons are listed oldest first, without the usage-limit end that came between the first
  // and second.
  EXPECT_EQ(notes.back(),
            "[pm-client] set to blocked: run " + run +
                " was the third run in a row to end before this task was "
                "handed in (1. harness run failed: one; 2. harness run "
                "failed: two; 3. harness run failed: three). Look into it, "
                "then set it back to new.");
  EXPECT_TRUE(
      Logged("level=WARN msg=\"todo blocked after repeated failed "
             "runs\" todo=7 run=" +
             run +
             " reason=\"harness run failed: one; harness run failed: "
             "two; harness run failed: three\""));
  // Blocked: the count starts over for when the owner sets it back.
  EXPECT_EQ(dir_.Read(kClaimFileName).find("\"7\""), std::string::npos);
}

TEST_F(ReleaseTest, NothingIsReleasedThatAnotherRunHolds) {
  Start({NewTodo("7")});
  harness_->script = [this](const harness::LaunchSpec&) {
    const mcp::Client tool(runner_->Cfg.ServerURL, kToken);
    EXPECT_TRUE(tool.SetTodoStatus(util::Context(), "7", "in_progress"));
    // Another worker registered a run for the same todo meanwhile.
    devserver::HttpRequest req;
    req.method = "POST";
    req.target = "/api/client/runs";
    req.headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    req.body = R"({"todo_id":"7","harness":"claude-code"})";
    EXPECT_EQ(service_->Serve(req).status, 201);
    Script s{{"working"}, FinishedResult(kSession), {}, false, {}};
    s.result.records = {{"7", "", ""}};
    s.error = util::Error::New("harness run failed: x");
    return s;
  };
  ASSERT_FALSE(runner_->Once(util::Context(), "7"));
  EXPECT_EQ(TodoState("7").status, "in_progress");
  EXPECT_TRUE(Notes("7").empty());
  EXPECT_TRUE(
      Logged("msg=\"todo left claimed — another run holds it\" todo=7"));
}

TEST_F(ReleaseTest, TheStateFileShowsTheRunsWhileTheyWork) {
  Start({NewTodo("7")});
  std::optional<WorkerSnapshot> seen;
  // The state file has to be read from inside the script, because it is gone once Once returns;
  // seen carries the snapshot out to the checks below.
  harness_->script = [&](const harness::LaunchSpec&) {
    auto s = ReadWorkerState(dir_.File(kStateFileName));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) {
      seen = *s;
    }
    return Script{{"working"}, FinishedResult(kSession), {}, false, {}};
  };
  runner_->Version = "1.2.3";
  ASSERT_TRUE(runner_->Once(util::Context(), "7"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->PID, platform::ProcessID());
  EXPECT_EQ(seen->Version, "1.2.3");
  ASSERT_EQ(seen->Runs.size(), 1U);
  EXPECT_EQ(seen->Runs[0].Run, Runs()[0].id);
  EXPECT_EQ(seen->Runs[0].Todo, "7");
  EXPECT_EQ(seen->Runs[0].Harness, "claude-code");
  EXPECT_EQ(seen->Runs[0].Folder, dir_.path().string());
  EXPECT_FALSE(std::filesystem::exists(dir_.File(kStateFileName)))
      << "gone with the lock";
}

TEST_F(ReleaseTest, ALongRunSaysItIsStillWorkingAndItsCloseSaysWhatItCost) {
  Start({NewTodo("7")});
  // The 300ms hold below spans about seven of these 40ms intervals, so at least one "run still
  // working" line is due even on a slow machine.
  runner_->Limits.progressEvery = 40ms;
  harness_->script = [](const harness::LaunchSpec&) {
    Script s{{"working"}, FinishedResult(kSession), {}, false, {}};
    s.hold = 300ms;
    return s;
  };
  ASSERT_TRUE(runner_->Once(util::Context(), "7"));
  const std::string run = Runs()[0].id;
  EXPECT_TRUE(Logged("level=INFO msg=\"run still working\" run=" + run +
                     " todo=7 elapsed=0s silent="))
      << testing::PrintToString(Log());
  EXPECT_TRUE(Logged("msg=\"run closed\" run=" + run +
                     " status=finished session=" + kSession +
                     " todo=7 duration=0s tokens=65 cost_usd=0.2500\n"))
      << testing::PrintToString(Log());
}

}  // namespace
}  // namespace pm::runner
