#include "util/utf8.hpp"

#include "util/logger.hpp"
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pm::util {
namespace {

TEST(Utf8Test, OneRuleForValidSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t want;  // SequenceLength; 0 for invalid
  };
  const Case cases[] = {
      {"ASCII", "a", 1},
      {"two bytes", "\xC3\xA9", 2},
      {"three bytes", "\xE2\x80\x94", 3},
      {"four bytes", "\xF0\x9F\x9A\x80", 4},
      {"last code point", "\xF4\x8F\xBF\xBF", 4},
      {"overlong two", "\xC0\xAF", 0},
      {"overlong three", "\xE0\x80\xAF", 0},
      {"overlong four", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lone continuation", "\x80", 0},
      {"cut short", "\xE2\x80", 0},
      {"bad continuation", "\xC3\x28", 0},
      {"never a lead byte", "\xFF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
    EXPECT_EQ(SequenceLength(p, c.in.size()), c.want);
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.valid, c.want != 0);
    EXPECT_EQ(d.size, c.want != 0 ? c.want : 1);
    if (d.valid) {
      std::string again;
      AppendRune(again, d.rune);
      EXPECT_EQ(again, c.in);
    } else {
      EXPECT_EQ(d.rune, kRuneError);
    }
    EXPECT_EQ(ValidUTF8(c.in), c.want != 0);
  }
}

// Printability and white space come from the Unicode Character Database.
TEST(Utf8Test, PrintableAndSpaceByUnicodeCategory) {
  struct Case {
    const char* name;
    char32_t r;
    bool print;
    bool space;
  };
  const Case cases[] = {
      {"ASCII letter", U'a', true, false},
      {"ASCII space", U' ', true, true},
      {"tab", U'\t', false, true},
      {"DEL", 0x7F, false, false},
      {"C1 control", 0x85, false, true},
      {"no-break space", 0xA0, false, true},
      {"soft hyphen (format)", 0xAD, false, false},
      {"Latin letter", 0xE9, true, false},
      {"Greek letter, last before a gap", 0x377, true, false},
      {"unassigned", 0x378, false, false},
      {"combining mark", 0x301, true, false},
      {"Devanagari spacing mark", 0x903, true, false},
      {"Arabic digit", 0x661, true, false},
      {"Arabic letter mark (format)", 0x61C, false, false},
      {"Mongolian vowel separator (format)", 0x180E, false, false},
      {"Ogham space mark", 0x1680, false, true},
      {"em space", 0x2003, false, true},
      {"zero width space (format)", 0x200B, false, false},
      {"em dash", 0x2014, true, false},
      {"line separator", 0x2028, false, true},
      {"paragraph separator", 0x2029, false, true},
      {"word joiner (format)", 0x2060, false, false},
      {"euro sign", 0x20AC, true, false},
      {"ideographic space", 0x3000, false, true},
      {"CJK ideograph, inside a range", 0x6587, true, false},
      {"Hangul syllable, end of a range", 0xD7A3, true, false},
      {"surrogate", 0xD800, false, false},
      {"private use", 0xE000, false, false},
      {"non-character", 0xFDD0, false, false},
      {"byte order mark (format)", 0xFEFF, false, false},
      {"replacement character", 0xFFFD, true, false},
      {"non-character at plane end", 0xFFFF, false, false},
      {"emoji", 0x1F680, true, false},
      {"plane 2 ideograph", 0x20000, true, false},
      {"unassigned plane", 0x40000, false, false},
      {"variation selector", 0xE0100, true, false},
      {"private use plane", 0xF0000, false, false},
      {"beyond Unicode", 0x110000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPrintRune(c.r), c.print);
    EXPECT_EQ(IsSpaceRune(c.r), c.space);
  }
}

// What the tables mean for quoted text and the log: an unassigned code point
// is escaped and quoted, a printable one stays as it is.
TEST(Utf8Test, QuotingFollowsTheTables) {
  EXPECT_EQ(Quote("a\xCD\xB8"), R"("a\u0378")");
  EXPECT_EQ(Quote("\xF3\xB0\x80\x80"), R"("\U000f0000")");
  EXPECT_EQ(Quote("\xE6\x96\x87"), "\"\xE6\x96\x87\"");

  std::string out;
  AppendLogText(out, "a\xCD\xB8");
  EXPECT_EQ(out, R"("a\u0378")");
  out.clear();
  AppendLogText(out, "\xE6\x96\x87\xE2\x80\x94");
  EXPECT_EQ(out, "\xE6\x96\x87\xE2\x80\x94");
  out.clear();
  AppendLogText(out,
                "a\xE2\x80\x83"
                "b");
  EXPECT_EQ(out, R"("a\u2003b")");
}

}  // namespace
}  // namespace pm::util
