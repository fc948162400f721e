#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pm::test {

// The outcome of one run of the built program.
struct ChildResult {
  int status = -1;  // exit status; -1 when killed or not ended in time
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A started pm-client with stdout and stderr on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const EnvChanges& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads stderr until it holds `text` or `limit` passes; true when seen.
  bool WaitForErr(const std::string& text, std::chrono::seconds limit);
  void Signal(int signo);
  // Reads both streams to their end and waits, at most `limit`; kills the
  // child when it does not end in time.
  ChildResult Finish(std::chrono::seconds limit);

 private:
  bool Pump(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ChildResult result_;
};

// Runs pm-client with `args` to its end.
ChildResult RunClient(const std::vector<std::string>& args,
                      const EnvChanges& env = {});

}  // namespace pm::test
