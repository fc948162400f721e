#pragma once

// Helpers shared by the harness tests: the fake harness under a name of its
// own, waiting for processes to disappear, and a scoped environment change.

#include "support/fake_harness.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <string>
#include <vector>

namespace pm::test {

// Files named pm-mcp-*.json in the temporary folder.
std::vector<std::string> McpConfigFiles();

// A fixture file's content (tests/harness/fixtures).
std::string Fixture(const std::string& name);

}  // namespace pm::test
