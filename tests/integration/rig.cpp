/*
 * Gives a test its own folder, starts the helper programs and pm-client there as child processes,
 * and reads back what they did. Helpers start first, because their ports go into the client's
 * configuration, environment and tool settings; the choice of Wine comes before any path is
 * written for the client. Harness setups put an executable into bin/, the first entry of the
 * client's PATH, and some add variables to extra_env_, which clientEnv lays over its defaults at
 * each start. The rig owns every child and stops clients before helpers. The free functions look
 * up processes, state entries and log lines, and build seed documents.
 */
#include "integration/rig.hpp"

#include "harness/tools.hpp"
#include "support/claude_tool.hpp"
#include "support/codex_tool.hpp"
#include "support/gemini_tool.hpp"
#include "support/opencode_tool.hpp"
#include "util/json.hpp"
#include "workspace/workspace.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pm::integration {
namespace {

using namespace std::chrono_literals;

// Ends a development program: SIGTERM, then SIGKILL when it lingers.
void Stop(std::unique_ptr<Child>& child) {
  // The pointer is null when a test did not start this helper, so the destructor can call Stop for
  // both without checking.
  if (!child) {
    return;
  }
  child->Send(platform::Signal::kTerminate);
  // A non-fatal failure marks the test failed but lets the teardown go on to the next program.
  if (!child->Wait(10s)) {
    ADD_FAILURE() << "a development program ignored SIGTERM and was killed";
  }
  child.reset();
}

}  // namespace

std::optional<WindowsPrograms> FindWindowsPrograms() {
  const char* build = std::getenv("PM_WINDOWS_BUILD");
  // An empty variable counts as unset, so it does not turn into paths under the current directory.
  if (build == nullptr || *build == '\0') {
    return std::nullopt;
  }
  // StartClient runs its child in the rig's folder, where a relative build path would no longer
  // lead to the programs.
  const std::string dir = std::filesystem::absolute(build).string();
  return WindowsPrograms{
      dir + "/pm-client-windows-amd64.exe",
      dir + "/tests/fakes/pm-fake-harness.exe",
      dir + "/tests/pm-client-next.exe",
      dir + "/wineprefix",
      dir + "/tests/pm-client-exits-at-start.exe",
      dir + "/tests/pm-client-after-next.exe",
      dir + "/tests/pm-client-after-next-exits-at-start.exe"};
}

// Makes the path absolute first, then turns the separators: "/tmp/rig/bin" becomes
// "Z:\tmp\rig\bin".
std::string WinePath(const std::string& path) {
  std::string out = "Z:" + std::filesystem::absolute(path).string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string ProcessesNaming(const std::string& needle) {
  std::string found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // Entries of /proc that are not processes, and processes that end during the scan, have no
    // readable cmdline; they read as an empty string, which no non-empty needle matches.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // The kernel separates arguments with NUL bytes, and the search runs before they become
    // spaces. A needle therefore has to lie within one argument: "--port 0" finds nothing,
    // although the printed line would show it.
    if (cmdline.find(needle) != std::string::npos) {
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      found += entry.path().filename().string() + " " + cmdline + "\n";
    }
  }
  return found;
}

bool NoProcessNaming(const std::string& needle,
                     std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The scan comes before the deadline check, so even a limit of zero gets one look.
    if (ProcessesNaming(needle).empty()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// ---- Rig ----

Rig::Rig(const std::string& workspace) : workspace_(workspace) {
  std::filesystem::create_directories(Home());
  std::filesystem::create_directories(Tmp());
  std::filesystem::create_directories(BinDir());
  // The harness files setup writes: the permission rules let the tool call
  // the Pallmark MCP tools unattended.
  auto made = workspace::Materialize(Workspace(), harness::WorkspaceFiles());
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  test::MarkTrusted(Home(), Workspace());
}

Rig::~Rig() {
  // pm-client first: the server must not wait for its pooled connections.
  // An interrupt lets a client still running stop its harness and close its
  // run; one that does not end in time is killed.
  for (auto& c : clients_) {
    // All clients get the interrupt before the first wait, so they shut down side by side: two
    // that need 15 s each take about 15 s together, not 30.
    c->Send(platform::Signal::kInterrupt);
  }
  for (auto& c : clients_) {
    c->Wait(20s);
  }
  // Releases the children whether or not their wait succeeded. dir_ is the first member and so is
  // destroyed last, which keeps the folder in place until every child is gone.
  clients_.clear();
  Stop(model_);
  Stop(server_);
}

// Starts a helper on a port the system picks (--port 0) and learns the number from the file the
// helper writes. `port` is an out parameter and keeps its old value when the child cannot be
// started at all.
std::unique_ptr<Child> Rig::startTool(const std::string& program,
                                      std::vector<std::string> args,
                                      const std::string& port_file,
                                      int& port) {
  test::ChildOptions opts;
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.argv.insert(opts.argv.end(), {"--port", "0", "--port-file", port_file});
  opts.life = std::chrono::hours(1);
  auto child = Child::Start(opts);
  if (!child) {
    return nullptr;
  }
  port = static_cast<int>(ReadNumberFile(port_file, 20s));
  // The child is still returned after this failure, so the caller's member owns it and the
  // destructor stops it.
  if (port <= 0) {
    ADD_FAILURE() << program << " did not start:\n" << child->Output();
  }
  return child;
}

void Rig::StartServer(const json& seed, const std::string& downloads) {
  const std::string seed_path = dir_.Write("seed.json", seed.dump(2));
  std::vector<std::string> args = {"--token", kToken, "--seed", seed_path};
  if (!downloads.empty()) {
    args.insert(args.end(), {"--downloads", downloads});
  }
  // Sets server_port_, which WriteConfig copies into the configuration. The server must therefore
  // be started before the configuration is written, or the URL carries port 0.
  server_ = startTool(PM_DEVSERVER_BIN,
                      std::move(args),
                      dir_.File("server.port"),
                      server_port_);
}

void Rig::StartModel(const json& script) {
  const std::string script_path = dir_.Write("script.json", script.dump(2));
  // clientEnv reads model_port_ at each client start, while the Codex, Gemini and opencode setups
  // copy it when they are called, so for those three the order matters earlier.
  model_ = startTool(PM_MODEL_BACKEND_BIN,
                     {"--script", script_path, "--log", dir_.File("model.log")},
                     dir_.File("model.port"),
                     model_port_);
}

// The wrapper looks for --resume among all arguments, then lets /compact in second place override
// it, so `-p /compact --resume x` is noted as compact. PIPESTATUS[0] hands back the tool's exit
// status instead of tee's. Calls without -p replace the shell with the tool and are not recorded.
// Paths stand in single quotes in the script, so they must not contain one.
void Rig::UseRealClaude() {
  const std::string claude = test::ClaudeBinary();
  // A failed ASSERT only leaves this function; the caller needs ASSERT_NO_FATAL_FAILURE to end the
  // test.
  ASSERT_EQ(::access(claude.c_str(), X_OK), 0)
      << "the pinned Claude Code tool is missing at " << claude
      << " — run scripts/bootstrap (it installs it under .cache/claude) or "
         "set PM_CLAUDE_BIN";
  // Every run (-p) goes through tee, so the test sees exactly what the tool
  // printed, and each launch leaves its kind in launches.txt.
  const std::string script =
      "#!/bin/bash\n"
      "set -o pipefail\n"
      "if [ \"$1\" = -p ]; then\n"
      "  kind=fresh\n"
      "  for a in \"$@\"; do [ \"$a\" = --resume ] && kind=resume; done\n"
      "  [ \"$2\" = /compact ] && kind=compact\n"
      "  echo \"$kind\" >> '" +
      dir_.File("launches.txt") +
      "'\n"
      "  '" +
      claude + "' \"$@\" 2>&1 | tee -a '" + dir_.File("tool-output.txt") +
      "'\n"
      "  exit \"${PIPESTATUS[0]}\"\n"
      "fi\n"
      "exec '" +
      claude + "' \"$@\"\n";
  const std::string path = dir_.Write("bin/claude", script);
  // The client finds the tool through its PATH, which takes the execute bit.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void Rig::UseRealCodex() {
  const std::string codex = test::CodexBinary();
  ASSERT_EQ(::access(codex.c_str(), X_OK), 0)
      << "the pinned Codex CLI is missing at " << codex
      << " — run scripts/bootstrap (it installs it under .cache/codex) or "
         "set PM_CODEX_BIN";
  // The port is written into the Codex configuration just below, so a backend started later would
  // not be picked up.
  ASSERT_GT(model_port_, 0) << "start the model backend first";
  test::WriteOfflineCodexHome(Home() + "/.codex", model_port_);
  extra_env_["CODEX_HOME"] = Home() + "/.codex";
  extra_env_["FAKE_OPENAI_KEY"] = "sk-test";
  // Every run (exec) goes through tee, so the test sees exactly what the
  // tool printed, and each launch leaves its kind in codex-launches.txt.
  const std::string script =
      "#!/bin/bash\n"
      "set -o pipefail\n"
      "if [ \"$1\" = exec ]; then\n"
      "  kind=fresh\n"
      "  [ \"$2\" = resume ] && kind=resume\n"
      "  echo \"$kind\" >> '" +
      dir_.File("codex-launches.txt") +
      "'\n"
      "  '" +
      codex + "' \"$@\" 2>&1 | tee -a '" + dir_.File("codex-output.txt") +
      "'\n"
      "  exit \"${PIPESTATUS[0]}\"\n"
      "fi\n"
      "exec '" +
      codex + "' \"$@\"\n";
  // The kind depends on position here: `exec resume ...` is noted as resume, any other `exec` as
  // fresh.
  const std::string path = dir_.Write("bin/codex", script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void Rig::UseRealGemini() {
  const std::string gemini = test::GeminiBinary();
  ASSERT_EQ(::access(gemini.c_str(), X_OK), 0)
      << "the pinned Gemini CLI is missing at " << gemini
      << " — run scripts/bootstrap (it installs it under .cache/gemini) or "
         "set PM_GEMINI_BIN";
  ASSERT_GT(model_port_, 0) << "start the model backend first";
  test::WriteOfflineGeminiHome(Home());
  for (const auto& [name, value] : test::GeminiOfflineEnv(model_port_)) {
    extra_env_[name] = value;
  }
  // Only a call whose first argument is --version skips the recording.
  writeTeeWrapper("gemini", gemini, R"([ "$1" = --version ])");
}

void Rig::UseRealOpencode() {
  const std::string opencode = test::OpencodeBinary();
  ASSERT_EQ(::access(opencode.c_str(), X_OK), 0)
      << "the pinned opencode is missing at " << opencode
      << " — run scripts/bootstrap (it installs it under .cache/opencode) or "
         "set PM_OPENCODE_BIN";
  ASSERT_GT(model_port_, 0) << "start the model backend first";
  // The user's configuration names the backend as its provider.
  for (const auto& [name, value] : test::OfflineOpencodeHome(Home())) {
    // extra_env_ wins over clientEnv's defaults, so HOME and TMPDIR are left out to keep the rig's
    // own folders in force. Entries without a value are skipped as well.
    if (name != "HOME" && name != "TMPDIR" && value) {
      extra_env_[name] = *value;
    }
  }
  // This is the place under the XDG_CONFIG_HOME that clientEnv sets by default.
  dir_.Write("home/.config/opencode/opencode.json",
             test::OpencodeBackendConfig(model_port_));
  extra_env_["FAKE_LLM_KEY"] = "sk-test";
  // The test is the reverse of Gemini's: everything except `run` goes straight to the tool.
  writeTeeWrapper("opencode", opencode, R"([ "$1" != run ])");
}

// `passthrough` is pasted into the script as bash code, giving for example `if [ "$1" = --version
// ]; then exec '<tool>' "$@"; fi`. The output file is appended to, so it gathers all recorded runs
// of the test.
void Rig::writeTeeWrapper(const std::string& name,
                          const std::string& tool,
                          const std::string& passthrough) {
  const std::string script =
      "#!/bin/bash\n"
      "set -o pipefail\n"
      "if " +
      passthrough + "; then exec '" + tool +
      "' \"$@\"; fi\n"
      "'" +
      tool + "' \"$@\" 2>&1 | tee -a '" + dir_.File(name + "-output.txt") +
      "'\n"
      "exit \"${PIPESTATUS[0]}\"\n";
  const std::string path = dir_.Write("bin/" + name, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void Rig::UseFakeHarness(const std::string& control) {
  // The choice is made at the time of the call, so UseWine has to come first.
  if (wine_) {
    // The Windows fake harness answers the version probe itself and reads
    // claude.control beside claude.exe.
    std::filesystem::copy_file(
        wine_->fake_harness,
        dir_.File("bin/claude.exe"),
        std::filesystem::copy_options::overwrite_existing);
    // The line feed in front keeps the version entry on its own line when `control` does not end
    // with one.
    dir_.Write("bin/claude.control",
               control + "\nversion 2.1.328 (Claude Code)\n");
    return;
  }
  // The fake harness plays its script for every invocation; the version
  // probe of harness detection gets a real version line instead. Started
  // under this script's name, it reads bin/claude.control.
  const std::string script =
      "#!/bin/bash\n"
      "if [ \"$1\" = --version ]; then echo '2.1.328 (Claude Code)'; exit 0; "
      "fi\n"
      "exec -a \"$0\" '" PM_FAKE_HARNESS_BIN "' \"$@\"\n";
  // `exec -a "$0"` passes the script's own path as the program name, which is how the harness
  // finds the control file next to it.
  const std::string path = dir_.Write("bin/claude", script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  dir_.Write("bin/claude.control", control);
}

std::string Rig::ServerURL() const {
  return "http://127.0.0.1:" + std::to_string(server_port_);
}

// Affects only what is written or started afterwards: a configuration written earlier keeps its
// Linux workspace path.
void Rig::UseWine(WindowsPrograms programs) { wine_ = std::move(programs); }

// Has no effect while Wine is in use, since StartClient then takes the client from wine_.
void Rig::UseClient(const std::string& path) { client_ = path; }

// Applies to clients started later. A name set twice keeps its last value, and a default of
// clientEnv such as PATH can be replaced this way.
void Rig::SetClientEnv(const std::string& name, const std::string& value) {
  extra_env_[name] = value;
}

std::string Rig::ClientPath(const std::string& path) const {
  return wine_ ? WinePath(path) : path;
}

std::string Rig::WriteConfig(int concurrency,
                             int interval_minutes,
                             const json& overrides) {
  json doc = {
      {"server_url", ServerURL()},
      {"token", kToken},
      {"workspace", ClientPath(Workspace())},
      {"harness", "claude-code"},
      {"interval_minutes", interval_minutes},
      {"concurrency", concurrency},
      {"auto_update", false},
      // A stop ends the runs at once, as the tests of a stop mid-run
      // expect; the tests of the drain set their own drain time.
      {"drain_minutes", 0},
  };
  // Replaces whole top-level entries: {"drain_minutes": 2} changes just that entry, but an object
  // given as a value is not merged with an earlier one.
  doc.update(overrides);
  // The file name is fixed, so a second call overwrites the first configuration and later clients
  // read the new one.
  config_path_ = dir_.Write("config.json", doc.dump(2));
  return config_path_;
}

test::EnvChanges Rig::clientEnv() const {
  test::EnvChanges env = {
      {"HOME", Home()},
      {"PATH", BinDir() + ":/usr/bin:/bin"},
      {"TMPDIR", Tmp()},
      {"XDG_CONFIG_HOME", Home() + "/.config"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_MAX_RETRIES", "2"},
      {"ANTHROPIC_API_KEY", "sk-test"},
  };
  // Nothing may leave the machine: without a model backend the tool's model
  // address is a closed loopback port.
  env["ANTHROPIC_BASE_URL"] =
      "http://127.0.0.1:" + std::to_string(model_port_ > 0 ? model_port_ : 9);
  // A Windows program cannot use the colon-separated PATH above, so bin/ is passed again in
  // Windows form.
  if (wine_) {
    env["WINEPREFIX"] = wine_->wine_prefix;
    env["WINEDEBUG"] = "-all";
    env["WINEPATH"] = WinePath(BinDir());
  }
  // Comes last so that the values of a test or harness setup win over everything set above.
  for (const auto& [name, value] : extra_env_) {
    env[name] = value;
  }
  return env;
}

Child* Rig::StartClient(std::vector<std::string> args,
                        std::chrono::seconds limit) {
  // The default configuration takes the server's port, so the server must be running by now.
  if (config_path_.empty()) {
    WriteConfig();
  }
  test::ChildOptions opts;
  // Wine runs in place of its starter (exec), so the child's process id is
  // the Windows program's, and a signal to it reaches the program's console
  // handler.
  opts.argv = wine_ ? std::vector<std::string>{"wine", wine_->client}
                    : std::vector<std::string>{client_};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.argv.insert(opts.argv.end(), {"--config", ClientPath(config_path_)});
  opts.dir = dir_.path().string();
  opts.env = clientEnv();
  opts.life = limit;
  auto child = Child::Start(opts);
  if (!child) {
    return nullptr;
  }
  // The vector holds pointers, so the returned Child stays valid when more clients are added,
  // until the rig is destroyed.
  clients_.push_back(std::move(child));
  return clients_.back().get();
}

std::string Rig::RunClient(std::vector<std::string> args,
                           std::optional<platform::ExitStatus>& status,
                           std::chrono::seconds limit) {
  // Clears a value left from an earlier run, so an empty status afterwards means that the client
  // did not start or did not end in time.
  status.reset();
  Child* c = StartClient(std::move(args), limit);
  if (c == nullptr) {
    return "";
  }
  status = c->Wait(limit);
  // Only a timeout under Wine is recorded as a failure here; otherwise the caller has to look at
  // `status`.
  if (!status && wine_) {
    ADD_FAILURE() << "pm-client under Wine did not end within " << limit.count()
                  << " s; Windows programs then running:\n"
                  << ProcessesNaming(".exe");
  }
  return c->Output();
}

json Rig::State() const {
  httplib::Client cli("127.0.0.1", server_port_);
  cli.set_read_timeout(30, 0);
  auto res = cli.Get("/_dev/state");
  // What a test reads of a state it could not get: empty lists.
  const json none = {{"runs", json::array()},
                     {"todos", json::array()},
                     {"mcp_calls", json::array()},
                     {"requests", json::array()},
                     {"faults", json::array()}};
  // Without an HTTP answer `res` is empty, so it is tested before its status is read.
  if (!res || res->status != 200) {
    ADD_FAILURE() << "GET /_dev/state failed";
    return none;
  }
  // The leading :: is needed because plain `json` names the nlohmann type in this namespace.
  auto doc = ::pm::json::Parse(res->body);
  if (!doc) {
    ADD_FAILURE() << "GET /_dev/state: " << doc.error().Message();
    return none;
  }
  return *doc;
}

bool Rig::PostDev(const std::string& path, const json& body) const {
  httplib::Client cli("127.0.0.1", server_port_);
  auto res = cli.Post(path, body.dump(), "application/json");
  // Records no test failure, unlike State, so the caller must check the result.
  return res && res->status >= 200 && res->status < 300;
}

// Counts occurrences that do not overlap: "aa" is found once in "aaa". `needle` must not be empty,
// as the search would then stay at one position.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Empty lines inside the text are kept, but a final line feed adds none: "a\n\nb\n" gives "a", ""
// and "b". A carriage return stays at the end of its line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool WaitForRestartAfterUpdate(const Child& client,
                               std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string log = client.Output();
    // Output() is searched from its beginning each time, so the first loop start is the old
    // program's and the second the new one's.
    if (Count(log, "msg=\"run loop started\"") >= 2 &&
        Count(log, "msg=\"no newer release\"") >= 1) {
      return true;
    }
    // A client that has ended cannot restart any more, so the wait stops early. The process the
    // test started must therefore stay alive across the update.
    if (std::chrono::steady_clock::now() > until || !client.Running()) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<std::string> LogLines(const std::string& log,
                                  const std::string& msg) {
  std::vector<std::string> out;
  std::istringstream in(log);
  // The log quotes a message only when needed, so both forms are searched. The closing space keeps
  // "start" from matching msg=started, and the leading one keeps out keys that merely end in msg.
  const std::string bare = " msg=" + msg + " ";
  const std::string quoted = " msg=\"" + msg + "\"";
  for (std::string line; std::getline(in, line);) {
    // The added space lets an unquoted message match at the very end of a line.
    if ((line + " ").find(bare) != std::string::npos ||
        line.find(quoted) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

namespace {

// The result points into `state`, so the caller must keep that document alive and unchanged; a
// pointer taken from a temporary such as State() dangles after the statement.
const json* findByID(const json& state,
                     const char* list,
                     const std::string& id) {
  const auto it = state.find(list);
  if (it == state.end() || !it->is_array()) {
    return nullptr;
  }
  for (const auto& item : *it) {
    // An entry without an id is read as having an empty one, so it is passed over unless `id` is
    // empty too.
    if (item.value("id", "") == id) {
      return &item;
    }
  }
  return nullptr;
}

}  // namespace

const json* FindRun(const json& state, const std::string& id) {
  return findByID(state, "runs", id);
}

const json* FindTodo(const json& state, const std::string& id) {
  return findByID(state, "todos", id);
}

json Seed(const std::vector<json>& todos) {
  return {{"settings",
           {{"pre_prompt", "Keep changes small."},
            {"harness", ""},
            {"model", ""},
            {"effort", ""}}},
          {"project", {{"id", "shop"}, {"name", "Shop"}}},
          {"todos", todos},
          {"runs", json::array()}};
}

// The texts come from the id: AiTodo("t1") is titled "Task t1", has status "new" and the
// instructions "Do task t1."
json AiTodo(const std::string& id, const std::string& status) {
  return {{"id", id},
          {"title", "Task " + id},
          {"status", status},
          {"ai_task", true},
          {"ai_ready", true},
          {"ai_instructions", "Do task " + id + "."}};
}

}  // namespace pm::integration
