#include "harness/claude_code.hpp"
#include "harness/launcher.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/line_reader.hpp"
#include "util/strings.hpp"

#include <limits>
#include <string_view>
#include <thread>

namespace pm::harness {
namespace {

constexpr std::string_view kMCPConfigPrefix = "pm-mcp-";
constexpr std::string_view kMCPConfigSuffix = ".json";

constexpr const char* kClaudeNotFound =
    "claude not found — install Claude Code "
    "(https://docs.anthropic.com/en/docs/claude-code) or put it on PATH";

// Deletes the launch's MCP configuration on every way out.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : configFile(std::move(path)) {}
  ~RemoveOnExit() {
    if (!configFile.empty()) {
      (void)platform::Remove(configFile);
    }
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string configFile;
};

}  // namespace

const std::vector<std::string>& defaultExtraArgs() {
  static const std::vector<std::string> kDefaults = {
      "--permission-mode", "auto", "--max-turns", "500"};
  return kDefaults;
}

std::string mcpConfigJSON(const std::string& server_url,
                          const std::string& token) {
  // Members in sorted order at every level.
  json::Writer w;
  w.BeginObject().Key("mcpServers").BeginObject().Key("pallmark").BeginObject();
  w.Key("headers").BeginObject();
  w.Key("Authorization").String("Bearer " + token);
  w.EndObject();
  w.Key("type").String("http");
  w.Key("url").String(std::string(util::TrimRight(server_url, '/')) +
                      "/api/mcp");
  w.EndObject().EndObject().EndObject();
  return w.Take();
}

util::Result<std::string> mcpConfigFile(const std::string& server_url,
                                        const std::string& token) {
  const std::string text = mcpConfigJSON(server_url, token);
  // The owner's id in the name lets a later worker delete the file when
  // this process died without doing so.
  auto file =
      platform::CreateTemp(platform::TempDir(),
                           std::string(kMCPConfigPrefix) +
                               std::to_string(platform::ProcessID()) + "-",
                           kMCPConfigSuffix,
                           0600);
  if (!file) {
    return file.error();
  }
  const std::string path = (*file)->path();
  if (auto st = (*file)->Write(text); !st) {
    (void)(*file)->Close();
    (void)platform::Remove(path);
    return st.error();
  }
  if (auto st = (*file)->Close(); !st) {
    (void)platform::Remove(path);
    return st.error();
  }
  return path;
}

int RemoveLeftoverMCPConfigs() {
  const std::string dir = platform::TempDir();
  auto names = platform::ListDir(dir);
  if (!names) {
    return 0;
  }
  const long self = platform::ProcessID();
  int removed = 0;
  for (const std::string& name : *names) {
    if (!util::HasPrefix(name, kMCPConfigPrefix) ||
        !util::HasSuffix(name, kMCPConfigSuffix)) {
      continue;
    }
    // "<owner>-<random>": a name without an owner is not ours to judge.
    const std::string_view middle = std::string_view(name).substr(
        kMCPConfigPrefix.size(),
        name.size() - kMCPConfigPrefix.size() - kMCPConfigSuffix.size());
    const auto dash = middle.find('-');
    if (dash == std::string_view::npos ||
        !util::ParseDecimal(middle.substr(dash + 1))) {
      continue;
    }
    const auto owner = util::ParseDecimal(middle.substr(0, dash));
    if (!owner || *owner == self || *owner > std::numeric_limits<long>::max()) {
      continue;
    }
    const std::string path = platform::JoinPath(dir, name);
    auto info = platform::Stat(path);
    if (!info || info->is_dir ||
        platform::ProcessRunningSince(static_cast<long>(*owner), info->mtime)) {
      continue;
    }
    if (platform::Remove(path)) {
      ++removed;
    }
  }
  return removed;
}

std::vector<std::string> launchArgs(const LaunchSpec& spec,
                                    const std::string& resume_id,
                                    const std::string& mcp_config_path) {
  std::vector<std::string> args = {
      "-p", spec.Prompt, "--output-format", "stream-json", "--verbose"};
  if (!spec.SystemPrompt.empty()) {
    args.insert(args.end(), {"--append-system-prompt", spec.SystemPrompt});
  }
  if (!resume_id.empty()) {
    args.insert(args.end(), {"--resume", resume_id});
  }
  if (!spec.Model.empty()) {
    args.insert(args.end(), {"--model", spec.Model});
  }
  if (!spec.Effort.empty()) {
    args.insert(args.end(), {"--effort", spec.Effort});
  }
  if (!mcp_config_path.empty()) {
    // One argument: the tool's --mcp-config takes several values, so a
    // following extra argument that is a plain word would be read as a
    // second configuration.
    args.push_back("--mcp-config=" + mcp_config_path);
  }
  const auto& extra =
      spec.ExtraArgs.empty() ? defaultExtraArgs() : spec.ExtraArgs;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

StreamOutcome runStream(const util::Context& ctx,
                        const std::string& exe,
                        const std::vector<std::string>& args,
                        const LineFn& on_line,
                        const std::string& dir) {
  StreamOutcome outcome;
  platform::ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(exe);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = dir;
  opts.output = platform::OutputMode::kMergedPipe;
  auto started = platform::Process::Start(ctx, opts);
  if (!started) {
    outcome.status = util::Errorf("start %s: %w", exe, started.error());
    return outcome;
  }
  platform::Process& proc = **started;

  // Cancelled by the reader once it has stopped: a wait on it ends early when
  // the reader is done.
  auto reader_done = util::WithCancel(util::Context());
  std::thread reader([&] {
    const auto read = [&proc](char* buf, std::size_t n) {
      return proc.Read(buf, n);
    };
    std::string with_lf;
    const auto end = util::ReadLines(read, [&](std::string_view line) {
      with_lf.reserve(line.size() + 1);
      with_lf.assign(line);
      with_lf.push_back('\n');
      if (on_line) {
        on_line(with_lf);
      }
      outcome.state.observe(line);
    });
    outcome.skipped = end.skipped;
    if (end.end == util::LinesEnd::kReadError) {
      // Nobody reads the pipe any more: a tool still writing would block
      // forever.
      proc.KillGroup();
    }
    reader_done.cancel();
  });

  auto waited = proc.Wait();
  // The tool has exited; what still holds the pipe are processes it left
  // running. Give them a moment, then end them, then stop reading.
  if (reader_done.ctx.WaitFor(kLeftoverGrace)) {
    proc.KillGroup();
    if (reader_done.ctx.WaitFor(kLeftoverGrace)) {
      proc.StopReading();
    }
  }
  reader.join();

  if (!waited) {
    outcome.status = waited.error();
  } else {
    outcome.status = platform::ExitError(*waited, ctx.Err());
  }
  return outcome;
}

util::Result<std::string> compactSession(const util::Context& ctx,
                                         const std::string& exe,
                                         const LineFn& on_line,
                                         const LaunchSpec& spec,
                                         std::vector<std::size_t>& skipped) {
  const std::vector<std::string> args = {"-p",
                                         "/compact",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--resume",
                                         spec.Resume};
  StreamOutcome run = runStream(ctx, exe, args, on_line, spec.Dir);
  skipped.insert(skipped.end(), run.skipped.begin(), run.skipped.end());
  if (!run.status) {
    return run.status.error();
  }
  if (!run.state.sessionID.empty()) {
    return run.state.sessionID;
  }
  return spec.Resume;
}

util::Result<std::string> ClaudeCode::Detect() const {
  if (!Path.empty()) {
    return Path;
  }
  if (auto found = platform::LookPath("claude")) {
    return *found;
  }
  if (auto home = platform::HomeDir()) {
    const std::string candidate = platform::JoinPath(
        platform::JoinPath(platform::JoinPath(*home, ".local"), "bin"),
        "claude");
    if (platform::Stat(candidate)) {
      return candidate;
    }
  }
  return util::Error::New(kClaudeNotFound);
}

util::Result<void> ClaudeCode::Launch(const util::Context& ctx,
                                      const LaunchSpec& spec,
                                      const LineFn& on_line,
                                      Result& result) const {
  result = Result{};
  auto exe = Detect();
  if (!exe) {
    return exe.error();
  }

  std::string resume_id = spec.Resume;
  if (spec.CompactFirst && !resume_id.empty()) {
    // A failed compaction is not fatal: the session may still resume.
    if (auto compacted =
            compactSession(ctx, *exe, on_line, spec, result.SkippedLines);
        compacted && !compacted->empty()) {
      resume_id = *compacted;
    }
  }

  std::string config_path;
  if (!spec.MCP.ServerURL.empty()) {
    auto written = mcpConfigFile(spec.MCP.ServerURL, spec.MCP.Token);
    if (!written) {
      return util::Errorf("write MCP config: %w", written.error());
    }
    config_path = *written;
  }
  const RemoveOnExit remove_config(config_path);

  StreamOutcome run = runStream(
      ctx, *exe, launchArgs(spec, resume_id, config_path), on_line, spec.Dir);

  result.SkippedLines.insert(
      result.SkippedLines.end(), run.skipped.begin(), run.skipped.end());
  result.SessionID = run.state.sessionID;
  result.Model = run.state.model;
  result.AgentRecords = std::move(run.state.records);
  result.Usage = run.state.usage;
  if (run.state.mcpServers) {
    result.MCPServers = std::move(*run.state.mcpServers);
  }

  if (run.status) {
    return util::Ok();
  }
  if (resume_id.empty() || run.state.sawAssistant) {
    return util::Errorf("harness run failed: %w", run.status.error());
  }
  return util::Errorf("resume %s: %w: %v",
                      resume_id,
                      util::Err(ErrSessionNotResumable),
                      run.status.error());
}

}  // namespace pm::harness
