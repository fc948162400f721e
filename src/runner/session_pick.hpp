#pragma once

#include "api/client.hpp"
#include "harness/harness.hpp"
#include "mcp/client.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/time.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pm::runner {

// The session of the first run (in the given order, most recent first) that
// has a session id, is not "running", passes `resumable` and, for a positive
// window, started no more than `window` before `now`; empty when none does.
std::string PickResumable(
    const std::vector<api::Run>& runs,
    util::SysNanos now,
    std::chrono::nanoseconds window,
    const std::function<bool(const std::string&)>& resumable);

// The session a run resumes, with the todo it belongs to.
struct PickedSession {
  std::string session_id;  // empty: a fresh session
  std::string todo_id;     // whose record or history held it
};

// Decides, once per run, which session it resumes. Thread-safe.
class SessionPick {
 public:
  // Looks up run histories through `client`, within `window` (zero: no
  // limit) of the wall clock of `clk`. No pointer may be null.
  SessionPick(std::shared_ptr<const api::Client> client,
              std::shared_ptr<util::Logger> logger,
              std::shared_ptr<const util::Clock> clk,
              std::chrono::nanoseconds window);

  // The session to resume for a run of `h` over `todos` (a dedicated run's:
  // its one todo): the first todo's recorded session that `h` can resume,
  // else the first resumable one in a todo's run history.
  [[nodiscard]] PickedSession For(const util::Context& ctx,
                                  const harness::Harness& h,
                                  std::span<const mcp::Todo> todos) const;

 private:
  const std::shared_ptr<const api::Client> api;
  const std::shared_ptr<util::Logger> log;
  const std::shared_ptr<const util::Clock> clock;
  const std::chrono::nanoseconds window;
};

}  // namespace pm::runner
