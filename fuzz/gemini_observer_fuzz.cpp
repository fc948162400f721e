// The Gemini CLI's output (`--output-format stream-json` events merged with
// its notices on standard error) as the Gemini stream observer takes it:
// every line of the input, in order, into one stream state.
#include "harness/gemini/stream_observer.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = pm::fuzz::Text(data, size);
  pm::harness::gemini::streamState state;
  const std::size_t lines = pm::fuzz::ObserveLines(state, text);
  // What it keeps is bounded by what it read: an invalid byte is kept as
  // U+FFFD, three bytes; every record and every waiting call needs a line
  // of its own.
  pm::fuzz::Check(state.sessionID.size() <= 3 * size,
                  "session id within input");
  pm::fuzz::Check(state.records.size() + state.pending.size() <= lines,
                  "a call per line at most");
  pm::fuzz::Check(state.lastError.size() <= 400, "the error words are cut");
  return 0;
}
