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

}  // namespace
}  // namespace pm::platform
