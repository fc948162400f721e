#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace pm::util {
namespace {

TEST(QuoteTest, EscapesLikeTheMessagesPromise) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x80\x94 caf\xC3\xA9", "\"\xE2\x80\x94 caf\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(StringsTest, TrimAndFields) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \xE2\x80\x83"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  const auto f = Fields("  abc  *def\t\tx ");
  ASSERT_EQ(f.size(), 3U);
  EXPECT_EQ(f[1], "*def");
  EXPECT_EQ(TrimRight("http://x//", '/'), "http://x");
}

TEST(StringsTest, ParseDecimalTakesOnlyPlainDigits) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"4242", 4242},
      {"9223372036854775807", INT64_C(9223372036854775807)},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"12\n", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text), c.want);
  }
}

TEST(StringsTest, LowerCase) {
  struct Case {
    std::string_view in;
    std::string lower;
    std::string first;
  };
  // Only ASCII letters change; bytes of other characters stay as they are.
  const Case cases[] = {
      {"No such file", "no such file", "no such file"},
      {"Killed", "killed", "killed"},
      {"ÄBC", "Äbc", "ÄBC"},
      {"", "", ""},
      {"already lower", "already lower", "already lower"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(LowerFirst(c.in), c.first);
  }
}

TEST(StringsTest, HexValue) {
  // The digits in either case, and the characters just beside each range.
  const std::pair<char, int> cases[] = {
      {'0', 0},
      {'9', 9},
      {'a', 10},
      {'f', 15},
      {'A', 10},
      {'F', 15},
      {'/', -1},
      {':', -1},
      {'`', -1},
      {'g', -1},
      {'@', -1},
      {'G', -1},
      {' ', -1},
      {'\0', -1},
      {'\xff', -1},
  };
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(HexValue(c), want) << static_cast<int>(c);
  }
}

TEST(EscapeUnprintableTest, EscapesWhatQuoteEscapesButQuotes) {
  // `lines`: what EscapeUnprintableKeepLines gives, when it differs.
  struct Case {
    std::string in;
    std::string want;
    std::optional<std::string> lines;
  };
  const Case cases[] = {
      {"plain text — with a dash", "plain text — with a dash", {}},
      {R"(C:\Users\a "b")", R"(C:\Users\a "b")", {}},
      {"line\nforged", "line\\nforged", "line\nforged"},
      {"one\ntwo\n", "one\\ntwo\\n", "one\ntwo\n"},
      {"cr lf\r\n", "cr lf\\r\\n", "cr lf\\r\n"},
      {"\x1b[2Jclear", "\\x1b[2Jclear", {}},
      {"bell\a tab\t cr\r", "bell\\a tab\\t cr\\r", {}},
      {"del\x7f", "del\\x7f", {}},
      {"c1 \xc2\x9b", "c1 \\u009b", {}},
      {"rtl \xe2\x80\xae", "rtl \\u202e", {}},
      {"bad \xff byte", "bad \\xff byte", {}},
      {"caf\xc3\xa9", "caf\xc3\xa9", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeUnprintable(c.in), c.want);
    EXPECT_EQ(EscapeUnprintableKeepLines(c.in), c.lines.value_or(c.want));
  }
}

}  // namespace
}  // namespace pm::util
