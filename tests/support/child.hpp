#pragma once

// The tests' one way of running a program as a child process: on the
// platform layer's Process, with its output collected by a thread of its own
// so that a test can watch it while the program runs.

#include "platform/process.hpp"
#include "support/scoped_env.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pm::test {

struct ChildOptions {
  // The program (a path, or a name found on the search path) and its
  // arguments.
  std::vector<std::string> argv{};
  // Working folder; empty: ours.
  std::string dir{};
  // Laid over our environment.
  EnvChanges env{};
  // Nothing of our environment: the child sees only the values of `env`.
  bool only_env = false;
  // Standard error collected apart (Err()); otherwise merged with standard
  // output, in the order written.
  bool separate_err = false;
  // Standard input a pipe that WriteInput fills; otherwise the null device.
  bool pipe_input = false;
  // The longest the child may live; it is killed then.
  std::chrono::milliseconds life = std::chrono::minutes(5);
};

// How a run to the end went.
struct ChildResult {
  bool started = false;
  bool timed_out = false;  // still running at the limit, and killed
  int status = -1;  // exit status; -1 when not started, timed out or killed
  std::string out;  // standard output (and error, unless kept apart)
  std::string err;  // standard error, when kept apart
};

// A started child. Once the child itself has ended, whatever it left
// running in its process group is killed, so that its output ends.
// Destruction kills the group if the child still runs. Thread-safe.
class Child {
 public:
  // Starts `opts`; null, with a test failure recorded, when it cannot start.
  static std::unique_ptr<Child> Start(const ChildOptions& opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] long Pid() const { return proc_->Pid(); }
  // Asks the child (Send) or its whole process group (SendGroup, as a
  // console's Ctrl+C reaches every program attached to it) to end; see
  // platform::Process::Send. Nothing happens once the child has ended.
  void Send(platform::Signal sig);
  void SendGroup(platform::Signal sig);

  // Writes to its standard input (pipe_input); false when the child no
  // longer reads. CloseInput ends the input.
  bool WriteInput(std::string_view data);
  void CloseInput();

  // What it wrote so far: standard output (with error unless kept apart),
  // and standard error kept apart.
  [[nodiscard]] std::string Output() const;
  [[nodiscard]] std::string Err() const;
  // Waits until Output() (or Err()) holds `needle` at or after `from`;
  // false after `limit`, or when the output ended without it.
  bool WaitForOutput(const std::string& needle,
                     std::chrono::milliseconds limit,
                     std::size_t from = 0) const;
  bool WaitForErr(const std::string& needle,
                  std::chrono::milliseconds limit) const;

  // Waits until it has ended and its output is read; after `limit` it is
  // killed and nothing is returned.
  std::optional<platform::ExitStatus> Wait(std::chrono::milliseconds limit);
  // Wait, and what the run gave.
  ChildResult Finish(std::chrono::milliseconds limit);
  [[nodiscard]] bool Running() const;

 private:
  Child() = default;
  void collect();
  void await();
  bool waitFor(const std::string& needle,
               const std::string& text,
               std::chrono::milliseconds limit,
               std::size_t from) const;

  std::optional<util::CancelableContext> life_;
  std::unique_ptr<platform::Process> proc_;
  std::mutex input_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool read_done_ = false;
  bool exited_ = false;
  std::optional<platform::ExitStatus> status_;
  std::thread reader_;
  std::thread waiter_;
};

// Runs `opts` to its end: `input` on its standard input (then closed), at
// most `limit`.
ChildResult RunChild(ChildOptions opts,
                     std::chrono::milliseconds limit,
                     const std::string& input = "");

// The names of the variables in our own environment.
std::vector<std::string> OwnEnvironmentNames();

}  // namespace pm::test
