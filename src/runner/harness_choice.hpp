#pragma once

#include "api/client.hpp"
#include "harness/harness.hpp"
#include "mcp/client.hpp"
#include "util/logger.hpp"

#include <memory>
#include <string>
#include <utility>

namespace pm::runner {

// The settings laid over by the todo's own harness, model and effort, each
// only when the todo names one; the pre-prompt is kept.
api::Settings overlay(const api::Settings& settings, const mcp::Todo& todo);

// Which harness a run uses, and with what settings: the configured one
// unless the server or the todo names another that pm-client supports.
class HarnessChoice {
 public:
  // Neither may be null.
  HarnessChoice(std::shared_ptr<harness::Harness> configured,
                std::shared_ptr<util::Logger> logger);

  // The harness named by the server or a todo; the configured one when the
  // name is empty, its own, or not supported (with a warning).
  [[nodiscard]] std::shared_ptr<harness::Harness> Named(
      const std::string& name) const;
  // The settings and harness of a run for `todo`: the todo's choices laid
  // over the account's; when the todo picks another harness than
  // `default_harness`, only its own model and effort.
  [[nodiscard]] std::pair<api::Settings, std::shared_ptr<harness::Harness>> For(
      const api::Settings& settings,
      const mcp::Todo& todo,
      const harness::Harness& default_harness) const;

 private:
  const std::shared_ptr<harness::Harness> configured;
  const std::shared_ptr<util::Logger> log;
};

}  // namespace pm::runner
