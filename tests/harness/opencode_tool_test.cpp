// Runs of the real opencode (the pinned copy), offline: its provider is the
// scripted pm-model-backend's Chat Completions API, named in the user's own
// configuration file of a throwaway home; its MCP server the development
// server. A run takes about two seconds, so these tests are few and each
// checks much.
#include "support/opencode_tool.hpp"

#include "harness/harness_support.hpp"
#include "harness/opencode/opencode.hpp"
#include "harness/opencode/opencode_launch.hpp"
#include "harness/opencode/sessions.hpp"
#include "harness/tools.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/git_repo.hpp"
#include "support/processes.hpp"
#include "support/real_tool/real_tool_test.hpp"
#include "support/temp_dir.hpp"
#include "util/strings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace pm::harness {
namespace {

using opencode::Opencode;

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kOpencodeToken = "opencode-agent-token-3b8e";

using test::Lines;

class OpencodeToolTest : public test::RealToolTest {
 protected:
  void SetUp() override {
    opencode_ = test::OpencodeBinary();
    ASSERT_NO_FATAL_FAILURE(RequireTool(
        opencode_, "the pinned opencode", "opencode", "PM_OPENCODE_BIN"));
    home_ = dir_.File("home");
    home_env_ = test::OfflineOpencodeHome(home_);
    repo_ = dir_.File("repo");
    test::MakeRepo(repo_);
    tool_.Path = opencode_;
  }

  // Starts the model backend with `chat` (its Chat Completions answers) and
  // writes the user's configuration naming it, with `user` laid over it.
  void StartBackend(const json& chat, const json& user = json::object()) {
    const long port = StartModelBackend(json{{"chat", chat}}.dump());
    ASSERT_GT(port, 0);
    json config = json::parse(test::OpencodeBackendConfig(port));
    config.merge_patch(user);
    user_config_ = home_ + "/.config/opencode/opencode.json";
    std::ofstream(user_config_) << config.dump(2);
    test::EnvChanges changes = home_env_;
    changes["FAKE_LLM_KEY"] = "sk-test";
    env_ = std::make_unique<test::ScopedEnv>(changes);
  }

  // Starts the development server with one new AI todo, 7.
  void StartServer() { RealToolTest::StartServer(kOpencodeToken); }

  // The agent's model requests the backend answered (title requests
  // aside), their bodies.
  std::vector<json> AgentRequests() const {
    std::vector<json> all;
    for (json& entry : ModelLog()) {
      if (entry.value("kind", "") == "turn") {
        all.push_back(std::move(entry["body"]));
      }
    }
    return all;
  }

  // The worker's own files left in the temporary folder.
  std::vector<std::string> WorkerFiles() const {
    std::vector<std::string> found;
    for (const auto& entry :
         std::filesystem::directory_iterator(home_ + "/tmp")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("pm-", 0) == 0) {
        found.push_back(name);
      }
    }
    return found;
  }

  LaunchSpec Spec(const std::string& prompt) const {
    LaunchSpec spec;
    spec.Dir = repo_;
    spec.Prompt = prompt;
    return spec;
  }

  std::string opencode_;
  std::string home_;
  test::EnvChanges home_env_;
  std::string repo_;
  std::string user_config_;
  Opencode tool_;
};

TEST_F(OpencodeToolTest, FreshRunAndResumeInTheSameFolder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(
      StartBackend({{"turns",
                     {{{"text", "Recording myself."},
                       {"tool_use",
                        {{{"name", "pallmark_set_todo_agent"},
                          {"input",
                           {{"id", "7"},
                            {"agent", "opencode"},
                            {"model", "fake/fake-model"}}}}}}},
                      {{"text", "Todo 7 is recorded."}},
                      {{"text", "Continuing."}}}}}));
  const std::string user_before = test::ReadFile(user_config_);

  const std::string routine = "PM-ROUTINE-MARKER: record yourself first.";
  // Blanks and quotes reach the model as written.
  const std::string prompt = "Work on todo 7 \"now\", please.";
  LaunchSpec spec = Spec(prompt);
  spec.SystemPrompt = routine;
  spec.MCP = {ServerURL(), kOpencodeToken};
  Lines lines;
  RunResult first;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), first);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
  EXPECT_TRUE(tool_.ResumableSessionID(first.SessionID)) << lines.Text();
  // No -m: the model the user's configuration names.
  EXPECT_EQ(first.Model, "fake/fake-model");
  EXPECT_EQ(first.AgentRecords,
            (std::vector<AgentRecord>{{"7", "opencode", "fake/fake-model"}}));
  // Two model requests of 1000 prompt and 50 completion tokens, each priced
  // (800·3 + 200·0.3 + 40·15 + 10·15) / 1e6 dollars.
  ASSERT_TRUE(first.Usage.has_value());
  EXPECT_EQ(first.Usage->InputTokens, 2000);
  EXPECT_EQ(first.Usage->OutputTokens, 100);
  EXPECT_EQ(first.Usage->TotalTokens, 2100);
  ASSERT_TRUE(first.Usage->CostUSD.has_value());
  EXPECT_NEAR(*first.Usage->CostUSD, 0.00642, 1e-9);
  EXPECT_EQ(first.PallmarkMCP, MCPHealth::Up());
  EXPECT_EQ(first.LastError, "");
  // The session belongs to the folder's repository, where the tool keeps
  // the project's id.
  EXPECT_TRUE(std::filesystem::exists(repo_ + "/.git/opencode"));
  EXPECT_EQ(lines.Text().find(kOpencodeToken), std::string::npos)
      << lines.Text();

  // The call went through the server's MCP endpoint with the bearer token.
  const json state = ServerState();
  ASSERT_EQ(state["mcp_calls"].size(), 1u) << state["mcp_calls"].dump(1);
  const json& call = state["mcp_calls"][0];
  EXPECT_EQ(call["tool"], "set_todo_agent");
  EXPECT_EQ(call["arguments"]["id"], "7");
  EXPECT_FALSE(call["is_error"].get<bool>()) << call.dump();

  // One request per step (the title was given), the routine appended to the
  // system prompt, the prompt verbatim.
  const auto requests = AgentRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["messages"][0].dump().find(routine), std::string::npos);
  EXPECT_NE(requests[0]["messages"].dump().find(json(prompt).dump()),
            std::string::npos)
      << requests[0]["messages"].dump();
  // The token is in no file, the user's configuration is as it was, and the
  // worker's files went with the launch.
  EXPECT_EQ(FilesHolding(dir_.path().string(), kOpencodeToken),
            std::vector<std::string>{});
  EXPECT_EQ(test::ReadFile(user_config_), user_before);
  EXPECT_EQ(WorkerFiles(), std::vector<std::string>{});

  // Resumed in the same folder: the same session, this run's own usage.
  spec.Prompt = "Continue.";
  spec.Resume = first.SessionID;
  spec.Model = "fake/fake-model";
  Lines later;
  RunResult second;
  st = tool_.Launch(util::Context(), spec, later.Fn(), second);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << later.Text();
  EXPECT_EQ(second.SessionID, first.SessionID);
  EXPECT_TRUE(second.AgentRecords.empty());
  ASSERT_TRUE(second.Usage.has_value());
  EXPECT_EQ(second.Usage->TotalTokens, 1050);
  EXPECT_NEAR(second.Usage->CostUSD.value_or(0), 0.00321, 1e-9);
  EXPECT_NE(later.Text().find("Continuing."), std::string::npos)
      << later.Text();
  // The earlier turns went along.
  const auto all = AgentRequests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[2]["messages"].dump().find("Todo 7 is recorded."),
            std::string::npos);
}

// The tool unpacks a native library into its temporary folder at every
// start and leaves it there, some 5 MiB a run: a folder of the launch's own
// is its temporary folder and the agent's commands', and goes with it.
TEST_F(OpencodeToolTest, TemporaryFilesGoWithTheLaunch) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"turns",
        {{{"tool_use",
           {{{"name", "bash"},
             {"input",
              {{"command",
                "echo \"tmp=$TMPDIR\"; echo made > \"$TMPDIR/agent-file\" && "
                "ls -a \"$TMPDIR\""},
               {"description", "temporary folder"}}}}}}},
         {{"text", "Done."}}}}}));
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), Spec("Hi."), lines.Fn(), result);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
  const std::string text = lines.Text();
  const std::string own =
      home_ + "/tmp/pm-tmp-" + std::to_string(::getpid()) + "-";
  // The command ran with the launch's folder as its TMPDIR, and could use
  // it; the tool's library was there beside its file.
  EXPECT_NE(text.find("tmp=" + own), std::string::npos) << text;
  EXPECT_NE(text.find("agent-file"), std::string::npos) << text;
  EXPECT_NE(text.find(".so"), std::string::npos) << text;
  // And the folder is gone with everything in it.
  EXPECT_TRUE(std::filesystem::is_empty(home_ + "/tmp"));
}

// An unknown session: the tool ends at once, and the launch says the
// session cannot be resumed.
TEST_F(OpencodeToolTest, UnknownSessionCannotBeResumed) {
  ASSERT_NO_FATAL_FAILURE(StartBackend({{"turns", {{{"text", "Hello."}}}}}));
  LaunchSpec spec = Spec("Continue.");
  spec.Resume = "ses_00000000000000000000000000";
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_FALSE(st.has_value()) << lines.Text();
  EXPECT_TRUE(util::Is(st.error(), ErrSessionNotResumable))
      << st.error().Message();
  EXPECT_NE(lines.Text().find("Session not found"), std::string::npos)
      << lines.Text();
  EXPECT_EQ(result.SessionID, "");
  EXPECT_TRUE(AgentRequests().empty());
}

// The model API refuses for the rate limit until the tool's retries are
// spent: a usage-limit hit, with the reset the answer's headers tell; an
// unknown model fails with the cause the tool logs.
TEST_F(OpencodeToolTest, FailingModelAPI) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"turns",
        {{{"http_error", 429},
          {"repeat", 6},
          {"headers",
           {{"retry-after", "0"}, {"x-ratelimit-reset-requests", "1h30m"}}},
          {"error",
           {{"message", "You exceeded your current quota"},
            {"type", "insufficient_quota"},
            {"code", "insufficient_quota"}}}}}}}));
  Lines lines;
  RunResult result;
  const auto before = std::chrono::system_clock::now();
  auto st = tool_.Launch(util::Context(), Spec("Hi."), lines.Fn(), result);
  const auto after = std::chrono::system_clock::now();
  ASSERT_FALSE(st.has_value()) << lines.Text();
  EXPECT_FALSE(util::Is(st.error(), ErrSessionNotResumable));
  EXPECT_EQ(st.error().Message(),
            "harness run failed: You exceeded your current quota (HTTP 429) "
            "(exit status 1)")
      << lines.Text();
  ASSERT_TRUE(result.UsageLimit.has_value()) << lines.Text();
  ASSERT_TRUE(result.UsageLimit->ResetsAt.has_value());
  EXPECT_GE(*result.UsageLimit->ResetsAt, before + 90min - 1s);
  EXPECT_LE(*result.UsageLimit->ResetsAt, after + 90min + 1s);
  EXPECT_EQ(AgentRequests().size(), 6u);

  LaunchSpec unknown = Spec("Hi.");
  unknown.Model = "fake/no-such-model";
  Lines out;
  RunResult failed;
  st = tool_.Launch(util::Context(), unknown, out.Fn(), failed);
  ASSERT_FALSE(st.has_value()) << out.Text();
  EXPECT_EQ(
      failed.LastError.rfind("ProviderModelNotFoundError: Model not found: "
                             "fake/no-such-model.",
                             0),
      0u)
      << failed.LastError << "\n"
      << out.Text();
  EXPECT_FALSE(failed.UsageLimit.has_value());
  EXPECT_EQ(failed.Model, "fake/no-such-model");
}

// A server that refuses the token: the stream says nothing of it (the
// model's call becomes an unavailable tool); the tool's log tells, and the
// server is reported failed, as for the other tools.
TEST_F(OpencodeToolTest, RefusedTokenIsAFailedServer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(
      StartBackend({{"turns",
                     {{{"tool_use",
                        {{{"name", "pallmark_set_todo_agent"},
                          {"input", {{"id", "7"}, {"agent", "opencode"}}}}}}},
                      {{"text", "Could not record."}}}}}));
  LaunchSpec spec = Spec("Work the AI tasks now.");
  spec.MCP = {ServerURL(), "not-the-token"};
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
  EXPECT_EQ(result.PallmarkMCP, MCPHealth::Failed()) << lines.Text();
  EXPECT_NE(lines.Text().find("\"server unavailable\" key=pallmark"),
            std::string::npos)
      << lines.Text();
  EXPECT_TRUE(result.AgentRecords.empty());
  EXPECT_EQ(lines.Text().find("not-the-token"), std::string::npos)
      << lines.Text();
  EXPECT_TRUE(ServerState()["mcp_calls"].empty());
}

// The user's own rules stay in force: a call whose permission is to be
// asked for is refused in `run` (no one answers), and the tool ends its run
// with exit code 0; the launch fails, naming the tool.
TEST_F(OpencodeToolTest, APermissionAskedForFailsTheRun) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"turns",
        {{{"tool_use",
           {{{"name", "bash"},
             {"input", {{"command", "echo hi"}, {"description", "Say hi"}}}}}}},
         {{"text", "Done."}}}}},
      {{"permission", {{"*", "ask"}, {"bash", "ask"}}}}));
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), Spec("Hi."), lines.Fn(), result);
  ASSERT_FALSE(st.has_value()) << lines.Text();
  EXPECT_EQ(st.error().Message(),
            "harness run failed: opencode refused bash, whose permission is "
            "to be asked for, and no one answers in a run");
  EXPECT_EQ(result.RefusedOtherCalls, 1);
  EXPECT_EQ(result.RefusedPallmarkCalls, 0);
  EXPECT_EQ(AgentRequests().size(), 1u);
}

// What the launch adds merges with the user's configuration as the tool
// reads it: the user's provider keeps its options and gains the stream
// time-out, the user's instructions and MCP servers stay beside the
// launch's, and every permission is allowed.
TEST_F(OpencodeToolTest, LaunchAdditionsMergeWithTheUsersConfiguration) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"turns", json::array()}},
      {{"instructions", {home_ + "/mine.md"}},
       {"mcp",
        {{"mine", {{"type", "remote"}, {"url", "http://127.0.0.1:9/mcp"}}}}},
       {"permission", {{"edit", "deny"}}}}));
  const std::string token_file = dir_.Write("token.txt", "t0ken");
  const std::string text = opencode::configText(
      {.endpoint = "http://127.0.0.1:9/api/mcp",
       .tokenFile = token_file,
       .routineFile = dir_.Write("routine.md", "the routine"),
       .provider = "fake"});
  test::EnvChanges env;
  for (const auto& [name, value] : opencode::launchEnv(text)) {
    env[name] = value;
  }
  auto probe = test::Child::Start({.argv = {opencode_, "debug", "config"},
                                   .dir = repo_,
                                   .env = env,
                                   .separate_err = true});
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(probe->Wait(60s));
  const std::string out = probe->Output();
  const auto start = out.find('{');
  ASSERT_NE(start, std::string::npos) << out;
  const json merged = json::parse(out.substr(start), nullptr, false);
  ASSERT_FALSE(merged.is_discarded()) << out;
  const json& options = merged["provider"]["fake"]["options"];
  EXPECT_EQ(options["chunkTimeout"], opencode::kChunkTimeout.count());
  EXPECT_TRUE(options.contains("baseURL")) << options.dump();
  EXPECT_EQ(merged["instructions"],
            (json{home_ + "/mine.md", dir_.File("routine.md")}));
  EXPECT_TRUE(merged["mcp"].contains("mine"));
  // The tool shows header values masked.
  EXPECT_TRUE(merged["mcp"]["pallmark"]["headers"].contains("Authorization"));
  EXPECT_EQ(merged["mcp"]["pallmark"]["url"], "http://127.0.0.1:9/api/mcp");
  EXPECT_EQ(merged["permission"]["*"], "allow");
  EXPECT_EQ(merged["permission"]["edit"], "deny");
  EXPECT_EQ(merged["share"], "disabled");
}

// A run ended by its context: the tool ends at once on the stop signal,
// and its shell command, in a session of its own, goes with the process
// tree.
TEST_F(OpencodeToolTest, AStoppedRunLeavesNoProcess) {
  const std::string pid_file = dir_.File("shell.pid");
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"turns",
        {{{"tool_use",
           {{{"name", "bash"},
             {"input",
              {{"command", "echo $$ > '" + pid_file + "'; sleep 300"},
               {"description", "Wait"}}}}}}}}}}));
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
  EXPECT_TRUE(tool_.ResumableSessionID(result.SessionID)) << lines.Text();
}

// Runs the tool itself with `args` in `dir`; its standard output.
std::string RunOpencode(const std::string& exe,
                        const std::vector<std::string>& args,
                        const std::string& dir) {
  platform::ProcessOptions opts;
  opts.argv = {exe};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = dir;
  opts.output = platform::OutputMode::kOutputOnly;
  auto started = platform::Process::Start(util::Context(), opts);
  EXPECT_TRUE(started.has_value());
  if (!started) {
    return "";
  }
  std::string out;
  char buf[8192];
  for (;;) {
    auto got = (*started)->ReadEither(buf, sizeof buf);
    if (!got || got->stream == platform::Stream::kNone) {
      break;
    }
    out.append(buf, got->size);
  }
  auto waited = (*started)->Wait();
  EXPECT_TRUE(waited.has_value() && platform::ExitError(*waited, {}))
      << util::Join(args, " ") << "\n"
      << out;
  return out;
}

// The sweep through the tools table, on what the real tool recorded: the
// worker's sessions of the workspace and a todo folder last updated weeks
// ago go, through the tool's own command; a recent one of the worker's
// stays and resumes, and so does the user's own in the workspace however
// old.
TEST_F(OpencodeToolTest, TheSweepTakesOnlyTheWorkersOldSessions) {
  ASSERT_NO_FATAL_FAILURE(StartBackend({{"default_text", "Done."}}));
  namespace fs = std::filesystem;
  // As the worker's: no repository, the tool's project "global".
  const std::string ws = fs::canonical(dir_.File(".")).string() + "/ws";
  const std::string todo = ws + "/.pm-worktrees/7";
  fs::create_directories(todo);
  const auto run = [&](const std::string& dir, const std::string& resume) {
    LaunchSpec spec = Spec("Hi.");
    spec.Dir = dir;
    spec.Resume = resume;
    Lines lines;
    RunResult result;
    auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
    EXPECT_TRUE(st.has_value()) << st.error().Message() << "\n" << lines.Text();
    return result.SessionID;
  };
  const std::string old_session = run(ws, "");
  const std::string in_todo = run(todo, "");
  const std::string recent = run(ws, "");
  // The user's own, with a title the tool made up.
  const std::string users_line =
      RunOpencode(opencode_, {"run", "--format", "json", "Hi."}, ws);
  const std::string users =
      json::parse(users_line.substr(0, users_line.find('\n')))["sessionID"];
  for (const std::string& id : {old_session, in_todo, recent, users}) {
    ASSERT_TRUE(tool_.ResumableSessionID(id)) << id;
  }
  // Three of them last updated 30 days ago: exported, moved back and put
  // back in the tool's place of them.
  for (const std::string& id : {old_session, in_todo, users}) {
    json session = json::parse(RunOpencode(opencode_, {"export", id}, ws));
    for (const char* when : {"created", "updated"}) {
      session["info"]["time"][when] =
          session["info"]["time"][when].get<std::int64_t>() -
          std::int64_t{30} * 24 * 3600 * 1000;
    }
    const std::string file = dir_.Write(id + ".json", session.dump());
    RunOpencode(opencode_, {"session", "delete", id}, ws);
    RunOpencode(opencode_, {"import", file}, ws);
  }
  const auto listed = [&] {
    std::vector<std::string> ids;
    auto sessions = opencode::parseSessionList(
        RunOpencode(opencode_, {"session", "list", "--format", "json"}, ws));
    EXPECT_TRUE(sessions.has_value());
    if (sessions) {
      for (const auto& s : *sessions) {
        ids.push_back(s.id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<std::string> all = {old_session, in_todo, recent, users};
  std::sort(all.begin(), all.end());
  ASSERT_EQ(listed(), all);

  const Tool* row = FindTool("opencode");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->sweep, nullptr);
  std::vector<std::string> logged;
  auto log = std::make_shared<util::Logger>(
      [] { return util::Time{}; },
      [&](std::string_view line) { logged.emplace_back(line); });
  {
    // Found on the search path, as the worker finds it.
    test::ScopedEnv path({{"PATH",
                           fs::path(opencode_).parent_path().string() + ":" +
                               platform::Getenv("PATH")}});
    row->sweep({ws + "/.",
                std::chrono::time_point_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now()) -
                    24h * 14,
                util::Context(),
                log});
  }
  std::vector<std::string> kept = {recent, users};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(listed(), kept);
  ASSERT_EQ(logged.size(), 1u) << util::Join(logged, "");
  EXPECT_NE(logged[0].find(R"(msg="old opencode sessions removed" count=2)"),
            std::string::npos)
      << logged[0];

  // The kept ones resume; the swept ones are gone for the tool too.
  EXPECT_EQ(run(ws, recent), recent);
  EXPECT_EQ(run(ws, users), users);
  LaunchSpec spec = Spec("Continue.");
  spec.Dir = ws;
  spec.Resume = old_session;
  Lines lines;
  RunResult result;
  auto st = tool_.Launch(util::Context(), spec, lines.Fn(), result);
  ASSERT_FALSE(st.has_value()) << lines.Text();
  EXPECT_TRUE(util::Is(st.error(), ErrSessionNotResumable))
      << st.error().Message();
}

}  // namespace
}  // namespace pm::harness
