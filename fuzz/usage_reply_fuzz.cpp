// The usage endpoint's reply body: two windows of utilization and reset
// time. A percentage that comes out is within 0 to 100.
#include "harness/claude/usage.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  auto usage =
      pm::harness::claude::ReadUsageReply(pm::fuzz::Text(data, size), "max");
  if (!usage) {
    return 0;
  }
  for (const auto& pct : {usage->SessionUsedPct, usage->WeekUsedPct}) {
    pm::fuzz::Check(!pct || (*pct >= 0 && *pct <= 100),
                    "a percentage within 0 to 100");
  }
  return 0;
}
