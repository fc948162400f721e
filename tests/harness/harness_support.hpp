#pragma once

// Helpers shared by the harness tests: the fake harness under a name of its
// own, waiting for processes to disappear, a scoped environment change, and
// what a launch printed.

#include "harness/harness.hpp"
#include "support/fake_harness.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace pm::test {

// Files named pm-mcp-*.json in the temporary folder.
std::vector<std::string> McpConfigFiles();

// A fixture file's content (tests/harness/fixtures).
std::string Fixture(const std::string& name);

// `text` cut at its line feeds, without them.
std::vector<std::string> SplitLines(const std::string& text);

// An observer of type State (a harness's stream state) fed `lines` in order.
template <typename State>
State ObserveLines(const std::vector<std::string>& lines) {
  State state;
  for (const auto& line : lines) {
    state.observe(line);
  }
  return state;
}

// Collects what a launch's line callback receives (on the reader thread).
struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  harness::LineFn Fn();
  // Every line so far, joined; for failure messages and searches.
  std::string Text();
};

}  // namespace pm::test
