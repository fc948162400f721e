// `pm-client run` choosing its harness per todo: a todo that asks for Codex
// runs the real Codex CLI (the pinned copy, offline against the scripted
// model backend, with the development server as its MCP server) while the
// configured harness is Claude Code; a todo that asks for a harness the
// program does not know runs the configured one.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

TEST(CodexRun, TodosChooseTheirHarness) {
  Rig rig;
  json codex_todo = AiTodo("7");
  codex_todo["ai_harness"] = "codex";
  json other_todo = AiTodo("8");
  other_todo["ai_harness"] = "aider";  // a tool the program does not know
  ASSERT_NO_FATAL_FAILURE(rig.StartServer(Seed({codex_todo, other_todo})));
  ASSERT_NO_FATAL_FAILURE(rig.StartModel(
      {{"responses",
        {{"turns",
          {{{"text", "Recording myself."},
            {"tool_use",
             {{{"name", "mcp__pallmark__set_todo_agent"},
               {"input",
                {{"id", "7"}, {"agent", "codex"}, {"model", "gpt-5.5"}}}}}}},
           {{"text", "Todo 7 is recorded."}}}}}}}));
  ASSERT_NO_FATAL_FAILURE(rig.UseRealCodex());
  // The configured harness, for the todo whose choice is unknown: a fake
  // Claude Code that notes its arguments and prints one record.
  rig.UseFakeHarness(
      "argv-file " + rig.dir().File("claude-argv.txt") +
      "\n"
      R"(out {"type":"system","subtype":"init","session_id":"11111111-2222-4333-8444-555555555555"})"
      "\n");
  // One dedicated run per todo, at the same time. The extra arguments are
  // Claude Code's: Codex would refuse them.
  rig.WriteConfig(2, 5, {{"extra_args", {"--max-turns", "3"}}});

  std::optional<platform::ExitStatus> status;
  const std::string log = rig.RunClient({"run", "--once"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 0) << log;

  const json state = rig.State();
  ASSERT_EQ(state["runs"].size(), 2u) << log;
  const json* codex_run = nullptr;
  const json* other_run = nullptr;
  for (const auto& run : state["runs"]) {
    (run["todo_id"] == "7" ? codex_run : other_run) = &run;
  }
  ASSERT_NE(codex_run, nullptr) << state["runs"].dump(1);
  ASSERT_NE(other_run, nullptr) << state["runs"].dump(1);

  // Codex ran for todo 7: its thread is the run's session, recorded on the
  // todo, and its usage is the thread's (a fresh thread: all of it).
  const std::string thread = (*codex_run)["session_id"];
  EXPECT_TRUE(std::regex_match(
      thread,
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{"
                 "12}$")))
      << thread;
  EXPECT_EQ((*codex_run)["harness"], "codex");
  EXPECT_EQ((*codex_run)["status"], "finished") << log;
  ASSERT_TRUE(codex_run->contains("usage")) << codex_run->dump();
  EXPECT_EQ((*codex_run)["usage"]["input_tokens"], 3000);
  EXPECT_EQ((*codex_run)["usage"]["output_tokens"], 150);
  EXPECT_EQ((*codex_run)["usage"]["total_tokens"], 3150);
  EXPECT_FALSE((*codex_run)["usage"].contains("cost_usd"));
  const json* todo = FindTodo(state, "7");
  ASSERT_NE(todo, nullptr);
  EXPECT_EQ((*todo)["agent_session_id"], thread);
  EXPECT_EQ((*todo)["agent"], "codex");
  // The activity is exactly what the tool printed; the token is nowhere in
  // it.
  const std::string activity = (*codex_run)["activity"];
  EXPECT_EQ(activity, rig.dir().Read("codex-output.txt"));
  EXPECT_NE(activity.find(R"({"type":"thread.started","thread_id":")" + thread +
                          "\"}"),
            std::string::npos)
      << activity;
  EXPECT_EQ(activity.find(Rig::kToken), std::string::npos);
  EXPECT_EQ(rig.dir().Read("codex-launches.txt"), "fresh\n");
  // The tool's call through its own MCP session, and the worker's closing
  // record with the thread id.
  std::vector<std::string> agent_calls;
  for (const auto& c : state["mcp_calls"]) {
    if (c["tool"] == "set_todo_agent" && c["arguments"]["id"] == "7") {
      agent_calls.push_back(c["connection"].get<std::string>());
      EXPECT_FALSE(c["is_error"].get<bool>()) << c.dump();
    }
  }
  EXPECT_EQ(agent_calls, (std::vector<std::string>{"session", "stateless"}))
      << state["mcp_calls"].dump(1);

  // The unknown choice falls back to the configured harness, with the
  // warning.
  EXPECT_EQ((*other_run)["harness"], "claude-code");
  EXPECT_EQ((*other_run)["status"], "finished") << log;
  EXPECT_EQ((*other_run)["session_id"], "11111111-2222-4333-8444-555555555555");
  const json argv = json::parse(rig.dir().Read("claude-argv.txt"));
  const std::vector<std::string> args = argv.get<std::vector<std::string>>();
  EXPECT_TRUE(args.size() >= 2 && args[args.size() - 2] == "--max-turns" &&
              args.back() == "3")
      << argv.dump();
  const auto warned = LogLines(
      log, "server-selected harness not supported — using configured one");
  ASSERT_EQ(warned.size(), 1u) << log;
  EXPECT_NE(warned[0].find("harness=aider configured=claude-code"),
            std::string::npos)
      << warned[0];
}

}  // namespace
}  // namespace pm::integration
