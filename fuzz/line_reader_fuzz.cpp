// The line reader over input that arrives in reads of varying size, with a
// small buffer and line limit so that growth and the too-long path are
// reached. The lines delivered must be the input's own lines, in order.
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
  // kept, one carriage return at the end of each dropped.
  std::vector<std::string> want;
  bool fits = true;
  for (std::string_view rest = input; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line too: until the input ends it could go on, so it needs
    // the room of a line feed as well.
    fits = fits && line.size() + 1 <= max_line;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    want.emplace_back(line);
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
  pm::fuzz::Check(got.size() <= want.size() &&
                      std::equal(got.begin(), got.end(), want.begin()),
                  "the lines delivered are the input's, in order");
  pm::fuzz::Check(
      (outcome.end == pm::util::LinesEnd::kEndOfInput) == fits,
      "a line that does not fit, and only such a line, ends the lines");
  if (outcome.end == pm::util::LinesEnd::kEndOfInput) {
    pm::fuzz::Check(got.size() == want.size(), "every line delivered");
  }
  return 0;
}
