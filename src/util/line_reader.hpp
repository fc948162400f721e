#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace pm::util {

// Reads from `read` into `buf` (at most `n` bytes); returns the byte count, 0
// at end of input, or a read failure.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// Receives one line without its line feed (and without a carriage return
// right before it). The view is valid only during the call.
using LineViewFn = std::function<void(std::string_view line)>;

inline constexpr std::size_t kLineBufferStart = std::size_t{64} * 1024;
// A line and its line feed must fit in this many bytes.
inline constexpr std::size_t kMaxLineBytes = std::size_t{4} * 1024 * 1024;

// How a ReadLines call ended.
enum class LinesEnd {
  kEndOfInput,  // every line was delivered or skipped
  kReadError,   // reading failed; lines before the failure were delivered
};

struct LinesOutcome {
  LinesEnd end = LinesEnd::kEndOfInput;
  std::size_t lines = 0;  // lines delivered
  // The length in bytes (line feed left out) of each line that did not fit
  // and was skipped, in input order.
  std::vector<std::size_t> skipped;
};

// Splits the input into lines and calls `on_line` for each, in order; a last
// line without a line feed still counts. The buffer starts at `start_buffer`
// bytes and doubles up to `max_line` bytes. A line that does not fit (with
// its line feed) is read and dropped without being held, its length noted in
// `skipped`, and reading goes on with the next line: memory stays within
// `max_line` bytes whatever the input.
LinesOutcome ReadLines(const ReadFn& read,
                       const LineViewFn& on_line,
                       std::size_t start_buffer = kLineBufferStart,
                       std::size_t max_line = kMaxLineBytes);

}  // namespace pm::util
