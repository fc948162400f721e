// The process contract, the same on every system: each case starts the fake
// harness (tests/fakes), which plays a script on POSIX and Windows alike.
// What only one system has lives in process_posix_test.cpp and
// process_win32_test.cpp.
#include "platform/process.hpp"

#include "support/fake_harness.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace pm::platform {
namespace {

using namespace std::chrono_literals;

// The signal number a kill by us reports: SIGKILL, which Windows reports
// for its own kill too.
constexpr int kKillSignal = 9;

// Reads until the end of output; `err` receives standard error when it
// comes apart.
std::string ReadAll(Process& proc, std::string* err = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    // ReadEither names the stream each chunk came from. The end of output is Stream::kNone, not a
    // size of zero as with Read.
    auto got = proc.ReadEither(buf, sizeof buf);
    // The message is evaluated on failure alone, so error() is not called on a result that holds a
    // value.
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    if (!got || got->stream == Stream::kNone) {
      return out;
    }
    EXPECT_GT(got->size, 0U);
    if (got->stream == Stream::kError) {
      // A caller that passes no err expects standard error to be merged or dropped, so a chunk
      // marked kError fails its test. The null check is still needed, because EXPECT carries on
      // after a failure.
      EXPECT_NE(err, nullptr) << "standard error came apart";
      if (err != nullptr) {
        err->append(buf, got->size);
      }
    } else {
      out.append(buf, got->size);
    }
  }
}

// Installs a harness that plays the control script and puts args after its path in argv. The file
// name is fixed, so tests that need several harnesses in one folder call InstallFakeHarness with
// names of their own.
ProcessOptions Fake(const test::TempDir& dir,
                    const std::string& control,
                    const std::vector<std::string>& args = {}) {
  ProcessOptions opts;
  opts.argv = {test::InstallFakeHarness(dir, "fake", control)};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  return opts;
}

TEST(ProcessTest, MergesOutputPassesArgvVerbatimAndReportsExitStatus) {
  test::TempDir dir;
  auto opts = Fake(dir,
                   "argv-file " + dir.File("argv") +
                       "\nout one\nerr two\nout three\nexit 7\n",
                   {"a b", "", "--x=\"q\"", "back\\slash\\", "Grüße"});
  auto proc = Process::Start(util::Context(), opts);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  // Output is read to its end before Wait, so the child cannot get stuck writing to a full pipe
  // that nobody empties.
  const std::string out = ReadAll(**proc);
  auto status = (*proc)->Wait();
  ASSERT_TRUE(status.has_value());
  // "two" was written to standard error; it stands between the others because the default mode
  // sends both streams into one pipe.
  EXPECT_EQ(out, "one\ntwo\nthree\n");
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(status->Success());
  EXPECT_EQ(ExitError(*status).error().Message(), "exit status 7");
  // No shell in between: blanks, empty arguments, quotes and backslashes
  // arrive as given.
  EXPECT_EQ(dir.Read("argv"),
            "[\"a b\",\"\",\"--x=\\\"q\\\"\",\"back\\\\slash\\\\\","
            "\"Grüße\"]\n");
}

TEST(ProcessTest, OutputModes) {
  struct Case {
    const char* name;
    OutputMode mode;
    std::string out;
    std::string err;
  };
  // The script is the same for each mode, and "two" is the line that moves: into the common
  // output, into err, or nowhere.
  const Case cases[] = {
      {"merged", OutputMode::kMergedPipe, "one\ntwo\nthree\n", ""},
      {"separate", OutputMode::kSeparatePipes, "one\nthree\n", "two\n"},
      {"output only", OutputMode::kOutputOnly, "one\nthree\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto opts = Fake(dir, "out one\nerr two\nout three\n");
    opts.output = c.mode;
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    std::string err;
    // err is passed in each mode, so a chunk wrongly marked as standard error ends up in the
    // comparison below along with its text.
    EXPECT_EQ(ReadAll(**proc, &err), c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE((*proc)->Wait()->Success());
  }
}

TEST(ProcessTest, WorkingDirectoryEnvironmentAndInput) {
  // One variable for each rule: GONE is removed, REPLACED is removed and also given a new value,
  // and KEPT is not mentioned in the options and passes through.
  test::ScopedEnv ours({{"PM_PROCESS_GONE", "ours"},
                        {"PM_PROCESS_REPLACED", "ours"},
                        {"PM_PROCESS_KEPT", "ours"}});
  struct Case {
    const char* name;
    InputMode input;
    std::string typed;  // written to the input pipe
    std::string want_input;
  };
  // The null device ends at once; a pipe gives what was written.
  const Case cases[] = {
      {"null input", InputMode::kNull, "", ""},
      {"piped input", InputMode::kPipe, "typed\nlines\n", "typed\nlines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto opts =
        Fake(dir,
             "cwd-file " + dir.File("cwd") +
                 "\nenv PM_PROCESS_TEST\nenv PM_PROCESS_GONE\n"
                 "env PM_PROCESS_REPLACED\nenv PM_PROCESS_KEPT\nstdin\n");
    opts.dir = dir.File("work dir");
    // Writing a file into the folder creates it; a start in a missing folder fails, as
    // StartFailures shows.
    dir.Write("work dir/.keep", "");
    opts.extra_env = {{"PM_PROCESS_TEST", "v=1 ä"},
                      {"PM_PROCESS_REPLACED", "new"}};
    // PM_PROCESS_REPLACED is in both lists and must arrive as "new", so extra_env has to win over
    // unset_env.
    opts.unset_env = {"PM_PROCESS_GONE", "PM_PROCESS_REPLACED"};
    opts.input = c.input;
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    // The script's last step reads standard input to its end. Without CloseInput the child would
    // wait for more and ReadAll below would never return.
    if (c.input == InputMode::kPipe) {
      EXPECT_TRUE((*proc)->WriteInput(c.typed).has_value());
      (*proc)->CloseInput();
    } else {
      // The null device leaves the parent no pipe, so a write has to report an error instead of
      // dropping the text.
      EXPECT_FALSE((*proc)->WriteInput("x").has_value());
    }
    // The lines follow the env steps of the script: the added value, the removed one as <unset>,
    // the replaced one and the kept one, then the input echoed back.
    EXPECT_EQ(ReadAll(**proc), "v=1 ä\n<unset>\nnew\nours\n" + c.want_input);
    EXPECT_TRUE((*proc)->Wait()->Success());
    EXPECT_EQ(dir.Read("cwd"), opts.dir + "\n");
  }
}

TEST(ProcessTest, WriteInputFailsOnceTheChildIsGone) {
  test::TempDir dir;
  auto opts = Fake(dir, "exit 0\n");
  opts.input = InputMode::kPipe;
  auto proc = Process::Start(util::Context(), opts);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  EXPECT_EQ(ReadAll(**proc), "");
  // After Wait the child is certain to be gone, so the write that follows finds no reader.
  ASSERT_TRUE((*proc)->Wait()->Success());
  // On POSIX a write to a pipe without a reader raises SIGPIPE, which ends a program by default.
  // Getting an error back shows that this did not happen.
  const auto written = (*proc)->WriteInput("x");
  ASSERT_FALSE(written.has_value());
  // rfind with position 0 matches at the start alone, so this is a prefix test. The system's own
  // wording after it is left open.
  EXPECT_EQ(written.error().Message().rfind("write input: ", 0), 0U)
      << written.error().Message();
}

TEST(ProcessTest, StartFailures) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
  };
  // Each text is a prefix that holds on every system. The first stops before the variable's name,
  // which is $PATH on POSIX and %PATH% on Windows.
  const Case cases[] = {
      {"unknown name",
       {"pm-no-such-program-xyz"},
       "",
       "exec: \"pm-no-such-program-xyz\": executable file not found in "},
      {"missing directory",
       {test::InstallFakeHarness(dir, "fake", "")},
       dir.File("nowhere"),
       "chdir " + dir.File("nowhere") + ": "},
      {"no program", {}, "", "start: no program given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.argv = c.argv;
    opts.dir = c.dir;
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_FALSE(proc.has_value());
    EXPECT_EQ(proc.error().Message().rfind(c.want, 0), 0U)
        << proc.error().Message();
  }
}

TEST(ProcessTest, CancelledContextStartsNothing) {
  test::TempDir dir;
  auto cc = util::WithCancel(util::Context());
  // Cancelled before Start is called, so this is about the check on entry and not about killing a
  // running child.
  cc.cancel();
  auto proc = Process::Start(
      cc.ctx, Fake(dir, "pid-file " + dir.File("pid") + "\nexit 0\n"));
  ASSERT_FALSE(proc.has_value());
  EXPECT_TRUE(util::Is(proc.error(), util::kErrCanceled));
  // Writing this file is the first step of the script, so its absence shows that the harness did
  // not run.
  EXPECT_FALSE(std::filesystem::exists(dir.File("pid")));
}

TEST(ProcessTest, CancellationKillsTheChildAndEverythingItStarted) {
  test::TempDir dir;
  // The grandchild shares the output pipe; output ends only when both are
  // gone, so a kill of the child alone would hang here.
  auto opts = Fake(dir,
                   "ignore-sigterm\nspawn-child " + dir.File("child") +
                       "\nout ready\nhang\n");
  auto cc = util::WithCancel(util::Context());
  auto proc = Process::Start(cc.ctx, opts);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  char buf[16];
  // "ready" is printed after SIGTERM is ignored and the grandchild is started, so both steps are
  // done once these 6 bytes arrive.
  ASSERT_EQ(*(*proc)->Read(buf, sizeof buf), 6u);
  const long child = test::ReadNumberFile(dir.File("child"), 5s);
  ASSERT_GT(child, 0);

  cc.cancel();
  // "ready" has been read already and nothing else is printed, so the rest is empty. The call
  // returns once the last holder of the pipe is gone.
  EXPECT_EQ(ReadAll(**proc), "");
  auto status = (*proc)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->canceled);
  // The child ignores SIGTERM, so the cancellation must end in a kill that cannot be ignored.
  EXPECT_EQ(status->signal, kKillSignal);
  // The context's error is passed along as the cause: it appears in brackets after the signal, and
  // the resulting error still matches kErrCanceled.
  const auto err = ExitError(*status, cc.ctx.Err());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "signal: killed (context canceled)");
  EXPECT_TRUE(util::Is(err.error(), util::kErrCanceled));
  EXPECT_TRUE(test::ProcessGone(child, 5s));
}

TEST(ProcessTest, DestroyingAProcessKillsAndReapsIt) {
  test::TempDir dir;
  auto opts =
      Fake(dir, "pid-file " + dir.File("pid") + "\nignore-sigterm\nhang\n");
  // Declared outside the block because it is needed after the Process is destroyed.
  long pid = -1;
  {
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    pid = test::ReadNumberFile(dir.File("pid"), 5s);
    // The id the harness reports for itself has to be the one Pid gives, so the check after the
    // block looks at the right process.
    ASSERT_EQ(pid, (*proc)->Pid());
  }
  EXPECT_TRUE(test::ProcessGone(pid, 5s));
}

TEST(ProcessTest, StopReadingEndsABlockedRead) {
  for (OutputMode mode :
       {OutputMode::kMergedPipe, OutputMode::kSeparatePipes}) {
    SCOPED_TRACE(mode == OutputMode::kMergedPipe ? "merged" : "separate");
    test::TempDir dir;
    auto opts = Fake(dir, "hang\n");
    opts.output = mode;
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    // The short sleep gives the main thread time to block in ReadEither before reading is stopped.
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      (*proc)->StopReading();
    });
    char buf[16];
    // The harness prints nothing and does not end by itself, so StopReading is what lets this call
    // return.
    auto got = (*proc)->ReadEither(buf, sizeof buf);
    // Joined before the assertions: a failed ASSERT would return from the test, and destroying a
    // thread that is still joinable terminates the program.
    stopper.join();
    ASSERT_TRUE(got.has_value());
    // A stopped read looks like the end of output and is not reported as an error.
    EXPECT_EQ(got->stream, Stream::kNone);
    // Destruction kills and reaps the hanging child.
  }
}

TEST(ProcessTest, SendAsksTheChildToEnd) {
  if (test::UnderWine()) {
    GTEST_SKIP() << "Wine delivers no console event from one program to "
                    "another without a console window";
  }
  struct Case {
    const char* name;
    Signal sig;
    bool group;
    std::string heard;
  };
  // How each system delivers a termination request is its own file's case.
  const Case cases[] = {
      {"interrupt", Signal::kInterrupt, false, "interrupt\n"},
      {"interrupt the group", Signal::kInterrupt, true, "interrupt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto proc =
        Process::Start(util::Context(), Fake(dir, "trap 5\nout ready\nhang\n"));
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    char buf[16];
    // Waits for the 6 bytes of "ready\n", which the script prints after setting its trap, so the
    // signal is not sent too early.
    ASSERT_EQ(*(*proc)->Read(buf, sizeof buf), 6u);
    const auto sent =
        c.group ? (*proc)->SendGroup(c.sig) : (*proc)->Send(c.sig);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    EXPECT_EQ(ReadAll(**proc), c.heard);
    auto status = (*proc)->Wait();
    ASSERT_TRUE(status.has_value());
    // The 5 comes from the "trap 5" step: the harness names the signal it heard and then exits
    // with that code.
    EXPECT_EQ(status->code, 5);
    EXPECT_FALSE(status->canceled);
    // Its id may belong to another process by now.
    EXPECT_FALSE((*proc)->Send(c.sig).has_value());
  }
}

TEST(ProcessTest, RunCaptureKeepsStdoutDropsStderrAndEnforcesTheLimit) {
  test::TempDir dir;
  auto out =
      RunCapture(util::Context(),
                 {test::InstallFakeHarness(dir, "ok", "out out\nerr err\n")},
                 30s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // "err" was written to standard error and is missing here, while the newline after "out" is
  // kept.
  EXPECT_EQ(*out, "out\n");

  auto failed = RunCapture(
      util::Context(),
      {test::InstallFakeHarness(dir, "fails", "out partial\nexit 3\n")},
      30s);
  ASSERT_FALSE(failed.has_value());
  // A failed run gives back the error alone; "partial" is not part of it.
  EXPECT_EQ(failed.error().Message(), "exit status 3");

  const auto start = std::chrono::steady_clock::now();
  auto hung = RunCapture(
      util::Context(),
      {test::InstallFakeHarness(
          dir, "hangs", "spawn-child " + dir.File("child") + "\nhang\n")},
      300ms);
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(util::Is(hung.error(), util::kErrDeadlineExceeded))
      << hung.error().Message();
  // The limit is 300 ms. The wide bound leaves room for a slow machine and still catches a run
  // that waits for the hanging programs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(
      test::ProcessGone(test::ReadNumberFile(dir.File("child"), 5s), 5s));
}

// What a trial run of a program hands back: both streams in the order they
// came, cut at the limit, and the end of a run that hangs, descendants and
// all.
TEST(ProcessTest, RunCombinedKeepsBothStreamsInOrderWithinTheLimit) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string control;
    std::size_t limit;
    std::string output;  // what is kept
    bool truncated;
    std::string status;  // "" for success
  };
  // The sleeps keep the writes to the two streams apart, so their order is settled. In the second
  // case 100000 bytes are far beyond the limit of 10, yet the run succeeds, so output past the
  // limit must still be consumed for the child to finish. In the third, eight digits and a newline
  // make 9 bytes, equal to the limit: nothing is dropped, so truncated stays false.
  const Case cases[] = {
      {"both streams, in order",
       "out one\nsleep 20\nerr two\nsleep 20\nout three\nexit 127\n",
       4096,
       "one\ntwo\nthree\n",
       false,
       "exit status 127"},
      {"cut at the limit",
       "long-line 100000\nerr after\n",
       10,
       "xxxxxxxxxx",
       true,
       ""},
      {"exactly the limit", "out 12345678\n", 9, "12345678\n", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CombinedResult ran = RunCombined(
        util::Context(),
        {test::InstallFakeHarness(dir, "p" + std::to_string(++n), c.control)},
        30s,
        c.limit);
    EXPECT_EQ(ran.output, c.output);
    EXPECT_EQ(ran.truncated, c.truncated);
    // An empty status in the table stands for success, so the error text is looked at in the other
    // cases alone.
    if (c.status.empty()) {
      EXPECT_TRUE(ran.status.has_value()) << ran.status.error().Message();
    } else {
      ASSERT_FALSE(ran.status.has_value());
      EXPECT_EQ(ran.status.error().Message(), c.status);
    }
  }

  // A program that never ends is killed with what it started.
  const auto start = std::chrono::steady_clock::now();
  const CombinedResult hung = RunCombined(
      util::Context(),
      {test::InstallFakeHarness(
          dir,
          "hangs",
          "err waiting\nspawn-child " + dir.File("child") + "\nhang\n")},
      300ms,
      4096);
  ASSERT_FALSE(hung.status.has_value());
  EXPECT_TRUE(util::Is(hung.status.error(), util::kErrDeadlineExceeded))
      << hung.status.error().Message();
  // What came before the deadline is kept, although the run itself is reported as failed.
  EXPECT_EQ(hung.output, "waiting\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(
      test::ProcessGone(test::ReadNumberFile(dir.File("child"), 5s), 5s));

  // A file that is no program does not start at all.
  const std::string text = dir.Write("notes.exe", "just text\n");
  // With the executable bits set, POSIX cannot refuse the file for its mode, so the start has to
  // fail on its content.
  std::filesystem::permissions(text, std::filesystem::perms(0755));
  const CombinedResult junk = RunCombined(util::Context(), {text}, 30s, 4096);
  ASSERT_FALSE(junk.status.has_value());
  // The reason is worded differently by each system, so the test asks for the path alone.
  EXPECT_NE(junk.status.error().Message().find(text), std::string::npos)
      << junk.status.error().Message();
  EXPECT_EQ(junk.output, "");
}

TEST(ProcessTest, RunTeeShowsBothStreamsAndCollectsThem) {
  test::TempDir dir;
  std::string out;
  std::string err;
  // Each callback receives the text of one stream, while the result collects both. The sleeps
  // between the writes fix the order in which "two" falls between the other lines.
  auto tee = RunTee(
      util::Context(),
      {test::InstallFakeHarness(
          dir,
          "tee",
          "out one\nsleep 50\nerr two\nsleep 50\nout three\n"
          "exit 1\n")},
      [&](std::string_view s) { out += s; },
      [&](std::string_view s) { err += s; });
  EXPECT_EQ(out, "one\nthree\n");
  EXPECT_EQ(err, "two\n");
  EXPECT_EQ(tee.output, "one\ntwo\nthree\n");
  ASSERT_FALSE(tee.status.has_value());
  EXPECT_EQ(tee.status.error().Message(), "exit status 1");

  // The program is not found, so nothing is ever shown and the callbacks can be left empty. The
  // failure comes back in status, as that of a program that ran would.
  auto missing = RunTee(util::Context(), {"pm-no-such-program-xyz"}, {}, {});
  EXPECT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.output, "");
}

}  // namespace
}  // namespace pm::platform
