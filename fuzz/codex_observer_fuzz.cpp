// The Codex CLI's output (`codex exec --json` events merged with its log
// lines) as the Codex stream observer takes it: every line of the input, in
// order, into one stream state.
#include "harness/codex/stream_observer.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = pm::fuzz::Text(data, size);
  pm::harness::codex::streamState state;
  const std::size_t lines = pm::fuzz::ObserveLines(state, text);
  // What it keeps is bounded by what it read: an invalid byte is kept as
  // U+FFFD, three bytes; every record needs a line of its own.
  pm::fuzz::Check(state.sessionID.size() <= 3 * size, "thread id within input");
  pm::fuzz::Check(state.records.size() <= lines, "a record per line at most");
  pm::fuzz::Check(!state.pallmark || !state.pallmark->Connected,
                  "the tool reports no MCP success");
  return 0;
}
