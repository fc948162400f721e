// `pm-client run` with a todo that asks for the Gemini CLI while the
// configured harness is Claude Code: the real tool (the pinned copy,
// offline against the scripted model backend, with the development server
// as its MCP server) runs that todo.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <vector>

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

// Before an iteration's runs the worker sweeps the tool's sessions of its
// own runs: one unused for longer than the horizon (14 days with the
// defaults) goes, so the todo that still names it starts afresh, and the
// new session stays.
TEST(GeminiRun, AnIterationSweepsTheWorkersOldSessions) {
  namespace fs = std::filesystem;
  Rig rig;
  json todo = AiTodo("7");
  todo["ai_harness"] = "gemini";
  todo["ai_model"] = "gemini-2.5-pro";
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({todo})));
  ASSERT_NO_FATAL_FAILURE(rig.StartModel(
      {{"gemini", {{"turns", {{{"text", "Working."}, {"repeat", 10}}}}}}}));
  ASSERT_NO_FATAL_FAILURE(rig.UseRealGemini());
  rig.WriteConfig(1, 5);
  // The chat files of the sessions whose ids start as `id` does.
  const auto chats_of = [&](const std::string& id) {
    std::vector<fs::path> found;
    for (const auto& entry :
         fs::recursive_directory_iterator(rig.Home() + "/.gemini/tmp")) {
      if (entry.path().parent_path().filename() == "chats" &&
          entry.path().filename().string().find(id.substr(0, 8)) !=
              std::string::npos) {
        found.push_back(entry.path());
      }
    }
    return found;
  };

  std::optional<platform::ExitStatus> status;
  std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value() && status->code == 0) << log;
  const std::string old_session = rig.State()["runs"][0]["session_id"];
  const std::vector<fs::path> old_chats = chats_of(old_session);
  ASSERT_EQ(old_chats.size(), 1u) << log;
  fs::last_write_time(
      old_chats[0],
      fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));

  log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value() && status->code == 0) << log;
  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 2u) << log;
  const json& second = state["runs"][0]["session_id"] == old_session
                           ? state["runs"][1]
                           : state["runs"][0];
  const std::string new_session = second["session_id"];
  EXPECT_NE(new_session, old_session) << log;
  EXPECT_EQ(second["status"], "finished") << log;
  EXPECT_TRUE(chats_of(old_session).empty()) << log;
  EXPECT_EQ(chats_of(new_session).size(), 1u) << log;
}

}  // namespace
}  // namespace pm::integration
