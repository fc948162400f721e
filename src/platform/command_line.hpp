#pragma once

#include "util/result.hpp"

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

}  // namespace pm::platform
