/*
 * Checks how checksum text, one "digest, blanks, file name" line per file, becomes a table from
 * name to lower-case digest, and which text is refused. Some tests hand a whole text to ParseSums;
 * others drive a SumsParser through Feed and then Finish, to show that the same rules hold however
 * the text is cut. Failures are compared by their exact message, so rewording a message means
 * changing these tables too.
 */
#include "selfupdate/sums.hpp"

#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::selfupdate {
namespace {

const std::string kA(64, 'a');
// Holds the letters a to f as well as digits, so that kBUpper can show that the table keeps
// digests in lower case.
const std::string kB =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBUpper =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST(ParseSums, AcceptedFiles) {
  struct Case {
    const char* name;
    std::string text;
    ChecksumTable want;
  };
  // ChecksumTable is compared as a whole, so an entry too many fails a case just as a missing one
  // does. Where a name comes twice, the last digest stands: x with kA and then kB gives only kB.
  const std::vector<Case> cases = {
      {"two blanks",
       kA + "  pm-client-windows-amd64.exe\n",
       {{"pm-client-windows-amd64.exe", kA}}},
      {"blank and star",
       kA + " *pm-client-linux-amd64\n",
       {{"pm-client-linux-amd64", kA}}},
      {"tabs and surrounding white space",
       "\t " + kB + "\t\tfile \t\n",
       {{"file", kB}}},
      {"upper-case digits lowered", kBUpper + "  f\n", {{"f", kB}}},
      {"carriage returns dropped",
       kA + "  x\r\n" + kB + "  y\r\n",
       {{"x", kA}, {"y", kB}}},
      {"last line without line feed",
       kA + "  x\n" + kB + "  y",
       {{"x", kA}, {"y", kB}}},
      {"blank lines skipped", "\n  \n" + kA + "  x\n\r\n\n", {{"x", kA}}},
      {"later line replaces earlier", kA + "  x\n" + kB + "  x\n", {{"x", kB}}},
      {"only one star removed", kA + "  **x\n", {{"*x", kA}}},
      {"empty text", "", {}},
      {"only blank lines", "\n\n  \n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSums(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseSums, MalformedLineFailsTheWholeFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The message quotes the line without its outer white space but with its inner blanks, and shows
  // a tab as \t. The first case has a good line before the bad one: no partial table comes back.
  const std::vector<Case> cases = {
      {"comment",
       kA + "  x\n# made by hand\n",
       "malformed checksum line \"# made by hand\""},
      {"name with blanks",
       "  " + kA + "  my file.exe  \n",
       "malformed checksum line \"" + kA + "  my file.exe\""},
      {"63 digits",
       kA.substr(1) + "  x\n",
       "malformed checksum line \"" + kA.substr(1) + "  x\""},
      {"65 digits",
       kA + "a  x\n",
       "malformed checksum line \"" + kA + "a  x\""},
      {"non-hex digit",
       "g" + kA.substr(1) + "  x\n",
       "malformed checksum line \"g" + kA.substr(1) + "  x\""},
      {"digest only", kA + "\n", "malformed checksum line \"" + kA + "\""},
      {"a star and no name",
       kA + " *\n",
       "malformed checksum line \"" + kA + " *\""},
      {"tab quoted with escape",
       kA + "\tx\ty",
       "malformed checksum line \"" + kA + "\\tx\\ty\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSums(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseSums, LineLimit) {
  // 65,536 bytes on a line are fine; one more stops reading.
  const std::string name_ok(kMaxSumsLineBytes - 66, 'n');
  const std::string ok_line = kA + "  " + name_ok;
  ASSERT_EQ(ok_line.size(), kMaxSumsLineBytes);
  auto ok = ParseSums(ok_line + "\n" + kB + "  y\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->at(name_ok), kA);

  // One more "n" puts the first line a single byte over the limit; the good line after it does not
  // rescue the text.
  auto too_long = ParseSums(ok_line + "n\n" + kB + "  y\n");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(util::Is(too_long.error(), kErrLineTooLong));
  EXPECT_EQ(too_long.error().Message(), "line too long");

  // Also without any line feed, and when fed in small pieces.
  SumsParser parser;
  util::Status st = util::Ok();
  const std::string piece(1000, 'z');
  // The limit is passed within the 66th piece (66,000 bytes), so 70 pieces are enough. The loop
  // stops at the first failure, which leaves that error in st. Feed itself has to report it,
  // before any line feed or Finish.
  for (int i = 0; i < 70 && st; ++i) {
    st = parser.Feed(piece);
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::Is(st.error(), kErrLineTooLong));
  EXPECT_FALSE(parser.Finish());
}

TEST(SumsParser, LinesCutAcrossPiecesAtEveryPosition) {
  // The last line has no line feed, so it is complete only at Finish. It names "one" again, so kB
  // must replace the kA of the first line.
  const std::string text =
      kA + "  one\r\n\n" + kBUpper + " *two\n" + kB + "\tone";
  const ChecksumTable want = {{"one", kB}, {"two", kB}};
  // Both ends are included, so either piece may be empty. In between, the cut falls inside digests
  // and names, and between the carriage return and its line feed.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    SumsParser parser;
    ASSERT_TRUE(parser.Feed(text.substr(0, cut)));
    ASSERT_TRUE(parser.Feed(text.substr(cut)));
    auto got = parser.Finish();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(SumsParser, StaysFailedAfterAnError) {
  SumsParser parser;
  // The line feed completes the line, so Feed already refuses it. The good line fed next must get
  // the same first error, and so must Finish, rather than a table without the bad line.
  ASSERT_FALSE(parser.Feed("bad line\n"));
  auto again = parser.Feed(kA + "  x\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "malformed checksum line \"bad line\"");
  auto table = parser.Finish();
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().Message(), "malformed checksum line \"bad line\"");
}

}  // namespace
}  // namespace pm::selfupdate
