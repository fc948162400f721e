#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Windows command lines. A Windows program receives one line, which its C
// runtime (or CommandLineToArgvW) splits into arguments, and a batch file
// is read by cmd.exe first, with rules of its own. Pure logic on UTF-8 text
// (every character these rules treat specially is ASCII), so it is tested
// everywhere.
namespace pm::platform {

// `argv` as one line that the C runtime's and CommandLineToArgvW's parsers
// split back into the same arguments: each quoted when empty or holding a
// blank, tab, line break or quote; inside quotes, backslashes are doubled
// only before a quote or the closing quote, and quotes are escaped.
std::string JoinWindowsArgs(const std::vector<std::string>& argv);

// The line for "cmd.exe /d /e:on /v:off /s /c" that runs the batch file
// `batch` with `args`, each reaching the batch file as given: quoted when
// it holds anything cmd treats specially, a quote doubled, and every %
// broken up with an empty variable expansion so that %NAME% is never
// expanded. AutoRun commands are skipped (/d) and ! stays literal (/v:off).
// Fails with "a batch file cannot take an argument with a line break" when
// an argument holds one: cmd would end the command there.
util::Result<std::string> BatchCommandLine(
    std::string_view batch, const std::vector<std::string>& args);

// The longest command line CreateProcess takes: 32,767 UTF-16 characters
// with the terminating null.
inline constexpr std::size_t kMaxWindowsCommandLine = 32766;
// The longest command cmd.exe runs: 8,191 characters with the null.
inline constexpr std::size_t kMaxCmdCommandLine = 8190;

// The length of `utf8` in the UTF-16 characters Windows counts.
std::size_t WindowsLength(std::string_view utf8);

// Nothing when `line` fits what Windows takes (cmd.exe's shorter limit when
// it runs `through_cmd`); else "the command line is N characters long —
// Windows takes at most 32766" (or "cmd.exe takes at most 8190"), since a
// longer line would fail to start, or reach the program cut short.
util::Status CheckWindowsCommandLine(std::string_view line, bool through_cmd);

}  // namespace pm::platform
