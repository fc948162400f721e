// The configuration file: what loads is saved and must load back equal.
#include "config/config.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  auto cfg = pm::config::Parse(pm::fuzz::Text(data, size), "config.json");
  if (!cfg) {
    return 0;
  }
  (void)cfg->Interval();
  auto again = pm::config::Parse(cfg->Encode(), "config.json");
  pm::fuzz::Check(static_cast<bool>(again), "the saved file loads");
  pm::fuzz::Check(*again == *cfg, "the saved file loads the same record");
  return 0;
}
