#pragma once

// What the fuzz targets share: the input as text, its lines handed to a
// stream observer, and a check that ends the run (a finding) when a property
// of the parser does not hold.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pm::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Hands every line of `text` (each without its line break), in order, to
// `state.observe`, as a harness's output reaches its stream observer.
// Returns how many lines there were.
template <typename State>
std::size_t ObserveLines(State& state, std::string_view text) {
  std::size_t lines = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    state.observe(text.substr(0, end));
    ++lines;
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
  }
  return lines;
}

// Ends the run with `what` when `ok` is false; libFuzzer keeps the input.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace pm::fuzz
