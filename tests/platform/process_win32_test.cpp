#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scoped_env_win32.hpp"
#include "win32_child_win32.hpp"

namespace pm::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Self() {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe) << exe.error().Message();
  return exe ? *exe : std::string();
}

using testchild::ScopedEnv;

std::string U8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::wstring Wide(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end())).wstring();
}

struct ChildRun {
  std::string output;
  ExitStatus status;
};

ChildRun RunToEnd(const util::Context& ctx, ProcessOptions opts) {
  ChildRun run;
  auto proc = Process::Start(ctx, opts);
  EXPECT_TRUE(proc) << proc.error().Message();
  if (!proc) {
    return run;
  }
  char buf[4096];
  for (;;) {
    auto got = (*proc)->Read(buf, sizeof buf);
    EXPECT_TRUE(got) << got.error().Message();
    if (!got || *got == 0) {
      break;
    }
    run.output.append(buf, *got);
  }
  auto status = (*proc)->Wait();
  EXPECT_TRUE(status) << status.error().Message();
  if (status) {
    run.status = *status;
  }
  return run;
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (auto nul = s.find('\0'); nul != std::string::npos;
       nul = s.find('\0', start)) {
    parts.push_back(s.substr(start, nul - start));
    start = nul + 1;
  }
  return parts;
}

// Arguments that a wrong CreateProcess quoting breaks: blanks, quotes,
// backslashes before quotes and at the end, empty ones, line breaks and
// characters beyond ASCII.
const std::vector<std::string> kTrickyArgs = {
    "plain",
    "",
    "two words",
    "tab\there",
    "say \"hi\"",
    "\"",
    "C:\\dir with blanks\\",
    "C:\\no-blanks\\",
    "a\\\\b",
    "a\\\"b",
    "trailing\\\\",
    "line\nbreak",
    "Grüße — 日本",
    "%PATH%",
    "&|<>^",
};

TEST(ProcessWin32Test, ArgumentsArriveIntactThroughCreateProcess) {
  ProcessOptions opts;
  opts.argv = {Self()};
  opts.argv.insert(opts.argv.end(), kTrickyArgs.begin(), kTrickyArgs.end());
  opts.extra_env = {{"PM_TEST_CHILD", "argv"}};
  const ChildRun run = RunToEnd(util::Context(), opts);
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(SplitNul(run.output), kTrickyArgs);
}

TEST(ProcessWin32Test, ProgramInAFolderWithBlanksAndNonAsciiCharacters) {
  pm::test::TempDir dir;
  const std::string folder = U8(dir.path()) + "\\tools — ünï 日本 x";
  ASSERT_TRUE(MkdirAll(folder, 0755));
  const std::string exe = folder + "\\child prog.exe";
  ASSERT_TRUE(::CopyFileW(Wide(Self()).c_str(), Wide(exe).c_str(), FALSE));

  ProcessOptions opts;
  opts.argv = {exe, "arg one", "ü"};
  opts.extra_env = {{"PM_TEST_CHILD", "argv"}};
  const ChildRun run = RunToEnd(util::Context(), opts);
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(SplitNul(run.output), (std::vector<std::string>{"arg one", "ü"}));

  // The working folder and the environment reach the child as well.
  opts.argv = {exe};
  opts.dir = folder;
  opts.extra_env = {{"PM_TEST_CHILD", "env"}, {"PM_PROCESS_TEST", "v=1 ä"}};
  const ChildRun env = RunToEnd(util::Context(), opts);
  EXPECT_EQ(env.status.code, 0);
  EXPECT_EQ(env.output, folder + "\nv=1 ä\nstdin-empty\n");
}

TEST(ProcessWin32Test, BatchShimOnPathFoundThroughPathext) {
  pm::test::TempDir dir;
  const std::string bin = U8(dir.path()) + "\\bin dir";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  // What npm installs for a command: claude.cmd running the real program
  // with all arguments.
  const std::string shim = bin + "\\claude.cmd";
  ASSERT_TRUE(WriteFile(shim, "@\"" + Self() + "\" %*\r\n", 0755));
  ScopedEnv path(L"PATH", Wide(bin) + L";C:\\windows\\system32");
  ScopedEnv pathext(L"PATHEXT", L".COM;.EXE;.BAT;.CMD");

  auto found = LookPath("claude");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, shim);

  // Everything a batch file can take passes unchanged: cmd.exe must see
  // neither the blanks, quotes, & | < > ^ nor a %NAME% to expand.
  std::vector<std::string> args = {"-p",
                                   "two words",
                                   "say \"hi\"",
                                   "",
                                   "C:\\dir with blanks\\",
                                   "&|<>^",
                                   "Grüße"};
  if (!testchild::UnderWine()) {
    // Wine's cmd.exe lacks the %var:~,% substring expansion that keeps a %
    // literal, so these rows are checked on Windows only.
    args.insert(args.end(), {"%PATH%", "100%"});
  }
  ProcessOptions opts;
  opts.argv = {"claude"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.extra_env = {{"PM_TEST_CHILD", "argv"}};
  const ChildRun run = RunToEnd(util::Context(), opts);
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(SplitNul(run.output), args);

  // A line break would end the batch file's command line: refused.
  opts.argv = {"claude", "-p", "line\nbreak"};
  auto refused = Process::Start(util::Context(), opts);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("line break"), std::string::npos)
      << refused.error().Message();
}

TEST(ProcessWin32Test, NpmShimOfANativeProgramStartsItDirectly) {
  pm::test::TempDir dir;
  const std::string prefix = U8(dir.path()) + "\\npm prefix — ünï 日本";
  const std::string bin =
      prefix + "\\node_modules\\@anthropic-ai\\claude-code\\bin";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  ASSERT_TRUE(::CopyFileW(
      Wide(Self()).c_str(), Wide(bin + "\\claude.exe").c_str(), FALSE));
  // What npm writes for a package whose command is a native program.
  const std::string header =
      "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\n"
      "EXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n";
  const std::string target =
      "\"%dp0%\\node_modules\\@anthropic-ai\\claude-code\\bin\\claude.exe\"";
  ASSERT_TRUE(
      WriteFile(prefix + "\\claude.cmd", header + target + "   %*\r\n", 0755));
  ScopedEnv path(L"PATH", Wide(prefix) + L";C:\\windows\\system32");
  ScopedEnv pathext(L"PATHEXT", L".COM;.EXE;.BAT;.CMD");

  // cmd.exe is out of the way: line breaks and % pass as well.
  ProcessOptions opts;
  opts.argv = {"claude"};
  opts.argv.insert(opts.argv.end(), kTrickyArgs.begin(), kTrickyArgs.end());
  opts.extra_env = {{"PM_TEST_CHILD", "argv"}};
  const ChildRun run = RunToEnd(util::Context(), opts);
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(SplitNul(run.output), kTrickyArgs);

  // Any other batch file still goes through cmd.exe, which cannot take a
  // line break.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"argument before %*", header + target + " --verbose %*\r\n"},
      {"second command", header + target + " %*\r\nECHO done\r\n"},
      {"missing program",
       header + "\"%dp0%\\node_modules\\none\\claude.exe\" %*\r\n"},
  };
  for (const auto& [name, script] : others) {
    SCOPED_TRACE(name);
    const std::string other = prefix + "\\other.cmd";
    ASSERT_TRUE(WriteFile(other, script, 0755));
    opts.argv = {other, "-p", "line\nbreak"};
    auto refused = Process::Start(util::Context(), opts);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "fork/exec " + other +
                  ": a batch file cannot take an argument with a line break");
  }
}

TEST(ProcessWin32Test, LookPathWantsAnExecutableExtensionAndAbsoluteEntries) {
  pm::test::TempDir dir;
  const std::string bin = U8(dir.path());
  ASSERT_TRUE(WriteFile(bin + "\\tool-a.exe", "", 0755));
  ASSERT_TRUE(WriteFile(bin + "\\tool-b", "", 0755));  // no extension
  ASSERT_TRUE(MkdirAll(bin + "\\tool-c.exe", 0755));   // a folder
  ScopedEnv path(L"PATH", L"relative;" + Wide(bin));
  ScopedEnv pathext(L"PATHEXT", L".EXE;.CMD");

  auto a = LookPath("tool-a");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, bin + "\\tool-a.exe");
  EXPECT_TRUE(LookPath("tool-a.exe"));
  for (const char* name : {"tool-b", "tool-c", "", "pm-no-such-tool"}) {
    SCOPED_TRACE(name);
    auto missing = LookPath(name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              std::string("exec: \"") + name +
                  "\": executable file not found in %PATH%");
  }
  // A path is taken as it is, with an extension added when missing.
  auto direct = LookPath(bin + "\\tool-a");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, bin + "\\tool-a.exe");
}

TEST(ProcessWin32Test, StartFailures) {
  ProcessOptions opts;
  opts.argv = {"pm-no-such-program-xyz"};
  auto missing = Process::Start(util::Context(), opts);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("executable file not found"),
            std::string::npos);

  opts.argv = {Self()};
  opts.dir = "C:\\pm-no-such-folder-xyz";
  auto no_dir = Process::Start(util::Context(), opts);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(
      no_dir.error().Message().rfind("chdir C:\\pm-no-such-folder-xyz: ", 0),
      0U)
      << no_dir.error().Message();

  auto cancelled = util::WithCancel(util::Context());
  cancelled.cancel();
  opts.dir.clear();
  auto not_started = Process::Start(cancelled.ctx, opts);
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(util::Is(not_started.error(), util::kErrCanceled));
}

TEST(ProcessWin32Test, CancellationEndsTheChildAndEverythingItStarted) {
  // The child starts a grandchild that shares its output pipe; output ends
  // only when both are gone, so a kill of the child alone would hang here.
  auto cancel = util::WithCancel(util::Context());
  ProcessOptions opts;
  opts.argv = {Self()};
  opts.extra_env = {{"PM_TEST_CHILD", "spawn-hang"}};
  auto proc = Process::Start(cancel.ctx, opts);
  ASSERT_TRUE(proc) << proc.error().Message();
  std::string out;
  char buf[256];
  while (out.find('\n') == std::string::npos) {
    auto got = (*proc)->Read(buf, sizeof buf);
    ASSERT_TRUE(got && *got > 0) << "no grandchild pid";
    out.append(buf, *got);
  }
  const auto grandchild = static_cast<DWORD>(std::stoul(out));
  HANDLE gc = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(gc, nullptr);

  const auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  for (;;) {
    auto got = (*proc)->Read(buf, sizeof buf);
    ASSERT_TRUE(got);
    if (*got == 0) {
      break;
    }
  }
  auto status = (*proc)->Wait();
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(status->canceled);
  auto err = ExitError(*status, cancel.ctx.Err());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "signal: killed (context canceled)");
  EXPECT_TRUE(util::Is(err.error(), util::kErrCanceled));
  EXPECT_EQ(::WaitForSingleObject(gc, 10000), WAIT_OBJECT_0)
      << "the grandchild outlived the cancellation";
  ::CloseHandle(gc);
}

TEST(ProcessWin32Test, StopReadingEndsABlockedRead) {
  ProcessOptions opts;
  opts.argv = {Self()};
  opts.extra_env = {{"PM_TEST_CHILD", "hang"}};
  auto proc = Process::Start(util::Context(), opts);
  ASSERT_TRUE(proc) << proc.error().Message();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    (*proc)->StopReading();
  });
  char buf[16];
  auto got = (*proc)->Read(buf, sizeof buf);
  stopper.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0U);
  // Destruction kills and reaps the hanging child.
}

TEST(ProcessWin32Test, RunCaptureAndRunTeeSeparateTheStreams) {
  ScopedEnv child(L"PM_TEST_CHILD", L"streams");
  auto capture = RunCapture(util::Context(), {Self()}, 30s);
  ASSERT_FALSE(capture) << "exit status 3 is a failure";
  EXPECT_EQ(capture.error().Message(), "exit status 3");

  std::string out;
  std::string err;
  auto tee = RunTee(
      util::Context(),
      {Self()},
      [&](std::string_view s) { out += s; },
      [&](std::string_view s) { err += s; });
  EXPECT_EQ(out, "out1\nout2\n");
  EXPECT_EQ(err, "err1\n");
  EXPECT_EQ(tee.output, "out1\nerr1\nout2\n");
  ASSERT_FALSE(tee.status);
  EXPECT_EQ(tee.status.error().Message(), "exit status 3");
}

TEST(ProcessWin32Test, RunCaptureKillsAtTheLimit) {
  ScopedEnv child(L"PM_TEST_CHILD", L"hang");
  const auto start = std::chrono::steady_clock::now();
  auto hung = RunCapture(util::Context(), {Self()}, 300ms);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(util::Is(hung.error(), util::kErrDeadlineExceeded))
      << hung.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace pm::platform
