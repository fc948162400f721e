#include "harness/gemini/gemini.hpp"

#include "harness/gemini/gemini_launch.hpp"
#include "harness/gemini/stream_observer.hpp"
#include "harness/launcher.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

#include <atomic>
#include <utility>

namespace pm::harness::gemini {
namespace {

constexpr const char* kNotFound =
    "gemini not found — install the Gemini CLI (npm install -g "
    "@google/gemini-cli) or put it on PATH";
constexpr int kDirMode = 0755;
constexpr int kFileMode = 0644;

// The folder's settings file, replaced unless the user wrote it. In a
// folder of one todo (below the workspace), where no other run works at the
// same time, what it wrote goes again with the launch, so that the folder
// holds only what the worktrees keep; in the workspace it stays for the
// runs beside it.
class FolderSettings {
 public:
  FolderSettings(const LaunchSpec& spec, const std::string& run_dir)
      : geminiDir(platform::JoinPath(run_dir, ".gemini")),
        path(platform::JoinPath(geminiDir, "settings.json")),
        removeAfter(!spec.Workspace.empty() && spec.Dir != spec.Workspace) {}
  FolderSettings(const FolderSettings&) = delete;
  FolderSettings& operator=(const FolderSettings&) = delete;
  FolderSettings(FolderSettings&&) = delete;
  FolderSettings& operator=(FolderSettings&&) = delete;
  ~FolderSettings() {
    if (written && removeAfter) {
      (void)platform::Remove(path);
      // Folders go only when empty.
      (void)platform::Remove(
          platform::JoinPath(geminiDir, std::string(kRoutinesDir)));
      (void)platform::Remove(geminiDir);
    }
  }

  util::Status Write(std::string_view text) {
    if (auto made = platform::MkdirAll(geminiDir, kDirMode); !made) {
      return util::Errorf("create %s: %w", geminiDir, made.error());
    }
    if (auto old = platform::ReadFile(path)) {
      if (!util::HasPrefix(*old, kSettingsMark)) {
        return util::Errorf(
            "%s is not pm-client's: move it away to run Gemini CLI here", path);
      }
      if (*old == text) {
        written = true;
        return util::Ok();
      }
    }
    if (auto st = platform::WriteFileAtomic(path, text, kFileMode); !st) {
      return util::Errorf("write %s: %w", path, st.error());
    }
    written = true;
    return util::Ok();
  }

 private:
  std::string geminiDir;
  std::string path;
  bool removeAfter;
  bool written = false;
};

// A folder of its own for one launch's routine, removed with it.
class RoutineDir {
 public:
  RoutineDir() = default;
  RoutineDir(const RoutineDir&) = delete;
  RoutineDir& operator=(const RoutineDir&) = delete;
  RoutineDir(RoutineDir&&) = delete;
  RoutineDir& operator=(RoutineDir&&) = delete;
  ~RoutineDir() {
    if (!file.empty()) {
      (void)platform::Remove(file);
      (void)platform::Remove(dir);
    }
  }

  util::Status Write(const std::string& run_dir, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    std::string base = platform::JoinPath(
        platform::JoinPath(run_dir, ".gemini"), std::string(kRoutinesDir));
    dir = platform::AbsolutePath(
        platform::JoinPath(base,
                           std::to_string(platform::ProcessID()) + "-" +
                               std::to_string(counter.fetch_add(1))));
    if (auto made = platform::MkdirAll(dir, kDirMode); !made) {
      return util::Errorf("create %s: %w", dir, made.error());
    }
    file = platform::JoinPath(dir, "GEMINI.md");
    if (auto st = platform::WriteFile(file, text, kFileMode); !st) {
      return util::Errorf("write %s: %w", file, st.error());
    }
    return util::Ok();
  }

  std::string dir;

 private:
  std::string file;
};

}  // namespace

std::string settingsText(std::string_view endpoint) {
  json::Writer w;
  w.BeginObject();
  w.Key("general").BeginObject();
  w.Key("enableAutoUpdate").Bool(false);
  w.Key("enableAutoUpdateNotification").Bool(false);
  w.Key("sessionRetention")
      .BeginObject()
      .Key("enabled")
      .Bool(false)
      .EndObject();
  w.EndObject();
  w.Key("privacy").BeginObject().Key("usageStatisticsEnabled").Bool(false);
  w.EndObject();
  w.Key("telemetry").BeginObject().Key("enabled").Bool(false).EndObject();
  w.Key("ide").BeginObject().Key("enabled").Bool(false).EndObject();
  w.Key("context").BeginObject();
  w.Key("loadMemoryFromIncludeDirectories").Bool(true);
  w.EndObject();
  if (!endpoint.empty()) {
    // The tool hands its environment to every command the agent runs: the
    // token's variable is for its MCP client only. Turning the redaction on
    // also hides the variables whose names look like secrets (*TOKEN*,
    // *KEY*, *AUTH*, ...) from those commands; its `allowed` list does not
    // bring them back.
    w.Key("security").BeginObject().Key("environmentVariableRedaction");
    w.BeginObject().Key("enabled").Bool(true).Key("blocked").BeginArray();
    w.String(kTokenEnv).EndArray().EndObject().EndObject();
    w.Key("mcpServers").BeginObject().Key(kMCPServerName).BeginObject();
    w.Key("url").String(endpoint);
    w.Key("type").String("http");
    w.Key("headers").BeginObject();
    w.Key("Authorization").String("Bearer ${" + std::string(kTokenEnv) + "}");
    w.EndObject();
    w.Key("trust").Bool(true);
    w.EndObject().EndObject();
  }
  w.EndObject();
  return std::string(kSettingsMark) + "\n" + w.Take() + "\n";
}

std::vector<std::string> launchArgs(const LaunchSpec& spec,
                                    const std::string& routine_dir) {
  std::vector<std::string> args = {"--skip-trust",
                                   "-p",
                                   spec.Prompt,
                                   "--output-format",
                                   "stream-json",
                                   "--approval-mode",
                                   "yolo"};
  if (!spec.Model.empty()) {
    args.insert(args.end(), {"-m", spec.Model});
  }
  if (!spec.Resume.empty()) {
    args.insert(args.end(), {"--resume", spec.Resume});
  }
  if (!routine_dir.empty()) {
    args.insert(args.end(), {"--include-directories", routine_dir});
  }
  args.insert(args.end(), spec.ExtraArgs.begin(), spec.ExtraArgs.end());
  return args;
}

std::vector<std::pair<std::string, std::string>> launchEnv(
    const LaunchSpec& spec, const std::string& temp_dir) {
  std::vector<std::pair<std::string, std::string>> env = {
      // Where node looks for the temporary folder: TMPDIR on POSIX, TEMP
      // and TMP on Windows.
      {"TMPDIR", temp_dir},
      {"TEMP", temp_dir},
      {"TMP", temp_dir},
      // Else a first node process starts the real one and ignores the stop
      // signals it does not hand on.
      {"GEMINI_CLI_NO_RELAUNCH", "true"},
      // The folder's settings (the MCP server) are read only in a trusted
      // folder.
      {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
  };
  if (!spec.MCP.ServerURL.empty()) {
    env.emplace_back(std::string(kTokenEnv), spec.MCP.Token);
  }
  return env;
}

Exit exitKind(std::optional<int> code) {
  if (!code) {
    return Exit::kOther;
  }
  switch (*code) {
    case 41:
      return Exit::kAuth;
    case 42:
      return Exit::kNoSession;
    case 55:
      return Exit::kUntrusted;
    case 429 % 256:
      return Exit::kTooManyRequests;
    default:
      return Exit::kOther;
  }
}

bool retryNotice(std::string_view line) {
  return util::HasPrefix(line, "Attempt ") &&
         line.find("Retrying") != std::string_view::npos;
}

util::Result<std::string> Gemini::Detect() const {
  // On Windows this finds npm's gemini.cmd, whose node script is then
  // started directly (platform/batch_shim).
  return FindProgram(Path, "gemini", kNotFound);
}

bool Gemini::ResumableSessionID(const std::string& id) const {
  return IsSessionUUID(id);
}

bool Gemini::ShowsProgress(std::string_view line) const {
  return !retryNotice(line);
}

std::vector<std::string> Gemini::MCPRegisterCommand(
    const std::string& server_url, const std::string& /*token*/) const {
  // The name and URL first: --header takes every value after it.
  return {"gemini",
          "mcp",
          "add",
          std::string(kMCPServerName),
          MCPEndpoint(server_url),
          "--scope",
          "user",
          "--transport",
          "http",
          "--trust",
          "--header",
          "Authorization: Bearer ${" + std::string(kTokenEnv) + "}"};
}

std::vector<std::string> Gemini::MCPRemoveCommand() const {
  return {"gemini",
          "mcp",
          "remove",
          "--scope",
          "user",
          std::string(kMCPServerName)};
}

util::Result<void> Gemini::Launch(const util::Context& ctx,
                                  const LaunchSpec& spec,
                                  const LineFn& on_line,
                                  RunResult& result) const {
  result = RunResult{};
  auto exe = Detect();
  if (!exe) {
    return exe.error();
  }
  const std::string dir =
      spec.Dir.empty() ? platform::AbsolutePath(".") : spec.Dir;
  FolderSettings settings(spec, dir);
  if (auto st = settings.Write(
          settingsText(spec.MCP.ServerURL.empty() ? "" : spec.MCP.Endpoint()));
      !st) {
    return st;
  }
  RoutineDir routine;
  if (!spec.SystemPrompt.empty()) {
    if (auto st = routine.Write(dir, spec.SystemPrompt); !st) {
      return st;
    }
  }

  // The tool writes a report of every model API error, and its shell
  // commands' folders, into the temporary folder and never removes them: a
  // folder of the launch's own holds them and goes with it.
  auto temp = makeLaunchTempDir();
  if (!temp) {
    return util::Errorf("create a temporary folder for gemini: %w",
                        temp.error());
  }
  const RemoveTreeOnExit remove_temp(*temp);

  StreamCommand cmd;
  cmd.exe = *exe;
  cmd.args = launchArgs(spec, routine.dir);
  cmd.dir = spec.Dir;
  cmd.env = launchEnv(spec, *temp);
  cmd.stopGrace = spec.StopGrace;

  streamState state;
  const StreamOutcome run =
      runStream(ctx, cmd, on_line, [&state](std::string_view line) {
        state.observe(line);
      });
  result.SkippedLines = run.skipped;
  // The launch's own choice when it made one: `init` names it as well.
  if (state.model.empty()) {
    state.model = spec.Model;
  }
  const Exit kind = exitKind(run.exitCode);
  if (kind == Exit::kTooManyRequests && !state.usageLimit) {
    state.usageLimit = UsageLimitHit{};  // the tool names no reset time
  }
  Conclude(state, spec, spec.Resume, result);
  if (run.status) {
    // Stopped, the tool still exits with 0: without its result the run was
    // cut short.
    if (auto err = ctx.Err(); err && !state.sawResult) {
      return util::Errorf("harness run failed: stopped before its end (%w)",
                          *err);
    }
    return util::Ok();
  }
  if (!spec.Resume.empty() && kind == Exit::kNoSession) {
    return NotResumable(
        spec.Resume,
        util::Errorf("no such session in %s: %w", dir, run.status.error()));
  }
  if (kind == Exit::kAuth) {
    return util::Errorf("harness run failed: no usable authentication: %w",
                        run.status.error());
  }
  if (kind == Exit::kUntrusted) {
    return util::Errorf("harness run failed: folder not trusted: %w",
                        run.status.error());
  }
  if (!state.lastError.empty()) {
    return util::Errorf(
        "harness run failed: %v (%w)", state.lastError, run.status.error());
  }
  return util::Errorf("harness run failed: %w", run.status.error());
}

}  // namespace pm::harness::gemini
