#pragma once

// Private to src/platform: what process_posix.cpp and process_win32.cpp
// provide for the shared process code in process.cpp, and what they share.
// Never include it from outside this folder.

#include "platform/process.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::platform {

// A started child as one system runs it. This base keeps what both systems
// do alike: killing the group when the start context ends, and refusing
// signals once the child has been reaped (its id may then be reused).
class ChildProcess : public Process {
 public:
  ChildProcess() = default;
  ~ChildProcess() override = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child of `opts`, once: `opts.argv` is not empty and `ctx` is
  // not done. On failure nothing runs.
  virtual util::Status Spawn(const util::Context& ctx,
                             const ProcessOptions& opts) = 0;

  // The error of the context the child was started with, once it is done.
  [[nodiscard]] std::optional<util::Error> ContextErr() const;

  void KillGroup() final;
  void KillTree() final;
  util::Status Send(Signal sig) final;
  util::Status SendGroup(Signal sig) final;

 protected:
  // Kills the group, under mu; `ended` tells whether the child is reaped.
  virtual void killLocked() = 0;
  // Kills the whole tree, under mu (the group alone where the system has
  // nothing more to find).
  virtual void killTreeLocked() = 0;
  // Sends `sig` to the child or its group, under mu and before the reap.
  virtual util::Status signalLocked(Signal sig, bool group) = 0;

  // Arranges the kill on the end of `ctx`. Call once the child runs.
  void watchContext(const util::Context& ctx);
  // The first step of every destructor: stops watching the context, then
  // kills and reaps a child that was started and never waited for.
  void endBeforeDestruction(bool started);

  std::mutex mu;
  bool ended = false;     // reaped (POSIX) or waited for (Windows); mu
  bool canceled = false;  // killed because the context ended; mu

 private:
  util::Context startContext;
  util::Context::Registration registration;
};

// A child of this system, not yet started.
std::unique_ptr<ChildProcess> NewChildProcess();

// The system's name of signal `sig`, in lower case ("killed").
std::string SignalName(int sig);

// The inherited environment `inherited` ("NAME=value" entries) with the
// changes of `opts`: entries named in unset_env or extra_env left out, then
// extra_env added. `same_name` compares two names as the system does.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& inherited,
    const ProcessOptions& opts,
    bool (*same_name)(std::string_view, std::string_view));

}  // namespace pm::platform
