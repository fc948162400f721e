// `pm-client run` with a todo that asks for opencode while the configured
// harness is Claude Code: the real tool (the pinned copy, offline against the
// scripted model backend, with the development server as its MCP server)
// runs that todo, and the run's close carries its cost.
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

TEST(OpencodeRun, ATodoThatAsksForOpencodeRunsIt) {
  Rig rig;
  json todo = AiTodo("7");
  todo["ai_harness"] = "opencode";
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({todo})));
  ASSERT_NO_FATAL_FAILURE(
      rig.StartModel({{"chat",
                       {{"turns",
                         {{{"text", "Recording myself."},
                           {"tool_use",
                            {{{"name", "pallmark_set_todo_agent"},
                              {"input",
                               {{"id", "7"},
                                {"agent", "opencode"},
                                {"model", "fake/fake-model"}}}}}}},
                          {{"text", "Todo 7 is recorded."}}}}}}}));
  ASSERT_NO_FATAL_FAILURE(rig.UseRealOpencode());
  // Claude Code's extra arguments: opencode would take them for its prompt.
  rig.WriteConfig(1, 5, {{"extra_args", {"--max-turns", "3"}}});

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  const json& run = state["runs"][0];
  const std::string session = run["session_id"];
  EXPECT_TRUE(std::regex_match(session, std::regex("^ses_[0-9A-Za-z]{26}$")))
      << session << "\n"
      << log;
  EXPECT_EQ(run["harness"], "opencode");
  EXPECT_EQ(run["status"], "finished") << log;
  // Two model requests, each priced by the user's configuration.
  ASSERT_TRUE(run.contains("usage")) << run.dump();
  EXPECT_EQ(run["usage"]["input_tokens"], 2000);
  EXPECT_EQ(run["usage"]["output_tokens"], 100);
  EXPECT_EQ(run["usage"]["total_tokens"], 2100);
  EXPECT_NEAR(run["usage"]["cost_usd"].get<double>(), 0.00642, 1e-9);
  EXPECT_NE(log.find("cost_usd=0.0064"), std::string::npos) << log;
  const json* recorded = FindTodo(state, "7");
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ((*recorded)["agent_session_id"], session);
  EXPECT_EQ((*recorded)["agent"], "opencode");
  // The activity is exactly what the tool printed; the token is nowhere in
  // it.
  const std::string activity = run["activity"];
  EXPECT_EQ(activity, rig.dir().Read("opencode-output.txt"));
  EXPECT_NE(activity.find(R"("type":"step_finish")"), std::string::npos)
      << activity;
  EXPECT_EQ(activity.find(Rig::kToken), std::string::npos);
  EXPECT_EQ(log.find("Pallmark MCP server did not connect"), std::string::npos)
      << log;
}

// The model API refuses for the account's rate limit until the tool's
// retries are spent: the run fails, and opencode is paused until the reset
// the answer's headers told, so the next iteration does not start it.
TEST(OpencodeRun, AUsageLimitPausesOpencodeUntilItsReset) {
  Rig rig;
  json todo = AiTodo("7");
  todo["ai_harness"] = "opencode";
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({todo})));
  ASSERT_NO_FATAL_FAILURE(
      rig.StartModel({{"chat",
                       {{"turns",
                         {{{"http_error", 429},
                           {"repeat", 6},
                           {"headers",
                            {{"retry-after", "0"},
                             {"x-ratelimit-reset-requests", "1h30m"}}}}}}}}}));
  ASSERT_NO_FATAL_FAILURE(rig.UseRealOpencode());
  rig.WriteConfig();

  const auto started = std::chrono::system_clock::now();
  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "failed") << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log,
      m,
      std::regex("usage limit reached — pausing harness\" harness=opencode "
                 "until=(\\S+)")))
      << log;
  const auto until = util::ParseRFC3339(m[1].str());
  ASSERT_TRUE(until) << m[1].str();
  EXPECT_GT(until->utc, started + std::chrono::minutes(89)) << log;
  EXPECT_LT(until->utc, started + std::chrono::minutes(95)) << log;

  // The next iteration leaves the todo alone.
  const std::string again = rig.RunClient({"run", "--once"}, status);
  EXPECT_NE(again.find("harness paused by its usage limit"), std::string::npos)
      << again;
  EXPECT_EQ(rig.State()["runs"].size(), 1u) << again;
}

}  // namespace
}  // namespace pm::integration
