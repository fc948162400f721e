/*
 * Runs real child processes through the platform layer and checks what comes back: output, exit
 * status, error text, and what is left running afterwards. The children are system programs such
 * as /bin/sh or a fake executable driven by a control text with one instruction per line. Tests
 * that use Process directly start it, drain it with ReadAll and then call Wait, while RunCapture
 * and RunTee cover those steps in one call. Files in a temporary directory carry pids and
 * arguments from the child back to the test.
 */
#include "platform/process.hpp"

#include "harness/harness_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace pm::platform {
namespace {

using namespace std::chrono_literals;

// A read of zero bytes marks the end of output. A failed read is reported with EXPECT, since
// ASSERT cannot be used in a function that returns a value, and it also ends the loop, so an error
// cannot spin forever.
std::string ReadAll(Process& proc) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = proc.Read(buf, sizeof buf);
    EXPECT_TRUE(got.has_value());
    if (!got || *got == 0) {
      return out;
    }
    out.append(buf, *got);
  }
}

// The three arguments after the program are ones a shell would change: a blank inside a word, an
// empty string and literal quotes.
ProcessOptions FakeOptions(const test::TempDir& dir,
                           const std::string& control) {
  ProcessOptions opts;
  opts.argv = {
      test::InstallFakeHarness(dir, "fake", control), "a b", "", "--x=\"q\""};
  return opts;
}

TEST(ProcessTest, MergesOutputPassesArgvVerbatimAndReportsExitStatus) {
  test::TempDir dir;
  // The control text alternates between standard output and standard error, so the expected "one,
  // two, three" holds only if both streams share one pipe and keep their order.
  auto opts = FakeOptions(dir,
                          "argv-file " + dir.File("argv") +
                              "\nout one\nerr two\nout three\nexit 7\n");
  opts.dir = dir.path().string();
  auto proc = Process::Start(util::Context(), opts);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  const std::string out = ReadAll(**proc);
  auto status = (*proc)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(out, "one\ntwo\nthree\n");
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(status->Success());
  EXPECT_EQ(ExitError(*status).error().Message(), "exit status 7");
  // No shell in between: blanks, empty arguments and quotes arrive as given.
  EXPECT_EQ(dir.Read("argv"), "[\"a b\",\"\",\"--x=\\\"q\\\"\"]\n");
}

TEST(ProcessTest, WorkingDirectoryAndExtraEnvironment) {
  test::TempDir dir;
  ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", "pwd; echo \"$PM_PROCESS_TEST\"; cat"};
  opts.dir = dir.path().string();
  opts.extra_env = {{"PM_PROCESS_TEST", "v=1"}};
  auto proc = Process::Start(util::Context(), opts);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  // Standard input is the null device: cat ends at once.
  EXPECT_EQ(ReadAll(**proc), dir.path().string() + "\nv=1\n");
  EXPECT_TRUE((*proc)->Wait()->Success());
}

TEST(ProcessTest, StartFailures) {
  test::TempDir dir;
  dir.Write("not-executable", "data");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
  };
  // A bare name is searched for in PATH and fails with an "exec:" message, while a name containing
  // a slash is run directly and fails with "fork/exec" and the system's reason. The last case uses
  // a program that normally exists, so the working directory is what fails.
  const Case cases[] = {
      {"unknown name",
       {"pm-no-such-program-xyz"},
       "",
       "exec: \"pm-no-such-program-xyz\": executable file not found in $PATH"},
      {"missing path",
       {dir.File("missing")},
       "",
       "fork/exec " + dir.File("missing") + ": no such file or directory"},
      {"not executable",
       {dir.File("not-executable")},
       "",
       "fork/exec " + dir.File("not-executable") + ": permission denied"},
      {"missing directory",
       {"/bin/true"},
       dir.File("nowhere"),
       "chdir " + dir.File("nowhere")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.argv = c.argv;
    opts.dir = c.dir;
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_FALSE(proc.has_value());
    // Matching a part of the message lets the expected text stop early, as in the chdir case,
    // which leaves out the system's reason.
    EXPECT_NE(proc.error().Message().find(c.want), std::string::npos)
        << proc.error().Message();
  }
}

// The program itself is fine, so the cancelled context is the only cause of the failure, and it
// must come back from Start rather than from a later Wait.
TEST(ProcessTest, CancelledContextStartsNothing) {
  auto cc = util::WithCancel(util::Context());
  cc.cancel();
  ProcessOptions opts;
  opts.argv = {"/bin/true"};
  auto proc = Process::Start(cc.ctx, opts);
  ASSERT_FALSE(proc.has_value());
  EXPECT_TRUE(util::Is(proc.error(), util::kErrCanceled));
}

TEST(ProcessTest, CancellationKillsTheWholeGroupEvenWhenSigtermIsIgnored) {
  test::TempDir dir;
  auto opts = FakeOptions(dir,
                          "ignore-sigterm\nspawn-child " + dir.File("child") +
                              "\nout ready\nhang\n");
  auto cc = util::WithCancel(util::Context());
  auto proc = Process::Start(cc.ctx, opts);
  ASSERT_TRUE(proc.has_value());
  char buf[16];
  // "ready" and its newline make 6 bytes. The fake prints them after the steps that ignore SIGTERM
  // and spawn the child, so once they arrive both are in place; cancelling sooner could end the
  // process with a plain SIGTERM.
  ASSERT_EQ(*(*proc)->Read(buf, sizeof buf), 6u);
  const long child = test::ReadNumberFile(dir.File("child"), 5s);
  ASSERT_GT(child, 0);

  cc.cancel();
  // The grandchild held the pipe too: end of output proves it died as well.
  EXPECT_EQ(ReadAll(**proc), "");
  auto status = (*proc)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->canceled);
  EXPECT_EQ(status->signal, SIGKILL);
  // Passing the context's error adds the cause in parentheses to the message and keeps it
  // recognisable to util::Is, so callers can tell a cancellation from an outside kill.
  const auto err = ExitError(*status, cc.ctx.Err());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "signal: killed (context canceled)");
  EXPECT_TRUE(util::Is(err.error(), util::kErrCanceled));
  EXPECT_TRUE(test::ProcessGone(child, 5s));
}

TEST(ProcessTest, DestroyingAProcessKillsAndReapsIt) {
  test::TempDir dir;
  auto opts = FakeOptions(
      dir, "pid-file " + dir.File("pid") + "\nignore-sigterm\nhang\n");
  long pid = -1;
  {
    // The block ends without Wait or a cancel, so the destructor alone has to get rid of a child
    // that would otherwise hang. The pid is kept outside the block to be checked afterwards.
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_TRUE(proc.has_value());
    pid = test::ReadNumberFile(dir.File("pid"), 5s);
    ASSERT_EQ(pid, (*proc)->Pid());
  }
  EXPECT_TRUE(test::ProcessGone(pid, 5s));
}

TEST(ProcessTest, StopReadingEndsABlockedRead) {
  test::TempDir dir;
  auto opts = FakeOptions(dir, "hang\n");
  auto proc = Process::Start(util::Context(), opts);
  ASSERT_TRUE(proc.has_value());
  // The delay gives the main thread time to block in Read first; the child prints nothing, so only
  // StopReading can end that read.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*proc)->StopReading();
  });
  char buf[16];
  auto got = (*proc)->Read(buf, sizeof buf);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable terminates the program.
  stopper.join();
  // A stopped read looks like the end of output: a count of zero, not an error.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
}

TEST(ProcessTest, ChildrenDoNotInheritOurDescriptors) {
  // Every descriptor the layer opens is close-on-exec, so a sibling started
  // while this one's pipes are open does not receive them.
  auto list_fds = [] {
    ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
    auto proc = Process::Start(util::Context(), opts);
    EXPECT_TRUE(proc.has_value());
    std::string fds = proc ? ReadAll(**proc) : "";
    if (proc) {
      EXPECT_TRUE((*proc)->Wait()->Success());
    }
    return fds;
  };
  // Taken before the first long-lived process exists. A descriptor leaked from that process would
  // show up as an extra number in the second listing, so comparing the two texts is enough.
  const std::string baseline = list_fds();
  test::TempDir dir;
  auto first = Process::Start(util::Context(),
                              FakeOptions(dir, "out first\nsleep 200\n"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(list_fds(), baseline);
  EXPECT_EQ(ReadAll(**first), "first\n");
  EXPECT_TRUE((*first)->Wait()->Success());
}

TEST(ProcessTest, LookPathSearchesOnlyAbsoluteEntriesForExecutableFiles) {
  test::TempDir dir;
  const std::string bin = dir.File("bin");
  dir.Write("bin/tool-a", "x");  // not executable
  dir.Write("other/tool-a", "#!/bin/sh\n");
  ::chmod(dir.File("other/tool-a").c_str(), 0755);
  std::filesystem::create_directories(dir.File("bin/tool-dir"));
  // bin comes before other, yet its tool-a lacks the execute bit, so the search has to go on to
  // the next entry instead of stopping at the first matching name.
  test::ScopedEnv env({{"PATH", "relative:" + bin + ":" + dir.File("other")}});
  auto found = LookPath("tool-a");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir.File("other") + "/tool-a");
  // Directories normally carry execute bits, so testing the mode alone would accept this one.
  EXPECT_FALSE(LookPath("tool-dir").has_value());
  EXPECT_FALSE(LookPath("").has_value());
}

TEST(ProcessTest, RunCaptureKeepsStdoutDropsStderrAndEnforcesTheLimit) {
  auto out = RunCapture(
      util::Context(), {"/bin/sh", "-c", "echo out; echo err >&2"}, 5s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "out\n");

  auto failed = RunCapture(util::Context(), {"/bin/sh", "-c", "exit 3"}, 5s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "exit status 3");

  test::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  // The spawned child outlives a kill aimed at its parent alone, so this checks that the 200 ms
  // limit takes down both. The 10 s bound below is loose on purpose: it only shows that the call
  // did not wait for the hanging program.
  auto hung = RunCapture(
      util::Context(),
      {test::InstallFakeHarness(
          dir, "fake", "spawn-child " + dir.File("child") + "\nhang\n")},
      200ms);
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(util::Is(hung.error(), util::kErrDeadlineExceeded))
      << hung.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(
      test::ProcessGone(test::ReadNumberFile(dir.File("child"), 1s), 5s));
}

TEST(ProcessTest, RunTeeShowsBothStreamsAndCollectsThem) {
  std::string out;
  std::string err;
  // The short sleep separates the two writes in time, so the merged output has a predictable order
  // although each stream goes to its own callback.
  auto tee = RunTee(
      util::Context(),
      {"/bin/sh", "-c", "echo one; sleep 0.05; echo two >&2; exit 1"},
      [&](std::string_view s) { out += s; },
      [&](std::string_view s) { err += s; });
  EXPECT_EQ(out, "one\n");
  EXPECT_EQ(err, "two\n");
  EXPECT_EQ(tee.output, "one\ntwo\n");
  // A non-zero exit shows up in status only; the output collected before it is still there.
  ASSERT_FALSE(tee.status.has_value());
  EXPECT_EQ(tee.status.error().Message(), "exit status 1");

  auto missing = RunTee(util::Context(), {"pm-no-such-program-xyz"}, {}, {});
  EXPECT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.output, "");
}

}  // namespace
}  // namespace pm::platform
