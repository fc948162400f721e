// pm-client verify: checks what a worker needs, one line per check, and
// fails (status 1) when any check failed. It changes nothing: the only file
// it writes is a probe in the workspace, removed at once.
#include "api/client.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "config/config.hpp"
#include "harness/detect.hpp"
#include "harness/harness.hpp"
#include "platform/files.hpp"
#include "platform/http_listener.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "runner/lock.hpp"
#include "runner/worker_state.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace pm::cli {
namespace {

using namespace std::chrono_literals;

// Bounds each `--version` call, for git and for a harness, so that a program that hangs cannot
// stall the command. With git and two harnesses to check, this limit and the next add up to 10 + 2
// × (10 + 20) = 70 seconds.
constexpr auto kProbeTimeout = 10s;
constexpr auto kMCPProbeTimeout = 20s;
constexpr std::string_view kClaudeCode = "claude-code";

// Prints the checks' lines and remembers whether one failed.
class Report {
 public:
  // Keeps a reference, so the stream must outlive the report; std::cout does.
  explicit Report(std::ostream& stream) : out(stream) {}
  void Ok(std::string_view check, std::string_view detail) {
    line("ok", check, detail, "");
  }
  // Leaves `failed` alone: a run with warnings only still ends in success.
  void Warning(std::string_view check,
               std::string_view detail,
               std::string_view fix = "") {
    line("warning", check, detail, fix);
  }
  void Failed(std::string_view check,
              std::string_view detail,
              std::string_view fix) {
    // Nothing sets this back, so one failed check decides the result whatever passes after it.
    failed = true;
    line("failed", check, detail, fix);
  }
  [[nodiscard]] bool AnyFailed() const { return failed; }

 private:
  void line(std::string_view status,
            std::string_view check,
            std::string_view detail,
            std::string_view fix) {
    std::string text(status);
    // Pads the status to 9 columns and the check to 12, so the details line up: "ok" gets 7
    // spaces, "warning" 2. A text that fills its column still gets one space, so the words never
    // run together.
    text.append(status.size() < 9 ? 9 - status.size() : 1, ' ');
    text += check;
    text.append(check.size() < 12 ? 12 - check.size() : 1, ' ');
    // Text from outside (server errors, tool output) is shown escaped.
    text += util::EscapeUnprintable(detail);
    text += '\n';
    if (!fix.empty()) {
      text += "  → ";
      text += fix;
      text += '\n';
    }
    // Flushed line by line, so results show while a later, slower check is still running.
    out << text << std::flush;
  }
  std::ostream& out;
  bool failed = false;
};

// Gives the configuration back whenever it can be read and parsed, even if a failure was reported
// on the way; only an unreadable or unparsable file yields nothing and ends the checks.
std::optional<config::Config> CheckConfig(Report& r, const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    r.Failed("config",
             "cannot read " + path + ": " + data.error().Message(),
             "run \"pm-client setup\" first, or name the file with --config");
    return std::nullopt;
  }
  auto cfg = config::Parse(*data, path);
  if (!cfg) {
    r.Failed("config",
             cfg.error().Message(),
             "correct the file, or run \"pm-client setup\" again");
    return std::nullopt;
  }
  // Looks at the raw text again, because the keys reported here are ones the program ignores. They
  // earn a warning, not a failure.
  const std::vector<std::string> unknown = config::UnknownKeys(*data);
  if (unknown.empty()) {
    r.Ok("config", path);
  } else {
    r.Warning("config",
              "unknown keys, ignored: " + util::Join(unknown, ", "),
              "correct or remove them in " + path);
  }
  // An empty address skips this check. A bad one marks the run as failed but does not return, so
  // the server, workspace and harness are still checked; the file then has two "config" lines, one
  // from above and this one.
  if (!cfg->ListenAddress.empty()) {
    if (auto a = platform::ParseLoopbackAddress(cfg->ListenAddress); !a) {
      r.Failed("config",
               a.error().Message(),
               "set listen_address to 127.0.0.1:PORT, or remove it");
    }
  }
  return *cfg;
}

// Returns the account's settings, which HarnessNames uses to find a second harness to check.
// Without them only the configured harness is checked.
std::optional<api::Settings> CheckServer(Report& r, const config::Config& cfg) {
  const api::Client client(cfg.ServerURL, cfg.Token);
  auto settings = client.Settings(util::Context());
  if (settings) {
    r.Ok("server", cfg.ServerURL + " accepts the token");
    return *settings;
  }
  // Null when the error holds no HTTP answer, which is what separates the three cases below: 401
  // or 403 blames the token, another status such as 500 blames the server, and no status at all
  // means it was not reached.
  const auto* refusal = util::As<api::HttpError>(settings.error());
  if (refusal != nullptr &&
      (refusal->Status == 401 || refusal->Status == 403)) {
    r.Failed("token",
             "the server refused the token: " + settings.error().Message(),
             "create a new token under Profile → Agent access, then run "
             "\"pm-client setup\"");
  } else if (refusal != nullptr) {
    r.Failed("server",
             cfg.ServerURL +
                 " answered with an error: " + settings.error().Message(),
             "check server_url, or try again later");
  } else {
    r.Failed("server",
             cfg.ServerURL + " is unreachable: " + settings.error().Message(),
             "check server_url and this machine's network");
  }
  return std::nullopt;
}

void CheckWorkspace(Report& r, const config::Config& cfg) {
  const std::string& ws = cfg.Workspace;
  auto info = platform::Stat(ws);
  if (!info || !info->is_dir) {
    r.Failed("workspace",
             ws + (info ? " is not a folder" : " does not exist"),
             "create it, or run \"pm-client setup\" with --workspace");
    return;
  }
  // Creating a real file tests write access directly. The process id in the name keeps two verify
  // commands running at once from using the same probe.
  const std::string probe = platform::JoinPath(
      ws, ".pm-client-verify-" + std::to_string(platform::ProcessID()));
  auto file = platform::CreateExclusive(probe, 0600);
  if (!file) {
    r.Failed("workspace",
             ws + " is not writable: " + file.error().Message(),
             "give this user write access to it");
    return;
  }
  // Lets go of the file before removing it: Windows can refuse to delete a file that is still
  // open.
  file->reset();
  (void)platform::Remove(probe);
  // Only inspects the lock and does not take it, so a worker may be running meanwhile. A held lock
  // is a good result here, and a stale one only a warning.
  const runner::LockHolder holder = runner::InspectLock(ws);
  if (!holder.present) {
    r.Ok("workspace", ws + " (writable, no worker holds it)");
  } else if (holder.stale) {
    r.Warning("workspace",
              ws + " holds a stale lock (process " + holder.pid + " is gone)",
              "nothing to do: the next worker takes it over");
  } else {
    // The worker's state file beside the lock names it further.
    std::string worker = "process " + holder.pid;
    // The state file counts only when it names the same process as the lock; one left by another
    // worker would give a wrong version and run count. If it does not match, the line shows the
    // process id alone.
    if (auto state = runner::ReadWorkerState(
            platform::JoinPath(ws, runner::kStateFileName));
        state && std::to_string(state->PID) == holder.pid) {
      worker += ", version " + state->Version + ", " +
                std::to_string(state->Runs.size()) +
                (state->Runs.size() == 1 ? " run" : " runs");
    }
    r.Ok("workspace",
         ws + " (writable, held by the running worker, " + worker + ")");
  }
}

void CheckGit(Report& r, const config::Config& cfg) {
  // Runs one at a time, or sharing the workspace's checkouts, do not need git, so nothing is
  // printed for them.
  if (cfg.Concurrency <= 1 || !cfg.IsolatedRuns()) {
    return;
  }
  auto git = platform::LookPath("git");
  if (!git) {
    r.Failed("git",
             "not found — parallel runs need it to keep their checkouts apart",
             "install git, or set concurrency to 1");
    return;
  }
  // Finding git is enough to pass; if the version cannot be read, the line shows just the path.
  auto version =
      platform::RunCapture(util::Context(), {*git, "--version"}, kProbeTimeout);
  r.Ok("git",
       *git + (version ? " (" + std::string(util::TrimSpace(*version)) + ")"
                       : ""));
}

// The harnesses the configuration and the account name, each once.
std::vector<std::string> HarnessNames(
    Report& r,
    const config::Config& cfg,
    const std::optional<api::Settings>& settings) {
  // The configured harness comes first and is listed even if unsupported, which CheckHarness then
  // reports as a failure.
  std::vector<std::string> names{cfg.Harness};
  if (settings && !settings->Harness.empty() &&
      settings->Harness != cfg.Harness) {
    // A name from the account that this program cannot run is left out of the list, since
    // CheckHarness would turn it into a failure although runs fall back to the configured harness.
    if (harness::ByName(settings->Harness)) {
      names.push_back(settings->Harness);
    } else {
      r.Warning("harness",
                "the account names " + settings->Harness +
                    ", which this program cannot run — its runs use " +
                    cfg.Harness,
                "choose a supported harness in the account's settings");
    }
  }
  return names;
}

// Goes from finding the tool to starting it, and stops at the first failure, since the later
// checks need a tool that works.
void CheckHarness(Report& r,
                  const config::Config& cfg,
                  const std::string& name) {
  const std::string check = "harness";
  auto h = harness::ByName(name);
  if (!h) {
    r.Failed(check, h.error().Message(), "set harness to a supported one");
    return;
  }
  auto path = (*h)->Detect();
  if (!path) {
    r.Failed(check,
             name + ": " + path.error().Message(),
             "install it, then run \"pm-client setup\" to connect it");
    return;
  }
  auto version = platform::RunCapture(
      util::Context(), {*path, "--version"}, kProbeTimeout);
  if (!version) {
    r.Failed(
        check,
        name + ": " + *path + " does not start: " + version.error().Message(),
        "reinstall it");
    return;
  }
  r.Ok(check,
       name + ": " + *path + " (" + harness::firstVersionLine(*version) + ")");
  // Setup registers the Pallmark MCP server with the tool for use by hand;
  // a run hands the tool its own MCP configuration either way.
  std::vector<std::string> get = (*h)->MCPRemoveCommand();
  // Builds the query from the tool's own remove command: its first two words stay, the program
  // name becomes the path found above, and "get pallmark" replaces the rest.
  get.resize(2);
  get[0] = *path;
  get.insert(get.end(), {"get", "pallmark"});
  // Only success or failure of the command matters; its output is not read. A failure is a warning
  // because runs do not depend on this registration.
  if (auto st = platform::RunCapture(util::Context(), get, kMCPProbeTimeout);
      st) {
    r.Ok("mcp", name + ": the Pallmark MCP server is registered");
  } else {
    r.Warning("mcp",
              name +
                  ": the Pallmark MCP server is not registered (runs pass "
                  "their own, so only your own use of the tool lacks it)",
              "run \"pm-client setup --register-mcp\"");
  }
  if (name == kClaudeCode) {
    const std::string rules = platform::JoinPath(
        platform::JoinPath(cfg.Workspace, ".claude"), "settings.json");
    // A file that cannot be read is a warning, while one that is not JSON is a failure. Only the
    // syntax is checked, not the rules inside.
    auto text = platform::ReadFile(rules);
    if (!text) {
      r.Warning("rules",
                rules +
                    " is missing — the tool runs without the workspace's "
                    "permission rules",
                "run \"pm-client setup\" to write it");
    } else if (!json::Parse(*text)) {
      r.Failed("rules",
               rules + " is not valid JSON",
               "correct it, or delete it and run \"pm-client setup\"");
    } else {
      r.Ok("rules", rules);
    }
  }
}

}  // namespace

util::Status CmdVerify(const Args& args) {
  FlagSet fs("verify");
  const std::string& config_flag =
      fs.String("config", "", "config file location");
  if (auto st = fs.Parse(args); !st) {
    return st;
  }
  // An unusable flag or an undetermined config path returns its own error before any check line is
  // printed.
  auto path = configPath(config_flag);
  if (!path) {
    return path.error();
  }
  Report r(std::cout);
  const std::optional<config::Config> cfg = CheckConfig(r, *path);
  // Every later check reads the configuration, so without one they are all skipped. With one they
  // all run, whatever fails, so a single run shows every problem.
  if (cfg) {
    const std::optional<api::Settings> settings = CheckServer(r, *cfg);
    CheckWorkspace(r, *cfg);
    CheckGit(r, *cfg);
    for (const std::string& name : HarnessNames(r, *cfg, settings)) {
      CheckHarness(r, *cfg, name);
    }
  }
  if (r.AnyFailed()) {
    // The printed lines already say what failed, so the error adds only a short summary and the
    // exit status 1.
    return util::Error::WithDetail("verify failed", ExitStatus{1});
  }
  return util::Ok();
}

}  // namespace pm::cli
