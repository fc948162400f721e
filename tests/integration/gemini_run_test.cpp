// `pm-client run` with a todo that asks for the Gemini CLI while the
// configured harness is Claude Code: the real tool (the pinned copy,
// offline against the scripted model backend, with the development server
// as its MCP server) runs that todo.
#include <gtest/gtest.h>

#include <regex>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

TEST(GeminiRun, ATodoThatAsksForGeminiRunsIt) {
  Rig rig;
  json todo = AiTodo("7");
  todo["ai_harness"] = "gemini";
  todo["ai_model"] = "gemini-2.5-pro";
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({todo})));
  ASSERT_NO_FATAL_FAILURE(
      rig.StartModel({{"gemini",
                       {{"turns",
                         {{{"text", "Recording myself."},
                           {"function_calls",
                            {{{"name", "mcp_pallmark_set_todo_agent"},
                              {"args",
                               {{"id", "7"},
                                {"agent", "gemini"},
                                {"model", "gemini-2.5-pro"}}}}}}},
                          {{"text", "Todo 7 is recorded."}}}}}}}));
  ASSERT_NO_FATAL_FAILURE(rig.UseRealGemini());
  // Claude Code's extra arguments: Gemini would refuse them.
  rig.WriteConfig(1, 5, {{"extra_args", {"--max-turns", "3"}}});

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  const json& run = state["runs"][0];
  const std::string session = run["session_id"];
  EXPECT_TRUE(std::regex_match(
      session,
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{"
                 "12}$")))
      << session << "\n"
      << log;
  EXPECT_EQ(run["harness"], "gemini");
  EXPECT_EQ(run["model"], "gemini-2.5-pro");
  EXPECT_EQ(run["status"], "finished") << log;
  ASSERT_TRUE(run.contains("usage")) << run.dump();
  EXPECT_EQ(run["usage"]["input_tokens"], 2000);
  EXPECT_EQ(run["usage"]["output_tokens"], 100);
  EXPECT_EQ(run["usage"]["total_tokens"], 2120);
  const json* recorded = FindTodo(state, "7");
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ((*recorded)["agent_session_id"], session);
  EXPECT_EQ((*recorded)["agent"], "gemini");
  // The activity is exactly what the tool printed; the token is nowhere in
  // it.
  const std::string activity = run["activity"];
  EXPECT_EQ(activity, rig.dir().Read("gemini-output.txt"));
  EXPECT_NE(activity.find(R"("type":"init")"), std::string::npos) << activity;
  EXPECT_EQ(activity.find(Rig::kToken), std::string::npos);
  EXPECT_EQ(log.find("Pallmark MCP server did not connect"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace pm::integration
