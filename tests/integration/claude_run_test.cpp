// `pm-client run` driving the real Claude Code tool (the pinned copy),
// offline: its model is the scripted pm-model-backend and its MCP server the
// development server. Each run of the tool takes a second or more, so these
// tests are few and each checks much.
#include "support/git_repo.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "integration/rig.hpp"

namespace pm::integration {
namespace {

using namespace std::chrono_literals;

bool LooksLikeSession(const std::string& id) {
  static const std::regex kUUID(
      "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return std::regex_match(id, kUUID);
}

// The activity's lines parsed as JSON; a line that is not JSON fails the
// test.
std::vector<json> Records(const std::string& activity) {
  std::vector<json> out;
  std::istringstream in(activity);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    out.push_back(std::move(j));
  }
  return out;
}

// The tool calls of the assistant records, in order.
std::vector<std::string> ToolUses(const std::vector<json>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) {
    if (r.value("type", "") != "assistant") {
      continue;
    }
    for (const auto& block : r["message"]["content"]) {
      if (block.value("type", "") == "tool_use") {
        names.push_back(block["name"]);
      }
    }
  }
  return names;
}

json Call(const std::string& tool, json input) {
  return {{"name", "mcp__pallmark__" + tool}, {"input", std::move(input)}};
}

// The model works todo `id`: claims it, records itself, hands it in.
json WorkTodoScript(const std::string& id) {
  return {
      {"turns",
       {{{"text", "Listing the AI tasks."},
         {"tool_use", {Call("list_todos", {{"ai_only", true}})}}},
        {{"tool_use",
          {Call("set_todo_status", {{"id", id}, {"status", "in_progress"}})}}},
        {{"tool_use",
          {Call("set_todo_agent",
                {{"id", id}, {"agent", "claude-code"}, {"model", "m"}})}}},
        {{"tool_use",
          {Call("set_todo_status", {{"id", id}, {"status", "review"}})}}},
        {{"text", "Todo " + id + " is in review."}}}}};
}

class ClaudeRun : public ::testing::Test {
 protected:
  void SetUp() override { rig_.UseRealClaude(); }

  // Runs `pm-client run --once`, expecting success; returns the log.
  std::string RunOnce() {
    std::optional<platform::ExitStatus> status;
    const std::string log = rig_.RunClient({"run", "--once"}, status);
    EXPECT_TRUE(status.has_value()) << log;
    if (status) {
      EXPECT_EQ(status->code, 0) << log;
    }
    EXPECT_FALSE(std::filesystem::exists(rig_.LockPath()));
    // The launch's temporary MCP configuration is gone (the tool keeps
    // folders of its own there).
    for (const auto& e : std::filesystem::directory_iterator(rig_.Tmp())) {
      EXPECT_NE(e.path().filename().string().rfind("pm-mcp-", 0), 0u)
          << "left in the temporary folder: " << e.path();
    }
    return log;
  }

  Rig rig_;
};

TEST_F(ClaudeRun, RunOnceWorksANewTodoThroughTheServersTools) {
  ASSERT_NO_FATAL_FAILURE(rig_.StartServer(Seed({AiTodo("7")})));
  ASSERT_NO_FATAL_FAILURE(rig_.StartModel(WorkTodoScript("7")));
  rig_.WriteConfig();
  const std::string log = RunOnce();

  const json state = rig_.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  const json& run = state["runs"][0];
  const std::string session = run["session_id"];
  EXPECT_EQ(run["status"], "finished") << log;
  EXPECT_TRUE(LooksLikeSession(session)) << session;
  EXPECT_EQ(run["harness"], "claude-code");
  // Registered without a todo (none was resumed); closed with the todo the
  // tool recorded itself on.
  EXPECT_EQ(run["todo_id"], "7");
  ASSERT_TRUE(run.contains("usage")) << run.dump();
  const json& usage = run["usage"];
  EXPECT_GT(usage["input_tokens"].get<long>(), 0);
  EXPECT_GT(usage["output_tokens"].get<long>(), 0);
  EXPECT_EQ(
      usage["total_tokens"].get<long>(),
      usage["input_tokens"].get<long>() + usage["output_tokens"].get<long>());
  EXPECT_TRUE(usage.contains("cost_usd"));

  const json* todo = FindTodo(state, "7");
  ASSERT_NE(todo, nullptr);
  EXPECT_EQ((*todo)["status"], "review");
  EXPECT_EQ((*todo)["agent_session_id"], session);
  EXPECT_EQ((*todo)["agent"], "claude-code");

  // The worker's listing, the tool's calls over its MCP session, then the
  // worker's closing record with the final session id.
  std::vector<std::string> tools;
  for (const auto& c : state["mcp_calls"]) {
    tools.push_back(c["tool"].get<std::string>() + "/" +
                    c["connection"].get<std::string>());
  }
  EXPECT_EQ(tools,
            (std::vector<std::string>{"list_todos/stateless",
                                      "list_todos/session",
                                      "set_todo_status/session",
                                      "set_todo_agent/session",
                                      "set_todo_status/session",
                                      "set_todo_agent/stateless"}))
      << state["mcp_calls"].dump(1);
  const json& closing = state["mcp_calls"].back();
  EXPECT_EQ(closing["connection"], "stateless");
  EXPECT_EQ(closing["arguments"]["id"], "7");
  EXPECT_EQ(closing["arguments"]["session_id"], session);
  EXPECT_FALSE(closing["is_error"].get<bool>());

  // The activity is exactly what the tool printed, in order.
  const std::string activity = run["activity"];
  EXPECT_EQ(activity, rig_.dir().Read("tool-output.txt"));
  EXPECT_EQ(rig_.dir().Read("launches.txt"), "fresh\n");
  const auto records = Records(activity);
  ASSERT_GE(records.size(), 3u) << activity;
  EXPECT_EQ(records.front()["type"], "system") << activity;
  EXPECT_EQ(records.front()["subtype"], "init") << activity;
  EXPECT_EQ(records.back()["type"], "result") << activity;
  EXPECT_EQ(records.back()["subtype"], "success") << activity;
  for (const auto& r : records) {
    EXPECT_EQ(r.value("session_id", session), session) << r.dump();
  }
  EXPECT_EQ(ToolUses(records),
            (std::vector<std::string>{"mcp__pallmark__list_todos",
                                      "mcp__pallmark__set_todo_status",
                                      "mcp__pallmark__set_todo_agent",
                                      "mcp__pallmark__set_todo_status"}));
  EXPECT_TRUE(LogLines(log,
                       "Pallmark MCP server did not connect — the run "
                       "had no todo tools")
                  .empty())
      << log;
  const auto closed = LogLines(log, "run closed");
  ASSERT_EQ(closed.size(), 1u) << log;
  EXPECT_NE(closed[0].find("status=finished session=" + session),
            std::string::npos)
      << closed[0];
}

TEST_F(ClaudeRun, ResumesTheSessionRecordedOnTheTodo) {
  ASSERT_NO_FATAL_FAILURE(rig_.StartServer(Seed({AiTodo("7")})));
  json script = WorkTodoScript("7");
  script["default_text"] = "Continuing where I left off.";
  ASSERT_NO_FATAL_FAILURE(rig_.StartModel(script));
  rig_.WriteConfig();
  RunOnce();
  json state = rig_.State();
  ASSERT_EQ(state["runs"].size(), 1u);
  const std::string session = state["runs"][0]["session_id"];
  ASSERT_TRUE(LooksLikeSession(session)) << session;

  // The owner hands the todo back; the server still holds the session.
  json todo = AiTodo("7");
  todo["agent_session_id"] = session;
  ASSERT_TRUE(rig_.PostDev("/_dev/todos", todo));
  const std::string log = RunOnce();

  state = rig_.State();
  ASSERT_EQ(state["runs"].size(), 2u) << log;
  const json& second = state["runs"][1];
  EXPECT_EQ(second["status"], "finished") << log;
  EXPECT_EQ(second["session_id"], session);
  EXPECT_EQ(second["todo_id"], "7");
  const auto registered = LogLines(log, "run registered");
  ASSERT_EQ(registered.size(), 1u) << log;
  EXPECT_NE(registered[0].find("todo=7 resume=true"), std::string::npos)
      << registered[0];
  EXPECT_TRUE(LogLines(log, "session not resumable — starting fresh").empty())
      << log;
  // Compacted first, then resumed under the same id.
  EXPECT_EQ(rig_.dir().Read("launches.txt"), "fresh\ncompact\nresume\n");
  const std::string activity = second["activity"];
  EXPECT_NE(activity.find("\"compact_boundary\""), std::string::npos)
      << activity;
  for (const auto& r : Records(activity)) {
    EXPECT_EQ(r.value("session_id", session), session) << r.dump();
  }
  EXPECT_EQ((*FindTodo(state, "7"))["agent_session_id"], session);
}

TEST_F(ClaudeRun, DeadSessionFallsBackToAFreshOne) {
  const std::string dead = "0b5e2a8c-1111-4222-8333-944455556666";
  json todo = AiTodo("8");
  todo["agent_session_id"] = dead;
  ASSERT_NO_FATAL_FAILURE(rig_.StartServer(Seed({todo})));
  ASSERT_NO_FATAL_FAILURE(rig_.StartModel(WorkTodoScript("8")));
  rig_.WriteConfig();
  const std::string log = RunOnce();

  const auto warned = LogLines(log, "session not resumable — starting fresh");
  ASSERT_EQ(warned.size(), 1u) << log;
  EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("session=" + dead), std::string::npos) << warned[0];
  // The compaction and the resume fail on the unknown session; then one
  // fresh launch.
  EXPECT_EQ(rig_.dir().Read("launches.txt"), "compact\nresume\nfresh\n");

  const json state = rig_.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  const json& run = state["runs"][0];
  const std::string session = run["session_id"];
  EXPECT_EQ(run["status"], "finished") << log;
  EXPECT_EQ(run["todo_id"], "8");
  EXPECT_TRUE(LooksLikeSession(session)) << session;
  EXPECT_NE(session, dead);
  const json* worked = FindTodo(state, "8");
  ASSERT_NE(worked, nullptr);
  EXPECT_EQ((*worked)["status"], "review");
  EXPECT_EQ((*worked)["agent_session_id"], session);
  const std::string activity = run["activity"];
  EXPECT_EQ(activity, rig_.dir().Read("tool-output.txt"));
  EXPECT_NE(activity.find("No conversation found with session ID: " + dead),
            std::string::npos)
      << activity;
}

TEST_F(ClaudeRun, AParallelRunMayUseGitInItsOwnWorktreesAsTheWorkspaceAllows) {
  const std::string clone = rig_.Workspace() + "/app";
  const std::string start = test::MakeRepo(clone);
  ASSERT_NO_FATAL_FAILURE(rig_.StartServer(Seed({AiTodo("7")})));
  const auto bash = [](const std::string& command) {
    return json{{"name", "Bash"},
                {"input", {{"command", command}, {"description", "git"}}}};
  };
  // Calls that need the workspace's "Bash(git *)" rule: without it, a
  // headless run is refused them.
  const json turns = {
      {{"text", "Branching."},
       {"tool_use", {bash("git -C app checkout -b fix/work")}}},
      {{"tool_use",
        {bash("git -C app commit --allow-empty -m \"fix: the work\"")}}},
      {{"text", "Committed."}}};
  ASSERT_NO_FATAL_FAILURE(rig_.StartModel({{"turns", turns}}));
  // With concurrency 2 even a single todo gets a dedicated run in its folder.
  rig_.WriteConfig(2);
  const std::string log = RunOnce();

  const json state = rig_.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  const json& run = state["runs"][0];
  EXPECT_EQ(run["status"], "finished") << log;
  const auto records = Records(run["activity"]);
  ASSERT_FALSE(records.empty());
  const std::string folder = rig_.Workspace() + "/.pm-worktrees/7";
  EXPECT_EQ(records.front().value("cwd", ""), folder);
  // Allowed by the workspace's rules in the run's folder too: git ran.
  int results = 0;
  for (const auto& r : records) {
    if (r.value("type", "") != "user") {
      continue;
    }
    for (const auto& block : r["message"]["content"]) {
      if (block.is_object() && block.value("type", "") == "tool_result") {
        ++results;
        EXPECT_FALSE(block.value("is_error", false)) << block.dump();
      }
    }
  }
  EXPECT_EQ(results, 2) << run["activity"].get<std::string>();
  EXPECT_EQ(records.back().value("permission_denials", json::array()).size(),
            0u);
  // The branch lives in the clone; the clone's own checkout is untouched;
  // the worktree holds a commit on no remote, so it stays.
  EXPECT_EQ(test::RunGit(clone, {"log", "-1", "--format=%s", "fix/work"}),
            "fix: the work\n");
  EXPECT_EQ(test::RunGit(clone, {"branch", "--show-current"}), "main\n");
  EXPECT_EQ(test::HeadOf(clone), start);
  EXPECT_TRUE(std::filesystem::exists(folder + "/app/README.md"));
  EXPECT_EQ(LogLines(log, "worktree kept — it holds work").size(), 1u) << log;
}

}  // namespace
}  // namespace pm::integration
