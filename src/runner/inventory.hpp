#pragma once

#include "harness/detect.hpp"
#include "harness/usage.hpp"
#include "util/context.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pm::runner {

// What the worker learns about the AI harnesses on this machine for its
// harness report: which are installed, and how much of their accounts' limits
// is used. The run command implements it over harness detection and the usage
// collectors. Called from the run loop's task for the report and, for the
// usage-limit pause, from the task of each run (parallel runs at once):
// implementations are safe for concurrent use.
class Inventory {
 public:
  virtual ~Inventory() = default;
  // The known harnesses on the executable search path, in the known-harness
  // order, each with its version line (empty when it could not be read).
  // Never fails; blocks while the versions are asked; honours ctx.
  [[nodiscard]] virtual std::vector<harness::InstalledHarness> Detect(
      const util::Context& ctx) const = 0;
  // The usage of the named harness's account; nothing when the harness has
  // no usage collector or collecting failed. Blocks on the network; honours
  // ctx.
  [[nodiscard]] virtual std::optional<harness::Usage> CollectUsage(
      const util::Context& ctx, const std::string& harness_name) const = 0;
};

}  // namespace pm::runner
