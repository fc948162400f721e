#pragma once

// Helpers shared by the harness tests: the fake harness under a name of its
// own, waiting for processes to disappear, a scoped environment change, what
// a launch printed, and a launch stopped while the agent's command runs.

#include "harness/harness.hpp"
#include "support/fake_harness.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/context.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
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

// Launches `tool` with `spec` under a context that is cancelled as soon as
// the agent's shell command has written its process id to `pid_file` (or
// after a minute); `took` is how long the launch took to end.
template <class Tool>
util::Result<void> LaunchStoppedAtShell(
    Tool& tool,
    const harness::LaunchSpec& spec,
    const std::string& pid_file,
    Lines& lines,
    harness::RunResult& result,
    std::chrono::steady_clock::duration& took) {
  auto [ctx, cancel] = util::WithCancel(util::Context());
  std::thread stopper([&, stop = cancel] {
    (void)ReadNumberFile(pid_file, std::chrono::seconds(60));
    stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = tool.Launch(ctx, spec, lines.Fn(), result);
  took = std::chrono::steady_clock::now() - start;
  stopper.join();
  return st;
}

}  // namespace pm::test
