#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/fake_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

using test::ScopedEnv;

std::string PathU8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::wstring ToWide(const std::string& s) {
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
  const std::string folder = PathU8(dir.path()) + "\\tools — ünï 日本 x";
  ASSERT_TRUE(MkdirAll(folder, 0755));
  const std::string exe = folder + "\\child prog.exe";
  ASSERT_TRUE(::CopyFileW(ToWide(Self()).c_str(), ToWide(exe).c_str(), FALSE));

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
  const std::string bin = PathU8(dir.path()) + "\\bin dir";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  // What npm installs for a command: claude.cmd running the real program
  // with all arguments.
  const std::string shim = bin + "\\claude.cmd";
  ASSERT_TRUE(WriteFile(shim, "@\"" + Self() + "\" %*\r\n", 0755));
  ScopedEnv env({{"PATH", bin + ";C:\\windows\\system32"},
                 {"PATHEXT", ".COM;.EXE;.BAT;.CMD"}});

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
  if (!test::UnderWine()) {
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
  const std::string prefix = PathU8(dir.path()) + "\\npm prefix — ünï 日本";
  const std::string bin =
      prefix + "\\node_modules\\@anthropic-ai\\claude-code\\bin";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  ASSERT_TRUE(::CopyFileW(
      ToWide(Self()).c_str(), ToWide(bin + "\\claude.exe").c_str(), FALSE));
  // What npm writes for a package whose command is a native program.
  const std::string header =
      "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\n"
      "EXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n";
  const std::string target =
      "\"%dp0%\\node_modules\\@anthropic-ai\\claude-code\\bin\\claude.exe\"";
  ASSERT_TRUE(
      WriteFile(prefix + "\\claude.cmd", header + target + "   %*\r\n", 0755));
  ScopedEnv env({{"PATH", prefix + ";C:\\windows\\system32"},
                 {"PATHEXT", ".COM;.EXE;.BAT;.CMD"}});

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

TEST(ProcessWin32Test, NpmShimOfANodeProgramStartsNodeWithTheScript) {
  pm::test::TempDir dir;
  const std::string prefix = PathU8(dir.path()) + "\\npm prefix — ünï";
  const std::string rel = "node_modules\\@openai\\codex\\bin\\codex.js";
  ASSERT_TRUE(MkdirAll(prefix + "\\node_modules\\@openai\\codex\\bin", 0755));
  ASSERT_TRUE(WriteFile(prefix + "\\" + rel, "// the tool\n", 0644));
  // What npm writes for a package whose command is a node script (the
  // Codex CLI's codex.cmd).
  const std::string shim =
      "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\n"
      "EXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n\r\n"
      "IF EXIST \"%dp0%\\node.exe\" (\r\n"
      "  SET \"_prog=%dp0%\\node.exe\"\r\n"
      ") ELSE (\r\n"
      "  SET \"_prog=node\"\r\n"
      "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
      ")\r\n\r\n"
      "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & "
      "\"%_prog%\"  \"%dp0%\\" +
      rel + "\" %*\r\n";
  ASSERT_TRUE(WriteFile(prefix + "\\codex.cmd", shim, 0755));
  // This test program plays node: it gets the script, then the arguments,
  // line breaks and % included, which cmd.exe could not pass.
  const std::string node_dir = PathU8(dir.path()) + "\\node";
  ASSERT_TRUE(MkdirAll(node_dir, 0755));
  ASSERT_TRUE(::CopyFileW(
      ToWide(Self()).c_str(), ToWide(node_dir + "\\node.exe").c_str(), FALSE));
  ScopedEnv env({{"PATH", prefix + ";" + node_dir + ";C:\\windows\\system32"},
                 {"PATHEXT", ".COM;.EXE;.BAT;.CMD;.JS"}});
  std::vector<std::string> want = {prefix + "\\" + rel};
  want.insert(want.end(), kTrickyArgs.begin(), kTrickyArgs.end());

  ProcessOptions opts;
  opts.argv = {"codex"};
  opts.argv.insert(opts.argv.end(), kTrickyArgs.begin(), kTrickyArgs.end());
  opts.extra_env = {{"PM_TEST_CHILD", "argv"}};
  const ChildRun from_path = RunToEnd(util::Context(), opts);
  EXPECT_EQ(from_path.status.code, 0);
  EXPECT_EQ(SplitNul(from_path.output), want);

  // A node.exe beside the shim is the one it runs.
  ASSERT_TRUE(::CopyFileW(
      ToWide(Self()).c_str(), ToWide(prefix + "\\node.exe").c_str(), FALSE));
  ASSERT_TRUE(Remove(node_dir + "\\node.exe"));
  const ChildRun beside = RunToEnd(util::Context(), opts);
  EXPECT_EQ(beside.status.code, 0);
  EXPECT_EQ(SplitNul(beside.output), want);

  // Without its script, or without any node, the shim goes through cmd.exe,
  // which refuses a line break.
  ASSERT_TRUE(Remove(prefix + "\\node.exe"));
  opts.argv = {"codex", "-p", "line\nbreak"};
  auto refused = Process::Start(util::Context(), opts);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("line break"), std::string::npos)
      << refused.error().Message();
}

TEST(ProcessWin32Test, LookPathWantsAnExecutableExtensionAndAbsoluteEntries) {
  pm::test::TempDir dir;
  const std::string bin = PathU8(dir.path());
  ASSERT_TRUE(WriteFile(bin + "\\tool-a.exe", "", 0755));
  ASSERT_TRUE(WriteFile(bin + "\\tool-b", "", 0755));  // no extension
  ASSERT_TRUE(MkdirAll(bin + "\\tool-c.exe", 0755));   // a folder
  ScopedEnv env({{"PATH", "relative;" + bin}, {"PATHEXT", ".EXE;.CMD"}});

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

TEST(ProcessWin32Test, EnvironmentNamesCompareWithoutCase) {
  pm::test::TempDir dir;
  ScopedEnv ours(
      {{"PM_Process_Gone", "ours"}, {"PM_Process_Replaced", "ours"}});
  ProcessOptions opts;
  opts.argv = {test::InstallFakeHarness(
      dir, "fake", "env PM_PROCESS_GONE\nenv PM_PROCESS_REPLACED\n")};
  opts.unset_env = {"pm_process_gone"};
  opts.extra_env = {{"PM_PROCESS_REPLACED", "new"}};
  const ChildRun run = RunToEnd(util::Context(), opts);
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.output, "<unset>\nnew\n");
}

// Windows has no termination signal one program can send another: the
// request arrives as the console's Ctrl+Break, an interrupt.
TEST(ProcessWin32Test, TerminationRequestArrivesAsAnInterrupt) {
  pm::test::TempDir dir;
  ProcessOptions opts;
  opts.argv = {
      test::InstallFakeHarness(dir, "fake", "trap 5\nout ready\nhang\n")};

  // A child in our own group cannot be sent one: it would reach us too.
  opts.own_group = false;
  auto shared = Process::Start(util::Context(), opts);
  ASSERT_TRUE(shared) << shared.error().Message();
  const auto refused = (*shared)->Send(Signal::kTerminate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "signal: the child shares our process group");

  if (test::UnderWine()) {
    GTEST_SKIP() << "Wine delivers no console event from one program to "
                    "another without a console window";
  }
  opts.own_group = true;
  auto proc = Process::Start(util::Context(), opts);
  ASSERT_TRUE(proc) << proc.error().Message();
  std::string out;
  char buf[64];
  while (out != "ready\n") {
    auto got = (*proc)->Read(buf, sizeof buf);
    ASSERT_TRUE(got && *got > 0);
    out.append(buf, *got);
  }
  const auto sent = (*proc)->Send(Signal::kTerminate);
  ASSERT_TRUE(sent) << sent.error().Message();
  for (;;) {
    auto got = (*proc)->Read(buf, sizeof buf);
    ASSERT_TRUE(got);
    if (*got == 0) {
      break;
    }
    out.append(buf, *got);
  }
  EXPECT_EQ(out, "ready\ninterrupt\n");
  EXPECT_EQ((*proc)->Wait()->code, 5);
}

}  // namespace
}  // namespace pm::platform
