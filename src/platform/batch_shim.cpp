#include "platform/batch_shim.hpp"

#include "util/strings.hpp"

#include <algorithm>
#include <array>

namespace pm::platform {
namespace {

// The lines of npm's shim around the one that runs the program: they only
// find the shim's folder and change nothing the program sees.
constexpr std::array<std::string_view, 8> kHarmlessLines = {
    "echo off",
    "goto start",
    ":find_dp0",
    "set dp0=%~dp0",
    "exit /b",
    ":start",
    "setlocal",
    "call :find_dp0",
};

// The lines of npm's shim for a node program that choose the interpreter:
// the node.exe beside the shim, else node from the search path.
constexpr std::array<std::string_view, 6> kNodeChoiceLines = {
    R"(if exist "%dp0%\node.exe" ()",
    R"(set "_prog=%dp0%\node.exe")",
    ") else (",
    "set \"_prog=node\"",
    "set pathext=%pathext:;.js;=;%",
    ")",
};

// What npm's shim for a node program writes before the script's path on its
// last line: leave the local scope, then run the chosen node.
constexpr std::string_view kNodeRunPrefix =
    "endlocal & goto #_undefined_# 2>nul || title %comspec% & \"%_prog%\"";

// The spellings of "the shim's folder" before the program's path.
constexpr std::array<std::string_view, 3> kFolderPrefixes = {
    "%dp0%\\",
    "%~dp0\\",
    "%~dp0",
};

std::string_view TrimBlanks(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    return {};
  }
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// The file of `"<folder prefix><rel>" %*` whose name ends in one of
// `suffixes`, or none. Characters that cmd would expand or treat as syntax,
// control characters and anything absolute (a leading separator, a drive
// colon) are refused: the file started directly must be the one cmd would
// have started.
template <std::size_t N>
std::optional<std::string> RunLineTarget(
    std::string_view line, const std::array<std::string_view, N>& suffixes) {
  if (line.size() < 2 || line.front() != '"') {
    return std::nullopt;
  }
  const auto close = line.find('"', 1);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(close + 1);
  if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t') ||
      TrimBlanks(rest) != "%*") {
    return std::nullopt;
  }
  const std::string_view quoted = line.substr(1, close - 1);
  const std::string lower = util::ToLower(quoted);
  for (const std::string_view prefix : kFolderPrefixes) {
    if (!util::HasPrefix(lower, prefix)) {
      continue;
    }
    const std::string_view rel = quoted.substr(prefix.size());
    const bool plain =
        rel.find_first_of("%!\"^&|<>:") == std::string_view::npos &&
        std::none_of(rel.begin(), rel.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20;
        });
    const std::string lower_rel = util::ToLower(rel);
    const bool known = std::any_of(
        suffixes.begin(), suffixes.end(), [&](std::string_view suffix) {
          return util::HasSuffix(lower_rel, suffix);
        });
    if (!known || !plain || rel.front() == '\\' || rel.front() == '/') {
      return std::nullopt;
    }
    return std::string(rel);
  }
  return std::nullopt;
}

// The script's lines without blank ones, each trimmed, with a leading @
// dropped, and the line ends (CR LF or LF) removed.
std::vector<std::string_view> ScriptLines(std::string_view script) {
  std::vector<std::string_view> lines;
  while (!script.empty()) {
    const auto eol = script.find('\n');
    std::string_view line = script.substr(0, eol);
    script.remove_prefix(eol == std::string_view::npos ? script.size()
                                                       : eol + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = TrimBlanks(line);
    if (!line.empty() && line.front() == '@') {
      line = TrimBlanks(line.substr(1));
    }
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

template <std::size_t N>
bool OneOf(std::string_view lower,
           const std::array<std::string_view, N>& lines) {
  return std::find(lines.begin(), lines.end(), lower) != lines.end();
}

}  // namespace

std::optional<std::string> ExecutableShimTarget(std::string_view script) {
  static constexpr std::array<std::string_view, 1> kExe = {".exe"};
  std::optional<std::string> target;
  for (const std::string_view line : ScriptLines(script)) {
    if (OneOf(util::ToLower(line), kHarmlessLines)) {
      continue;
    }
    auto run = RunLineTarget(line, kExe);
    if (!run || target) {
      return std::nullopt;
    }
    target = std::move(run);
  }
  return target;
}

std::optional<std::string> NodeShimScript(std::string_view script) {
  static constexpr std::array<std::string_view, 3> kScripts = {
      ".js", ".cjs", ".mjs"};
  std::optional<std::string> target;
  std::size_t choice = 0;  // the interpreter's lines, in their order
  for (const std::string_view line : ScriptLines(script)) {
    const std::string lower = util::ToLower(line);
    if (OneOf(lower, kHarmlessLines)) {
      continue;
    }
    if (choice < kNodeChoiceLines.size() && lower == kNodeChoiceLines[choice]) {
      ++choice;
      continue;
    }
    if (choice != kNodeChoiceLines.size() || target ||
        !util::HasPrefix(lower, kNodeRunPrefix)) {
      return std::nullopt;
    }
    // After the interpreter: blanks, then the script's run line.
    const std::string_view rest = line.substr(kNodeRunPrefix.size());
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) {
      return std::nullopt;
    }
    target = RunLineTarget(TrimBlanks(rest), kScripts);
    if (!target) {
      return std::nullopt;
    }
  }
  return target;
}

}  // namespace pm::platform
