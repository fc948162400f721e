#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::platform {
namespace {

// What a Windows program's C runtime must split back into the arguments.
// That it does is proven on Windows by starting programs
// (process_win32_test.cpp); these rows pin the text itself.
TEST(CommandLineTest, JoinWindowsArgsQuotesOnlyWhereNeeded) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"prog", "plain"}, "prog plain"},
      {{"prog", ""}, "prog \"\""},
      {{"C:\\Program Files\\x.exe", "two words"},
       "\"C:\\Program Files\\x.exe\" \"two words\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      // Backslashes double only before a quote or the closing quote.
      {{"C:\\dir with blanks\\"}, "\"C:\\dir with blanks\\\\\""},
      {{"C:\\no-blanks\\"}, "C:\\no-blanks\\"},
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},
      {{"tab\there", "line\nbreak"}, "\"tab\there\" \"line\nbreak\""},
      {{"Grüße—日本", "%PATH%", "&|<>^"}, "Grüße—日本 %PATH% &|<>^"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(JoinWindowsArgs(c.args), c.line);
  }
}

TEST(CommandLineTest, BatchCommandLineKeepsCmdFromReadingTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;  // after the batch file's own quoted name
  };
  const Case cases[] = {
      {{}, ""},
      {{"-p", "plain"}, " -p plain"},
      {{""}, " \"\""},
      {{"two words", "say \"hi\""}, " \"two words\" \"say \"\"hi\"\"\""},
      {{"&|<>^"}, " \"&|<>^\""},
      // A % is followed by an empty expansion, so %NAME% is never expanded.
      {{"%PATH%", "100%"}, " \"%%cd:~,%PATH%%cd:~,%\" \"100%%cd:~,%\""},
      {{"C:\\dir with blanks\\"}, " \"C:\\dir with blanks\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    auto line = BatchCommandLine("C:\\bin dir\\claude.cmd", c.args);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line,
              "cmd.exe /d /e:on /v:off /s /c \"\"C:\\bin dir\\claude.cmd\"" +
                  c.tail + "\"");
  }
  for (const char* broken : {"line\nbreak", "carriage\rreturn"}) {
    auto refused = BatchCommandLine("x.cmd", {"-p", broken});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(),
              "a batch file cannot take an argument with a line break");
  }
}

// What Windows takes: 32,766 UTF-16 characters on a line for CreateProcess,
// 8,190 for cmd.exe, counted after quoting, a character beyond the Basic
// Multilingual Plane counting twice.
TEST(CommandLineTest, CheckWindowsCommandLineHoldsToTheSystemsLimits) {
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += unit;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string line;
    bool through_cmd;
    std::string error;  // empty: fits
  };
  const Case cases[] = {
      {"at the limit", repeat("x", 32766), false, ""},
      {"one beyond",
       repeat("x", 32767),
       false,
       "the command line is 32767 characters long — Windows takes at most "
       "32766"},
      {"two-byte characters count once", repeat("\xC3\xA9", 32766), false, ""},
      {"three-byte characters count once",
       repeat("\xE2\x80\x94", 32766),
       false,
       ""},
      {"four-byte characters count twice",
       repeat("\xF0\x9F\x98\x80", 16383),
       false,
       ""},
      {"one more pair",
       repeat("\xF0\x9F\x98\x80", 16384),
       false,
       "the command line is 32768 characters long — Windows takes at most "
       "32766"},
      {"quoting makes the line longer than its argument",
       JoinWindowsArgs({"claude.exe", repeat("\"", 16380)}),
       false,
       "the command line is 32773 characters long — Windows takes at most "
       "32766"},
      {"cmd.exe at its limit", repeat("x", 8190), true, ""},
      {"cmd.exe one beyond",
       repeat("x", 8191),
       true,
       "the command line is 8191 characters long — cmd.exe takes at most "
       "8190"},
      {"a 40 KB system prompt",
       JoinWindowsArgs({"C:\\bin\\claude.exe",
                        "-p",
                        "Work the AI tasks now.",
                        "--append-system-prompt",
                        repeat("pre-prompt ", 4000)}),
       false,
       "the command line is 44071 characters long — Windows takes at most "
       "32766"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = CheckWindowsCommandLine(c.line, c.through_cmd);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace pm::platform
