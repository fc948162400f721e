// The process cases only POSIX has: descriptors, executable bits, SIGTERM.
// The shared contract is process_test.cpp.
#include "platform/process.hpp"
#include "support/fake_harness.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pm::platform {
namespace {

using namespace std::chrono_literals;

// Only argv is set; everything else keeps the default of ProcessOptions, and a test that needs
// other streams changes them on the result.
ProcessOptions Program(const std::string& path) {
  ProcessOptions opts;
  opts.argv = {path};
  return opts;
}

// Zero bytes marks the end of the output. A failed read is recorded as a test failure and also
// ends the loop, so the caller still gets what arrived before it.
std::string ReadToEnd(Process& proc) {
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

TEST(ProcessPosixTest, StartFailures) {
  test::TempDir dir;
  dir.Write("not-executable", "data");
  struct Case {
    const char* name;
    std::string program;
    std::string want;
  };
  // Both failures come out of Start itself, so there is no Process object to wait for. The message
  // is built from the path exactly as it was given in argv.
  const Case cases[] = {
      {"missing path",
       dir.File("missing"),
       "fork/exec " + dir.File("missing") + ": no such file or directory"},
      {"not executable",
       dir.File("not-executable"),
       "fork/exec " + dir.File("not-executable") + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.argv = {c.program};
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_FALSE(proc.has_value());
    EXPECT_EQ(proc.error().Message(), c.want);
  }
}

TEST(ProcessPosixTest, ChildrenDoNotInheritOurDescriptors) {
  // Every descriptor the layer opens is close-on-exec, so a sibling started
  // while this one's pipes are open does not receive them.
  auto list_fds = [] {
    ProcessOptions opts;
    // /proc/self is ls itself here, so the listing also holds the descriptor ls opened to read the
    // folder. That is why the test compares two listings instead of expecting a fixed one.
    opts.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
    auto proc = Process::Start(util::Context(), opts);
    EXPECT_TRUE(proc.has_value());
    std::string fds = proc ? ReadToEnd(**proc) : "";
    if (proc) {
      EXPECT_TRUE((*proc)->Wait()->Success());
    }
    return fds;
  };
  // Taken before the first child exists, so none of that child's pipes can be part of it.
  const std::string baseline = list_fds();
  test::TempDir dir;
  ProcessOptions first;
  first.argv = {
      test::InstallFakeHarness(dir, "fake", "out first\nsleep 200\n")};
  // Separate output pipes and an input pipe make this process hold several pipe ends during the
  // second listing; one that leaked would add a number to it.
  first.output = OutputMode::kSeparatePipes;
  first.input = InputMode::kPipe;
  auto proc = Process::Start(util::Context(), first);
  ASSERT_TRUE(proc.has_value());
  EXPECT_EQ(list_fds(), baseline);
  (*proc)->CloseInput();
  EXPECT_EQ(ReadToEnd(**proc), "first\n");
  EXPECT_TRUE((*proc)->Wait()->Success());
}

TEST(ProcessPosixTest, ChildGetsOnlyItsStandardStreams) {
  // Descriptors a library opened without close-on-exec (a socket and a file
  // here) must not reach the child, whatever its streams are.
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  test::TempDir dir;
  struct Case {
    const char* name;
    OutputMode output;
    InputMode input;
  };
  const Case cases[] = {
      {"merged pipe", OutputMode::kMergedPipe, InputMode::kNull},
      {"separate pipes", OutputMode::kSeparatePipes, InputMode::kPipe},
      {"output only", OutputMode::kOutputOnly, InputMode::kNull},
      {"inherited", OutputMode::kInherit, InputMode::kInherit},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own script and report, from fds-1 to fds-4, so a case cannot
    // pass on the report of an earlier one.
    const std::string name = "fds-" + std::to_string(++n);
    const std::string fds = dir.File(name + ".txt");
    ProcessOptions opts;
    // The child reports to a file because the inherited case has no pipe through which the test
    // could read its answer.
    opts.argv = {test::InstallFakeHarness(dir, name, "fds-file " + fds + "\n")};
    opts.output = c.output;
    opts.input = c.input;
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_TRUE(proc.has_value());
    (*proc)->CloseInput();
    // Inherited output has no pipe to read. In the other modes the pipe is drained before Wait, so
    // the child cannot block on a full one.
    if (c.output != OutputMode::kInherit) {
      ReadToEnd(**proc);
    }
    EXPECT_TRUE((*proc)->Wait()->Success());
    // All three standard descriptors must be open in every mode, including those that give the
    // child no input pipe, and nothing above 2 may be.
    EXPECT_EQ(test::ReadFile(fds), "0 1 2\n");
  }
  ::close(file);
  ::close(sock);
}

TEST(ProcessPosixTest, ChildAndItsGroupEndWhenTheirStarterIsKilled) {
  // The starter is a copy of this test that is killed outright, as a worker
  // killed by SIGKILL or a crash would be: nothing of its own runs after.
  test::TempDir dir;
  const std::string harness_pid = dir.File("harness.pid");
  const std::string grandchild_pid = dir.File("grandchild.pid");
  const std::string program =
      test::InstallFakeHarness(dir,
                               "fake",
                               "spawn-child " + grandchild_pid + "\npid-file " +
                                   harness_pid + "\nhang\n");
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  // The forked copy must never return into the test runner: it leaves by _exit or is killed, so it
  // runs no destructors, and its copy of dir does not delete the folder the parent still uses.
  if (starter == 0) {
    auto proc = Process::Start(util::Context(), Program(program));
    if (!proc) {
      ::_exit(3);
    }
    // Keeps proc in scope, so its destructor cannot be what ends the child. The loop matters
    // because pause returns after a handled signal.
    for (;;) {
      ::pause();
    }
  }
  // Both pid files are awaited before the kill; killing the starter earlier could end the harness
  // before it had written them.
  const long harness = test::ReadNumberFile(harness_pid, 30s);
  const long grandchild = test::ReadNumberFile(grandchild_pid, 30s);
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  // Checked only after the starter has been killed and reaped, because a failed assertion leaves
  // the test at once and would otherwise leave the starter pausing forever.
  ASSERT_GT(harness, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test::ProcessGone(harness, 10s)) << "the child outlived us";
  EXPECT_TRUE(test::ProcessGone(grandchild, 10s))
      << "the child's own child outlived us";
  // A last look without waiting: if the expectation above failed, the hanging grandchild is killed
  // here so that it does not outlive the test run.
  if (!test::ProcessGone(grandchild, 0ms)) {
    ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  }
}

TEST(ProcessPosixTest, DroppingTheProcessEndsWhatItsChildLeft) {
  // A child that exits and leaves a process of its own behind: the
  // leftover goes with the Process object.
  test::TempDir dir;
  const std::string grandchild_pid = dir.File("grandchild.pid");
  ProcessOptions opts = Program(test::InstallFakeHarness(
      dir, "fake", "spawn-child " + grandchild_pid + "\nexit 0\n"));
  // With inherited streams there is no output pipe that the leftover process could hold open after
  // its parent exits.
  opts.output = OutputMode::kInherit;
  auto proc = Process::Start(util::Context(), opts);
  ASSERT_TRUE(proc.has_value());
  EXPECT_TRUE((*proc)->Wait()->Success());
  const long grandchild = test::ReadNumberFile(grandchild_pid, 30s);
  ASSERT_GT(grandchild, 0);
  // The leftover must still run after Wait; otherwise its end below would not show that destroying
  // the Process object caused it.
  EXPECT_FALSE(test::ProcessGone(grandchild, 0ms));
  // Resets the owning pointer inside the result, which destroys the Process; the result itself
  // still holds a value, now a null pointer.
  proc->reset();
  EXPECT_TRUE(test::ProcessGone(grandchild, 10s));
}

TEST(ProcessPosixTest, LookPathSearchesOnlyAbsoluteEntriesForExecutableFiles) {
  test::TempDir dir;
  const std::string bin = dir.File("bin");
  dir.Write("bin/tool-a", "x");  // not executable
  dir.Write("other/tool-a", "#!/bin/sh\n");
  ::chmod(dir.File("other/tool-a").c_str(), 0755);
  // Folders normally carry execute bits too, so a lookup that tested only those bits would accept
  // tool-dir.
  std::filesystem::create_directories(dir.File("bin/tool-dir"));
  // bin stands before other, so finding other/tool-a shows that a file without the execute bit is
  // passed over and the search goes on to the next entry.
  test::ScopedEnv env({{"PATH", "relative:" + bin + ":" + dir.File("other")}});
  auto found = LookPath("tool-a");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir.File("other") + "/tool-a");
  EXPECT_FALSE(LookPath("tool-dir").has_value());
  auto empty = LookPath("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(),
            "exec: \"\": executable file not found in $PATH");
}

TEST(ProcessPosixTest, ChildStartedElsewhereGetsAPwdNamingItsFolder) {
  test::TempDir dir;
  const std::string work = dir.File("work");
  std::filesystem::create_directories(work);
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::string want;  // the PWD line of the child's environment, or ""
  };
  const Case cases[] = {
      {"absolute folder", work, {}, "PWD=" + work},
      {"caller's own PWD wins",
       work,
       {{"PWD", "/elsewhere"}},
       "PWD=/elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    // env prints the environment it received, one variable per line, which makes the child's own
    // view readable from its output.
    opts.argv = {"env"};
    opts.dir = c.folder;
    opts.extra_env = c.extra_env;
    auto proc = Process::Start(util::Context(), opts);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    const std::string out = ReadToEnd(**proc);
    ASSERT_TRUE((*proc)->Wait().has_value());
    // Every PWD line is collected, not just the first: a child given both its folder and the
    // caller's value would yield two entries and fail the comparison.
    std::vector<std::string> pwd_lines;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // rfind with position 0 matches only at the start of the line, so OLDPWD= is not counted.
      if (line.rfind("PWD=", 0) == 0) {
        pwd_lines.push_back(line);
      }
    }
    EXPECT_EQ(pwd_lines, std::vector<std::string>{c.want}) << out;
  }
}

TEST(ProcessPosixTest, TerminationRequestIsSigterm) {
  test::TempDir dir;
  // Heard by a program that handles it, and ending one that does not.
  auto trapped =
      Process::Start(util::Context(),
                     Program(test::InstallFakeHarness(
                         dir, "trapped", "trap 5\nout ready\nhang\n")));
  ASSERT_TRUE(trapped.has_value());
  char buf[16];
  // The six bytes are "ready\n". The script sets its trap before printing them, so from here on
  // the signal cannot arrive while the default action would still end the child.
  ASSERT_EQ(*(*trapped)->Read(buf, sizeof buf), 6u);
  ASSERT_TRUE((*trapped)->Send(Signal::kTerminate).has_value());
  // "ready\n" is already consumed, so what remains is just what the handler printed; the exit code
  // 5 is the one given to trap.
  EXPECT_EQ(ReadToEnd(**trapped), "terminate\n");
  EXPECT_EQ((*trapped)->Wait()->code, 5);

  // Without a trap the default action of SIGTERM ends the child, so the status carries a signal
  // rather than an exit code of the child's choosing.
  auto plain = Process::Start(
      util::Context(),
      Program(test::InstallFakeHarness(dir, "plain", "out ready\nhang\n")));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(*(*plain)->Read(buf, sizeof buf), 6u);
  ASSERT_TRUE((*plain)->Send(Signal::kTerminate).has_value());
  auto status = (*plain)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  // The signal came through Send while the context was never cancelled, and the status has to keep
  // these two apart.
  EXPECT_FALSE(status->canceled);
  EXPECT_EQ(ExitError(*status).error().Message(), "signal: terminated");
}

TEST(ProcessPosixTest, ChildInOurGroupTakesNoGroupSignal) {
  // Its group is ours: a group signal would reach this test program too.
  test::TempDir dir;
  ProcessOptions opts;
  opts.argv = {
      test::InstallFakeHarness(dir, "fake", "trap 5\nout ready\nhang\n")};
  opts.own_group = false;
  auto proc = Process::Start(util::Context(), opts);
  ASSERT_TRUE(proc.has_value());
  char buf[16];
  ASSERT_EQ(*(*proc)->Read(buf, sizeof buf), 6u);
  // The refusal must come before anything is sent, since a group signal would also interrupt this
  // test program.
  const auto refused = (*proc)->SendGroup(Signal::kInterrupt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "signal: the child shares our process group");
  ASSERT_TRUE((*proc)->Send(Signal::kInterrupt).has_value());
  // A single "interrupt" shows that only the direct Send reached the child and the refused group
  // call did not.
  EXPECT_EQ(ReadToEnd(**proc), "interrupt\n");
  EXPECT_EQ((*proc)->Wait()->code, 5);
}

}  // namespace
}  // namespace pm::platform
