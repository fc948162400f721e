#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pm::devserver::test {

struct ChildResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when killed by a signal
  std::string output;  // standard output and error, merged in order
};

// Runs `argv` (argv[0] a path, no shell) with exactly `env` as environment,
// no standard input, and standard output and error on one pipe. Kills the
// child when it runs longer than `timeout`.
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env,
                     std::chrono::milliseconds timeout);

}  // namespace pm::devserver::test
