#pragma once

#include "util/result.hpp"

#include <string>
#include <vector>

// Connecting the harness to the Pallmark MCP server during setup.
namespace pm::cli {

// What runTee returns.
struct TeeOutcome {
  std::string output;   // standard output and error together, in order
  util::Status status;  // the start failure or the unsuccessful exit
};

// Runs `argv` (program first, found on the search path; at least one
// element) with our environment and working directory and no input, to its
// end. Its standard output is shown on ours and its standard error on ours,
// piece by piece as they come, while both are also collected into the
// returned output. Blocks until the program has ended.
TeeOutcome runTee(const std::vector<std::string>& argv);

// Runs the harness's registration command line `add`. When it fails with
// "already exists" in its output, prints "MCP server already registered —
// replacing it with the current settings" to standard output, runs `remove`
// and then `add` again, so that a second setup replaces the old registration.
// Errors: "MCP registration failed: %w" (either add) and "MCP registration
// failed removing the existing server: %w".
util::Status registerMCPServer(const std::vector<std::string>& add,
                               const std::vector<std::string>& remove);

// The display form of a command line: arguments joined by single blanks, each
// one holding a blank, a tab or a double quote wrapped in single quotes
// (unchanged inside). Nothing else is escaped.
std::string shellJoin(const std::vector<std::string>& argv);

}  // namespace pm::cli
