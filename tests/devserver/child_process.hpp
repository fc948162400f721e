#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pm::devserver::test {

struct ChildResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when ended by a signal or not started
  std::string output;  // standard output and error, merged in order
};

// A started child process whose standard output and error go to one pipe.
struct Child {
  int pid = -1;
  int output = -1;  // read end of the pipe
};

// Starts `argv` (argv[0] a path, no shell) with exactly `env` as environment
// and no standard input. pid is -1 when it could not be started.
Child StartChild(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env);
// Sends the interrupt (Ctrl+C) or termination signal.
void InterruptChild(const Child& child);
void TerminateChild(const Child& child);
// Collects the output until the child exits, killing it (and its process
// group) when it runs past `timeout`.
ChildResult WaitChild(Child& child, std::chrono::milliseconds timeout);

// StartChild and WaitChild in one.
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env,
                     std::chrono::milliseconds timeout);

}  // namespace pm::devserver::test
