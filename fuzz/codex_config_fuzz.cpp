// The Codex CLI's configuration file (config.toml) as the model it sets is
// read from it.
#include "harness/codex/codex_launch.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string model =
      pm::harness::codex::configuredModel(pm::fuzz::Text(data, size));
  // A value read from one line of the file, escapes decoded to no more
  // bytes than they take.
  pm::fuzz::Check(model.size() <= size, "model within input");
  pm::fuzz::Check(
      model.find('\n') == std::string::npos ||
          pm::fuzz::Text(data, size).find("\\n") != std::string_view::npos,
      "a line break only from an escape");
  return 0;
}
