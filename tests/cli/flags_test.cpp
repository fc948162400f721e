/*
 * Checks the command-line flag parser directly, without starting the program. A test declares
 * flags on a new FlagSet that prints to a string stream, parses a list of words, and then reads
 * the values through the references it got at declaration, or checks the kind of error and the
 * exact text printed. ParseFlagInt, which turns text into a 64-bit integer, is tested on its own
 * with a table of accepted and rejected spellings.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace pm::cli {
namespace {

TEST(FlagsTest, ParsesFormsOfFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool once;
    std::string todo;
    std::int64_t n;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {"one dash", {"-once", "-todo", "7"}, true, "7", 0, {}},
      {"two dashes", {"--once", "--todo", "7"}, true, "7", 0, {}},
      {"equals", {"--todo=7", "-n=3"}, false, "7", 3, {}},
      {"empty value after equals", {"--todo="}, false, "", 0, {}},
      {"value may look like a flag",
       {"--todo", "--once"},
       false,
       "--once",
       0,
       {}},
      {"bool never takes next arg",
       {"--once", "false"},
       true,
       "",
       0,
       {"false"}},
      {"bool with value", {"--once=false", "x"}, false, "", 0, {"x"}},
      {"bool T", {"--once=T"}, true, "", 0, {}},
      {"stops at first non-flag",
       {"a", "--once"},
       false,
       "",
       0,
       {"a", "--once"}},
      {"double dash ends flags",
       {"--once", "--", "-n", "3"},
       true,
       "",
       0,
       {"-n", "3"}},
      {"lone dash is an argument",
       {"-", "--once"},
       false,
       "",
       0,
       {"-", "--once"}},
      {"later value wins", {"-n", "1", "-n", "2"}, false, "", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    // Built anew for each case, so values and leftover arguments cannot carry over.
    FlagSet fs("run", err);
    // The references are taken before Parse and read after it, so a FlagSet must keep its values
    // in place while further flags are declared and parsed.
    bool& once = fs.Bool("once", false, "o");
    std::string& todo = fs.String("todo", "", "t");
    std::int64_t& n = fs.Int("n", 0, "n");
    ASSERT_TRUE(fs.Parse(c.args)) << err.str();
    EXPECT_EQ(once, c.once);
    EXPECT_EQ(todo, c.todo);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(fs.Args(), c.rest);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(FlagsTest, ErrorsPrintMessageAndFlagList) {
  // The list is sorted by name, not by declaration: "server" is declared first but printed near
  // the end. Defaults of 0 and false are left out, string defaults are quoted, and a bool has no
  // type word. The one-letter bool "v" fits its help on the same line.
  const std::string list =
      "Usage of setup:\n"
      "  -auto-update\n"
      "    \tkeep current (default true)\n"
      "  -concurrency int\n"
      "    \thow many (default 1)\n"
      "  -n int\n"
      "    \tcount\n"
      "  -server string\n"
      "    \tbase URL (default \"https://pallmark.example\")\n"
      "  -v\tverbose\n";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // A missing name, as in "--=x", is a syntax error rather than an unknown flag. "--v=" has an
  // empty value, which is not a boolean. 9223372036854775808 is well formed but one above the
  // 64-bit maximum, so it gets the range message.
  const std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-5"}, "flag provided but not defined: -5"},
      {{"--server"}, "flag needs an argument: -server"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"--v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"--v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of "
       "range"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::ostringstream err;
    FlagSet fs("setup", err);
    (void)fs.String("server", "https://pallmark.example", "base URL");
    (void)fs.Int("n", 0, "count");
    (void)fs.Int("concurrency", 1, "how many");
    (void)fs.Bool("v", false, "verbose");
    (void)fs.Bool("auto-update", true, "keep current");
    auto st = fs.Parse(c.args);
    ASSERT_FALSE(st);
    // Misuse and help both make Parse fail, so callers need the error kind to tell them apart.
    EXPECT_TRUE(util::Is(st.error(), kErrFlagUsage));
    EXPECT_EQ(err.str(), c.first_line + "\n" + list);
  }
}

TEST(FlagsTest, HelpPrintsOnlyTheList) {
  for (const char* word : {"-h", "--h", "-help", "--help", "-help=1"}) {
    SCOPED_TRACE(word);
    std::ostringstream err;
    FlagSet fs("interval", err);
    (void)fs.String("config", "", "config file location");
    // Parsing ends at the help flag: the unknown "--bogus" after it is not reported, and no error
    // line precedes the list.
    auto st = fs.Parse({word, "--bogus"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(util::Is(st.error(), kErrFlagHelp));
    EXPECT_EQ(err.str(),
              "Usage of interval:\n"
              "  -config string\n"
              "    \tconfig file location\n");
  }
}

TEST(FlagsTest, BackquotedWordNamesTheValue) {
  std::ostringstream err;
  FlagSet fs("x", err);
  (void)fs.String("config", "", "config file at `PATH`");
  // The word in backquotes takes the place of the type word "string", and the quotes themselves
  // vanish from the help text.
  EXPECT_EQ(fs.Usage(),
            "Usage of x:\n"
            "  -config PATH\n"
            "    \tconfig file at PATH\n");
}

TEST(FlagsTest, GivenTellsSetFromDefault) {
  std::ostringstream err;
  FlagSet fs("setup", err);
  (void)fs.Bool("auto-update", true, "a");
  (void)fs.Int("interval", 5, "i");
  ASSERT_TRUE(fs.Parse({"--interval=5"}));
  EXPECT_TRUE(fs.Given("interval")) << "given even when equal to the default";
  EXPECT_FALSE(fs.Given("auto-update"));
  // Asking about an undeclared name gives false and is not an error.
  EXPECT_FALSE(fs.Given("nonexistent"));
}

TEST(FlagsTest, IntegersParseLikeGo) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t want;
    const char* error;
  };
  // A prefix picks the base, and a bare leading zero means octal: "010" is 8, "0x1F" is 16 + 15 =
  // 31, and "08" fails because 8 is no octal digit. An underscore may stand between digits or
  // right after a base prefix, but not first, last or doubled.
  const Case cases[] = {
      {"42", true, 42, ""},
      {"+7", true, 7, ""},
      {"-7", true, -7, ""},
      {"0", true, 0, ""},
      {"0x1F", true, 31, ""},
      {"0X1f", true, 31, ""},
      {"010", true, 8, ""},
      {"0o17", true, 15, ""},
      {"0b101", true, 5, ""},
      {"1_000", true, 1000, ""},
      {"0x_1f", true, 31, ""},
      {"9223372036854775807", true, 9223372036854775807, ""},
      {"-9223372036854775808",
       true,
       std::numeric_limits<std::int64_t>::min(),
       ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"99999999999999999999", false, 0, "value out of range"},
      {"", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"1.0", false, 0, "parse error"},
      {"abc", false, 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // No case expects -1, so a successful parse that forgot to store its result would be noticed.
    std::int64_t got = -1;
    std::string error;
    EXPECT_EQ(ParseFlagInt(c.in, got, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      // After a failure only the message is checked; nothing here fixes what `got` then holds.
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace pm::cli
