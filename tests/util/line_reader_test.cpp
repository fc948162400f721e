#include "util/line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace pm::util {
namespace {

// Serves `data` in reads of at most `chunk` bytes, optionally failing after
// `fail_after` bytes.
struct FakeInput {
  std::string data;
  std::size_t chunk = 7;
  std::size_t pos = 0;
  std::size_t fail_after = std::string::npos;

  Result<std::size_t> Read(char* buf, std::size_t n) {
    if (pos >= fail_after) {
      return Error::New("read failed");
    }
    const std::size_t len = std::min({n, chunk, data.size() - pos});
    std::memcpy(buf, data.data() + pos, len);
    pos += len;
    return len;
  }
};

struct Collected {
  std::vector<std::string> lines;
  LinesOutcome outcome;
};

Collected ReadAllLines(FakeInput& in,
                       std::size_t start = 16,
                       std::size_t max = 64) {
  Collected c;
  c.outcome =
      ReadLines([&](char* buf, std::size_t n) { return in.Read(buf, n); },
                [&](std::string_view line) { c.lines.emplace_back(line); },
                start,
                max);
  return c;
}

TEST(LineReaderTest, SplitsLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"empty input", "", {}},
      {"last line without line feed", "one\ntwo", {"one", "two"}},
      {"carriage return before line feed dropped",
       "one\r\ntwo\r\n",
       {"one", "two"}},
      {"lone carriage return kept", "a\rb\n", {"a\rb"}},
      {"carriage return at end of input dropped", "tail\r", {"tail"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"nul and invalid utf-8 pass through",
       nul + "\n\xff\xfe\n",
       {nul, "\xff\xfe"}},
      {"lines across buffer growth",
       std::string(40, 'a') + "\n" + std::string(10, 'b') + "\n",
       {std::string(40, 'a'), std::string(10, 'b')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {1u, 3u, 1000u}) {
      FakeInput in{c.input, chunk};
      const auto got = ReadAllLines(in);
      EXPECT_EQ(got.lines, c.want);
      EXPECT_EQ(got.outcome.end, LinesEnd::kEndOfInput);
      EXPECT_EQ(got.outcome.lines, c.want.size());
    }
  }
}

TEST(LineReaderTest, LongestLineFitsWithItsLineFeed) {
  // 63 bytes and the line feed fill the 64-byte limit exactly.
  FakeInput in{std::string(63, 'x') + "\nnext\n"};
  const auto got = ReadAllLines(in);
  EXPECT_EQ(got.outcome.end, LinesEnd::kEndOfInput);
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{std::string(63, 'x'), "next"}));
}

TEST(LineReaderTest, TooLongLinesAreSkippedAndReadingGoesOn) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
    std::vector<std::size_t> skipped;
  };
  const std::string x64(64, 'x');
  const Case cases[] = {
      {"between lines",
       "first\n" + x64 + "\nafter\n" + std::string(10, 'y'),
       {"first", "after", std::string(10, 'y')},
       {64}},
      {"far beyond the buffer",
       std::string(1000, 'z') + "\nend\n",
       {"end"},
       {1000}},
      {"two in a row", x64 + "\n" + x64 + "x\nlast", {"last"}, {64, 65}},
      {"at the end without line feed", "one\n" + x64, {"one"}, {64}},
      {"line feed right after the limit", x64 + "\nnext\n", {"next"}, {64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(chunk);
      FakeInput in{c.input, chunk};
      const auto got = ReadAllLines(in);
      EXPECT_EQ(got.outcome.end, LinesEnd::kEndOfInput);
      EXPECT_EQ(got.lines, c.want);
      EXPECT_EQ(got.outcome.skipped, c.skipped);
      EXPECT_EQ(got.outcome.lines, c.want.size());
      EXPECT_EQ(in.pos, in.data.size());
    }
  }
}

TEST(LineReaderTest, ReadFailureKeepsEarlierLines) {
  FakeInput in{"one\ntwo\nthree", 4, 0, 8};
  const auto got = ReadAllLines(in);
  EXPECT_EQ(got.outcome.end, LinesEnd::kReadError);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two"}));
}

TEST(LineReaderTest, DefaultLimitsAreFourMebibytes) {
  std::string data = std::string(kMaxLineBytes - 1, 'a') + "\n" +
                     std::string(kMaxLineBytes, 'b') + "\nkept\n";
  FakeInput in{std::move(data), 1 << 16};
  std::vector<std::size_t> sizes;
  const auto outcome =
      ReadLines([&](char* buf, std::size_t n) { return in.Read(buf, n); },
                [&](std::string_view line) { sizes.push_back(line.size()); });
  EXPECT_EQ(outcome.end, LinesEnd::kEndOfInput);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxLineBytes - 1, 4}));
  EXPECT_EQ(outcome.skipped, std::vector<std::size_t>{kMaxLineBytes});
  EXPECT_EQ(in.pos, in.data.size());
}

}  // namespace
}  // namespace pm::util
