#pragma once

// What the runner's tests put in place of the worker's outside world, and
// their way to its private steps.

#include "runner/inventory.hpp"
#include "runner/runner.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pm::runner {

// Reaches the loop's private steps: the update trigger and the harness
// report.
struct RunnerTestPeer {
  static bool maybeUpdate(Runner& r, const util::Context& ctx) {
    return r.maybeUpdate(ctx);
  }
  static void reportHarnesses(Runner& r, const util::Context& ctx) {
    r.harnessReport->Send(ctx);
  }
};

// Answers with the harnesses and usage a test sets; none at first.
// Thread-safe.
class FakeInventory final : public Inventory {
 public:
  void Set(std::vector<harness::InstalledHarness> installed,
           std::map<std::string, harness::Usage> usage = {}) {
    std::lock_guard lock(mu);
    found = std::move(installed);
    usageByName = std::move(usage);
  }
  [[nodiscard]] std::vector<harness::InstalledHarness> Detect(
      const util::Context& /*ctx*/) const override {
    std::lock_guard lock(mu);
    return found;
  }
  [[nodiscard]] std::optional<harness::Usage> CollectUsage(
      const util::Context& /*ctx*/,
      const std::string& harness_name) const override {
    std::this_thread::sleep_for(usage_delay);
    std::lock_guard lock(mu);
    const auto it = usageByName.find(harness_name);
    if (it == usageByName.end()) {
      return std::nullopt;
    }
    return it->second;
  }

 public:
  // How long each usage request takes, as a slow endpoint would.
  std::chrono::milliseconds usage_delay{0};

 private:
  mutable std::mutex mu;
  std::vector<harness::InstalledHarness> found;
  std::map<std::string, harness::Usage> usageByName;
};

}  // namespace pm::runner
