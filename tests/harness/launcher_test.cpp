/*
 * Runs the Claude Code launcher against a scripted fake executable and checks the command line it
 * builds, the output it reads, the error it returns and what it leaves on disk or running. A
 * typical test writes a control script for the fake, fills a LaunchSpec, calls Launch, and then
 * compares the arguments the fake recorded with the RunResult and the collected lines. Files that
 * exist only during a run are copied by the fake while it runs, since they are gone once Launch
 * returns. The cancellation tests stop a run from a second thread, which waits for a process id
 * file first. The last tests cover the leftovers of ended workers and how the tool is found.
 */
#include "harness/launcher.hpp"

#include "harness/claude/claude_code.hpp"
#include "harness/claude/claude_launch.hpp"
#include "harness/harness_support.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/fake_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace pm::harness {
namespace {

using namespace claude;  // NOLINT(google-build-using-namespace)

using namespace std::chrono_literals;

// Two different ids, so that a test can tell from the arguments or the message whether the
// original session or the compacted one was resumed.
const std::string kSession = "0b5e2a8c-1111-4222-8333-944455556666";
const std::string kCompacted = "11111111-2222-4333-8444-555555555555";

using test::Lines;

// The fake as the tool, scripted by `control`.
struct FakeTool {
  // Holds the fake executable, its control script and the files the script writes, so each
  // FakeTool works in a folder of its own and records of one case cannot mix with those of
  // another.
  test::TempDir dir;
  ClaudeCode cc;
  explicit FakeTool(const std::string& control) {
    // A fixed path makes Launch use the fake instead of searching for an installed tool.
    cc.Path = test::InstallFakeHarness(dir, "claude", control);
  }
  // Each invocation's arguments, in order.
  std::vector<std::vector<std::string>> Invocations() const {
    // Reads the file named by ArgvFile(), which holds one JSON array per invocation and line. JSON
    // keeps an argument with a line feed, such as "system\nprompt", on one line, so cutting at
    // line feeds is enough. The list is empty when the tool was never run, which some tests check.
    std::vector<std::vector<std::string>> all;
    std::istringstream in(dir.Read("argv"));
    for (std::string line; std::getline(in, line);) {
      all.push_back(
          nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return all;
  }
  // The control line that turns recording on. A script without it leaves Invocations() nothing to
  // read.
  std::string ArgvFile() const {
    return "argv-file " + dir.File("argv") + "\n";
  }
};

TEST(LauncherTest, ArgumentsInOrderWithTheMcpConfiguration) {
  // The tool is created with an empty script and gets the real one afterwards, because the script
  // names files in the tool's folder, and that folder exists only once the object does.
  FakeTool tool("");
  tool.dir.Write("claude.control",
                 tool.ArgvFile() + "copy-mcp-config " + tool.dir.File("mcp") +
                     "\nout {\"type\":\"system\",\"session_id\":\"" + kSession +
                     "\"}\n");
  LaunchSpec spec;
  spec.Dir = tool.dir.path().string();
  spec.Prompt = "work";
  spec.SystemPrompt = "system\nprompt";
  spec.Resume = kSession;
  spec.Model = "sonnet";
  spec.Effort = "high";
  spec.MCP = {"http://127.0.0.1:9/base//", "tok<&>"};
  RunResult result;
  auto st = tool.cc.Launch(util::Context(), spec, nullptr, result);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(result.SessionID, kSession);

  const auto calls = tool.Invocations();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  ASSERT_EQ(args.size(), 18u);
  // The file's name differs from launch to launch, so the argument is taken from the list and put
  // back into the expected one. The size check above must come first, or index 13 could be out of
  // range.
  const std::string config_arg = args[13];
  ASSERT_EQ(config_arg.rfind("--mcp-config=", 0), 0u) << config_arg;
  // Here 13 is the length of "--mcp-config=", not the index used above; what remains is the path
  // alone.
  const std::string config_path = config_arg.substr(13);
  EXPECT_EQ(args,
            (std::vector<std::string>{"-p",
                                      "work",
                                      "--output-format",
                                      "stream-json",
                                      "--verbose",
                                      "--append-system-prompt",
                                      "system\nprompt",
                                      "--resume",
                                      kSession,
                                      "--model",
                                      "sonnet",
                                      "--effort",
                                      "high",
                                      config_arg,
                                      "--permission-mode",
                                      "auto",
                                      "--max-turns",
                                      "500"}));
  // The path was only a string until now; the folder, prefix and extension are checked because the
  // cleanup of leftovers recognises its files by them.
  const std::filesystem::path p(config_path);
  EXPECT_EQ(p.parent_path().string(), platform::TempDir());
  EXPECT_EQ(p.filename().string().rfind("pm-mcp-", 0), 0u);
  EXPECT_EQ(p.extension().string(), ".json");
  // While the tool ran: mode 0600, one line, sorted keys, HTML-safe escapes,
  // no trailing slash doubled.
  EXPECT_EQ(
      tool.dir.Read("mcp"),
      "600\n"
      R"({"mcpServers":{"pallmark":{"headers":{"Authorization":"Bearer tok\u003c\u0026\u003e"},"type":"http","url":"http://127.0.0.1:9/base/api/mcp"}}})");
  // And gone afterwards.
  EXPECT_FALSE(std::filesystem::exists(p));
}

// A system prompt too long for a Windows command line goes in a file of the
// worker's own, while the tool runs only, however the launch ends.
TEST(LauncherTest, LongSystemPromptGoesInAFileOnlyWhileTheToolRuns) {
  // The limit itself still counts as short: a prompt of exactly kInlineSystemPromptBytes stays on
  // the command line. The other prompt has 12 + 40960 = 40972 bytes and must go in a file.
  const std::string at_limit(kInlineSystemPromptBytes, 's');
  const std::string beyond = "LONG-PROMPT\n" + std::string(40 * 1024, 'p');
  struct Case {
    const char* name;
    std::string prompt;
    const char* end;  // how the tool ends
    bool in_file;
  };
  // The third case ends with a failure status, to show that the prompt file is removed on the
  // error path as well as after success.
  const Case cases[] = {
      {"at the limit, on the command line", at_limit, "exit 0", false},
      {"beyond it, in a file", beyond, "exit 0", true},
      {"in a file, the tool failing", beyond, "exit 3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool("");
    // The fake copies the file named after the flag, with its mode in front, while it runs. This
    // is the only view of the content the test gets, since the file is deleted before Launch
    // returns.
    tool.dir.Write("claude.control",
                   tool.ArgvFile() +
                       "copy-arg-file --append-system-prompt-file " +
                       tool.dir.File("prompt") + "\n" + c.end + "\n");
    LaunchSpec spec;
    spec.Dir = tool.dir.path().string();
    spec.SystemPrompt = c.prompt;
    RunResult result;
    (void)tool.cc.Launch(util::Context(), spec, nullptr, result);
    const auto calls = tool.Invocations();
    ASSERT_EQ(calls.size(), 1u);
    const auto& args = calls[0];
    // The search compares whole arguments, so the inline flag, which is a prefix of the file flag,
    // is not mistaken for it. Exactly one of the two may be present.
    const auto file_flag =
        std::find(args.begin(), args.end(), "--append-system-prompt-file");
    const auto inline_flag =
        std::find(args.begin(), args.end(), "--append-system-prompt");
    if (!c.in_file) {
      EXPECT_EQ(file_flag, args.end());
      ASSERT_NE(inline_flag, args.end());
      EXPECT_EQ(*std::next(inline_flag), c.prompt);
      // The remaining checks concern the prompt file, which this case does not have.
      continue;
    }
    EXPECT_EQ(inline_flag, args.end());
    ASSERT_NE(file_flag, args.end());
    const std::filesystem::path p(*std::next(file_flag));
    EXPECT_EQ(p.parent_path().string(), platform::TempDir());
    // The name carries this process's id, which lets a later worker tell whether the file's owner
    // still runs.
    EXPECT_EQ(
        p.filename().string().rfind(
            "pm-prompt-" + std::to_string(platform::ProcessID()) + "-", 0),
        0u)
        << p;
    // The first line is the file's mode as the fake saw it; the prompt must follow unchanged,
    // including its own line feed.
    EXPECT_EQ(tool.dir.Read("prompt"), "600\n" + c.prompt);
    EXPECT_FALSE(std::filesystem::exists(p));
  }
}

TEST(LauncherTest, OptionalArgumentsAndExtraArgs) {
  struct Case {
    const char* name;
    LaunchSpec spec;
    std::vector<std::string> want;
  };
  LaunchSpec minimal;
  LaunchSpec extra;
  extra.Prompt = "p";
  // Only one of the default options is given here, yet "--permission-mode auto" must vanish too:
  // extra arguments are not merged with the defaults option by option.
  extra.ExtraArgs = {"--max-turns", "50"};
  LaunchSpec compact_without_resume;
  // With no session in Resume there is nothing to compact, so the request is ignored without an
  // error. The check for a single call below proves that no separate compaction run took place.
  compact_without_resume.CompactFirst = true;
  const Case cases[] = {
      {"nothing given: empty prompt still passed, defaults",
       minimal,
       {"-p",
        "",
        "--output-format",
        "stream-json",
        "--verbose",
        "--permission-mode",
        "auto",
        "--max-turns",
        "500"}},
      {"extra args replace all defaults",
       extra,
       {"-p",
        "p",
        "--output-format",
        "stream-json",
        "--verbose",
        "--max-turns",
        "50"}},
      {"compaction needs a session",
       compact_without_resume,
       {"-p",
        "",
        "--output-format",
        "stream-json",
        "--verbose",
        "--permission-mode",
        "auto",
        "--max-turns",
        "500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool("");
    tool.dir.Write("claude.control", tool.ArgvFile());
    RunResult result;
    ASSERT_TRUE(tool.cc.Launch(util::Context(), c.spec, nullptr, result));
    const auto calls = tool.Invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.want);
  }
}

// With CompactFirst and Resume set, one Launch runs the tool twice: first "/compact" on the old
// session, then the real prompt. A failed or silent compaction must not stop the second run, which
// then resumes the original session.
TEST(LauncherTest, CompactionChoosesTheSessionToResume) {
  struct Case {
    const char* name;
    // Lines starting with "compact:" apply to the compaction run and those with "run:" to the
    // prompt run, so one script can give the two invocations different output and exit codes.
    std::string compact_script;
    std::string want_resume;
  };
  // In the third case the compaction prints a new id and then exits with 1. The id must be
  // dropped, because only a compaction that succeeded may change the session: the second run gets
  // kSession, not kCompacted.
  const Case cases[] = {
      {"new id from the compaction",
       "compact:out {\"session_id\":\"" + kCompacted + "\"}\n",
       kCompacted},
      {"compaction without an id",
       "compact:out {\"type\":\"result\"}\n",
       kSession},
      {"failed compaction",
       "compact:out {\"session_id\":\"" + kCompacted + "\"}\ncompact:exit 1\n",
       kSession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool("");
    // The run itself fails before any assistant record.
    tool.dir.Write("claude.control",
                   tool.ArgvFile() + c.compact_script +
                       "run:out plain text\nrun:exit 1\n");
    LaunchSpec spec;
    spec.Prompt = "p";
    spec.Resume = kSession;
    spec.CompactFirst = true;
    // The model and the MCP server are set so that their absence from the first call's arguments
    // means something.
    spec.Model = "m";
    spec.MCP.ServerURL = "http://127.0.0.1:9";
    Lines lines;
    RunResult result;
    auto st = tool.cc.Launch(util::Context(), spec, lines.Fn(), result);
    const auto calls = tool.Invocations();
    ASSERT_EQ(calls.size(), 2u);
    // Exactly the seven compaction arguments: no model, no MCP, no extras.
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"-p",
                                        "/compact",
                                        "--output-format",
                                        "stream-json",
                                        "--verbose",
                                        "--resume",
                                        kSession}));
    // With no system prompt, five fixed arguments come before "--resume", so the flag is at index
    // 5 and the id at 6. The size is checked first to keep both in range.
    ASSERT_GE(calls[1].size(), 7u);
    EXPECT_EQ(calls[1][5], "--resume");
    EXPECT_EQ(calls[1][6], c.want_resume);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(util::Is(st.error(), ErrSessionNotResumable));
    // The message names the session that was really tried, which after a successful compaction is
    // the new id and not the one the caller passed.
    EXPECT_EQ(st.error().Message(),
              "resume " + c.want_resume +
                  ": session cannot be resumed: exit "
                  "status 1");
    // The compaction's output reached the caller too.
    ASSERT_FALSE(lines.got.empty());
    // One line comes from the compaction and one from the run, in that order, so the last is the
    // run's plain text.
    EXPECT_EQ(lines.got.back(), "plain text\n");
    EXPECT_EQ(lines.got.size(), 2u);
  }
}

// A failure counts as "session cannot be resumed" only when a session was asked for and the stream
// held no assistant record. Callers can tell it apart with util::Is, so both the text and the
// error's identity are checked.
TEST(LauncherTest, FailureClasses) {
  // The record does two jobs: it proves that the resumed session came to life, and its tool call
  // must become an AgentRecord with id "7" and model "m".
  const std::string assistant =
      R"({"type":"assistant","session_id":")" + kSession +
      R"(","message":{"content":[{"type":"tool_use","name":"mcp__pallmark__set_todo_agent","input":{"id":"7","model":"m"}}]}})";
  const std::string result_line =
      R"({"type":"result","usage":{"input_tokens":1,"output_tokens":2},"total_cost_usd":0.5})";
  struct Case {
    const char* name;
    std::string control;
    std::string resume;
    std::string want;
    bool not_resumable;
  };
  // The third case has an escaped line feed inside the tool's own error text, which comes out as a
  // blank in the message, with the exit status in brackets. The last case prints a result record
  // that names the session; that alone does not count as a started session, so the error is still
  // the resumable kind's opposite.
  const Case cases[] = {
      {"resumed run fails after an assistant record",
       "out " + assistant + "\nout " + result_line + "\nexit 1\n",
       kSession,
       "harness run failed: exit status 1",
       false},
      {"fresh run fails",
       "out plain\nexit 3\n",
       "",
       "harness run failed: exit status 3",
       false},
      {"the tool says why",
       "out {\"type\":\"result\",\"is_error\":true,\"result\":\"API "
       "Error: Connection\\nrefused\"}\nexit 1\n",
       "",
       "harness run failed: API Error: Connection refused (exit status 1)",
       false},
      {"resumed run fails before any assistant record",
       "out {\"type\":\"result\",\"session_id\":\"" + kSession +
           "\"}\nexit 1\n",
       kSession,
       "resume " + kSession + ": session cannot be resumed: exit status 1",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool(c.control);
    LaunchSpec spec;
    spec.Resume = c.resume;
    RunResult result;
    auto st = tool.cc.Launch(util::Context(), spec, nullptr, result);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(util::Is(st.error(), ErrSessionNotResumable), c.not_resumable);
  }

  // The stream's findings survive the failure.
  FakeTool tool("out " + assistant + "\nout " + result_line + "\nexit 1\n");
  // The same script as the first case, now looking at the result instead of the error: Launch
  // fills it while reading, so a caller can use it after a failed run too.
  LaunchSpec spec;
  spec.Resume = kSession;
  RunResult result;
  ASSERT_FALSE(tool.cc.Launch(util::Context(), spec, nullptr, result));
  EXPECT_EQ(result.SessionID, kSession);
  EXPECT_EQ(result.AgentRecords, (std::vector<AgentRecord>{{"7", "", "m"}}));
  // The third number is the total, 1 input + 2 output tokens = 3; the cost is taken over as
  // reported.
  EXPECT_EQ(result.Usage, (RunUsage{1, 2, 3, 0.5}));
}

TEST(LauncherTest, ToolErrorTextIsOneBoundedLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the last case the dash takes three bytes and only one is left before the limit. Cutting
  // inside it would give invalid UTF-8, so the whole dash is dropped and the ellipsis follows the
  // last 'x'.
  const Case cases[] = {
      {"blanks and line breaks collapse", "  a\n\n b\tc  ", "a b c"},
      {"control characters escaped", "a\x1b[31mb", "a\\x1b[31mb"},
      {"cut at a character's end",
       std::string(kMaxToolErrorBytes - 1, 'x') + "—tail",
       std::string(kMaxToolErrorBytes - 1, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToolErrorText(c.in), c.want);
  }
  // The limit applies to the text before the ellipsis, so the result may exceed kMaxToolErrorBytes
  // by the ellipsis's own bytes.
  EXPECT_LE(ToolErrorText(std::string(100000, 'y')).size(),
            kMaxToolErrorBytes + std::string_view("…").size());
}

TEST(LauncherTest, ToolThatCannotStart) {
  test::TempDir dir;
  ClaudeCode cc;
  cc.Path = dir.File("missing-claude");
  const std::string start_failure = "start " + cc.Path + ": fork/exec " +
                                    cc.Path + ": no such file or directory";
  RunResult result;
  // Launch must reset a result that the caller uses again, even when the tool never starts;
  // otherwise the id of an earlier run would pass for this one's.
  result.SessionID = "stale";
  auto fresh = cc.Launch(util::Context(), LaunchSpec{}, nullptr, result);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().Message(), "harness run failed: " + start_failure);
  EXPECT_EQ(result.SessionID, "");

  LaunchSpec spec;
  // The same start failure has another class once a session is given: no assistant record was
  // seen, so it is reported as not resumable.
  spec.Resume = kSession;
  spec.MCP.ServerURL = "http://127.0.0.1:9";
  auto resumed = cc.Launch(util::Context(), spec, nullptr, result);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_TRUE(util::Is(resumed.error(), ErrSessionNotResumable));
  EXPECT_EQ(
      resumed.error().Message(),
      "resume " + kSession + ": session cannot be resumed: " + start_failure);
}

TEST(LauncherTest, McpConfigThatCannotBeWritten) {
  FakeTool tool("");
  tool.dir.Write("claude.control", tool.ArgvFile());
  // Points the temporary folder at a path that does not exist, so creating the configuration
  // fails. The change comes after the fake has its own folder and is undone when the test ends.
  test::ScopedEnv env({{"TMPDIR", tool.dir.File("no-such-folder")}});
  LaunchSpec spec;
  spec.MCP.ServerURL = "http://127.0.0.1:9";
  RunResult result;
  auto st = tool.cc.Launch(util::Context(), spec, nullptr, result);
  ASSERT_FALSE(st.has_value());
  // Only the start is compared, since the rest of the message is the detail of the failure.
  EXPECT_EQ(st.error().Message().rfind("write MCP config: ", 0), 0u)
      << st.error().Message();
  // The configuration is written before the tool starts, so a failure there means the tool does
  // not run at all.
  EXPECT_TRUE(tool.Invocations().empty());
}

TEST(LauncherTest, OutputLinesReachTheCallbackAsTheyCome) {
  // The fake turns the escapes of raw-out into real bytes: one line ending in CR LF, then a last
  // piece that ends in CR with no line feed. The callback must get both with a single line feed,
  // and standard error through the same path as standard output.
  FakeTool tool(
      "out {\"session_id\":\"s\"}\n"
      "err Warning: on standard error\n"
      "raw-out crlf\\r\\nlast without line feed\\r\n");
  Lines lines;
  RunResult result;
  ASSERT_TRUE(
      tool.cc.Launch(util::Context(), LaunchSpec{}, lines.Fn(), result));
  EXPECT_EQ(lines.got,
            (std::vector<std::string>{"{\"session_id\":\"s\"}\n",
                                      "Warning: on standard error\n",
                                      "crlf\n",
                                      "last without line feed\n"}));
  EXPECT_EQ(result.SessionID, "s");
}

TEST(LauncherTest, OverlongLineIsSkippedAndReadingGoesOn) {
  // 5 MiB in one line between ordinary ones; the final record still counts.
  const std::string result_record =
      R"({"type":"result","session_id":"end","usage":{"input_tokens":3,)"
      R"("output_tokens":4}})";
  FakeTool tool(
      "out {\"type\":\"system\"}\nlong-line 5242880\n"
      "out {\"model\":\"after\"}\nflood 1000000\nout " +
      result_record + "\nexit 0\n");
  Lines lines;
  RunResult result;
  auto st = tool.cc.Launch(util::Context(), LaunchSpec{}, lines.Fn(), result);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Two short records, 1000000 / 100 = 10000 flood lines and the final record. The line of 5 MiB
  // is missing from the count because the callback never receives it.
  ASSERT_EQ(lines.got.size(), 2U + 10000U + 1U);
  EXPECT_EQ(lines.got[0], "{\"type\":\"system\"}\n");
  EXPECT_EQ(lines.got[1], "{\"model\":\"after\"}\n");
  EXPECT_EQ(lines.got.back(), result_record + "\n");
  // A skipped line leaves only its length, 5242880 bytes, so the loss can still be reported.
  EXPECT_EQ(result.SkippedLines, std::vector<std::size_t>{5242880});
  EXPECT_EQ(result.SessionID, "end");
  EXPECT_EQ(result.Model, "after");
  ASSERT_TRUE(result.Usage.has_value());
  // 3 input + 4 output tokens; the stream gives no total itself. A correct sum shows that the
  // record after the long line and the flood was parsed.
  EXPECT_EQ(result.Usage->TotalTokens, 7);
}

TEST(LauncherTest, FloodOfOutputIsReadWhole) {
  // 335544 lines of 100 bytes, then one record.
  FakeTool tool("flood 33554400\nout {\"session_id\":\"end\"}\n");
  // Counting instead of storing keeps some 33 MB of output out of memory. The counters are read
  // only after Launch has returned.
  std::size_t count = 0;
  std::size_t bytes = 0;
  RunResult result;
  auto st = tool.cc.Launch(
      util::Context(),
      LaunchSpec{},
      [&](const std::string& line) {
        ++count;
        bytes += line.size();
      },
      result);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The flood's size already includes its line feeds; the last record adds its 20 characters and
  // one line feed, which makes 33554421 bytes.
  EXPECT_EQ(bytes,
            33554400u + std::string(R"({"session_id":"end"})").size() + 1);
  EXPECT_EQ(count, 335544u + 1);
  EXPECT_EQ(result.SessionID, "end");
}

TEST(LauncherTest, CancellationKillsTheToolAndEverythingItStarted) {
  FakeTool tool("");
  // The record is in the pipe before the child's id is written, so the
  // cancellation that waits for the id never comes before it.
  tool.dir.Write(
      "claude.control",
      tool.ArgvFile() +
          "ignore-sigterm\nout {\"type\":\"assistant\",\"session_id\":\"s\"}"
          "\nspawn-child " +
          tool.dir.File("child") + "\nhang\n");
  auto cc = util::WithCancel(util::Context());
  LaunchSpec spec;
  spec.Resume = kSession;
  spec.MCP.ServerURL = "http://127.0.0.1:9";
  spec.StopGrace = 100ms;  // the tool ignores the request to stop
  RunResult result;
  // Launch blocks until the run ends, so the cancellation has to come from another thread. Waiting
  // for the child's id makes sure there is a descendant to kill.
  std::thread canceller([&] {
    test::ReadNumberFile(tool.dir.File("child"), 10s);
    cc.cancel();
  });
  auto st = tool.cc.Launch(cc.ctx, spec, nullptr, result);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that was not joined ends the whole program.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "harness run failed: signal: killed (context canceled)");
  // Although the tool died from a signal, the error must still be recognisable as a cancellation,
  // so callers need not parse the message.
  EXPECT_TRUE(util::Is(st.error(), util::kErrCanceled));
  EXPECT_EQ(result.SessionID, "s");
  const long child = test::ReadNumberFile(tool.dir.File("child"), 1s);
  EXPECT_TRUE(test::ProcessGone(child, 5s));
  const auto calls = tool.Invocations();
  ASSERT_EQ(calls.size(), 1u);
  std::string config;
  // Looks for the argument by its prefix instead of a fixed index, as only the file's path matters
  // here: a killed run must delete its configuration too.
  for (const auto& arg : calls[0]) {
    if (arg.rfind("--mcp-config=", 0) == 0) {
      config = arg;
    }
  }
  ASSERT_FALSE(config.empty());
  EXPECT_FALSE(std::filesystem::exists(config.substr(13)));
}

// How a run's end reaches the tool: a request to stop first, then, after
// the grace, the kill of everything it started, also what left its session.
TEST(LauncherTest, EndingARunAsksFirstThenKillsTheWholeTree) {
  struct Case {
    const char* name;
    std::string script;  // before the session child, the pid file and hang
    std::chrono::milliseconds grace;
    std::string want_error;
    std::vector<std::string> want_lines;
    bool waits_out_the_grace;
  };
  // The two cases differ in who ends the tool. The first ignores the request and is killed once
  // 400 ms have passed. The second answers it by printing "terminate" and exiting with status 143,
  // and that last line must still reach the callback although the run was already cancelled.
  const Case cases[] = {
      {"ignores the request: killed after the grace",
       "ignore-sigterm\nout working\n",
       400ms,
       "harness run failed: signal: killed (context canceled)",
       {"working\n"},
       true},
      {"handles the request: ends by itself, last lines kept",
       "trap 143\nout working\n",
       10s,
       "harness run failed: exit status 143 (context canceled)",
       {"working\n", "terminate\n"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool("");
    // The order matters: the tool's id is written after the session child is started, so once that
    // file can be read, the orphan that the cancellation has to find exists.
    tool.dir.Write("claude.control",
                   c.script + "spawn-session-child " + tool.dir.File("orphan") +
                       "\npid-file " + tool.dir.File("tool") + "\nhang\n");
    auto cc = util::WithCancel(util::Context());
    LaunchSpec spec;
    spec.StopGrace = c.grace;
    Lines lines;
    RunResult result;
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      test::ReadNumberFile(tool.dir.File("tool"), 10s);
      cancelled_at = std::chrono::steady_clock::now();
      cc.cancel();
    });
    auto st = tool.cc.Launch(cc.ctx, spec, lines.Fn(), result);
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    canceller.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want_error);
    EXPECT_TRUE(util::Is(st.error(), util::kErrCanceled));
    EXPECT_EQ(lines.got, c.want_lines);
    // The first case must take at least its 400 ms. The second has a grace of 10 s but must end in
    // under 5 s, which shows that Launch returns as soon as the tool exits.
    if (c.waits_out_the_grace) {
      EXPECT_GE(took, c.grace);
    } else {
      EXPECT_LT(took, 5s) << "the grace was waited out";
    }
    const long orphan = test::ReadNumberFile(tool.dir.File("orphan"), 1s);
    // Without a real process id the check that the orphan is gone would prove nothing.
    ASSERT_GT(orphan, 0);
    EXPECT_TRUE(test::ProcessGone(orphan, 5s))
        << "the orphan in a session of its own still runs";
    EXPECT_TRUE(
        test::ProcessGone(test::ReadNumberFile(tool.dir.File("tool"), 1s), 5s));
  }
}

TEST(LauncherTest, CancelledBeforeStartRunsNothing) {
  FakeTool tool("");
  tool.dir.Write("claude.control", tool.ArgvFile());
  auto cc = util::WithCancel(util::Context());
  // Cancelled before Launch is called, so the error comes from the start step and the fake records
  // no invocation.
  cc.cancel();
  RunResult result;
  auto st = tool.cc.Launch(cc.ctx, LaunchSpec{}, nullptr, result);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "harness run failed: start " + tool.cc.Path + ": context canceled");
  EXPECT_TRUE(util::Is(st.error(), util::kErrCanceled));
  EXPECT_TRUE(tool.Invocations().empty());
}

TEST(LauncherTest, LeftoverProcessesDoNotHoldTheRunOpen) {
  // The tool exits but leaves a process that keeps its output pipe open.
  FakeTool tool("");
  // The child is started before "done" is printed and inherits the output, so the pipe does not
  // reach its end when the tool exits. Launch must not wait for that end without a limit.
  tool.dir.Write(
      "claude.control",
      "spawn-child " + tool.dir.File("child") + "\nout done\nexit 0\n");
  Lines lines;
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      tool.cc.Launch(util::Context(), LaunchSpec{}, lines.Fn(), result));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(lines.got, std::vector<std::string>{"done\n"});
  // The leftover process has to go even though nothing was cancelled and the tool itself
  // succeeded.
  EXPECT_TRUE(
      test::ProcessGone(test::ReadNumberFile(tool.dir.File("child"), 1s), 5s));
}

TEST(LauncherTest, McpConfigFileIsPrivateAndUnique) {
  auto a = mcpConfigFile("https://pm.example/", "t");
  auto b = mcpConfigFile("https://pm.example/", "t");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The same URL and token must still give two files, so that runs side by side do not overwrite
  // or delete each other's configuration.
  EXPECT_NE(*a, *b);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      test::ReadFile(*a),
      R"({"mcpServers":{"pallmark":{"headers":{"Authorization":"Bearer t"},"type":"http","url":"https://pm.example/api/mcp"}}})");
  // mcpConfigFile leaves the deletion to its caller, so the test removes both files itself.
  std::filesystem::remove(*a);
  std::filesystem::remove(*b);
  // An empty token still gives the header value "Bearer ".
  EXPECT_EQ(
      mcpConfigJSON("http://h", ""),
      R"({"mcpServers":{"pallmark":{"headers":{"Authorization":"Bearer "},"type":"http","url":"http://h/api/mcp"}}})");
}

TEST(LauncherTest, LeftoverMcpConfigsOfGoneWorkersAreDeleted) {
  // A worker killed mid-run leaves its token file; the next worker deletes
  // it, and nothing that belongs to a running worker or to anyone else.
  test::TempDir dir;
  // The fake executables live in a separate folder, because the content of the first one is
  // compared name by name at the end.
  test::TempDir procs;
  platform::ProcessOptions opts;
  opts.argv = {test::InstallFakeHarness(procs, "live", "hang\n")};
  auto live = platform::Process::Start(util::Context(), opts);
  ASSERT_TRUE(live.has_value());
  opts.argv = {test::InstallFakeHarness(procs, "ended", "exit 0\n")};
  auto ended = platform::Process::Start(util::Context(), opts);
  ASSERT_TRUE(ended.has_value());
  // Waiting makes sure the process has really ended, so its id stands for a worker that is gone
  // when the cleanup looks it up.
  ASSERT_TRUE((*ended)->Wait().has_value());

  test::ScopedEnv env({{"TMPDIR", dir.path().string()}});
  const std::string own = std::to_string(platform::ProcessID());
  auto mine = mcpConfigFile("https://pm.example", "t");
  ASSERT_TRUE(mine.has_value());
  const std::string mine_name =
      std::filesystem::path(*mine).filename().string();
  EXPECT_EQ(mine_name.rfind("pm-mcp-" + own + "-", 0), 0u) << mine_name;

  const std::string of_ended =
      "pm-mcp-" + std::to_string((*ended)->Pid()) + "-17.json";
  const std::string of_live =
      "pm-mcp-" + std::to_string((*live)->Pid()) + "-18.json";
  // Names that must survive. The prompt file of the ended process with ".json" shows that prefix
  // and extension have to match as a pair: ".json" for pm-mcp-, ".md" for pm-prompt-.
  const std::vector<std::string> kept_names = {
      of_live,
      "pm-prompt-" + std::to_string((*live)->Pid()) + "-20.md",
      "pm-prompt-" + std::to_string((*ended)->Pid()) + "-21.json",
      "pm-mcp-12345.json",          // no owner in the name
      "pm-mcp-1-2.txt",             // not a configuration
      "pm-mcp-x-19.json",           // no process id
      "pm-mcp-" + own + "-x.json",  // no random part
  };
  dir.Write(of_ended, "token");
  // A system prompt file of the gone worker goes too.
  dir.Write("pm-prompt-" + std::to_string((*ended)->Pid()) + "-22.md", "p");
  for (const auto& name : kept_names) {
    dir.Write(name, "token");
  }

  // Exactly one configuration and one prompt file belong to the ended process; the returned count
  // covers both kinds.
  EXPECT_EQ(RemoveLeftoverMCPConfigs(), 2);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  // Both lists are sorted because a directory is listed in no fixed order. Comparing the full list
  // catches a file deleted wrongly as well as one left behind.
  std::vector<std::string> want = kept_names;
  want.push_back(mine_name);
  std::sort(left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST(LauncherTest, LeftoverTempFoldersOfGoneWorkersAreRemoved) {
  // A tool's temporary folder of a worker killed mid-run goes at the next
  // worker's start with all it holds, but not what a link in it names;
  // folders of running workers and anything else stay.
  test::TempDir dir;
  test::TempDir procs;
  test::TempDir outside;
  platform::ProcessOptions opts;
  opts.argv = {test::InstallFakeHarness(procs, "live", "hang\n")};
  auto live = platform::Process::Start(util::Context(), opts);
  ASSERT_TRUE(live.has_value());
  opts.argv = {test::InstallFakeHarness(procs, "ended", "exit 0\n")};
  auto ended = platform::Process::Start(util::Context(), opts);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE((*ended)->Wait().has_value());
  const std::string ended_pid = std::to_string((*ended)->Pid());
  const std::string live_pid = std::to_string((*live)->Pid());

  test::ScopedEnv env({{"TMPDIR", dir.path().string()}});
  auto mine = makeLaunchTempDir();
  ASSERT_TRUE(mine.has_value()) << mine.error().Message();
  const std::string mine_name =
      std::filesystem::path(*mine).filename().string();
  EXPECT_EQ(mine_name.rfind(
                "pm-tmp-" + std::to_string(platform::ProcessID()) + "-", 0),
            0u)
      << mine_name;
  struct stat st {};
  ASSERT_EQ(::stat(mine->c_str(), &st), 0);
  // Only the owner may enter the folder, since the tool can put session content there.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The gone worker's folder as the tool fills it.
  const std::string gone = "pm-tmp-" + ended_pid + "-4";
  dir.Write(gone + "/gemini-client-error-Turn.run-1.json", "{}");
  dir.Write(gone + "/gemini-shell-abc/out", "x");
  const std::string kept_file = outside.Write("keep.txt", "mine");
  // Both links lead to a folder outside the one being removed. The removal must delete the links
  // themselves and not follow them, or it would destroy files that do not belong to the run.
  std::filesystem::create_symlink(kept_file, dir.File(gone + "/link"));
  std::filesystem::create_directory_symlink(outside.path(),
                                            dir.File(gone + "/dirlink"));
  // The lines below refer to these entries by index, so their order must stay: the first three
  // become folders with a file inside, the last a plain file whose name alone would fit.
  const std::vector<std::string> kept_names = {
      "pm-tmp-" + live_pid + "-5",   // its worker runs
      "pm-tmp-" + ended_pid + "-x",  // no counter
      "pm-tmp-" + ended_pid,         // no owner and counter
      "pm-tmp-" + ended_pid + "-6",  // a file, not a folder
  };
  dir.Write(kept_names[0] + "/gemini-client-error-x.json", "{}");
  dir.Write(kept_names[1] + "/f", "");
  dir.Write(kept_names[2] + "/f", "");
  dir.Write(kept_names[3], "");
  dir.Write(mine_name + "/f", "");

  // The folder counts once, however many files and links it holds. The same call that clears
  // configuration files also clears these folders.
  EXPECT_EQ(RemoveLeftoverMCPConfigs(), 1);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  std::vector<std::string> want = kept_names;
  want.push_back(mine_name);
  std::sort(left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  // The file behind the links still has its content, so only the links went.
  EXPECT_EQ(test::ReadFile(kept_file), "mine");

  // Its launch's guard takes it with all it holds.
  { const RemoveTreeOnExit guard(*mine); }
  EXPECT_FALSE(std::filesystem::exists(*mine));
}

TEST(DetectTest, FindsTheToolOnThePathThenUnderHome) {
  test::TempDir dir;
  ClaudeCode cc;
  {
    test::ScopedEnv env(
        {{"PATH", dir.File("bin")}, {"HOME", dir.File("home")}});
    // Neither folder exists yet, so this first call covers the failure. The steps below add the
    // candidate under home and then the one on the search path; in another order the earlier
    // results could not be told apart.
    auto missing = cc.Detect();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(),
              "claude not found — install Claude Code "
              "(https://docs.anthropic.com/en/docs/claude-code) or put it on "
              "PATH");
    // Anything at ~/.local/bin/claude counts, executable or not.
    dir.Write("home/.local/bin/claude", "");
    auto home = cc.Detect();
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(*home, dir.File("home") + "/.local/bin/claude");
    // The search path comes first.
    test::InstallFakeHarness(dir, "bin/claude", "");
    auto on_path = cc.Detect();
    ASSERT_TRUE(on_path.has_value());
    EXPECT_EQ(*on_path, dir.File("bin") + "/claude");
  }
  // A path set by the caller is returned as it is, without a search or a check that the file
  // exists; nothing here creates it.
  cc.Path = "/fixed/claude";
  EXPECT_EQ(*cc.Detect(), "/fixed/claude");
}

}  // namespace
}  // namespace pm::harness
