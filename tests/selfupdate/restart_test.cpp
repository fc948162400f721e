#include "selfupdate/restart.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pm::selfupdate {
namespace {

// Restart ignores the interrupt for the rest of the process, so each case
// runs in a forked child of its own (a death test) and reports through its
// status.
[[noreturn]] void ExitWith(const util::Result<int>& code) {
  std::exit(code ? 100 + *code : 99);
}

TEST(RestartDeathTest, HandsBackTheNewProgramsStatus) {
  EXPECT_EXIT(ExitWith(Restart(util::Context(), "/bin/sh", {"-c", "exit 0"})),
              ::testing::ExitedWithCode(100),
              "");
  EXPECT_EXIT(ExitWith(Restart(util::Context(), "/bin/sh", {"-c", "exit 3"})),
              ::testing::ExitedWithCode(103),
              "");
  // Killed by a signal: no status to hand on.
  EXPECT_EXIT(
      ExitWith(Restart(util::Context(), "/bin/sh", {"-c", "kill -KILL $$"})),
      ::testing::ExitedWithCode(99),
      "");
}

TEST(RestartDeathTest, StartFailureIsAnError) {
  EXPECT_EXIT(
      {
        auto code = Restart(util::Context(), "/nonexistent/pm-client", {"run"});
        std::exit(!code && !code.error().Message().empty() ? 42 : 1);
      },
      ::testing::ExitedWithCode(42),
      "");
}

TEST(RestartDeathTest, PassesArgumentsAndStandardInput) {
  pm::test::TempDir tmp;
  const std::string in = tmp.Write("in.txt", "from our stdin\n");
  const std::string out = tmp.File("out.txt");
  EXPECT_EXIT(
      {
        const int fd = ::open(in.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        ExitWith(Restart(util::Context(),
                         "/bin/sh",
                         {"-c",
                          "printf '%s|' \"$@\" > \"$1\"; cat >> \"$1\"",
                          "sh",
                          out,
                          "a b",
                          "--config=x"}));
      },
      ::testing::ExitedWithCode(100),
      "");
  EXPECT_EQ(pm::test::ReadFile(out), out + "|a b|--config=x|from our stdin\n");
}

// A console Ctrl+C goes to the whole foreground process group: the new
// program must get it, and the waiting one must survive it to hand on the
// status.
TEST(RestartDeathTest, InterruptReachesTheNewProgramOnly) {
  EXPECT_EXIT(
      {
        ::setpgid(0, 0);  // our own group, as a console would give us
        // $PPID is us and leads our group: a child in a group of its own
        // ends with 9. "kill 0" then signals the whole group, us included.
        ExitWith(Restart(
            util::Context(),
            "/bin/sh",
            {"-c",
             "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$PPID\" ] || exit 9; "
             "trap 'exit 7' INT; kill -INT 0; sleep 5; exit 1"}));
      },
      ::testing::ExitedWithCode(107),
      "");
}

}  // namespace
}  // namespace pm::selfupdate
