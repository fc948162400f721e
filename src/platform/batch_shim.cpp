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

// The program of `"<folder prefix><rel>" %*`, or none. Characters that cmd
// would expand or treat as syntax, control characters and anything absolute
// (a leading separator, a drive colon) are refused: the program started
// directly must be the one cmd would have started.
std::optional<std::string> RunLineTarget(std::string_view line) {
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
    if (!util::HasSuffix(util::ToLower(rel), ".exe") || !plain ||
        rel.front() == '\\' || rel.front() == '/') {
      return std::nullopt;
    }
    return std::string(rel);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ExecutableShimTarget(std::string_view script) {
  std::optional<std::string> target;
  while (!script.empty()) {
    const auto eol = script.find('\n');
    std::string_view line = script.substr(0, eol);
    script.remove_prefix(eol == std::string_view::npos ? script.size()
                                                       : eol + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = TrimBlanks(line);
    if (line.empty()) {
      continue;
    }
    if (line.front() == '@') {
      line = TrimBlanks(line.substr(1));
    }
    const std::string lower = util::ToLower(line);
    if (std::find(kHarmlessLines.begin(), kHarmlessLines.end(), lower) !=
        kHarmlessLines.end()) {
      continue;
    }
    auto run = RunLineTarget(line);
    if (!run || target) {
      return std::nullopt;
    }
    target = std::move(run);
  }
  return target;
}

}  // namespace pm::platform
