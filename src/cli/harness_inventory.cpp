#include "cli/harness_inventory.hpp"

#include "harness/detect.hpp"
#include "harness/usage.hpp"

namespace pm::cli {
namespace {

class SystemInventory final : public runner::Inventory {
 public:
  [[nodiscard]] std::vector<harness::InstalledHarness> Detect(
      const util::Context& ctx) const override {
    return harness::DetectAll(ctx, harness::SystemProbes(), &versions);
  }
  [[nodiscard]] std::optional<harness::Usage> CollectUsage(
      const util::Context& ctx,
      const std::string& harness_name) const override {
    auto [usage, ok] = harness::CollectUsage(ctx, harness_name);
    // The separate success flag becomes an empty optional, so a caller cannot take uncollected
    // usage for a real reading.
    if (!ok) {
      return std::nullopt;
    }
    return usage;
  }

 private:
  // Detection runs after every iteration: a tool is asked its version again
  // only when its executable changed.
  mutable harness::VersionCache versions;
};

}  // namespace

std::shared_ptr<const runner::Inventory> HarnessInventory() {
  return std::make_shared<const SystemInventory>();
}

}  // namespace pm::cli
