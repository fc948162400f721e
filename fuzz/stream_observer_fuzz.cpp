// The harness's line-by-line JSON output as the stream observer takes it:
// every line of the input, in order, into one stream state.
#include "harness/claude/stream_observer.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = pm::fuzz::Text(data, size);
  pm::harness::claude::streamState state;
  pm::fuzz::ObserveLines(state, text);
  // What it keeps is bounded by what it read: an invalid byte is kept as
  // U+FFFD, three bytes.
  pm::fuzz::Check(state.sessionID.size() <= 3 * size,
                  "session id within input");
  return 0;
}
