#include "harness/codex/codex.hpp"

#include "harness/codex/codex_launch.hpp"
#include "harness/codex/sessions.hpp"
#include "harness/codex/stream_observer.hpp"
#include "harness/launcher.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace pm::harness::codex {
namespace {

constexpr const char* kNotFound =
    "codex not found — install the Codex CLI (npm install -g @openai/codex) "
    "or put it on PATH";

// The name under which the launch gives the tool the Pallmark MCP server;
// the same name `setup` registers, so the launch's settings replace a
// registration's for that run.
std::string ServerKey() {
  return "mcp_servers." + std::string(kMCPServerName) + ".";
}

void AppendOverride(std::vector<std::string>& args,
                    std::string_view key,
                    std::string_view toml_value) {
  std::string kv(key);
  kv += '=';
  kv += toml_value;
  args.emplace_back("-c");
  args.push_back(std::move(kv));
}

// The model the user's own configuration gives the tool, when it says.
std::string ConfiguredModel() {
  const std::string home = codexHome();
  if (home.empty()) {
    return "";
  }
  // A configuration is a few KiB; anything far larger is not read.
  constexpr std::uint64_t kMaxConfigBytes = 1 << 20;
  const std::string path = platform::JoinPath(home, "config.toml");
  auto info = platform::Stat(path);
  if (!info || info->is_dir || info->size > kMaxConfigBytes) {
    return "";
  }
  auto text = platform::ReadFile(path);
  return text ? configuredModel(*text) : "";
}

// One character of a TOML basic string, from the escape after the
// backslash; false for an escape the reader does not take.
bool AppendTomlEscape(std::string_view& rest, std::string& out) {
  if (rest.empty()) {
    return false;
  }
  const char c = rest.front();
  rest.remove_prefix(1);
  switch (c) {
    case '"':
    case '\\':
      out += c;
      return true;
    case 'n':
      out += '\n';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    default:
      // \uXXXX and \UXXXXXXXX: a model name has no use for them.
      return false;
  }
}

}  // namespace

const std::vector<std::string>& defaultExtraArgs() {
  static const std::vector<std::string> kDefaults = {
      "-c",
      "approval_policy=\"never\"",
      "-c",
      "sandbox_mode=\"danger-full-access\""};
  return kDefaults;
}

std::string tomlString(std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0',
                                                '1',
                                                '2',
                                                '3',
                                                '4',
                                                '5',
                                                '6',
                                                '7',
                                                '8',
                                                '9',
                                                'A',
                                                'B',
                                                'C',
                                                'D',
                                                'E',
                                                'F'};
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const std::size_t len = util::SequenceLength(p, left);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD: TOML text is valid UTF-8
      ++p;
      --left;
      continue;
    }
    const unsigned char c = p[0];
    if (len > 1) {
      out.append(reinterpret_cast<const char*>(p), len);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4U];
      out += kHex[c & 0xFU];
    } else {
      out += static_cast<char>(c);
    }
    p += len;
    left -= len;
  }
  out += '"';
  return out;
}

std::string reasoningEffort(std::string_view effort) {
  return effort == "max" ? "xhigh" : std::string(effort);
}

std::vector<std::string> launchArgs(const LaunchSpec& spec) {
  std::vector<std::string> args = {"exec"};
  if (!spec.Resume.empty()) {
    args.emplace_back("resume");
  }
  // The working folder is usually no git repository (the workspace holds
  // the clones), which the tool refuses without this.
  args.insert(args.end(), {"--json", "--skip-git-repo-check"});
  if (!spec.SystemPrompt.empty()) {
    // Given as a developer message at the thread's start; a resumed thread
    // keeps the instructions it began with.
    AppendOverride(
        args, "developer_instructions", tomlString(spec.SystemPrompt));
  }
  if (!spec.Model.empty()) {
    args.insert(args.end(), {"-m", spec.Model});
  }
  if (!spec.Effort.empty()) {
    AppendOverride(args,
                   "model_reasoning_effort",
                   tomlString(reasoningEffort(spec.Effort)));
  }
  if (!spec.MCP.ServerURL.empty()) {
    // Only the variable's name: the token itself reaches the tool through
    // its environment, never a command line or a file.
    const std::string key = ServerKey();
    AppendOverride(args, key + "url", tomlString(spec.MCP.Endpoint()));
    AppendOverride(args, key + "bearer_token_env_var", tomlString(kTokenEnv));
    // Without it the tool refuses every call of the server's tools ("MCP
    // tool call requires approval, but approval policy is never").
    AppendOverride(args, key + "default_tools_approval_mode", "\"approve\"");
    AppendOverride(args, key + "enabled", "true");
  }
  const auto& extra =
      spec.ExtraArgs.empty() ? defaultExtraArgs() : spec.ExtraArgs;
  args.insert(args.end(), extra.begin(), extra.end());
  if (!spec.MCP.ServerURL.empty()) {
    // The tool hands its own environment to every command the agent runs
    // (and they to theirs): the token's variable is for its MCP client
    // only. After the extra arguments, so that no override of theirs puts it
    // back; it replaces an exclude list of the user's configuration.
    AppendOverride(args,
                   "shell_environment_policy.exclude",
                   "[" + tomlString(kTokenEnv) + "]");
  }
  // Whatever follows is positional, even a prompt that starts with "-".
  args.emplace_back("--");
  if (!spec.Resume.empty()) {
    args.push_back(spec.Resume);
  }
  args.push_back(spec.Prompt);
  return args;
}

std::string configuredModel(std::string_view config_toml) {
  std::string_view rest = config_toml;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line =
        util::TrimSpace(rest.substr(0, eol));  // also drops a '\r'
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      return "";  // the first table: the top level has ended
    }
    // model = "..." | model = '...' (a key "model" quoted counts too)
    std::string_view key = line.substr(0, line.find('='));
    if (key.size() == line.size()) {
      continue;
    }
    line.remove_prefix(key.size() + 1);
    key = util::TrimSpace(key);
    if (key != "model" && key != "\"model\"" && key != "'model'") {
      continue;
    }
    line = util::TrimSpace(line);
    if (line.empty()) {
      return "";
    }
    const char quote = line.front();
    line.remove_prefix(1);
    std::string value;
    if (quote == '\'') {
      const auto close = line.find('\'');
      return close == std::string_view::npos
                 ? ""
                 : std::string(line.substr(0, close));
    }
    if (quote != '"') {
      return "";
    }
    while (!line.empty()) {
      const char c = line.front();
      line.remove_prefix(1);
      if (c == '"') {
        return value;
      }
      if (c == '\\') {
        if (!AppendTomlEscape(line, value)) {
          return "";
        }
        continue;
      }
      value += c;
    }
    return "";  // no closing quote on the line
  }
  return "";
}

std::string launchModel(const LaunchSpec& spec,
                        std::string_view configured_model) {
  if (!spec.Model.empty()) {
    return spec.Model;
  }
  std::string from_args;
  const auto& extra = spec.ExtraArgs;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (extra[i] == "--") {
      break;
    }
    if ((extra[i] == "-m" || extra[i] == "--model") && i + 1 < extra.size()) {
      from_args = extra[++i];
    } else if (util::HasPrefix(extra[i], "--model=")) {
      from_args = extra[i].substr(8);
    }
  }
  return from_args.empty() ? std::string(configured_model) : from_args;
}

util::Result<std::string> Codex::Detect() const {
  // On Windows this finds npm's codex.cmd (its node script is then started
  // directly, see platform/batch_shim) or a native codex.exe.
  return FindProgram(Path, "codex", kNotFound);
}

bool Codex::ResumableSessionID(const std::string& id) const {
  return IsSessionUUID(id);
}

bool Codex::ShowsProgress(std::string_view line) const {
  return !retryNotice(line);
}

std::vector<std::string> Codex::MCPRegisterCommand(
    const std::string& server_url, const std::string& /*token*/) const {
  return {"codex",
          "mcp",
          "add",
          std::string(kMCPServerName),
          "--url",
          MCPEndpoint(server_url),
          "--bearer-token-env-var",
          std::string(kTokenEnv)};
}

std::vector<std::string> Codex::MCPRemoveCommand() const {
  return {"codex", "mcp", "remove", std::string(kMCPServerName)};
}

util::Result<void> Codex::Launch(const util::Context& ctx,
                                 const LaunchSpec& spec,
                                 const LineFn& on_line,
                                 RunResult& result) const {
  result = RunResult{};
  auto exe = Detect();
  if (!exe) {
    return exe.error();
  }
  // CompactFirst is not used: the tool has no compaction command for a
  // headless run and compacts a long thread by itself.
  const std::string& resume_id = spec.Resume;

  StreamCommand cmd;
  cmd.exe = *exe;
  cmd.args = launchArgs(spec);
  cmd.dir = spec.Dir;
  cmd.stopGrace = spec.StopGrace;
  if (!spec.MCP.ServerURL.empty()) {
    cmd.env.emplace_back(std::string(kTokenEnv), spec.MCP.Token);
  }

  // A resume whose thread.started names another thread is a new thread the
  // tool started in silence (it takes an id it cannot find as a thread
  // name): ended at once, before the model is asked anything, and reported
  // like a thread that cannot be resumed. Ids compare without case: the
  // tool prints them in lower case.
  auto run_ctx = util::WithCancel(ctx);
  bool other_thread = false;
  streamState state;
  const StreamOutcome run =
      runStream(run_ctx.ctx, cmd, on_line, [&](std::string_view line) {
        state.observe(line);
        if (!resume_id.empty() && !other_thread && !state.sessionID.empty() &&
            !util::EqualFold(state.sessionID, resume_id)) {
          other_thread = true;
          run_ctx.cancel();
        }
      });
  run_ctx.cancel();

  result.SkippedLines = run.skipped;
  // The stream does not name the model: the launch's choice, else the
  // user's configuration.
  state.model = launchModel(spec, ConfiguredModel());
  Conclude(state, spec, resume_id, result);

  if (other_thread) {
    return NotResumable(
        resume_id,
        util::Errorf("the tool started another thread %s", state.sessionID));
  }
  // An unknown thread id ends the tool before any event, with "no rollout
  // found for thread id ..." on standard error.
  return LaunchResult(run.status, resume_id, state.progressed, state.lastError);
}

}  // namespace pm::harness::codex
