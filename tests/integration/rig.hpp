#pragma once

// The rig of the black-box tests: the built pm-client program run as a child
// process against a pm-devserver and, for the real Claude Code tool, a
// pm-model-backend, each in a throwaway folder with its own HOME, workspace
// and search path.

#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "util/context.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::integration {

using nlohmann::json;
using test::Child;
using test::ProcessGone;
using test::ReadNumberFile;

// The cross-built Windows programs and the Wine prefix they run in.
struct WindowsPrograms {
  std::string client;        // pm-client-windows-amd64.exe
  std::string fake_harness;  // pm-fake-harness.exe
  std::string client_next;   // the same program as release 0.14.0
  std::string wine_prefix;
  // A release 0.14.0 whose worker ends at once.
  std::string client_exits_at_start;
  std::string client_after_next;  // the same program as release 0.15.0
  // A release 0.15.0 whose worker ends at once.
  std::string client_after_next_exits_at_start;
};
// Found in the mingw build folder named by $PM_WINDOWS_BUILD (which
// scripts/test-windows sets, after creating the prefix); nothing without it.
std::optional<WindowsPrograms> FindWindowsPrograms();
// `path` as a Windows program under Wine names it: drive Z: is the root.
std::string WinePath(const std::string& path);
// The processes whose command line holds `needle`: one line each, the
// process id and the command line.
std::string ProcessesNaming(const std::string& needle);
// True once no process whose command line holds `needle` is left (Wine
// shows a Windows program's own path there), polling up to `limit`.
bool NoProcessNaming(const std::string& needle,
                     std::chrono::milliseconds limit);

// One test's world. The destructor ends pm-client runs first, then the
// model backend and the server, each by its process id.
class Rig {
 public:
  static constexpr const char* kToken = "e2e-agent-token-6c1f";

  // `workspace` names the workspace folder inside the rig's folder.
  explicit Rig(const std::string& workspace = "workspace");
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Starts pm-devserver with `seed` (a seed document), serving the files of
  // `downloads` (a folder) when given. Call once, under
  // ASSERT_NO_FATAL_FAILURE.
  void StartServer(const json& seed, const std::string& downloads = "");
  // Starts pm-model-backend with `script` and points the tool at it (under
  // ASSERT_NO_FATAL_FAILURE).
  void StartModel(const json& script);
  // Puts the real Claude Code tool on the search path as `claude`, behind
  // a wrapper that copies each run's output to tool-output.txt and notes
  // each launch (fresh, resume or compact) in launches.txt.
  void UseRealClaude();
  // Puts the real Codex CLI on the search path as `codex`, behind a wrapper
  // that copies each run's output to codex-output.txt and notes each launch
  // (fresh or resume) in codex-launches.txt, with a throwaway CODEX_HOME
  // whose configuration points it at the model backend (StartModel first)
  // and turns off everything else that would reach the network.
  void UseRealCodex();
  // Puts the real Gemini CLI on the search path as `gemini`, behind a
  // wrapper that copies each run's output to gemini-output.txt, with
  // settings in the throwaway HOME and an environment that point it at the
  // model backend (StartModel first) and turn off everything else that
  // would reach the network.
  void UseRealGemini();
  // Puts the real opencode on the search path as `opencode`, behind a
  // wrapper that copies each run's output to opencode-output.txt, with a
  // throwaway configuration folder whose user configuration names the model
  // backend (StartModel first) as its provider, and the switches that turn
  // off everything else that would reach the network.
  void UseRealOpencode();
  // Puts the fake harness on the search path as `claude`, playing `control`.
  void UseFakeHarness(const std::string& control);
  // Runs the Windows build of pm-client under Wine from here on: paths in
  // its configuration and arguments are Windows paths, its search path is
  // bin/ (WINEPATH), and the fake harness is bin/claude.exe.
  void UseWine(WindowsPrograms programs);
  // Runs the Linux program at `path` instead of the build's pm-client (a
  // copy a test lets replace itself).
  void UseClient(const std::string& path);
  // Sets an environment variable for pm-client (and so for its harness).
  void SetClientEnv(const std::string& name, const std::string& value);
  // Writes the configuration file (automatic updates off), with the entries
  // of `overrides` laid over the defaults; returns its path.
  std::string WriteConfig(int concurrency = 1,
                          int interval_minutes = 5,
                          const json& overrides = json::object());

  // Starts `pm-client <args...> --config <file>` in the rig's environment
  // (writing the default configuration if none was written); null when it
  // cannot start (a test failure is recorded).
  Child* StartClient(std::vector<std::string> args,
                     std::chrono::seconds limit = std::chrono::seconds(240));
  // Runs it to its end (at most `limit`; killed then and `status` left
  // empty) and returns its output (standard error and output together).
  std::string RunClient(std::vector<std::string> args,
                        std::optional<platform::ExitStatus>& status,
                        std::chrono::seconds limit = std::chrono::seconds(240));

  // `path` as pm-client names it: a Windows path under Wine.
  [[nodiscard]] std::string ClientPath(const std::string& path) const;

  // GET /_dev/state of the server.
  json State() const;
  // POST to a /_dev/ path of the server; true on a 2xx answer.
  bool PostDev(const std::string& path, const json& body) const;

  [[nodiscard]] const test::TempDir& dir() const { return dir_; }
  [[nodiscard]] std::string Home() const { return dir_.File("home"); }
  [[nodiscard]] std::string Workspace() const { return dir_.File(workspace_); }
  [[nodiscard]] std::string Tmp() const { return dir_.File("tmp"); }
  [[nodiscard]] std::string BinDir() const { return dir_.File("bin"); }
  [[nodiscard]] std::string LockPath() const {
    return Workspace() + "/.pm-client.lock";
  }
  [[nodiscard]] std::string ServerURL() const;
  [[nodiscard]] int ServerPort() const { return server_port_; }

 private:
  // Writes bin/<name>: `tool` behind a wrapper that copies what each of its
  // runs prints (standard error merged) to <name>-output.txt; a call for
  // which `passthrough` (a bash test of the arguments) holds goes to the
  // tool directly.
  void writeTeeWrapper(const std::string& name,
                       const std::string& tool,
                       const std::string& passthrough);
  std::unique_ptr<Child> startTool(const std::string& program,
                                   std::vector<std::string> args,
                                   const std::string& port_file,
                                   int& port);
  test::EnvChanges clientEnv() const;

  test::TempDir dir_;
  std::string workspace_;
  std::optional<WindowsPrograms> wine_;
  std::string client_ = PM_CLIENT_BIN;
  test::EnvChanges extra_env_;
  std::string config_path_;
  std::unique_ptr<Child> server_;
  int server_port_ = 0;
  std::unique_ptr<Child> model_;
  int model_port_ = 0;
  std::vector<std::unique_ptr<Child>> clients_;
};

// How often `needle` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& needle);
// `text` cut into lines, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);
// Waits until the output of `client` shows that it restarted into a release
// it installed: two loop starts, and one check that found nothing newer (the
// new program's own). False after `limit`.
bool WaitForRestartAfterUpdate(const Child& client, std::chrono::seconds limit);

// The text of the log records whose message is `msg` (whole lines).
std::vector<std::string> LogLines(const std::string& log,
                                  const std::string& msg);

// The run of `state` with the id `id`, or null.
const json* FindRun(const json& state, const std::string& id);
// The todo of `state` with the id `id`, or null.
const json* FindTodo(const json& state, const std::string& id);

// A seed document: no runs, account settings without harness choice, and
// `todos`.
json Seed(const std::vector<json>& todos);
// One AI todo, flagged and ready, with `status`.
json AiTodo(const std::string& id, const std::string& status = "new");

}  // namespace pm::integration
