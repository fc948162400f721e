// `pm-client run` driving the real Claude Code tool (the pinned copy),
// offline: its model is the scripted pm-model-backend and its MCP server the
// development server. Each run of the tool takes a second or more, so these
// tests are few and each checks much.
#include "support/git_repo.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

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
                                      "set_todo_agent/stateless",
                                      // whether the todo was handed in
                                      "list_todos/stateless"}))
      << state["mcp_calls"].dump(1);
  ASSERT_GE(state["mcp_calls"].size(), 2u);
  const json& closing = state["mcp_calls"][state["mcp_calls"].size() - 2];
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

// The model claims todo 7 and records itself, then its answer never comes.
json ClaimThenStallScript() {
  return {
      {"turns",
       {{{"tool_use",
          {Call("set_todo_status", {{"id", "7"}, {"status", "in_progress"}})}}},
        {{"tool_use",
          {Call("set_todo_agent", {{"id", "7"}, {"agent", "claude-code"}})}}},
        {{"stall", true}}}}};
}

// SIGTERM in the middle of a run: the todo the tool claimed goes back to new
// with a note saying why, and the worker says it was stopped, not "context
// canceled". While it works, status shows the worker and its run.
TEST_F(ClaudeRun, AnInterruptedRunGivesItsTodoBackWithANote) {
  ASSERT_NO_FATAL_FAILURE(rig_.StartServer(Seed({AiTodo("7")})));
  ASSERT_NO_FATAL_FAILURE(rig_.StartModel(ClaimThenStallScript()));
  rig_.WriteConfig();
  Child* client = rig_.StartClient({"run", "--todo", "7"});
  ASSERT_NE(client, nullptr);
  // Claimed and recorded: the tool now waits on the stalled answer.
  bool claimed = false;
  for (int i = 0; i < 600 && !claimed; ++i) {
    const json state = rig_.State();
    const json* todo = FindTodo(state, "7");
    claimed = todo != nullptr && (*todo)["status"] == "in_progress" &&
              (*todo)["agent"] == "claude-code";
    if (!claimed) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(claimed) << client->Output();

  std::optional<platform::ExitStatus> status_exit;
  const std::string status = rig_.RunClient({"status"}, status_exit);
  ASSERT_TRUE(status_exit.has_value());
  EXPECT_EQ(status_exit->code, 0) << status;
  EXPECT_NE(status.find("Worker:    running (pid " +
                        std::to_string(client->Pid()) + ", since "),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(" — 1 run: todo 7 ("), std::string::npos) << status;
  EXPECT_NE(status.find(" s, claude-code)\n"), std::string::npos) << status;

  client->Send(platform::Signal::kTerminate);
  const auto exit = client->Wait(60s);
  const std::string log = client->Output();
  ASSERT_TRUE(exit.has_value()) << log;
  EXPECT_EQ(exit->code, 1) << log;
  EXPECT_NE(log.find("pm-client: stopped: interrupted by SIGTERM\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("context canceled"), std::string::npos) << log;

  const json state = rig_.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  const json& run = state["runs"][0];
  const std::string id = run["id"];
  EXPECT_EQ(run["status"], "failed");
  const std::string activity = run["activity"];
  EXPECT_TRUE(
      activity.ends_with("[pm-client] run stopped: the worker was stopped\n"))
      << activity;
  const json* todo = FindTodo(state, "7");
  ASSERT_NE(todo, nullptr);
  EXPECT_EQ((*todo)["status"], "new");
  ASSERT_EQ((*todo)["notes"].size(), 1u) << todo->dump();
  EXPECT_EQ((*todo)["notes"][0]["text"],
            "[pm-client] run " + id +
                " ended before this task was handed in: the worker was "
                "stopped (interrupted by SIGTERM). Its session is kept; the "
                "next run resumes it.");
  EXPECT_EQ(LogLines(log, "todo released").size(), 1u) << log;
  // The worker's state file goes with its lock.
  EXPECT_FALSE(
      std::filesystem::exists(rig_.Workspace() + "/.pm-client-state.json"));
  status_exit.reset();
  const std::string after = rig_.RunClient({"status"}, status_exit);
  EXPECT_NE(after.find("Worker:    not running\n"), std::string::npos) << after;
}

// A model API that keeps failing: the worker's log and its error carry the
// tool's own words.
TEST_F(ClaudeRun, AFailingModelAPIGivesTheToolsReasonInTheLog) {
  ASSERT_NO_FATAL_FAILURE(rig_.StartServer(Seed({AiTodo("7")})));
  ASSERT_NO_FATAL_FAILURE(
      rig_.StartModel({{"turns", {{{"http_error", 500}, {"repeat", 20}}}}}));
  rig_.WriteConfig();
  std::optional<platform::ExitStatus> status;
  const std::string log = rig_.RunClient({"run", "--todo", "7"}, status);
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(status->code, 1) << log;
  const std::string want = "harness run failed: API Error: 500 ";
  EXPECT_NE(log.find("pm-client: " + want), std::string::npos) << log;
  EXPECT_NE(log.find(" (exit status 1)\n"), std::string::npos) << log;
  const auto closed = LogLines(log, "run closed");
  ASSERT_EQ(closed.size(), 1u) << log;
  EXPECT_NE(closed[0].find("status=failed"), std::string::npos) << closed[0];
  EXPECT_NE(closed[0].find("reason=\"" + want), std::string::npos) << closed[0];
  EXPECT_NE(closed[0].find(" todo=7 duration="), std::string::npos)
      << closed[0];
  const std::string activity = rig_.State()["runs"][0]["activity"];
  EXPECT_NE(activity.find("[pm-client] run ended: " + want), std::string::npos)
      << activity;
}

// A workspace the user never trusted in Claude Code: the tool would ignore
// its rules and refuse every Pallmark call; given them with --settings, the
// run does its work.
TEST_F(ClaudeRun, AnUntrustedWorkspaceStillGetsItsRules) {
  std::ofstream(rig_.Home() + "/.claude.json") << "{}";
  ASSERT_NO_FATAL_FAILURE(rig_.StartServer(Seed({AiTodo("7")})));
  ASSERT_NO_FATAL_FAILURE(rig_.StartModel(WorkTodoScript("7")));
  rig_.WriteConfig();
  const std::string log = RunOnce();
  const json state = rig_.State();
  ASSERT_EQ(state["runs"].size(), 1u) << log;
  EXPECT_EQ(state["runs"][0]["status"], "finished") << log;
  const json* todo = FindTodo(state, "7");
  ASSERT_NE(todo, nullptr);
  EXPECT_EQ((*todo)["status"], "review") << log;
  EXPECT_EQ(log.find("harness refused the Pallmark tools"), std::string::npos)
      << log;
  // The tool still prints its notice that it ignores the folder's own
  // file; what counts is that nothing was refused.
  const std::string activity = state["runs"][0]["activity"];
  EXPECT_EQ(activity.find("\"permission_denied\""), std::string::npos)
      << activity;
  const auto last = SplitLines(activity).back();
  EXPECT_EQ(json::parse(last).value("permission_denials", json::array()).size(),
            0u)
      << last;
  // Every Pallmark call the model made reached the server.
  std::vector<std::string> calls;
  for (const auto& c : state["mcp_calls"]) {
    if (c["connection"] == "session") {
      calls.push_back(c["tool"]);
    }
  }
  EXPECT_EQ(calls,
            (std::vector<std::string>{"list_todos",
                                      "set_todo_status",
                                      "set_todo_agent",
                                      "set_todo_status"}));
}

}  // namespace
}  // namespace pm::integration
