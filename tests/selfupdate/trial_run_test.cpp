// The trial run of a downloaded program, with the fake harness playing
// programs that work, fail in the loader's or their own words, say too much,
// or hang.
#include "selfupdate/trial_run.hpp"

#include "support/fake_harness.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace pm::selfupdate {
namespace {

using namespace std::chrono_literals;

// Each case runs a scripted program and expects either its version or one exact message. The
// failing cases must also carry a BrokenRelease, which marks the release itself as the culprit.
TEST(TrialRunTest, GivesTheVersionOrSaysWhyTheProgramCannotServe) {
  // Used both in the script and in the expected message, so the two cannot drift apart.
  const std::string loader =
      "/opt/pm/.pm-client-update-1-2: error while loading shared libraries: "
      "libpm_gone.so: cannot open shared object file: No such file or "
      "directory";
  struct Case {
    std::string name;
    std::string control;  // the fake program's script
    std::string version;  // the answer; "" when it fails with `error`
    std::string error;
  };
  // In the quoted output, control characters appear escaped and the final line feed is gone: two
  // lines, "hello", tab, "there" and then "pm-client", become hello\tthere\npm-client. The name
  // without a version after it does not count as an answer, nor does a version with an escape byte
  // in it.
  const Case cases[] = {
      {"names its version", "out pm-client 0.14.0\n", "0.14.0", ""},
      {"names it among warnings, with a carriage return",
       "err warning: low on memory\nraw-out pm-client 0.14.0-rc1\\r\\n\n",
       "0.14.0-rc1",
       ""},
      {"the loader refuses it",
       "err " + loader + "\nexit 127\n",
       "",
       "the downloaded program does not start (exit status 127): \"" + loader +
           "\""},
      {"it fails in silence",
       "exit 3\n",
       "",
       "the downloaded program does not start (exit status 3) and prints "
       "nothing"},
      {"its version is no plain text",
       "out pm-client 0.14.0\x1b[2J\n",
       "",
       "the downloaded program names no version: \"pm-client "
       "0.14.0\\x1b[2J\""},
      {"it answers something else",
       "out hello\tthere\nout pm-client\n",
       "",
       "the downloaded program names no version: \"hello\\tthere\\npm-"
       "client\""},
  };
  pm::test::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, because the program finds its script by its own name; program1 and
    // program2 thus keep separate scripts in the one folder.
    const std::string program = pm::test::InstallFakeHarness(
        dir, "program" + std::to_string(++n), c.control);
    auto got = TrialRun(util::Context(), program, 30s);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.version);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_NE(util::As<BrokenRelease>(got.error()), nullptr);
  }
}

TEST(TrialRunTest, WhatItQuotesIsBoundedAndEscaped) {
  pm::test::TempDir dir;
  // A terminal's escape sequence and a NUL byte first, then a flood.
  const std::string program = pm::test::InstallFakeHarness(
      dir, "program", "raw-out \x1b[2J\\0\nflood 100000\nexit 1\n");
  auto got = TrialRun(util::Context(), program, 30s);
  ASSERT_FALSE(got);
  const std::string& msg = got.error().Message();
  const std::string head =
      "the downloaded program does not start (exit status 1): \"\\x1b[2J"
      "\\x00";
  EXPECT_EQ(msg.rfind(head, 0), 0U) << msg;
  // The explicit length of 3 is needed: without it the string would end at the NUL, and neither
  // NUL nor line feed would be looked for.
  EXPECT_EQ(msg.find_first_of(std::string("\x1b\0\n", 3)), std::string::npos);
  // Beyond the quoted output only the closing quote and the ellipsis follow, four bytes in UTF-8
  // and so within the 8 allowed. The next check compares those same last four bytes.
  EXPECT_LE(msg.size(), head.size() + kMaxTrialOutputBytes + 8) << msg;
  EXPECT_EQ(msg.substr(msg.size() - 4), "\"…");
  EXPECT_NE(util::As<BrokenRelease>(got.error()), nullptr);
}

TEST(TrialRunTest, AProgramThatHangsIsEndedWithWhatItStarted) {
  pm::test::TempDir dir;
  // The script prints first, so that the message has something to quote, then starts a child that
  // leaves its process number in a file, and then never answers.
  const std::string program = pm::test::InstallFakeHarness(
      dir,
      "program",
      "err starting\nspawn-child " + dir.File("child") + "\nhang\n");
  const auto start = std::chrono::steady_clock::now();
  auto got = TrialRun(util::Context(), program, 300ms);
  // Far above the 300ms limit, to spare slow machines, yet low enough to show that the hanging
  // program was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "the downloaded program does not start: no answer to \"version\" "
            "within 300ms, after printing \"starting\"");
  EXPECT_NE(util::As<BrokenRelease>(got.error()), nullptr);
  // Ending only the program would leave its child running, so the child is looked up by the number
  // it left, with up to 5s for each step.
  EXPECT_TRUE(pm::test::ProcessGone(
      pm::test::ReadNumberFile(dir.File("child"), 5s), 5s));
}

TEST(TrialRunTest, AFileThatIsNoProgramDoesNotStart) {
  pm::test::TempDir dir;
  const std::string text = dir.Write(".pm-client-update-1-2", "not a program");
  // With execute permission set, it is the content of the file that keeps it from starting, not
  // its mode.
  std::filesystem::permissions(text, std::filesystem::perms(0755));
  auto got = TrialRun(util::Context(), text, 30s);
  ASSERT_FALSE(got);
  const std::string& msg = got.error().Message();
  EXPECT_EQ(msg.rfind("the downloaded program does not start: ", 0), 0U) << msg;
  EXPECT_NE(msg.find(text), std::string::npos) << msg;
  EXPECT_NE(util::As<BrokenRelease>(got.error()), nullptr);
}

TEST(TrialRunTest, AnInterruptSaysNothingAboutTheRelease) {
  pm::test::TempDir dir;
  const std::string program =
      pm::test::InstallFakeHarness(dir, "program", "hang\n");
  auto stop = util::WithCancel(util::Context());
  // TrialRun blocks this thread, so the cancel has to come from another. It comes long before the
  // 30s limit, which therefore cannot be what ends the run.
  std::thread interrupt([&] {
    std::this_thread::sleep_for(200ms);
    stop.cancel();
  });
  auto got = TrialRun(stop.ctx, program, 30s);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole test program.
  interrupt.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(util::Is(got.error(), util::kErrCanceled))
      << got.error().Message();
  // The counterpart to the other failures: a canceled run must not be taken for a bad release.
  EXPECT_EQ(util::As<BrokenRelease>(got.error()), nullptr);
}

}  // namespace
}  // namespace pm::selfupdate
