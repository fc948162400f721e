/*
 * Registers the MCP server by running the harness's own command line, with its output shown live.
 * registerMCPServer uses the text runTee collected to tell an old registration from a real
 * failure. shellJoin only formats a command line for display.
 */
#include "cli/setup_mcp.hpp"

#include "platform/process.hpp"
#include "util/context.hpp"

#include <iostream>

namespace pm::cli {

TeeOutcome runTee(const std::vector<std::string>& argv) {
  // Whatever we printed so far must come before the program's own output.
  std::cout.flush();
  std::cerr.flush();
  auto tee = platform::RunTee(
      util::Context(),
      argv,
      [](std::string_view piece) {
        // Written by length, since a piece need not end in a null character, and flushed at once
        // so that progress shows while the program runs.
        std::cout.write(piece.data(),
                        static_cast<std::streamsize>(piece.size()));
        std::cout.flush();
      },
      [](std::string_view piece) {
        std::cerr.write(piece.data(),
                        static_cast<std::streamsize>(piece.size()));
        std::cerr.flush();
      });
  return TeeOutcome{std::move(tee.output), std::move(tee.status)};
}

util::Status registerMCPServer(const std::vector<std::string>& add,
                               const std::vector<std::string>& remove) {
  TeeOutcome first = runTee(add);
  if (first.status) {
    return util::Ok();
  }
  // Any other failure ends here, before `remove` has run, so an existing registration stays
  // untouched.
  if (first.output.find("already exists") == std::string::npos) {
    return util::Errorf("MCP registration failed: %w", first.status.error());
  }
  std::cout << "MCP server already registered — replacing it with the current "
               "settings\n";
  if (TeeOutcome removed = runTee(remove); !removed.status) {
    return util::Errorf(
        "MCP registration failed removing the existing server: %w",
        removed.status.error());
  }
  // A failure of this second add is final, whatever its output says, so the replacement cannot
  // loop.
  if (TeeOutcome again = runTee(add); !again.status) {
    return util::Errorf("MCP registration failed: %w", again.status.error());
  }
  return util::Ok();
}

std::string shellJoin(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    const std::string& arg = argv[i];
    // For example, the arguments "add" and "my server" become: add 'my server'.
    if (arg.find_first_of(" \t\"") != std::string::npos) {
      out += '\'';
      out += arg;
      out += '\'';
    } else {
      out += arg;
    }
  }
  return out;
}

}  // namespace pm::cli
