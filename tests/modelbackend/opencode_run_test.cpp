// Runs of the real opencode (the pinned copy) against the model backend's
// Chat Completions API, offline: its provider is the scripted backend, its
// MCP server the development server, its home and configuration folders
// throwaway ones inside the test's folder, and the Pallmark server's bearer
// only in the tool's environment. A run takes about two seconds, so these
// tests are few and each checks much.
#include "support/child.hpp"
#include "support/git_repo.hpp"
#include "support/opencode_tool.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_program.hpp"

namespace pm::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kPallmarkToken = "opencode-agent-token-9c2f";

std::vector<json> Events(const std::string& out) {
  std::vector<json> events;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) {
      end = out.size();
    }
    json event = json::parse(out.substr(pos, end - pos), nullptr, false);
    EXPECT_FALSE(event.is_discarded())
        << "not a JSON line: " << out.substr(pos, end - pos);
    if (!event.is_discarded()) {
      events.push_back(std::move(event));
    }
    pos = end + 1;
  }
  return events;
}

std::vector<std::string> Types(const std::vector<json>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) {
    types.push_back(e.value("type", ""));
  }
  return types;
}

std::vector<std::string> Texts(const std::vector<json>& events) {
  std::vector<std::string> texts;
  for (const auto& e : events) {
    if (e.value("type", "") == "text") {
      texts.push_back(e["part"]["text"].get<std::string>());
    }
  }
  return texts;
}

// The requests that took a turn of the script (the agent's model requests).
std::vector<json> AgentTurns(const TempDir& dir) {
  std::vector<json> turns;
  for (json& entry : ModelRequests(dir)) {
    if (entry["kind"] == "turn") {
      turns.push_back(std::move(entry["body"]));
    }
  }
  return turns;
}

// Every text of a model request's messages of `role`, in order.
std::vector<std::string> MessageTexts(const json& body,
                                      const std::string& role) {
  std::vector<std::string> texts;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != role) {
      continue;
    }
    if (m["content"].is_string()) {
      texts.push_back(m["content"].get<std::string>());
    } else {
      for (const auto& part : m["content"]) {
        texts.push_back(part.value("text", ""));
      }
    }
  }
  return texts;
}

class OpencodeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opencode_ = OpencodeBinary();
    if (::access(opencode_.c_str(), X_OK) != 0) {
      FAIL() << "the pinned opencode is missing at " << opencode_
             << " — run the project's bootstrap (it installs it under "
                ".cache/opencode) or set PM_OPENCODE_BIN";
    }
    repo_ = dir_.File("repo");
    MakeRepo(repo_);
    env_ = OfflineOpencodeHome(dir_.File("home"));
  }

  void StartBackend(const json& chat) {
    backend_ = StartModelBackend(dir_, {{"chat", chat}});
    ASSERT_GT(backend_->port(), 0);
  }

  // The development server with one new AI todo, 7, taking the bearer
  // kPallmarkToken.
  void StartServer() {
    const json seed = {{"settings", json::object()},
                       {"todos",
                        {{{"id", "7"},
                          {"title", "a todo"},
                          {"status", "new"},
                          {"ai_task", true},
                          {"ai_ready", true}}}},
                       {"runs", json::array()}};
    server_ = std::make_unique<LoopbackProgram>(
        dir_,
        "server",
        std::vector<std::string>{PM_DEVSERVER_BIN,
                                 "--token",
                                 kPallmarkToken,
                                 "--seed",
                                 dir_.Write("seed.json", seed.dump())});
    ASSERT_GT(server_->port(), 0);
  }

  // What a worker adds per launch: the Pallmark MCP server with the bearer
  // read from the tool's environment, and every permission granted.
  json LaunchAdditions() const {
    return {
        {"permission", {{"*", "allow"}}},
        {"mcp",
         {{"pallmark",
           {{"type", "remote"},
            {"url", server_->URL() + "/api/mcp"},
            {"headers", {{"Authorization", "Bearer {env:PALLMARK_MCP_TOKEN}"}}},
            {"oauth", false}}}}}};
  }

  // Runs `opencode args...` in `cwd` with `prompt` on its standard input
  // (then closed), the backend's provider and `config` per launch
  // (OPENCODE_CONFIG_CONTENT), and nothing of our environment but PATH.
  ChildResult Run(std::vector<std::string> args,
                  const std::string& prompt,
                  const std::string& cwd,
                  const json& config) {
    json content = json::parse(OpencodeBackendConfig(backend_->port()));
    content.merge_patch(config);
    EnvChanges env = env_;
    env["PATH"] = Getenv("PATH");
    env["FAKE_LLM_KEY"] = "sk-test";
    env["PALLMARK_MCP_TOKEN"] = kPallmarkToken;
    env["OPENCODE_CONFIG_CONTENT"] = content.dump();
    args.insert(args.begin(), opencode_);
    return RunChild({.argv = args,
                     .dir = cwd,
                     .env = env,
                     .only_env = true,
                     .separate_err = true},
                    90s,
                    prompt);
  }

  json ServerState() const {
    httplib::Client cli("127.0.0.1", static_cast<int>(server_->port()));
    auto res = cli.Get("/_dev/state");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET /_dev/state failed";
      return json::object();
    }
    return json::parse(res->body);
  }

  TempDir dir_;
  std::string opencode_;
  std::string repo_;
  EnvChanges env_;
  std::unique_ptr<LoopbackProgram> backend_;
  std::unique_ptr<LoopbackProgram> server_;
};

TEST_F(OpencodeRunTest, RecordsItselfThroughPallmarkThenResumesFromElsewhere) {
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

  // Blanks and quotes reach the model as written: the prompt goes on
  // standard input (an argument's words with blanks would be quoted).
  const std::string prompt = "Work on todo 7 \"now\", please.";
  const ChildResult first =
      Run({"run", "--format", "json", "--title", "todo 7"},
          prompt,
          repo_,
          LaunchAdditions());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::vector<json> events = Events(first.out);
  EXPECT_EQ(Types(events),
            (std::vector<std::string>{"step_start",
                                      "text",
                                      "tool_use",
                                      "step_finish",
                                      "step_start",
                                      "text",
                                      "step_finish"}))
      << first.out;
  ASSERT_FALSE(events.empty());
  const std::string session = events[0].value("sessionID", "");
  EXPECT_EQ(session.rfind("ses_", 0), 0U) << session;
  double cost = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.value("sessionID", ""), session) << e.dump();
    if (e["type"] == "tool_use") {
      EXPECT_EQ(e["part"]["tool"], "pallmark_set_todo_agent");
      EXPECT_EQ(e["part"]["state"]["status"], "completed") << e.dump();
    }
    if (e["type"] == "step_finish") {
      // Per model request: prompt 1000 of which 200 cached, completion 50
      // of which 10 reasoning.
      EXPECT_EQ(
          e["part"]["tokens"],
          json::parse(R"({"total":1050,"input":800,"output":40,)"
                      R"("reasoning":10,"cache":{"write":0,"read":200}})"));
      cost += e["part"].value("cost", 0.0);
    }
  }
  EXPECT_NEAR(cost, 2 * 0.00321, 1e-9);
  EXPECT_EQ(
      Texts(events),
      (std::vector<std::string>{"Recording myself.", "Todo 7 is recorded."}));

  std::vector<json> turns = AgentTurns(dir_);
  ASSERT_EQ(turns.size(), 2U);
  EXPECT_EQ(ModelRequests(dir_).size(), 2U) << "--title asks for no title";
  EXPECT_EQ(MessageTexts(turns[0], "user"), std::vector<std::string>{prompt});

  const json state = ServerState();
  ASSERT_EQ(state["todos"].size(), 1U);
  EXPECT_EQ(state["todos"][0]["agent"], "opencode");
  EXPECT_EQ(state["todos"][0]["agent_model"], "fake/fake-model");
  ASSERT_EQ(state["mcp_calls"].size(), 1U) << state["mcp_calls"].dump();
  EXPECT_EQ(state["mcp_calls"][0]["tool"], "set_todo_agent");
  EXPECT_EQ(state["mcp_calls"][0]["client"], "opencode");
  EXPECT_FALSE(state["mcp_calls"][0]["is_error"].get<bool>());

  // The bearer stayed in the tool's memory: no file it wrote holds it.
  for (const auto* root : {"home", "repo"}) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(dir_.File(root))) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(ReadFile(entry.path()).find(kPallmarkToken),
                  std::string::npos)
            << entry.path();
      }
    }
  }

  // From another folder the session resumes with --dir naming the folder
  // it ran in, with its history.
  const std::string elsewhere = dir_.File("elsewhere");
  std::filesystem::create_directories(elsewhere);
  const ChildResult resumed =
      Run({"run", "--format", "json", "-s", session, "--dir", repo_},
          "Go on.",
          elsewhere,
          LaunchAdditions());
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  const std::vector<json> again = Events(resumed.out);
  EXPECT_EQ(Texts(again), std::vector<std::string>{"Continuing."});
  for (const auto& e : again) {
    EXPECT_EQ(e.value("sessionID", ""), session) << e.dump();
  }
  turns = AgentTurns(dir_);
  ASSERT_EQ(turns.size(), 3U);
  EXPECT_EQ(MessageTexts(turns[2], "user"),
            (std::vector<std::string>{prompt, "Go on."}));
  const std::vector<std::string> said = MessageTexts(turns[2], "assistant");
  EXPECT_NE(std::find(said.begin(), said.end(), "Todo 7 is recorded."),
            said.end());

  // An unknown session: exit 1 and nothing on standard output.
  const ChildResult unknown = Run({"run",
                                   "--format",
                                   "json",
                                   "-s",
                                   "ses_00000000000000000000000000",
                                   "--dir",
                                   repo_},
                                  "Go on.",
                                  repo_,
                                  LaunchAdditions());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("Session not found"), std::string::npos)
      << unknown.err;
  EXPECT_EQ(AgentTurns(dir_).size(), 3U);
}

// The user's own configuration (here its provider, instructions and
// permission rules) stays in force, and the launch's additions come on top:
// both instruction files reach the model, the Pallmark tools are offered,
// the user's file is not written. A user's rule that asks before bash runs
// outlasts the launch's "*": "allow" (rules are matched in order, and the
// user's come first), so in `run` the call is rejected and the run still
// exits 0; --auto grants it.
TEST_F(OpencodeRunTest, UserConfigurationAndLaunchAdditionsMerge) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string user_rules =
      dir_.Write("user-rules.md", "USER-RULES-MARKER: keep it short.\n");
  const std::string routine =
      dir_.Write("routine.md", "WORKER-ROUTINE-MARKER: follow the routine.\n");

  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    const char* bash_status;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"asked permission is rejected", {}, "error", {}},
      {"--auto grants it", {"--auto"}, "completed", {"Ran it."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.reset();
    std::filesystem::remove(dir_.File("model.log"));
    ASSERT_NO_FATAL_FAILURE(
        StartBackend({{"turns",
                       {{{"tool_use",
                          {{{"name", "bash"},
                            {"input",
                             {{"command", "echo hi-from-bash"},
                              {"description", "Say hi"}}}}}}},
                        {{"text", "Ran it."}}}}}));
    // The user's file names the provider; the launch names only additions.
    json user = json::parse(OpencodeBackendConfig(backend_->port()));
    user["instructions"] = {user_rules};
    user["permission"] = {{"*", "ask"}, {"bash", "ask"}};
    const std::string user_file =
        dir_.Write("home/.config/opencode/opencode.json", user.dump(2));
    json additions = LaunchAdditions();
    additions["instructions"] = {routine};
    additions["share"] = "disabled";
    additions["autoupdate"] = false;

    // Run() lays the backend's provider under the additions; here the
    // user's file must carry it alone.
    EnvChanges env = env_;
    env["PATH"] = Getenv("PATH");
    env["FAKE_LLM_KEY"] = "sk-test";
    env["PALLMARK_MCP_TOKEN"] = kPallmarkToken;
    env["OPENCODE_CONFIG_CONTENT"] = additions.dump();
    std::vector<std::string> argv = {
        opencode_, "run", "--format", "json", "--title", "merge"};
    argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
    const ChildResult run = RunChild({.argv = argv,
                                      .dir = repo_,
                                      .env = env,
                                      .only_env = true,
                                      .separate_err = true},
                                     90s,
                                     "Run bash.");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<json> events = Events(run.out);
    std::string bash_status;
    for (const auto& e : events) {
      if (e["type"] == "tool_use" && e["part"]["tool"] == "bash") {
        bash_status = e["part"]["state"]["status"].get<std::string>();
      }
    }
    EXPECT_EQ(bash_status, c.bash_status) << run.out << run.err;
    EXPECT_EQ(Texts(events), c.texts);

    const std::vector<json> turns = AgentTurns(dir_);
    ASSERT_FALSE(turns.empty());
    const std::string system = MessageTexts(turns[0], "system").at(0);
    EXPECT_NE(system.find("USER-RULES-MARKER"), std::string::npos);
    EXPECT_NE(system.find("WORKER-ROUTINE-MARKER"), std::string::npos);
    std::vector<std::string> tools;
    for (const auto& t : turns[0]["tools"]) {
      tools.push_back(t["function"]["name"].get<std::string>());
    }
    EXPECT_NE(std::find(tools.begin(), tools.end(), "pallmark_set_todo_agent"),
              tools.end());
    EXPECT_EQ(ReadFile(user_file), user.dump(2)) << "the user's file changed";
  }
}

// A usage limit: after its retries the tool prints one error line with the
// status and the answer's headers, which tell when the limit resets.
TEST_F(OpencodeRunTest, RateLimitEndsTheRunWithStatusAndHeaders) {
  ASSERT_NO_FATAL_FAILURE(StartBackend(
      {{"turns",
        {{{"http_error", 429},
          {"repeat", 6},
          {"headers",
           {{"retry-after", "0"}, {"x-ratelimit-reset-requests", "7m12s"}}},
          {"error",
           {{"message", "You exceeded your current quota"},
            {"type", "insufficient_quota"},
            {"code", "insufficient_quota"}}}}}}}));
  const ChildResult run = Run({"run", "--format", "json", "--title", "limit"},
                              "Say hello.",
                              repo_,
                              json::object());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<json> events = Events(run.out);
  ASSERT_FALSE(events.empty()) << run.err;
  const json& last = events.back();
  ASSERT_EQ(last.value("type", ""), "error") << run.out;
  EXPECT_EQ(last["error"]["name"], "APIError");
  const json& data = last["error"]["data"];
  EXPECT_EQ(data["statusCode"], 429);
  EXPECT_EQ(data["message"], "You exceeded your current quota");
  EXPECT_EQ(data["responseHeaders"]["retry-after"], "0");
  EXPECT_EQ(data["responseHeaders"]["x-ratelimit-reset-requests"], "7m12s");
  EXPECT_EQ(AgentTurns(dir_).size(), 6U) << "a try and five retries";
}

}  // namespace
}  // namespace pm::test
