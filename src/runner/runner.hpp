#pragma once

#include "api/client.hpp"
#include "config/config.hpp"
#include "harness/harness.hpp"
#include "mcp/client.hpp"
#include "runner/updater.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pm::runner {

// Returned unwrapped by Runner::Loop after the updater installed a newer
// release; the run command recognises it by identity and restarts.
inline constexpr util::ErrorKind ErrUpdated{
    "pm-client was updated — restart to run the new version"};

// The worker: keeps the task interval over one workspace. The clients, the
// harness and the logger are shared by all runs and never changed after New.
class Runner {
 public:
  config::Config Cfg;
  std::shared_ptr<const api::Client> API;
  std::shared_ptr<const mcp::Client> MCP;
  std::shared_ptr<harness::Harness> Harness;
  std::shared_ptr<util::Logger> Log;
  // Set by the run command after New; empty means no automatic updates.
  std::shared_ptr<runner::Updater> Updater;

  // Takes the workspace lock, logs "run loop started", reports the harnesses,
  // then cycles: update check (at most hourly), one iteration, a wait of the
  // interval. Returns nothing once ctx is cancelled, ErrUpdated after a
  // self-update, or the lock error. The lock is released on every way out.
  // Blocks on the caller's task.
  util::Status Loop(const util::Context& ctx);
  // Takes the lock, runs one iteration for `todo_id` (empty: all ready
  // todos), releases the lock; returns the lock error or the iteration's
  // error unchanged. No start record, harness report or update check.
  util::Status Once(const util::Context& ctx, const std::string& todo_id);

 private:
  friend struct RunnerTestPeer;
  friend std::unique_ptr<Runner> New(std::shared_ptr<harness::Harness>,
                                     std::shared_ptr<util::Logger>,
                                     config::Config);
  Runner() = default;

  // True when the executable has been replaced and the loop must end.
  bool maybeUpdate(const util::Context& ctx);
  // True when an Updater is present and the configuration allows updates.
  [[nodiscard]] bool autoUpdates() const;
  // One look at the server and the launches for it.
  util::Status iteration(const util::Context& ctx, const std::string& todo_id);
  // Sends the installed harnesses and the account's usage, unless the same
  // report went out recently.
  void reportHarnesses(const util::Context& ctx);

  std::mutex reportMu;
  std::string lastReport;                            // guarded by reportMu
  std::chrono::system_clock::time_point lastSentAt;  // guarded by reportMu
  // When the latest update check started; empty means never. Touched by the
  // loop's task only.
  std::optional<std::chrono::steady_clock::time_point> lastUpdateCheck;
  // The monotonic clock of the update period; replaced in tests.
  std::function<std::chrono::steady_clock::time_point()> now_ = [] {
    return std::chrono::steady_clock::now();
  };
};

// A worker for `cfg` (kept unchanged, trailing '/' of ServerURL included),
// with an API and an MCP client built from ServerURL and Token, and no
// Updater.
std::unique_ptr<Runner> New(std::shared_ptr<harness::Harness> harness,
                            std::shared_ptr<util::Logger> log,
                            config::Config cfg);

}  // namespace pm::runner
