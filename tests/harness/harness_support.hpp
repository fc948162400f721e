#pragma once

// Helpers shared by the harness tests: the fake harness under a name of its
// own, waiting for processes to disappear, and a scoped environment change.

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pm::test {

// The fake harness linked into `dir` as `name`, scripted by `control` (see
// tests/fakes/fake_harness.cpp). Returns the program's path.
std::string InstallFakeHarness(const TempDir& dir,
                               const std::string& name,
                               const std::string& control);

// Sets environment variables for its lifetime and restores them afterwards.
// Not thread-safe: construct only while no other thread runs.
class ScopedEnv {
 public:
  explicit ScopedEnv(
      const std::vector<std::pair<std::string, std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Files named pm-mcp-*.json in the temporary folder.
std::vector<std::string> McpConfigFiles();

// A fixture file's content (tests/harness/fixtures).
std::string Fixture(const std::string& name);

}  // namespace pm::test
