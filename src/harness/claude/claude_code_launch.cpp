#include "harness/claude/claude_code.hpp"
#include "harness/claude/claude_launch.hpp"
#include "harness/claude/stream_observer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace pm::harness::claude {
namespace {

constexpr const char* kClaudeNotFound =
    "claude not found — install Claude Code "
    "(https://docs.anthropic.com/en/docs/claude-code) or put it on PATH";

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
  w.BeginObject()
      .Key("mcpServers")
      .BeginObject()
      .Key(kMCPServerName)
      .BeginObject();
  w.Key("headers").BeginObject();
  w.Key("Authorization").String("Bearer " + token);
  w.EndObject();
  w.Key("type").String("http");
  w.Key("url").String(MCPEndpoint(server_url));
  w.EndObject().EndObject().EndObject();
  return w.Take();
}

util::Result<std::string> mcpConfigFile(const std::string& server_url,
                                        const std::string& token) {
  return writeMCPConfigFile(mcpConfigJSON(server_url, token));
}

std::string workspaceSettingsFile(const LaunchSpec& spec) {
  if (spec.Workspace.empty()) {
    return "";
  }
  // Given in the workspace too: the tool applies a folder's own
  // .claude/settings.json only where the user trusted that folder (without
  // that, every rule is ignored and the Pallmark tools are refused).
  // Absolute: the tool reads it from inside another folder.
  std::string file = platform::JoinPath(
      platform::JoinPath(platform::AbsolutePath(spec.Workspace), ".claude"),
      "settings.json");
  auto info = platform::Stat(file);
  return info && !info->is_dir ? file : "";
}

std::vector<std::string> launchArgs(const LaunchSpec& spec,
                                    const std::string& resume_id,
                                    const std::string& mcp_config_path,
                                    const std::string& system_prompt_path) {
  std::vector<std::string> args = {
      "-p", spec.Prompt, "--output-format", "stream-json", "--verbose"};
  if (!system_prompt_path.empty()) {
    args.insert(args.end(),
                {"--append-system-prompt-file", system_prompt_path});
  } else if (!spec.SystemPrompt.empty()) {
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
  if (const std::string settings = workspaceSettingsFile(spec);
      !settings.empty()) {
    // The tool applies a folder's own .claude/settings.json only where the
    // user trusted that folder, and trust does not reach sub-folders; rules
    // given on the command line hold in any folder.
    args.insert(args.end(), {"--settings", settings});
  }
  const auto& extra =
      spec.ExtraArgs.empty() ? defaultExtraArgs() : spec.ExtraArgs;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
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
  streamState state;
  const StreamOutcome run =
      runStream(ctx,
                {.exe = exe,
                 .args = args,
                 .dir = spec.Dir,
                 .env = {},
                 .input = std::nullopt,
                 .stopGrace = spec.StopGrace},
                on_line,
                [&state](std::string_view line) { state.observe(line); });
  skipped.insert(skipped.end(), run.skipped.begin(), run.skipped.end());
  if (!run.status) {
    return run.status.error();
  }
  if (!state.sessionID.empty()) {
    return state.sessionID;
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
                                      RunResult& result) const {
  result = RunResult{};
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
  std::string prompt_path;
  if (spec.SystemPrompt.size() > kInlineSystemPromptBytes) {
    auto written = writeSystemPromptFile(spec.SystemPrompt);
    if (!written) {
      return util::Errorf("write system prompt: %w", written.error());
    }
    prompt_path = *written;
  }
  const RemoveOnExit remove_prompt(prompt_path);

  streamState state;
  const StreamOutcome run =
      runStream(ctx,
                {.exe = *exe,
                 .args = launchArgs(spec, resume_id, config_path, prompt_path),
                 .dir = spec.Dir,
                 .env = {},
                 .input = std::nullopt,
                 .stopGrace = spec.StopGrace},
                on_line,
                [&state](std::string_view line) { state.observe(line); });

  result.SkippedLines.insert(
      result.SkippedLines.end(), run.skipped.begin(), run.skipped.end());
  Conclude(state, spec, resume_id, result);

  // A resumed session that fails before any assistant record is dead.
  return LaunchResult(run.status, resume_id, state.progressed, state.lastError);
}

}  // namespace pm::harness::claude
