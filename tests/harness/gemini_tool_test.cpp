// Runs of the real Gemini CLI (the pinned copy), offline: its model API is
// the scripted pm-model-backend, its MCP server the development server, and
// its home a throwaway folder whose settings turn off everything that would
// reach the network. A run takes about a second, so these tests are few and
// each checks much.
#include "support/gemini_tool.hpp"

#include "harness/gemini/gemini.hpp"
#include "harness/gemini/gemini_launch.hpp"
#include "harness/harness_support.hpp"
#include "harness/tools.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/processes.hpp"
#include "support/real_tool/real_tool_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace pm::harness {
namespace {

using gemini::Gemini;

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kGeminiToken = "gemini-agent-token-7c2a";

using test::Lines;

class GeminiToolTest : public test::RealToolTest {
 protected:
  void SetUp() override {
    gemini_ = test::GeminiBinary();
    ASSERT_NO_FATAL_FAILURE(RequireTool(
        gemini_, "the pinned Gemini CLI", "gemini", "PM_GEMINI_BIN"));
    home_ = dir_.File("home");
    test::WriteOfflineGeminiHome(home_);
    workspace_ = dir_.File("workspace");
    std::filesystem::create_directories(workspace_);
    std::filesystem::create_directories(dir_.File("tmp"));
    tool_.Path = gemini_;
  }

  // Starts the model backend with `script` and points the tool at it.
  void StartBackend(const json& script) {
    const long port = StartModelBackend(script.dump());
    ASSERT_GT(port, 0);
    test::EnvChanges changes = {{"HOME", home_}, {"TMPDIR", dir_.File("tmp")}};
    for (auto& [name, value] : test::GeminiOfflineEnv(port)) {
      changes[name] = value;
    }
    env_ = std::make_unique<test::ScopedEnv>(changes);
  }

  // Starts the development server with one new AI todo, 7.
  void StartServer() { RealToolTest::StartServer(kGeminiToken); }

  // The model requests the backend received, one JSON object each.
  std::vector<json> ModelRequests() const { return ModelLog(); }

  LaunchSpec Spec(const std::string& prompt) const {
    LaunchSpec spec;
    spec.Dir = workspace_;
    spec.Prompt = prompt;
    spec.Model = "gemini-2.5-pro";
    return spec;
  }

  std::string gemini_;
  std::string home_;
  std::string workspace_;
  Gemini tool_;
};

TEST_F(GeminiToolTest, FreshRunAndResumeInTheSameFolder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"gemini",
        {{"turns",
          {{{"function_calls",
             {{{"name", "mcp_pallmark_set_todo_agent"},
               {"args",
                {{"id", "7"},
                 {"agent", "gemini"},
                 {"model", "gemini-2.5-pro"}}}}}}},
           // The agent's command sees the tool's environment,
           // less the token's variable.
           {{"function_calls",
             {{{"name", "run_shell_command"},
               {"args",
                {{"command", "env"}, {"description", "environment"}}}}}}},
           {{"text", "Todo 7 is recorded."}},
           {{"text", "Continuing."}}}}}}}));

  const std::string routine = "PM-ROUTINE-MARKER: record yourself first.";
  LaunchSpec spec = Spec("Work the AI tasks now.");
  spec.SystemPrompt = routine;
  spec.MCP = {ServerURL(), kGeminiToken};
  Lines lines;
  RunResult first;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), first);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();

  EXPECT_TRUE(tool_.ResumableSessionID(first.SessionID)) << lines.Text();
  EXPECT_EQ(first.Model, "gemini-2.5-pro");
  EXPECT_EQ(first.AgentRecords,
            (std::vector<AgentRecord>{{"7", "gemini", "gemini-2.5-pro"}}));
  // Three model calls of 1000 prompt, 50 answer and 10 thought tokens.
  EXPECT_EQ(first.Usage, (RunUsage{3000, 150, 3180, std::nullopt}));
  EXPECT_FALSE(first.SessionTotal.has_value());
  EXPECT_EQ(first.PallmarkMCP, MCPHealth::Up());
  EXPECT_EQ(lines.Text().find(kGeminiToken), std::string::npos) << lines.Text();
  EXPECT_EQ(lines.Text().find("PALLMARK_MCP_TOKEN"), std::string::npos)
      << lines.Text();
  EXPECT_NE(lines.Text().find("GEMINI_CLI=1"), std::string::npos)
      << lines.Text();  // the command did run

  // The call went through the server's MCP endpoint with the bearer token.
  const json state = ServerState();
  ASSERT_EQ(state["mcp_calls"].size(), 1u) << state["mcp_calls"].dump(1);
  const json& call = state["mcp_calls"][0];
  EXPECT_EQ(call["tool"], "set_todo_agent");
  EXPECT_EQ(call["arguments"]["id"], "7");
  EXPECT_FALSE(call["is_error"].get<bool>()) << call.dump();

  // The routine reached the model as the tool's context; its folder went
  // with the launch. The token is in no file, and the settings the folder
  // holds name only its variable.
  const auto requests = ModelRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0]["body"].dump().find(routine), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(workspace_ +
                                       "/.gemini/pm-client-routines/" +
                                       std::to_string(::getpid()) + "-0"));
  EXPECT_EQ(FilesHolding(dir_.path().string(), kGeminiToken),
            std::vector<std::string>{});
  const std::string settings =
      test::ReadFile(workspace_ + "/.gemini/settings.json");
  EXPECT_NE(settings.find("Bearer ${PALLMARK_MCP_TOKEN}"), std::string::npos)
      << settings;
  EXPECT_NE(settings.find(R"("sessionRetention":{"enabled":false})"),
            std::string::npos)
      << settings;

  // Resumed in the same folder: the same session, this run's own usage.
  spec.Prompt = "Continue.";
  spec.Resume = first.SessionID;
  Lines later;
  RunResult second;
  st = tool_.Launch(util::Context(), spec, later.Fn(), second);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << later.Text();
  EXPECT_EQ(second.SessionID, first.SessionID);
  EXPECT_TRUE(second.AgentRecords.empty());
  EXPECT_EQ(second.Usage, (RunUsage{1000, 50, 1060, std::nullopt}));
  EXPECT_NE(later.Text().find("Continuing."), std::string::npos)
      << later.Text();
  // The earlier turns went along.
  const auto all = ModelRequests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_NE(all[3]["body"]["contents"].dump().find("Work the AI tasks now."),
            std::string::npos);
}

// A session the folder does not hold, also one of another folder: the tool
// ends at once (exit 42), and the launch says the session cannot be resumed.
TEST_F(GeminiToolTest, UnknownSessionCannotBeResumed) {
  ASSERT_NO_FATAL_FAILURE(
      StartBackend({{"gemini", {{"turns", {{{"text", "Hello."}}}}}}}));
  Lines lines;
  RunResult made;
  ASSERT_TRUE(tool_.Launch(util::Context(), Spec("Hi."), lines.Fn(), made))
      << lines.Text();
  const std::string other = dir_.File("other");
  std::filesystem::create_directories(other);

  struct Case {
    const char* name;
    std::string session;
    std::string dir;
  };
  const Case cases[] = {
      {"unknown", "00000000-dead-beef-0000-000000000000", workspace_},
      {"of another folder", made.SessionID, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchSpec spec = Spec("Continue.");
    spec.Dir = c.dir;
    spec.Resume = c.session;
    Lines out;
    RunResult result;
    auto st = tool_.Launch(util::Context(), spec, out.Fn(), result);
    ASSERT_FALSE(st.has_value()) << out.Text();
    EXPECT_TRUE(util::Is(st.error(), ErrSessionNotResumable))
        << st.error().Message();
    EXPECT_NE(out.Text().find("Error resuming session"), std::string::npos)
        << out.Text();
    EXPECT_EQ(result.SessionID, "");
  }
}

// A failing model API fails the run with the tool's own words; a refusal
// for the quota (HTTP 429, exit 173) is a usage-limit hit.
TEST_F(GeminiToolTest, FailingModelAPI) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"gemini",
        {{"turns", {{{"http_error", 500}}, {{"http_error", 429}}}}}}}));
  struct Case {
    const char* name;
    std::string message;
    std::string reason;
    bool limit;
  };
  const Case cases[] = {
      {"server error", "exit status 244", "[API Error:", false},
      {"quota", "exit status 173", "exhausted your daily quota", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    RunResult result;
    auto st = tool_.Launch(util::Context(), Spec("Hi."), lines.Fn(), result);
    ASSERT_FALSE(st.has_value()) << lines.Text();
    EXPECT_FALSE(util::Is(st.error(), ErrSessionNotResumable));
    // The tool's own words, then the exit.
    EXPECT_EQ(
        st.error().Message(),
        "harness run failed: " + result.LastError + " (" + c.message + ")")
        << lines.Text();
    EXPECT_NE(result.LastError.find(c.reason), std::string::npos)
        << result.LastError;
    EXPECT_EQ(result.UsageLimit.has_value(), c.limit);
    EXPECT_TRUE(tool_.ResumableSessionID(result.SessionID));
  }
}

// The tool leaves a report of every model API error, and its shell
// commands' folders, in its temporary folder: each launch gives it one of
// its own, which the agent's commands use as well, and which goes with the
// launch; nothing stays in the worker's temporary folder.
TEST_F(GeminiToolTest, TemporaryFilesGoWithTheLaunch) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"gemini",
        {{"turns",
          {{{"function_calls",
             {{{"name", "run_shell_command"},
               {"args",
                {{"command",
                  "echo \"tmp=$TMPDIR\"; echo made > \"$TMPDIR/agent-file\" "
                  "&& ls \"$TMPDIR\""},
                 {"description", "temporary folder"}}}}}}},
           {{"http_error", 500}}}}}}}));
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), Spec("Hi."), lines.Fn(), result);
  ASSERT_FALSE(st.has_value()) << lines.Text();
  const std::string text = lines.Text();
  const std::string own =
      dir_.File("tmp") + "/pm-tmp-" + std::to_string(::getpid()) + "-";

  // The command ran with the launch's folder as its TMPDIR, and could use it.
  const auto tmp_at = text.find("tmp=" + own);
  ASSERT_NE(tmp_at, std::string::npos) << text;
  const auto end = text.find_first_of("\\\n\"", tmp_at);
  const std::string launch_tmp = text.substr(4 + tmp_at, end - tmp_at - 4);
  EXPECT_NE(text.find("agent-file"), std::string::npos) << text;
  // The error's full report was written there.
  const std::string report =
      "Full report available at: " + launch_tmp + "/gemini-client-error-";
  EXPECT_NE(text.find(report), std::string::npos) << launch_tmp << "\n" << text;
  // And it is gone, with everything else the tool or the command put in it.
  EXPECT_FALSE(std::filesystem::exists(launch_tmp)) << launch_tmp;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("tmp")));
}

// A server that refuses the token: the tool only leaves its tools out, and
// the model's call of one comes back not registered. That is told as a
// server that failed, as for the other tools.
TEST_F(GeminiToolTest, RefusedTokenIsAFailedServer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(
      StartBackend({{"gemini",
                     {{"turns",
                       {{{"function_calls",
                          {{{"name", "mcp_pallmark_set_todo_agent"},
                            {"args", {{"id", "7"}, {"agent", "gemini"}}}}}}},
                        {{"text", "Could not record."}}}}}}}));
  LaunchSpec spec = Spec("Work the AI tasks now.");
  spec.MCP = {ServerURL(), "not-the-token"};
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
  EXPECT_EQ(result.PallmarkMCP, MCPHealth::Failed()) << lines.Text();
  EXPECT_TRUE(result.AgentRecords.empty());
  EXPECT_EQ(lines.Text().find("not-the-token"), std::string::npos)
      << lines.Text();
  EXPECT_TRUE(ServerState()["mcp_calls"].empty());
}

// In a todo's own folder (below the workspace) no other run works at the
// same time: the launch takes its settings and routine along when it ends,
// so that the folder holds only what its worktrees keep.
TEST_F(GeminiToolTest, LeavesNothingInATodosFolder) {
  ASSERT_NO_FATAL_FAILURE(
      StartBackend({{"gemini", {{"turns", {{{"text", "Hello."}}}}}}}));
  const std::string folder = workspace_ + "/.pm-worktrees/7";
  std::filesystem::create_directories(folder);
  LaunchSpec spec = Spec("Hi.");
  spec.Dir = folder;
  spec.Workspace = workspace_;
  spec.SystemPrompt = "The routine.";
  Lines lines;
  RunResult result;
  ASSERT_TRUE(tool_.Launch(util::Context(), spec, lines.Fn(), result))
      << lines.Text();
  EXPECT_TRUE(tool_.ResumableSessionID(result.SessionID)) << lines.Text();
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // In the workspace itself the settings stay for the runs beside it.
  spec.Dir = workspace_;
  ASSERT_TRUE(tool_.Launch(util::Context(), spec, lines.Fn(), result))
      << lines.Text();
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/.gemini/settings.json"));
  EXPECT_FALSE(std::filesystem::exists(workspace_ +
                                       "/.gemini/pm-client-routines/" +
                                       std::to_string(::getpid()) + "-1"));
}

// When a todo's folder is gone for good, what the tool kept of it (its
// sessions, its entry among the projects) goes too, and nothing of a folder
// of the user's, even one of the same name. The tool notes the folder with
// its links resolved.
TEST_F(GeminiToolTest, AGoneTodoFolderTakesItsSessionsAlong) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"gemini", {{"turns", {{{"text", "Hello."}, {"repeat", 10}}}}}}}));
  const std::string link = dir_.File("ws-link");
  std::filesystem::create_directory_symlink(workspace_, link);
  const std::string todo = link + "/.pm-worktrees/7";
  const std::string user = dir_.File("code/7");
  std::filesystem::create_directories(todo);
  std::filesystem::create_directories(user);
  const std::string todo_real = std::filesystem::canonical(todo).string();
  const std::string user_real = std::filesystem::canonical(user).string();
  const auto run = [&](const std::string& dir, const std::string& resume) {
    LaunchSpec spec = Spec("Hi.");
    spec.Dir = dir;
    spec.Workspace = link;
    spec.Resume = resume;
    Lines lines;
    RunResult result;
    auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
    EXPECT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
    return result.SessionID;
  };
  ASSERT_FALSE(run(todo, "").empty());
  const std::string users_session = run(user, "");
  ASSERT_FALSE(users_session.empty());
  const std::string gemini = home_ + "/.gemini";
  const auto projects = [&] {
    return json::parse(test::ReadFile(gemini + "/projects.json"))
        .at("projects");
  };
  ASSERT_EQ(projects(), (json{{todo_real, "7"}, {user_real, "7-1"}}));
  ASSERT_FALSE(std::filesystem::is_empty(gemini + "/tmp/7/chats"));

  std::filesystem::remove_all(todo_real);
  const Tool* row = FindTool("gemini");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->forgetFolder, nullptr);
  row->forgetFolder(todo);
  EXPECT_FALSE(std::filesystem::exists(gemini + "/tmp/7"));
  EXPECT_FALSE(std::filesystem::exists(gemini + "/history/7"));
  EXPECT_EQ(projects(), (json{{user_real, "7-1"}}));
  // The user's session resumes as before.
  EXPECT_EQ(run(user, users_session), users_session);
  // The todo's folder made again is a new project to the tool.
  std::filesystem::create_directories(todo);
  EXPECT_FALSE(run(todo, "").empty());
  EXPECT_EQ(projects(), (json{{todo_real, "7"}, {user_real, "7-1"}}));
}

// The sweep through the tools table, on what the real tool recorded: the
// worker's session unused past the horizon goes with all the tool keeps of
// it, a recent one stays and still resumes, and so does one the user ran in
// the same folder however old.
TEST_F(GeminiToolTest, TheSweepTakesOnlyTheWorkersOldSessions) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"gemini",
        {{"turns",
          {// A long output: the tool keeps it apart for the session.
           {{"function_calls",
             {{{"name", "run_shell_command"},
               {"args",
                {{"command", "seq 1 100000"}, {"description", "count"}}}}}}},
           {{"text", "Counted."}, {"repeat", 10}}}}}}}));
  const auto run = [&](const std::string& resume, bool workers) {
    LaunchSpec spec = Spec("Hi.");
    spec.Resume = resume;
    if (workers) {
      spec.SystemPrompt = "The routine.";  // as every run of the worker's
    }
    Lines lines;
    RunResult result;
    auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
    EXPECT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
    return result.SessionID;
  };
  const std::string old_session = run("", true);
  const std::string recent = run("", true);
  const std::string users = run("", false);
  ASSERT_FALSE(old_session.empty());
  ASSERT_FALSE(recent.empty());
  ASSERT_FALSE(users.empty());

  namespace fs = std::filesystem;
  const std::string project = home_ + "/.gemini/tmp/workspace";
  const std::string outputs = project + "/tool-outputs/session-" + old_session;
  ASSERT_TRUE(fs::exists(outputs));
  // Every file of the old session and the user's was last written weeks ago.
  const auto weeks_ago = fs::file_time_type::clock::now() - 24h * 30;
  for (const auto& entry : fs::recursive_directory_iterator(project)) {
    const std::string name = entry.path().string();
    if (name.find(old_session.substr(0, 8)) != std::string::npos ||
        name.find(users.substr(0, 8)) != std::string::npos) {
      fs::last_write_time(entry.path(), weeks_ago);
    }
  }
  const auto chats_of = [&](const std::string& id) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(project + "/chats")) {
      const std::string name = entry.path().filename().string();
      if (name.find(id.substr(0, 8)) != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  };
  ASSERT_EQ(chats_of(old_session).size(), 1u);

  const Tool* row = FindTool("gemini");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->sweep, nullptr);
  // The workspace named through a link: the tool noted it resolved.
  const std::string link = dir_.File("ws-link");
  fs::create_directory_symlink(workspace_, link);
  Sweep({link,
         std::chrono::time_point_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now()) -
             24h * 14});
  EXPECT_EQ(chats_of(old_session), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(outputs));
  EXPECT_EQ(chats_of(recent).size(), 1u);
  EXPECT_EQ(chats_of(users).size(), 1u);

  // The kept ones resume; the swept one is gone for the tool too.
  EXPECT_EQ(run(recent, true), recent);
  EXPECT_EQ(run(users, false), users);
  LaunchSpec spec = Spec("Continue.");
  spec.Resume = old_session;
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_FALSE(st.has_value()) << lines.Text();
  EXPECT_TRUE(util::Is(st.error(), ErrSessionNotResumable))
      << st.error().Message();
}

// A run ended by its context: the tool ends at the stop signal (one node
// process, GEMINI_CLI_NO_RELAUNCH: the relaunching parent would ignore it),
// and its shell command, in a session of its own, goes with the process
// tree.
TEST_F(GeminiToolTest, AStoppedRunLeavesNoProcess) {
  const std::string pid_file = dir_.File("shell.pid");
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"gemini",
        {{"turns",
          {{{"function_calls",
             {{{"name", "run_shell_command"},
               {"args",
                {{"command", "echo $$ > '" + pid_file + "'; sleep 300"},
                 {"description", "wait"}}}}}}}}}}}}));
  LaunchSpec spec = Spec("Wait.");
  // Long enough that a tool deaf to the signal would be seen waiting.
  spec.StopGrace = 120s;
  Lines lines;
  RunResult result;
  std::chrono::steady_clock::duration took{};
  auto st =
      test::LaunchStoppedAtShell(tool_, spec, pid_file, lines, result, took);
  ASSERT_FALSE(st.has_value()) << lines.Text();
  EXPECT_LT(took, 60s) << lines.Text();
  const long shell = test::ReadNumberFile(pid_file, 1s);
  ASSERT_GT(shell, 0) << lines.Text();
  EXPECT_TRUE(test::ProcessGone(shell, 5s));
  EXPECT_NE(lines.Text().find(R"("type":"tool_use")"), std::string::npos)
      << lines.Text();
}

// A settings file the user put in the folder is never replaced.
TEST_F(GeminiToolTest, KeepsTheUsersOwnSettings) {
  std::filesystem::create_directories(workspace_ + "/.gemini");
  std::ofstream(workspace_ + "/.gemini/settings.json") << "{}\n";
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), Spec("Hi."), lines.Fn(), result);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("is not pm-client's"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(test::ReadFile(workspace_ + "/.gemini/settings.json"), "{}\n");
}

}  // namespace
}  // namespace pm::harness
