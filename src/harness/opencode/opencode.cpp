#include "harness/opencode/opencode.hpp"

#include "harness/launcher.hpp"
#include "harness/opencode/opencode_launch.hpp"
#include "harness/opencode/stream_observer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/json_scanner.hpp"
#include "util/strings.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace pm::harness::opencode {
namespace {

constexpr const char* kNotFound =
    "opencode not found — install opencode (npm install -g opencode-ai) or "
    "put it on PATH";
constexpr std::string_view kSessionPrefix = "ses_";
constexpr std::size_t kSessionIDChars = 26;
// A configuration is a few KiB; anything far larger is not read.
constexpr std::uint64_t kMaxConfigBytes = 1 << 20;

bool Alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// `text` without its comments (// and /* */ outside strings) and the commas
// before a closing bracket.
std::string StripJSONC(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = std::min(text.find('\n', i), text.size()) - 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (c == '}' || c == ']') {
      // A comma with only blanks after it before this bracket goes.
      std::size_t j = out.size();
      while (j > 0 && (out[j - 1] == ' ' || out[j - 1] == '\t' ||
                       out[j - 1] == '\n' || out[j - 1] == '\r')) {
        --j;
      }
      if (j > 0 && out[j - 1] == ',') {
        out.erase(j - 1, 1);
      }
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ConfiguredModelIn(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info || info->is_dir || info->size > kMaxConfigBytes) {
    return "";
  }
  auto text = platform::ReadFile(path);
  return text ? configuredModel(*text) : "";
}

// The model the user's configuration gives the tool, as the tool reads it:
// the global files, the file OPENCODE_CONFIG names, then the run folder's
// own; the last that names one wins.
std::string UsersModel(const std::string& dir) {
  std::vector<std::string> files;
  std::string config_home = platform::Getenv("XDG_CONFIG_HOME");
  if (config_home.empty()) {
    if (auto home = platform::HomeDir()) {
      config_home = platform::JoinPath(*home, ".config");
    }
  }
  if (!config_home.empty()) {
    const std::string global = platform::JoinPath(config_home, "opencode");
    for (const char* name :
         {"config.json", "opencode.json", "opencode.jsonc"}) {
      files.push_back(platform::JoinPath(global, name));
    }
  }
  if (std::string named = platform::Getenv("OPENCODE_CONFIG"); !named.empty()) {
    files.push_back(std::move(named));
  }
  for (const char* name : {"opencode.json", "opencode.jsonc"}) {
    files.push_back(platform::JoinPath(dir, name));
  }
  std::string model;
  for (const std::string& file : files) {
    if (std::string m = ConfiguredModelIn(file); !m.empty()) {
      model = std::move(m);
    }
  }
  return model;
}

// The token's file, deleted as soon as the tool has read its
// configuration, and in any case when the launch ends.
class TokenFile {
 public:
  explicit TokenFile(std::string file) : path(std::move(file)) {}
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;
  TokenFile(TokenFile&&) = delete;
  TokenFile& operator=(TokenFile&&) = delete;
  ~TokenFile() { Remove(); }

  void Remove() {
    if (!path.empty()) {
      (void)platform::Remove(path);
      path.clear();
    }
  }

 private:
  std::string path;
};

}  // namespace

std::string providerOf(std::string_view model) {
  const auto slash = model.find('/');
  return slash == std::string_view::npos || slash == 0
             ? ""
             : std::string(model.substr(0, slash));
}

std::string configuredModel(std::string_view config_text) {
  const std::string text = StripJSONC(config_text);
  json::Scanner s(text);
  std::string model;
  const bool ok = s.Object([&](std::string_view key) {
    return key == "model" && s.AtString() ? s.String(model) : s.Skip();
  });
  return ok && s.AtEnd() ? model : "";
}

std::string configText(const Additions& add) {
  json::Writer w;
  w.BeginObject();
  w.Key("autoupdate").Bool(false);
  w.Key("share").String("disabled");
  w.Key("permission").BeginObject().Key("*").String("allow").EndObject();
  if (!add.routineFile.empty()) {
    w.Key("instructions").BeginArray().String(add.routineFile).EndArray();
  }
  if (!add.endpoint.empty()) {
    // The tool reads the file named in {file:…} when it loads this text;
    // forward slashes serve on Windows too and need no escape in it.
    std::string file = add.tokenFile;
    std::replace(file.begin(), file.end(), '\\', '/');
    w.Key("mcp").BeginObject().Key(kMCPServerName).BeginObject();
    w.Key("type").String("remote");
    w.Key("url").String(add.endpoint);
    w.Key("headers").BeginObject();
    w.Key("Authorization").String("Bearer {file:" + file + "}");
    w.EndObject();
    w.Key("oauth").Bool(false);
    w.EndObject().EndObject();
  }
  if (!add.provider.empty()) {
    w.Key("provider").BeginObject().Key(add.provider).BeginObject();
    w.Key("options").BeginObject();
    w.Key("chunkTimeout").Int(kChunkTimeout.count());
    w.EndObject().EndObject().EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::vector<std::string> launchArgs(const LaunchSpec& spec,
                                    const std::string& dir) {
  // Its log's warnings and errors on standard error tell what the stream
  // does not: an MCP server that failed, the cause of an unknown model.
  std::vector<std::string> args = {
      "run", "--format", "json", "--print-logs", "--log-level", "WARN"};
  if (spec.Resume.empty()) {
    args.insert(args.end(), {"--title", std::string(kTitle)});
  }
  if (!spec.Model.empty()) {
    args.insert(args.end(), {"-m", spec.Model});
  }
  if (!spec.Effort.empty()) {
    args.insert(args.end(), {"--variant", spec.Effort});
  }
  if (!spec.Resume.empty()) {
    // Without --dir, a session of another folder runs there, and this run
    // prints nothing and never ends.
    args.insert(args.end(), {"-s", spec.Resume, "--dir", dir});
  }
  args.insert(args.end(), spec.ExtraArgs.begin(), spec.ExtraArgs.end());
  return args;
}

std::vector<std::pair<std::string, std::string>> launchEnv(
    const std::string& config_text) {
  return {{"OPENCODE_CONFIG_CONTENT", config_text},
          {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
          {"OPENCODE_DISABLE_SHARE", "1"},
          {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
          {"OPENCODE_DISABLE_MODELS_FETCH", "1"}};
}

util::Result<std::string> Opencode::Detect() const {
  // On Windows this finds npm's opencode.cmd, which only starts the native
  // opencode.exe: that program is then started directly
  // (platform/batch_shim).
  return FindProgram(Path, "opencode", kNotFound);
}

bool Opencode::ResumableSessionID(const std::string& id) const {
  if (id.size() != kSessionPrefix.size() + kSessionIDChars ||
      !util::HasPrefix(id, kSessionPrefix)) {
    return false;
  }
  return std::all_of(id.begin() + kSessionPrefix.size(), id.end(), Alnum);
}

std::vector<std::string> Opencode::MCPRegisterCommand(
    const std::string& /*server_url*/, const std::string& /*token*/) const {
  return {};
}

std::vector<std::string> Opencode::MCPRemoveCommand() const { return {}; }

util::Result<void> Opencode::Launch(const util::Context& ctx,
                                    const LaunchSpec& spec,
                                    const LineFn& on_line,
                                    RunResult& result) const {
  result = RunResult{};
  auto exe = Detect();
  if (!exe) {
    return exe.error();
  }
  const std::string dir =
      platform::AbsolutePath(spec.Dir.empty() ? "." : spec.Dir);
  Additions add;
  std::string routine_path;
  if (!spec.SystemPrompt.empty()) {
    auto written = writeSystemPromptFile(spec.SystemPrompt);
    if (!written) {
      return util::Errorf("write system prompt: %w", written.error());
    }
    routine_path = *written;
    add.routineFile = routine_path;
  }
  const RemoveOnExit routine(routine_path);
  std::string token_path;
  if (!spec.MCP.ServerURL.empty()) {
    auto written = writeTokenFile(spec.MCP.Token);
    if (!written) {
      return util::Errorf("write MCP token: %w", written.error());
    }
    token_path = *written;
    add.endpoint = spec.MCP.Endpoint();
    add.tokenFile = token_path;
  }
  TokenFile token(token_path);
  const std::string model = spec.Model.empty() ? UsersModel(dir) : spec.Model;
  add.provider = providerOf(model);

  // The tool unpacks a native library of its own (some 5 MiB) into the
  // temporary folder at every start and never removes it: a folder of the
  // launch's own holds it, and what the agent's commands leave there, and
  // goes with it.
  auto temp = makeLaunchTempDir();
  if (!temp) {
    return util::Errorf("create a temporary folder for opencode: %w",
                        temp.error());
  }
  const RemoveTreeOnExit remove_temp(*temp);

  StreamCommand cmd;
  cmd.exe = *exe;
  cmd.args = launchArgs(spec, dir);
  cmd.dir = dir;
  cmd.env = launchEnv(configText(add));
  // The tool takes its folder from PWD, which would still name ours.
  cmd.env.emplace_back("PWD", dir);
  // Where it looks for the temporary folder: TMPDIR on POSIX, TEMP and TMP
  // on Windows.
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    cmd.env.emplace_back(name, *temp);
  }
  // On standard input, which the tool reads to its end before it starts: as
  // an argument, words with blanks would reach the model in quotes.
  cmd.input = spec.Prompt;
  cmd.stopGrace = spec.StopGrace;

  streamState state;
  bool token_read = false;
  const StreamOutcome run =
      runStream(ctx, cmd, on_line, [&](std::string_view line) {
        state.observe(line);
        // Its first event comes once the configuration is loaded (the
        // bearer is in the tool's memory then), before any of the agent's
        // commands can run.
        if (!token_read && state.sawEvent) {
          token_read = true;
          token.Remove();
        }
      });
  token.Remove();
  result.SkippedLines = run.skipped;
  state.model = model;
  Conclude(state, spec, spec.Resume, result);
  if (run.status) {
    if (!state.rejected.empty()) {
      // The tool ends its run there, with exit code 0.
      return util::Errorf(
          "harness run failed: opencode refused %s, whose permission is to "
          "be asked for, and no one answers in a run",
          util::Join(state.rejected, ", "));
    }
    return util::Ok();
  }
  if (!spec.Resume.empty() && state.sessionNotFound) {
    return NotResumable(
        spec.Resume, util::Errorf("session not found: %w", run.status.error()));
  }
  return LaunchResult(
      run.status, spec.Resume, state.progressed, state.lastError);
}

}  // namespace pm::harness::opencode
