/*
 * Pins down which Windows batch files count as plain npm command shims, judging by their text
 * alone. ExecutableShimTarget recognises a shim for a native program and NodeShimScript one for a
 * script run by node; both give the target's path relative to the shim's folder, or nothing. A
 * script that does more than pass its arguments on must give nothing, because starting the target
 * directly would skip the rest. NpmShim and NodeShim supply the fixed opening lines, so a case
 * usually varies only the run line.
 */
#include "platform/batch_shim.hpp"

#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pm::platform {
namespace {

// npm's shim for a package whose command is a native program, as written
// on Windows; `run` is its last line.
std::string NpmShim(const std::string& run, const std::string& eol = "\r\n") {
  // These lines only set dp0 to the shim's own folder, by way of a small subroutine, so they do
  // nothing that a direct start of the target would lose.
  std::string s;
  for (const char* line : {"@ECHO off",
                           "GOTO start",
                           ":find_dp0",
                           "SET dp0=%~dp0",
                           "EXIT /b",
                           ":start",
                           "SETLOCAL",
                           "CALL :find_dp0"}) {
    s += line;
    s += eol;
  }
  // The run line is ended as well, so a case can append a further command straight after the
  // result. An empty `run` leaves just the opening lines and a blank one.
  return s + run + eol;
}

// The run line and the expected result share this constant. It has to be defined before
// kClaudeRun, which is built from it during initialisation.
const std::string kClaudeRel =
    "node_modules\\@anthropic-ai\\claude-code\\bin\\claude.exe";
const std::string kClaudeRun = "\"%dp0%\\" + kClaudeRel + "\"   %*";

// The shim npm writes for a script run by node.exe.
const std::string kNodeShim =
    "@ECHO off\r\n"
    "GOTO start\r\n"
    ":find_dp0\r\n"
    "SET dp0=%~dp0\r\n"
    "EXIT /b\r\n"
    ":start\r\n"
    "SETLOCAL\r\n"
    "CALL :find_dp0\r\n"
    "\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n"
    "  SET \"_prog=%dp0%\\node.exe\"\r\n"
    ") ELSE (\r\n"
    "  SET \"_prog=node\"\r\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
    ")\r\n"
    "\r\n"
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & "
    "\"%_prog%\"  \"%dp0%\\node_modules\\pkg\\cli.js\" %*\r\n";

// A match needs exactly one run line: a quoted path below the shim's folder ending in .exe, then
// at least one blank or tab, then %* and nothing but blanks. Apart from that, only the known
// opening lines and blank lines may occur, and a single extra SET is enough to refuse. Commands
// and variable names match in either case, but the target keeps the case it was written in.
TEST(BatchShimTest, ExecutableShimTarget) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> want;
  };
  // %~dp0 already ends in a backslash, so "%~dp0\bin\tool.exe" and "%~dp0bin\tool.exe" both give
  // bin\tool.exe. What is left after the folder must be relative: "%dp0%\\tool.exe" leaves
  // \tool.exe, which is rooted, and "%~dp0C:\tool.exe" leaves a drive, so both are refused. Paths
  // with %, ! or & are refused too, as these characters can have a meaning of their own to
  // cmd.exe.
  const std::vector<Case> cases = {
      {"npm's shim", NpmShim(kClaudeRun), kClaudeRel},
      // opencode-ai names its native program bin\opencode.exe.
      {"opencode's shim",
       NpmShim("\"%dp0%\\node_modules\\opencode-ai\\bin\\opencode.exe\"   %*"),
       "node_modules\\opencode-ai\\bin\\opencode.exe"},
      {"line feeds only", NpmShim(kClaudeRun, "\n"), kClaudeRel},
      {"~dp0 with backslash",
       NpmShim("\"%~dp0\\bin\\tool.exe\" %*"),
       "bin\\tool.exe"},
      {"~dp0 without backslash",
       NpmShim("\"%~dp0bin\\tool.exe\"\t%*"),
       "bin\\tool.exe"},
      {"one tab, leading @ and blanks",
       NpmShim("  @\"%dp0%\\tool.exe\"\t%*  "),
       "tool.exe"},
      {"lower case, target's case kept",
       "@echo off\r\ngoto start\r\n:find_dp0\r\nset dp0=%~dp0\r\nexit /b\r\n"
       ":start\r\nsetlocal\r\ncall :find_dp0\r\n\"%dp0%\\Bin\\Tool.EXE\" "
       "%*\r\n",
       "Bin\\Tool.EXE"},
      {"upper case",
       "@ECHO OFF\r\nGOTO START\r\n:FIND_DP0\r\nSET DP0=%~DP0\r\nEXIT /B\r\n"
       ":START\r\nSETLOCAL\r\nCALL :FIND_DP0\r\n\"%DP0%\\bin\\tool.exe\" "
       "%*\r\n",
       "bin\\tool.exe"},
      {"run line alone, blank lines",
       "\r\n\"%dp0%\\t.exe\" %*\r\n\r\n",
       "t.exe"},
      {"node interpreter shim", kNodeShim, std::nullopt},
      {"argument before %*",
       NpmShim("\"%dp0%\\tool.exe\" --flag %*"),
       std::nullopt},
      {"argument after %*",
       NpmShim("\"%dp0%\\tool.exe\" %* --flag"),
       std::nullopt},
      {"second command",
       NpmShim("\"%dp0%\\tool.exe\" %*") + "del x\r\n",
       std::nullopt},
      {"two run lines",
       NpmShim("\"%dp0%\\a.exe\" %*") + "\"%dp0%\\b.exe\" %*\r\n",
       std::nullopt},
      {"extra SET line",
       "SET X=1\r\n" + NpmShim("\"%dp0%\\tool.exe\" %*"),
       std::nullopt},
      {"% in the path", NpmShim("\"%dp0%\\%X%\\tool.exe\" %*"), std::nullopt},
      {"! in the path", NpmShim("\"%dp0%\\a!b\\tool.exe\" %*"), std::nullopt},
      {"& in the path", NpmShim("\"%dp0%\\a&b\\tool.exe\" %*"), std::nullopt},
      {"absolute target", NpmShim("\"C:\\tools\\tool.exe\" %*"), std::nullopt},
      {"drive after the folder",
       NpmShim("\"%~dp0C:\\tool.exe\" %*"),
       std::nullopt},
      {"rooted after the folder",
       NpmShim("\"%dp0%\\\\tool.exe\" %*"),
       std::nullopt},
      {"not an .exe", NpmShim("\"%dp0%\\tool.cmd\" %*"), std::nullopt},
      {"no %*", NpmShim("\"%dp0%\\tool.exe\""), std::nullopt},
      {"no blank before %*", NpmShim("\"%dp0%\\tool.exe\"%*"), std::nullopt},
      {"unquoted", NpmShim("%dp0%\\tool.exe %*"), std::nullopt},
      {"no run line", NpmShim(""), std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The comparison is between optionals, so a result holding an empty path would not pass for
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExecutableShimTarget(c.script), c.want);
  }
}

// npm's shim for a node program, as cmd-shim writes it for a script whose
// first line is "#!/usr/bin/env node" (the Codex CLI's codex.cmd); `run` is
// its last line.
std::string NodeShim(const std::string& run, const std::string& eol = "\r\n") {
  // Beyond the opening lines of NpmShim, this adds the block that sets _prog to a node.exe beside
  // the shim if there is one, and otherwise to the plain command node. The empty strings become
  // blank lines.
  std::string s;
  for (const char* line : {"@ECHO off",
                           "GOTO start",
                           ":find_dp0",
                           "SET dp0=%~dp0",
                           "EXIT /b",
                           ":start",
                           "SETLOCAL",
                           "CALL :find_dp0",
                           "",
                           "IF EXIST \"%dp0%\\node.exe\" (",
                           "  SET \"_prog=%dp0%\\node.exe\"",
                           ") ELSE (",
                           "  SET \"_prog=node\"",
                           "  SET PATHEXT=%PATHEXT:;.JS;=;%",
                           ")",
                           ""}) {
    s += line;
    s += eol;
  }
  return s + run + eol;
}

// This stops just before the script, so a case can put node arguments in between. %_prog% means
// node only because of the block in NodeShim, which is why the run line alone is not enough for a
// match.
const std::string kNodeRun =
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  ";
const std::string kCodexRel = "node_modules\\@openai\\codex\\bin\\codex.js";
// The Gemini CLI's one bundled script.
const std::string kGeminiRel =
    "node_modules\\@google\\gemini-cli\\bundle\\gemini.js";

// Both parts must fit: the block that chooses the interpreter and a run line that starts %_prog%
// with one quoted script and %*. Node arguments before the script are refused because the result
// carries only the path, and they would be lost. An .exe in the script's place is refused as well.
TEST(BatchShimTest, NodeShimScript) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> want;
  };
  const std::string codex = "\"%dp0%\\" + kCodexRel + "\" %*";
  // The fallback interpreter is another program.
  std::string other_node = NodeShim(kNodeRun + codex);
  // The search finds the ELSE branch, since the first assignment continues with %dp0% rather than
  // node. The replacement has the same ten characters, so only the name of the fallback program
  // differs from the accepted shim.
  other_node.replace(other_node.find("_prog=node"), 10, "_prog=nodf");
  const std::vector<Case> cases = {
      {"npm's shim", NodeShim(kNodeRun + codex), kCodexRel},
      {"line feeds only", NodeShim(kNodeRun + codex, "\n"), kCodexRel},
      {"gemini.cmd",
       NodeShim(kNodeRun + "\"%dp0%\\" + kGeminiRel + "\" %*"),
       kGeminiRel},
      {"the test's own shim", kNodeShim, "node_modules\\pkg\\cli.js"},
      {"lower case",
       util::ToLower(NodeShim(kNodeRun + codex)),
       util::ToLower(kCodexRel)},
      {".cjs and .mjs",
       NodeShim(kNodeRun + "\"%dp0%\\bin\\t.cjs\" %*"),
       "bin\\t.cjs"},
      // Anything else runs through cmd.exe.
      {"a native program's shim",
       NodeShim(kNodeRun + "\"%dp0%\\t.exe\" %*"),
       std::nullopt},
      {"node arguments before the script",
       NodeShim(kNodeRun + "--max-old-space-size=99 " + codex),
       std::nullopt},
      {"argument after %*",
       NodeShim(kNodeRun + "\"%dp0%\\t.js\" %* --x"),
       std::nullopt},
      {"another interpreter",
       NodeShim("endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & "
                "\"%_other%\"  " +
                codex),
       std::nullopt},
      {"another fallback interpreter", other_node, std::nullopt},
      {"no interpreter choice",
       "@ECHO off\r\n" + kNodeRun + codex + "\r\n",
       std::nullopt},
      {"second command",
       NodeShim(kNodeRun + codex) + "del x\r\n",
       std::nullopt},
      {"% in the path",
       NodeShim(kNodeRun + "\"%dp0%\\%X%\\t.js\" %*"),
       std::nullopt},
      {"absolute script", NodeShim(kNodeRun + "\"C:\\t.js\" %*"), std::nullopt},
      {"no run line", NodeShim(""), std::nullopt},
      {"a native program's shim is no node shim",
       NpmShim(kClaudeRun),
       std::nullopt},
  };
  // The lower-case row expects a lower-case path, because the script is returned as written in the
  // shim and not in some standard spelling.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NodeShimScript(c.script), c.want);
  }
  // And the other way round: a node shim is no native program's shim.
  EXPECT_EQ(ExecutableShimTarget(NodeShim(kNodeRun + codex)), std::nullopt);
}

}  // namespace
}  // namespace pm::platform
