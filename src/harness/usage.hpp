#pragma once

#include "util/context.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pm::harness {

// The plan and rate-limit use of one harness account.
struct Usage {
  std::string Plan;    // subscription type; may be empty
  std::string Limits;  // raw JSON handed on unchanged; empty for Claude Code
  std::optional<std::int16_t> SessionUsedPct;  // five-hour window, 0..100
  std::optional<std::int16_t> WeekUsedPct;     // seven-day window, 0..100
  std::optional<util::Time> SessionResetsAt;
  std::optional<util::Time> WeekResetsAt;
  bool operator==(const Usage&) const = default;
};

// Finds out a harness account's usage.
class usageCollector {  // NOLINT(readability-identifier-naming): design name
 public:
  virtual ~usageCollector() = default;
  // Blocks on the network; honours ctx.
  [[nodiscard]] virtual util::Result<Usage> Collect(
      const util::Context& ctx) const = 0;
};

// The usage of the named harness's account (its collector in the tools
// table) and true, or empty usage and false when it has no collector or
// collecting failed.
std::pair<Usage, bool> CollectUsage(const util::Context& ctx,
                                    const std::string& harness_name);

}  // namespace pm::harness
