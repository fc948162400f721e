// The line reader over input that arrives in reads of varying size, with a
// small buffer and line limit so that growth and the too-long path are
// reached. The lines delivered must be the input's own lines that fit, in
// order, and every line that does not fit is skipped with its length.
#include "util/line_reader.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t read_size = std::size_t{data[0]} % 17 + 1;
  const std::size_t max_line = std::size_t{data[1]} + 2;
  const std::string_view input = pm::fuzz::Text(data + 2, size - 2);

  // The input's lines: split at line feeds, a last line without a line feed
  // kept, one carriage return at the end of each dropped. A line that does
  // not fit is skipped; the last one too needs the room of a line feed, since
  // until the input ends it could go on.
  std::vector<std::string> want;
  std::vector<std::size_t> want_skipped;
  for (std::string_view rest = input; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.size() + 1 > max_line) {
      want_skipped.push_back(line.size());
    } else {
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      want.emplace_back(line);
    }
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
  }

  std::size_t at = 0;
  const pm::util::ReadFn read =
      [&](char* buf, std::size_t n) -> pm::util::Result<std::size_t> {
    const std::size_t k = std::min({n, read_size, input.size() - at});
    std::copy_n(input.data() + at, k, buf);
    at += k;
    return k;
  };
  std::vector<std::string> got;
  const auto outcome = pm::util::ReadLines(
      read,
      [&](std::string_view line) { got.emplace_back(line); },
      4,
      max_line);
  pm::fuzz::Check(at == input.size(), "the whole input is read");
  pm::fuzz::Check(outcome.lines == got.size(), "the count of lines");
  pm::fuzz::Check(got == want, "the lines that fit, in order");
  pm::fuzz::Check(outcome.skipped == want_skipped,
                  "each line that does not fit skipped, with its length");
  pm::fuzz::Check(outcome.end == pm::util::LinesEnd::kEndOfInput,
                  "the input read to its end");
  return 0;
}
