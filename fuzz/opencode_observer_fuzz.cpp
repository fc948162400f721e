// opencode's output (`run --format json` events merged with its log lines
// and notices on standard error) as the opencode stream observer takes it:
// every line of the input, in order, into one stream state.
#include "harness/opencode/stream_observer.hpp"

#include <cmath>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = pm::fuzz::Text(data, size);
  pm::harness::opencode::streamState state;
  const std::size_t lines = pm::fuzz::ObserveLines(state, text);
  // What it keeps is bounded by what it read: an invalid byte is kept as
  // U+FFFD, three bytes; every record and every refused call needs a line
  // of its own, and only a few logged causes are kept.
  pm::fuzz::Check(state.sessionID.size() <= 3 * size,
                  "session id within input");
  pm::fuzz::Check(state.records.size() + state.rejected.size() <= lines,
                  "a call per line at most");
  pm::fuzz::Check(state.loggedErrors.size() <= 8, "few causes are kept");
  pm::fuzz::Check(state.lastError.size() <= 400, "the error words are cut");
  if (state.usage) {
    pm::fuzz::Check(state.usage->InputTokens >= 0 &&
                        state.usage->OutputTokens >= 0 &&
                        state.usage->TotalTokens >= state.usage->InputTokens &&
                        state.usage->TotalTokens >= state.usage->OutputTokens,
                    "counts are whole and the total holds both");
    pm::fuzz::Check(
        !state.usage->CostUSD || (std::isfinite(*state.usage->CostUSD) &&
                                  *state.usage->CostUSD >= 0),
        "a cost is a number");
  }
  return 0;
}
