/*
 * Checks the setup command at two levels. The first tests call the dialogue's helpers directly,
 * feeding answers from string streams and comparing the prompts they print. The rest run the built
 * program as a child process through SetupTest, with a temporary home and a scripted server, then
 * compare its output, exit status, the configuration file and the recorded requests. Answered
 * supplies flags, Setup pipes in the remaining answers, and File builds the exact text setup
 * should write. Tool behaviour comes from small fake scripts on the search path, while tests that
 * need the real Claude Code tool skip themselves when it is not installed.
 */
#include "cli/setup_answers.hpp"
#include "cli/setup_mcp.hpp"
#include "config/config.hpp"
#include "harness/claude/permissions.hpp"
#include "workspace/routine.hpp"
#include "workspace/workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmds_fixture.hpp"

namespace pm::test {
namespace {

namespace fs = std::filesystem;

// The prompts are compared byte for byte, trailing blank included. With piped answers nothing is
// echoed and no line feed follows a prompt, so in the expected output one prompt runs straight
// into the next.
constexpr const char* kServerQ = "Server URL (e.g. https://pallmark.example): ";
constexpr const char* kTokenQ =
    "Agent token (Profile → Agent access, starts with pmat_): ";
constexpr const char* kWorkspaceQ =
    "Workspace directory (repo clones live here): ";
// The "[5]" is the default that askInt puts into the prompt itself. IntervalAnswers passes the
// bare sentence and the number 5 separately and still expects this full text.
constexpr const char* kIntervalQ = "Check for todos every N minutes [5]: ";
constexpr const char* kAutoQ =
    "Keep pm-client up to date automatically while it runs? [Y/n] ";
constexpr const char* kMcpQ =
    "Connect it to the Pallmark MCP server now? [y/N] ";
// Expected only when setup found nothing missing: the harness is there and connected to the MCP
// server. Otherwise the ending starts with "Missing:" and names what to do first.
constexpr const char* kClosing =
    "\n"
    "All set. Make sure `gh auth login` and your git identity work in the "
    "workspace,\n"
    "then start the worker with: pm-client run\n";
// The end of a setup on a machine without the harness.
constexpr const char* kClosingNoHarness =
    "\n"
    "Missing: the harness claude-code is not installed\n"
    "  → install it, then rerun setup\n"
    "Once that is done, start the worker with: pm-client run\n";
// Printed right after the "Config written" line, and it follows the stored auto_update value,
// whether that came from a flag, an answer or the default.
constexpr const char* kAutoOn =
    "Automatic updates: on — a running client checks the server's download "
    "area hourly and restarts into a newer version\n"
    "  → turn off with: pm-client auto-update off\n";
constexpr const char* kAutoOff =
    "Automatic updates: off — install releases with: pm-client update\n"
    "  → turn on with: pm-client auto-update on\n";

// --- the pieces of the dialogue -------------------------------------------

TEST(SetupShellJoinTest, QuotesOnlyArgumentsWithBlanksTabsOrQuotes) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  };
  // A blank, a tab or a double quote puts the whole argument in single quotes; a single quote, a
  // dollar sign or a backslash alone does not. The backslash row is quoted because of the blank in
  // "Program Files", and its backslashes are not doubled. An empty argument adds nothing between
  // its two separators, so {"a", "", "b"} gives two blanks in a row.
  const std::vector<Case> cases = {
      {"plain", {"claude", "mcp", "list"}, "claude mcp list"},
      {"blank", {"a", "b c"}, "a 'b c'"},
      {"tab", {"a\tb"}, "'a\tb'"},
      {"double quote", {"say", "\"hi\""}, "say '\"hi\"'"},
      {"single quote alone stays", {"it's"}, "it's"},
      {"shell characters stay", {"a$b", "<x>&y;z|w", "*"}, "a$b <x>&y;z|w *"},
      {"empty argument", {"a", "", "b"}, "a  b"},
      {"backslash stays", {"C:\\Program Files\\x"}, "'C:\\Program Files\\x'"},
      {"header",
       {"claude", "--header", "Authorization: Bearer TOKEN"},
       "claude --header 'Authorization: Bearer TOKEN'"},
      {"one argument", {"x"}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::shellJoin(c.argv), c.want);
  }
}

TEST(SetupAnswersTest, IntervalAnswers) {
  struct Case {
    const char* answer;
    std::int64_t want;
    bool complains;
  };
  // Blanks and a carriage return around the number are dropped, and one leading plus sign is
  // accepted. Zero, negative numbers, trailing text and a value beyond 64 bits keep the default
  // and print the complaint. An empty line or the end of input keeps the default silently, because
  // that is how a user accepts it.
  const Case cases[] = {
      {"\n", 5, false},
      {"12\n", 12, false},
      {"  12 \r\n", 12, false},
      {"+3\n", 3, false},
      {"0\n", 5, true},
      {"-3\n", 5, true},
      {"abc\n", 5, true},
      {"1.5\n", 5, true},
      {"7 min\n", 5, true},
      {"+-3\n", 5, true},
      {"99999999999999999999\n", 5, true},
      {"", 5, false},   // end of input
      {"9", 9, false},  // last line without a line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::istringstream in(c.answer);
    std::ostringstream out;
    cli::AnswerReader reader(in);
    EXPECT_EQ(cli::askInt(reader, out, "Check for todos every N minutes", 5),
              c.want);
    // The complaint goes to the same stream as the prompt and follows it directly. For "0\n" the
    // whole output is the prompt, then "Not a positive number — keeping 5" and a line feed; the
    // question is not asked a second time.
    EXPECT_EQ(out.str(),
              std::string(kIntervalQ) +
                  (c.complains ? "Not a positive number — keeping 5\n" : ""));
  }
}

TEST(SetupAnswersTest, YesNoAnswers) {
  struct Case {
    const char* answer;
    bool default_yes;
    bool want;
  };
  // After trimming, "y" and "yes" in any mix of capitals count as yes, and an empty answer takes
  // the default. The unknown words are tried with a default of no, so these rows fix only that
  // they are not taken for a yes.
  const Case cases[] = {
      {" Y \n", false, true},
      {"yes\n", false, true},
      {"  YES\r\n", false, true},
      {"Yes\n", false, true},
      {"y\n", false, true},
      {"n\n", true, false},
      {"no\n", true, false},
      {"yep\n", false, false},
      {"ye\n", false, false},
      {"1\n", false, false},
      {"true\n", false, false},
      {"\n", true, true},
      {"\n", false, false},
      {"", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.default_yes ? " [Y/n]" : " [y/N]"));
    std::istringstream in(c.answer);
    std::ostringstream out;
    cli::AnswerReader reader(in);
    // Unlike askInt, askYes prints the question as given and adds no hint about the default. That
    // is why the same "[Y/n]" text is expected back even in the rows whose default is no.
    EXPECT_EQ(cli::askYes(reader, out, "Go? [Y/n] ", c.default_yes), c.want);
    EXPECT_EQ(out.str(), "Go? [Y/n] ");
  }
}

TEST(SetupAnswersTest, TextAnswersShareOneReader) {
  // The lines go out in order: "One" gets the trimmed URL, "Two" the empty second line, "Three"
  // the third, and "Four" the last one, which has no line feed. "Skipped" already has a value, so
  // it must neither print a prompt nor use up a line; if it read one, all later answers would
  // shift.
  std::istringstream in("  http://a/ \r\n\nthird line\nrest without feed");
  std::ostringstream out;
  cli::AnswerReader reader(in);
  EXPECT_EQ(cli::askText(reader, out, "One", ""), "http://a/");
  EXPECT_EQ(cli::askText(reader, out, "Skipped", "given value"), "given value");
  EXPECT_EQ(cli::askText(reader, out, "Two", ""), "");
  EXPECT_EQ(cli::askText(reader, out, "Three", ""), "third line");
  EXPECT_EQ(cli::askText(reader, out, "Four", ""), "rest without feed");
  // After the end every question gets the empty text or its default.
  EXPECT_EQ(cli::askText(reader, out, "Five", ""), "");
  EXPECT_EQ(cli::askInt(reader, out, "Six", 5), 5);
  EXPECT_TRUE(cli::askYes(reader, out, "Seven? [Y/n] ", true));
  // "Skipped" is missing here because a given value suppresses its prompt. The three questions
  // after the end of input are still printed.
  EXPECT_EQ(out.str(), "One: Two: Three: Four: Five: Six [5]: Seven? [Y/n] ");
}

// --- the command ------------------------------------------------------------

class SetupTest : public CmdsTest {
 protected:
  // These are only paths. Tests in which setup must stop early check that ws does not exist
  // afterwards, so nothing here may create it.
  SetupTest() : ws(tmp.File("ws")), cfg(tmp.File("cfg/config.json")) {}

  // Takes the arguments by value so that it can put the command word in front of them. With the
  // default `path` the search path is the fixture's empty folder, so no harness is found unless a
  // test puts a fake one there. Input shorter than the dialogue is allowed: the remaining
  // questions see the end of input and take their defaults.
  ChildResult Setup(std::vector<std::string> args,
                    const std::string& input,
                    const std::string& path = "") {
    args.insert(args.begin(), "setup");
    return RunClientWithInput(args, input, Env(path));
  }
  // Flags that answer the three text questions.
  [[nodiscard]] std::vector<std::string> Answered(
      std::vector<std::string> more = {}) const {
    // `more` goes behind the fixed flags on purpose. A case may contain a plain word that ends
    // flag parsing, and anything after it is ignored; the server, token, workspace and
    // configuration path must have been read by then.
    std::vector<std::string> args = {"--server",
                                     server.URL(),
                                     "--token",
                                     kCmdsToken,
                                     "--workspace",
                                     ws,
                                     "--config",
                                     cfg};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // The file setup writes for the scripted server.
  [[nodiscard]] std::string File(const std::string& workspace,
                                 std::int64_t interval,
                                 bool auto_update,
                                 const std::string& token_json = kCmdsToken,
                                 std::int64_t concurrency = 1) const {
    // Member order, indentation and the final line feed are part of what is compared. `token_json`
    // goes in as it stands, so the caller must pass it already escaped for JSON, and `workspace`
    // must need no escaping. The harness and the 72 hours are fixed here, so tests that choose
    // another harness search for that member instead of using this text.
    return "{\n"
           "  \"server_url\": \"" +
           server.URL() +
           "\",\n"
           "  \"token\": \"" +
           token_json +
           "\",\n"
           "  \"workspace\": \"" +
           workspace +
           "\",\n"
           "  \"harness\": \"claude-code\",\n"
           "  \"interval_minutes\": " +
           std::to_string(interval) +
           ",\n"
           "  \"concurrency\": " +
           std::to_string(concurrency) +
           ",\n"
           "  \"resume_window_hours\": 72,\n"
           "  \"auto_update\": " +
           (auto_update ? "true" : "false") + "\n}\n";
  }
  // The Claude Code tool's user configuration in the throwaway home.
  [[nodiscard]] std::string ClaudeUserConfig() const {
    // The test that declines registration expects no "pallmark" in this text. That also has to
    // hold if the tool never made the file, so it relies on ReadFile giving empty text then.
    return ReadFile(fs::path(home) / ".claude.json");
  }

  std::string ws;
  std::string cfg;
};

// Writes an executable script `name` into `dir`.
void WriteScript(const std::string& dir,
                 const std::string& name,
                 const std::string& body) {
  const fs::path p = fs::path(dir) / name;
  // The stream is a temporary, so the file is written and closed when this statement ends. That
  // matters because Linux refuses to run a file that is still open for writing. An existing script
  // of the same name is replaced, which lets a loop rewrite it for each case.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  // Replaces the mode with read, write and execute for the owner; without the execute right the
  // script could not be started as a command. The scripts use a full path to the shell and shell
  // built-ins only, so they work on a search path that holds nothing else.
  fs::permissions(p, fs::perms::owner_all);
}

TEST_F(SetupTest, WholeDialogueWithTheHarnessDeclined) {
  const std::string claude_dir = ClaudeBinDir();
  if (claude_dir.empty()) {
    GTEST_SKIP() << "the pinned Claude Code tool is not installed";
  }
  // The URL ends in two slashes and must be stored without them. After the workspace come four
  // line feeds: the first ends the workspace answer, the other three are empty answers that accept
  // the interval of 5, automatic updates, and the MCP question's default of no.
  const ChildResult r =
      Setup({"--config", cfg},
            server.URL() + "//\n" + kCmdsToken + "\n" + ws + "\n\n\n\n",
            claude_dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Fixes the whole order of a run: all text questions, the server check, the harness report, the
  // workspace, the harness, the MCP question, and only then the configuration file. The command
  // shown for later use carries the word TOKEN in place of the real token. As the harness is
  // present but not connected, the ending is "Missing" and not "All set".
  EXPECT_EQ(r.out,
            std::string(kServerQ) + kTokenQ + kWorkspaceQ + kIntervalQ +
                kAutoQ +
                "Checking server connection… ok\n"
                "AI harnesses reported: claude-code\n"
                "Workspace ready: " +
                ws +
                "\n"
                "  → clone the repositories the worker may touch into it\n"
                "Harness found: " +
                claude_dir + "/claude\n" + kMcpQ +
                "  → later, run: claude mcp add --transport http pallmark " +
                server.URL() +
                "/api/mcp --header 'Authorization: Bearer TOKEN' --scope "
                "user\n"
                "Config written: " +
                cfg + "\n" + kAutoOn +
                "\n"
                "Missing: the harness is not connected to the Pallmark MCP "
                "server\n"
                "  → run the command above, or rerun setup with "
                "--register-mcp\n"
                "Once that is done, start the worker with: pm-client run\n");
  EXPECT_EQ(ReadFile(cfg), File(ws, 5, true));
  // The file holds the agent token, so it must be readable and writable by its owner and by nobody
  // else. The mask leaves out the set-user, set-group and sticky bits.
  EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(fs::path(ws) / ".claude" / "commands" / "pm-fix-todos.md"),
            std::string(workspace::BuiltinRoutine()));
  EXPECT_EQ(ReadFile(fs::path(ws) / ".claude" / "settings.json"),
            std::string(harness::claude::PermissionTemplate()));
  // Declined: the tool's configuration holds no Pallmark server.
  EXPECT_EQ(ClaudeUserConfig().find("pallmark"), std::string::npos);

  // Exactly two requests are allowed, in this order: the settings request that checks the token,
  // then the harness report.
  const auto reqs = server.http.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/client/settings");
  EXPECT_EQ(reqs[0].Header("Authorization"),
            std::string("Bearer ") + kCmdsToken);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target,
            "POST /api/client/harnesses");
  // The version is there unless the tool took over 2 seconds to answer.
  EXPECT_TRUE(
      reqs[1].body.starts_with(R"({"harnesses":[{"harness":"claude-code")"))
      << reqs[1].body;
  EXPECT_EQ(reqs[1].body.find("plan"), std::string::npos);
}

TEST_F(SetupTest, WholeDialogueWithoutAnyHarness) {
  // Five answers are enough here. Without a harness on the search path there is nothing to
  // connect, so the MCP question is not asked.
  const ChildResult r =
      Setup({"--config", cfg},
            server.URL() + "\n" + kCmdsToken + "\n" + ws + "\n15\nn\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The not-found line has a middle part that this test does not fix. It therefore compares
  // everything before it and everything after it, and then checks that the gap lies within one
  // line.
  const std::string head =
      std::string(kServerQ) + kTokenQ + kWorkspaceQ + kIntervalQ + kAutoQ +
      "Checking server connection… ok\n"
      "No AI harnesses found on this machine (reported)\n"
      "Workspace ready: " +
      ws +
      "\n"
      "  → clone the repositories the worker may touch into it\n"
      "Harness: claude not found — install Claude Code (";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  const std::string tail =
      ") or put it on PATH\n"
      "  → install it, then rerun setup to connect the MCP server\n"
      "Config written: " +
      cfg + "\n" + kAutoOff + kClosingNoHarness;
  // Not "All set": the harness is not there.
  EXPECT_EQ(r.out.find("All set"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  // Between the two: the rest of the one not-found line.
  ASSERT_GE(r.out.size(), head.size() + tail.size());
  // The size check just above keeps this subtraction from wrapping around, since the sizes are
  // unsigned. It also ensures that head and tail did not match overlapping parts of the output.
  EXPECT_EQ(r.out.substr(head.size(), r.out.size() - head.size() - tail.size())
                .find('\n'),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(cfg), File(ws, 15, false));
  const auto report = server.RequestsTo("/api/client/harnesses");
  ASSERT_EQ(report.size(), 1u);
  // Finding no harness is still reported, as an empty list; the request is not left out.
  EXPECT_EQ(report[0].body, R"({"harnesses":[]})");
}

TEST_F(SetupTest, FlagsDecideWhichQuestionsAreAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string input;
    bool asks_interval;
    bool asks_auto;
    std::int64_t interval;
    bool auto_update;
    std::int64_t concurrency;
  };
  // An interval of zero or below counts as not given, so the question is asked. A switch takes its
  // value only after "=", so in the last row "extra" is a plain word that ends flag parsing; the
  // later "--interval 2" is ignored and 8 stays. A concurrency of -3 is raised to 1, while one
  // above the cap is an error, as the next test shows.
  const std::vector<Case> cases = {
      {"nothing given, defaults", {}, "\n\n", true, true, 5, true, 1},
      {"nothing given, answered", {}, "12\nno\n", true, true, 12, false, 1},
      {"end of input", {}, "", true, true, 5, true, 1},
      {"interval 0 asks", {"--interval", "0"}, "3\n", true, true, 3, true, 1},
      {"negative interval asks",
       {"--interval=-2"},
       "abc\nYES\n",
       true,
       true,
       5,
       true,
       1},
      {"interval 7", {"--interval", "7"}, "n\n", false, true, 7, false, 1},
      {"auto-update=false",
       {"--auto-update=false"},
       "\n",
       true,
       false,
       5,
       false,
       1},
      {"auto-update bare", {"--auto-update"}, "\n", true, false, 5, true, 1},
      {"auto-update=true",
       {"-auto-update=true"},
       "\n",
       true,
       false,
       5,
       true,
       1},
      {"everything given",
       {"--interval",
        "9",
        "--auto-update=0",
        "--register-mcp",
        "--concurrency",
        "4"},
       "",
       false,
       false,
       9,
       false,
       4},
      {"concurrency below 1",
       {"--concurrency", "-3"},
       "",
       true,
       true,
       5,
       true,
       1},
      {"words after the flags are ignored",
       {"--interval", "8", "--auto-update", "extra", "--interval", "2"},
       "",
       false,
       false,
       8,
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the result of the previous case, so the file compared below must come from this run.
    // In the first round there is nothing to remove, which is not an error.
    fs::remove(cfg);
    const ChildResult r = Setup(Answered(c.flags), c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Server URL"), std::string::npos);
    EXPECT_EQ(r.out.find("Agent token"), std::string::npos);
    EXPECT_EQ(r.out.find("Workspace directory"), std::string::npos);
    EXPECT_EQ(r.out.find(kIntervalQ) != std::string::npos, c.asks_interval)
        << r.out;
    EXPECT_EQ(r.out.find(kAutoQ) != std::string::npos, c.asks_auto) << r.out;
    // Only one row types "abc", so the start of the input doubles as the mark for the row that
    // expects the complaint.
    EXPECT_EQ(
        r.out.find("Not a positive number — keeping 5\n") != std::string::npos,
        c.input.starts_with("abc"));
    // Output must begin with exactly these prompts and go on with the server check. This catches
    // an extra question as well as a missing one, and shows that nothing is contacted before the
    // last answer is in.
    const std::string questions =
        std::string(c.asks_interval ? kIntervalQ : "") +
        (c.input.starts_with("abc") ? "Not a positive number — keeping 5\n"
                                    : "") +
        (c.asks_auto ? kAutoQ : "");
    EXPECT_TRUE(
        r.out.starts_with(questions + "Checking server connection… ok\n"))
        << r.out;
    EXPECT_EQ(ReadFile(cfg),
              File(ws, c.interval, c.auto_update, kCmdsToken, c.concurrency));
  }
}

TEST_F(SetupTest, InvalidAnswersEndSetupBeforeAnythingIsContacted) {
  // The old file has a member that setup does not write, so if any run rewrote the file, the
  // comparison below would notice.
  const std::string old_config =
      "{\n  \"server_url\": \"http://old\",\n  \"token\": \"t\",\n"
      "  \"workspace\": \"/old\",\n  \"extra_args\": [\"x\"]\n}\n";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string input;
    std::string message;
  };
  const std::string url = server.URL();
  const std::vector<Case> cases = {
      {"no scheme",
       {},
       "pallmark.example\npmat_x\n" + ws + "\n",
       "server_url must start with http:// or https://"},
      {"scheme in capitals",
       {},
       "HTTPS://pallmark.example\npmat_x\n" + ws + "\n",
       "server_url must start with http:// or https://"},
      {"end of input",
       {},
       "",
       "server_url must start with http:// or https://"},
      {"empty token",
       {},
       url + "\n\n" + ws + "\n",
       "token is required — create one under Profile → Agent access"},
      {"blank token",
       {},
       url + "\n  \t \n" + ws + "\n",
       "token is required — create one under Profile → Agent access"},
      {"empty workspace", {}, url + "\npmat_x\n\n", "workspace is required"},
      {"concurrency 9",
       {"--concurrency", "9"},
       url + "\npmat_x\n" + ws + "\n",
       "concurrency is capped at 8 — each slot is a full harness instance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.Write("cfg/config.json", old_config);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--config", cfg});
    const ChildResult r = Setup(args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pm-client: " + c.message + "\n");
    EXPECT_EQ(r.out.find("Checking"), std::string::npos) << r.out;
    // The last question still appears even when the first answer was already wrong: the answers
    // are checked together once the dialogue is over, not one by one.
    EXPECT_TRUE(r.out.ends_with(kAutoQ)) << r.out;
    EXPECT_EQ(ReadFile(cfg), old_config);
    EXPECT_FALSE(fs::exists(ws));
  }
  // Counted over all cases together, so none of them reached the server.
  EXPECT_EQ(server.http.RequestCount(), 0u);
}

TEST_F(SetupTest, FailedConnectionCheckWritesNothing) {
  const std::string old_config = "{\"hand\": \"written\"}\n";
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    const char* name;
    std::string server;
    std::string token;
    std::string error;  // empty: only the start is checked
  };
  // The refused token gives a message fixed by the server's reply, so it is compared whole. The
  // text for a refused connection may differ between systems, so there only the part that setup
  // writes itself is compared.
  const Case cases[] = {
      {"wrong token",
       server.URL(),
       "pmat_wrong",
       "could not reach " + server.URL() +
           " with that token: GET /api/client/settings: invalid agent token "
           "(HTTP 401)"},
      {"nothing listening", down, kCmdsToken, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.Write("cfg/config.json", old_config);
    // The server counts across cases, so the check below compares against the count before this
    // run. One more request means that the refused check is not tried again.
    const std::size_t before = server.http.RequestCount();
    // The trailing slash is added to show that the message names the cleaned URL. Since each
    // question is answered by a flag, the output consists of the check line alone.
    const ChildResult r = Setup({"--server",
                                 c.server + "/",
                                 "--token",
                                 c.token,
                                 "--workspace",
                                 ws,
                                 "--interval",
                                 "5",
                                 "--auto-update",
                                 "--config",
                                 cfg},
                                "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Checking server connection… failed\n");
    if (!c.error.empty()) {
      EXPECT_EQ(r.err, "pm-client: " + c.error + "\n");
      EXPECT_EQ(server.http.RequestCount(), before + 1);
    } else {
      EXPECT_TRUE(r.err.starts_with("pm-client: could not reach " + c.server +
                                    " with that token: "))
          << r.err;
    }
    EXPECT_EQ(ReadFile(cfg), old_config);
    EXPECT_FALSE(fs::exists(ws));
  }
}

TEST_F(SetupTest, FailedHarnessReportDoesNotStopSetup) {
  // Only the report endpoint fails; the settings check still succeeds. Setup must print the
  // failure and carry on with the workspace on the very next line.
  server.SetHarnesses(500, "");
  const ChildResult r =
      Setup(Answered({"--interval", "5", "--auto-update"}), "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Checking server connection… ok\n"
                       "Could not report installed AI harnesses: POST "
                       "/api/client/harnesses: HTTP 500\n"
                       "Workspace ready: "),
            std::string::npos)
      << r.out;
  // The report is retried; the check is not.
  EXPECT_EQ(server.RequestsTo("/api/client/harnesses").size(), 3u);
  EXPECT_EQ(server.RequestsTo("/api/client/settings").size(), 1u);
  EXPECT_EQ(ReadFile(cfg), File(ws, 5, true));
}

TEST_F(SetupTest, WorkspaceFailureEndsSetupWithoutWritingTheConfig) {
  // A regular file stands where a folder is needed, so creating "file/ws" fails whatever rights
  // the user running the tests has, root included.
  tmp.Write("file", "x");
  const ChildResult r = Setup({"--server",
                               server.URL(),
                               "--token",
                               kCmdsToken,
                               "--workspace",
                               tmp.File("file/ws"),
                               "--interval",
                               "5",
                               "--auto-update",
                               "--config",
                               cfg},
                              "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("pm-client: create workspace: ")) << r.err;
  // The configuration is written after the workspace is prepared. A failure in between must not
  // leave a file that names a workspace which does not exist.
  EXPECT_FALSE(fs::exists(cfg));
}

TEST_F(SetupTest, HomeFolderIsExpandedOnlyForTildeSlash) {
  struct Case {
    std::string typed;
    std::string stored;
  };
  // Paths are also tidied: "~/a//b/../c/" loses its doubled slash, the step up and the final
  // slash, and becomes home + "/a/c". A lone "~", a "~work" and a "~" before a backslash are
  // ordinary relative names, so they end up below the working folder.
  const std::vector<Case> cases = {
      {"~/work", home + "/work"},
      {"~/a//b/../c/", home + "/a/c"},
      {"~/", home},
      // Anything else relative is stored from where setup ran: the
      // service starts elsewhere.
      {"~work", work + "/~work"},
      {"~", work + "/~"},
      {"~\\w", work + "/~\\w"},
      {"relws", work + "/relws"},
      {"./a/../relws2", work + "/relws2"},
      {tmp.File("abs/ws"), tmp.File("abs/ws")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const ChildResult r =
        Setup({"--config", cfg},
              server.URL() + "\n" + kCmdsToken + "\n" + c.typed + "\n\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Workspace ready: " + c.stored + "\n"),
              std::string::npos)
        << r.out;
    // Reads the file back through the client's own loader, so the test covers what later commands
    // will see and not just the text on disk.
    auto loaded = config::Load(cfg);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->Workspace, c.stored);
    // A relative workspace is prepared where the program runs.
    const fs::path where = fs::path(c.stored).is_absolute()
                               ? fs::path(c.stored)
                               : fs::path(work) / c.stored;
    EXPECT_TRUE(fs::exists(where / ".claude" / "settings.json"));
  }
}

TEST_F(SetupTest, TokenWithSpecialCharactersSurvivesSetupFileAndStatus) {
  // Combines a blank, both kinds of quote, a backslash and the characters <, > and &. The answer
  // below adds blanks around it, which must be trimmed while the blank inside stays.
  const std::string token = "pmat_a b\"c'<d>&e\\f";
  server.SetToken(token);
  const std::string claude_dir = ClaudeBinDir();
  // The final "n" declines the MCP question, which appears only when the Claude Code tool is
  // installed. Without the tool that line is simply left unread, so this test needs no skip.
  const ChildResult r =
      Setup({"--config", cfg},
            server.URL() + "\n  " + token + " \n" + ws + "\n\n\nn\n",
            claude_dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(cfg),
            File(ws, 5, true, "pmat_a b\\\"c'\\u003cd\\u003e\\u0026e\\\\f"));
  auto loaded = config::Load(cfg);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Token, token);
  // The hint line names TOKEN, never the token.
  EXPECT_EQ(r.out.find("pmat_a"), std::string::npos) << r.out;
  if (!claude_dir.empty()) {
    EXPECT_NE(
        r.out.find("--header 'Authorization: Bearer TOKEN' --scope user\n"),
        std::string::npos)
        << r.out;
  }

  // The status command reads the file just written, so a token damaged by the escaping would show
  // up as a failed connection.
  const ChildResult status =
      RunClientWithInput({"status", "--config", cfg}, "", Env());
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Server:    connected\n"), std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("pmat_a"), std::string::npos);
  // Covers the requests of both runs. The header must carry the token in its plain form, not the
  // escaped one from the file.
  for (const auto& req : server.http.Requests()) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer " + token) << req.target;
  }
}

TEST_F(SetupTest, RerunReplacesTheWholeFile) {
  // Rerunning setup does not merge with an old file. The extra arguments and the custom member
  // must disappear, and the resume window of 5 must return to the 72 that File expects.
  tmp.Write("cfg/config.json",
            "{\n  \"server_url\": \"" + server.URL() +
                "\",\n  \"token\": \"old\",\n  \"workspace\": \"" + ws +
                "\",\n  \"extra_args\": [\"--verbose\"],\n"
                "  \"resume_window_hours\": 5,\n  \"custom\": 1\n}\n");
  const ChildResult r =
      Setup(Answered({"--interval", "6", "--auto-update=false"}), "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(cfg), File(ws, 6, false));
}

TEST_F(SetupTest, DefaultConfigLocation) {
  // No --config flag here, so the location comes from the environment. The fixture points the home
  // and configuration folders at the throwaway user, which keeps the test away from the
  // configuration of whoever runs it.
  const ChildResult r = Setup({"--server",
                               server.URL(),
                               "--token",
                               kCmdsToken,
                               "--workspace",
                               ws,
                               "--interval",
                               "5",
                               "--auto-update"},
                              "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Config written: " + DefaultConfig() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(DefaultConfig()), File(ws, 5, true));
}

TEST_F(SetupTest, ParallelRunsWithoutGitAreNotAllSet) {
  const std::string claude_dir = ClaudeBinDir();
  if (claude_dir.empty()) {
    GTEST_SKIP() << "the pinned Claude Code tool is not installed";
  }
  // The search path holds the tool's folder alone: no git.
  ASSERT_FALSE(fs::exists(fs::path(claude_dir) / "git"));
  // Two runs at once need git to keep them apart. The harness is found and registered here, which
  // leaves git as the single thing missing, so the ending can be compared exactly.
  const ChildResult r = Setup(Answered({"--interval",
                                        "5",
                                        "--auto-update",
                                        "--register-mcp",
                                        "--concurrency",
                                        "2"}),
                              "",
                              claude_dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "\n"
      "Missing: git, which keeps parallel runs apart, is not installed\n"
      "  → install git, or set concurrency 1\n"
      "Once that is done, start the worker with: pm-client run\n"))
      << r.out;
}

TEST_F(SetupTest, RegistersAndReplacesTheMcpServerWithClaudeCode) {
  const std::string claude_dir = ClaudeBinDir();
  if (claude_dir.empty()) {
    GTEST_SKIP() << "the pinned Claude Code tool is not installed";
  }
  const ChildResult first =
      Setup(Answered({"--interval", "5", "--auto-update", "--register-mcp"}),
            "",
            claude_dir);
  ASSERT_EQ(first.status, 0) << first.err;
  // Nothing was asked.
  EXPECT_TRUE(first.out.starts_with("Checking server connection… ok\n"))
      << first.out;
  // The update, MCP and harness questions all contain "? [". The interval question does not, but
  // the check above covers it, because the output has to start with the server line.
  EXPECT_EQ(first.out.find("? ["), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("already registered"), std::string::npos);
  // Harness found and connected: everything setup checked works.
  EXPECT_TRUE(first.out.ends_with(kClosing)) << first.out;
  std::string tool_config = ClaudeUserConfig();
  EXPECT_NE(tool_config.find("\"url\": \"" + server.URL() + "/api/mcp\""),
            std::string::npos)
      << tool_config;
  EXPECT_NE(tool_config.find(std::string("\"Authorization\": \"Bearer ") +
                             kCmdsToken + "\""),
            std::string::npos)
      << tool_config;

  // A second setup with a new token replaces the registration.
  const std::string new_token = "pmat_second-token";
  // The scripted server accepts one token at a time. Without this change the second setup would be
  // refused with 401 before it reached the registration.
  server.SetToken(new_token);
  // Interval and updates are not given this time, so the two empty lines answer them with their
  // defaults. The MCP question needs no line because of --register-mcp.
  const ChildResult second = Setup({"--server",
                                    server.URL(),
                                    "--token",
                                    new_token,
                                    "--workspace",
                                    ws,
                                    "--config",
                                    cfg,
                                    "--register-mcp"},
                                   "\n\n",
                                   claude_dir);
  ASSERT_EQ(second.status, 0) << second.err;
  // The tool refuses to add a name it already has. Setup recognises that, says so, removes the old
  // entry and adds the new one, so the run still ends with status 0.
  EXPECT_NE(second.out.find("MCP server already registered — replacing it "
                            "with the current settings\n"),
            std::string::npos)
      << second.out;
  // The tool's own complaint was shown to the user as it came.
  EXPECT_NE(second.err.find("already exists"), std::string::npos) << second.err;
  tool_config = ClaudeUserConfig();
  EXPECT_NE(tool_config.find("\"Authorization\": \"Bearer " + new_token + "\""),
            std::string::npos)
      << tool_config;
  // The old token must be gone from the tool's file altogether, not merely joined by a second
  // entry.
  EXPECT_EQ(tool_config.find(kCmdsToken), std::string::npos) << tool_config;
  EXPECT_EQ(ReadFile(cfg), File(ws, 5, true, new_token));
}

TEST_F(SetupTest, RegistrationFailuresEndSetup) {
  struct Case {
    const char* name;
    std::string script;  // the fake tool after its version answer
    std::string error;
    bool replacing;
  };
  // The tool is called as "mcp add" or with another word to remove, so "$2" tells the calls apart.
  // A plain failure ends setup at once; only "already exists" leads to a removal. In the last row
  // that text is on standard output and must be noticed there too: add gives 1, remove gives 0,
  // the second add gives 1 again, and setup stops instead of looping.
  const std::vector<Case> cases = {
      {"add fails",
       "echo 'network down' >&2; exit 3\n",
       "MCP registration failed: exit status 3",
       false},
      {"remove fails",
       "if [ \"$2\" = add ]; then echo 'MCP server pallmark already exists "
       "in user config' >&2; exit 1; fi\nexit 4\n",
       "MCP registration failed removing the existing server: exit status 4",
       true},
      {"second add fails",
       "if [ \"$2\" = add ]; then echo 'MCP server pallmark already exists "
       "in user config'; exit 1; fi\nexit 0\n",
       "MCP registration failed: exit status 1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's empty folder is also the default search path, so a script placed there is the
    // harness that setup finds. The version query must succeed first; the case's own lines handle
    // the calls after it.
    WriteScript(empty_bin,
                "claude",
                "if [ \"$1\" = --version ]; then echo '1.0 (fake)'; exit 0; "
                "fi\n" +
                    c.script);
    const ChildResult r =
        Setup(Answered({"--interval", "5", "--auto-update"}), "yes\n");
    EXPECT_EQ(r.status, 1);
    // The tool's own messages may come first on the error stream, so only the end is compared.
    EXPECT_EQ(r.err.ends_with("pm-client: " + c.error + "\n"), true) << r.err;
    EXPECT_NE(r.out.find(std::string("Harness found: ") + empty_bin +
                         "/claude\n" + kMcpQ),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("MCP server already registered") != std::string::npos,
              c.replacing);
    // Registration comes before the configuration file is written, so a failed one leaves no file
    // behind.
    EXPECT_FALSE(fs::exists(cfg));
  }
  const auto report = server.RequestsTo("/api/client/harnesses");
  ASSERT_FALSE(report.empty());
  // The version is the tool's output line without its line feed. The raw string needs its own
  // delimiter because the text contains a closing parenthesis followed by a quote, which would end
  // a plain one.
  EXPECT_EQ(
      report.back().body,
      R"j({"harnesses":[{"harness":"claude-code","version":"1.0 (fake)"}]})j");
}

TEST_F(SetupTest, TerminalDialogueWritesTheSameFileAsPipedAnswers) {
  // Each answer is typed only after its question shows, so this order must match the dialogue. The
  // search path is empty, so neither a harness nor an MCP question follows.
  const std::vector<TypedAnswer> answers = {
      {kServerQ, server.URL() + "/"},
      {kTokenQ, kCmdsToken},
      {kWorkspaceQ, "~/pm-work"},
      {kIntervalQ, "9"},
      {kAutoQ, "n"},
  };
  const ChildResult typed = RunClientOnTerminal(
      {"setup", "--config", tmp.File("typed.json")}, answers, Env());
  // A terminal shows each line feed as carriage return and line feed, so the returns are removed
  // before comparing. Standard error is on the same terminal, which is why a failure prints this
  // text.
  const std::string shown = WithoutCarriageReturns(typed.out);
  ASSERT_EQ(typed.status, 0) << shown;
  // The token is not shown as it is typed; the answers before and after it
  // are.
  EXPECT_EQ(shown.find(kCmdsToken), std::string::npos) << shown;
  EXPECT_NE(
      shown.find(kTokenQ + std::string("\n") + kWorkspaceQ + "~/pm-work\n"),
      std::string::npos)
      << shown;
  EXPECT_NE(shown.find(server.URL() + "/\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Config written: " + tmp.File("typed.json") + "\n"),
            std::string::npos)
      << shown;
  EXPECT_TRUE(shown.ends_with(kClosingNoHarness)) << shown;

  // Builds the piped input from the very same answers, so a difference between the two files can
  // come only from the way they were entered.
  std::string piped_input;
  for (const auto& a : answers) {
    piped_input += a.answer + "\n";
  }
  const ChildResult piped =
      Setup({"--config", tmp.File("piped.json")}, piped_input);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(ReadFile(tmp.File("typed.json")),
            File(home + "/pm-work", 9, false));
  EXPECT_EQ(ReadFile(tmp.File("typed.json")), ReadFile(tmp.File("piped.json")));
}

// A fake Codex CLI in `dir`: it answers the version query and notes the
// arguments of every other call, one line each, in `dir`/codex-calls.txt.
void WriteFakeCodex(const std::string& dir) {
  // The folder is put in single quotes because the tests use folder names with blanks. "$*" joins
  // the arguments with blanks, so the notes do not show where one argument ended. Calls are
  // appended, so a repeated call would appear as a second line.
  WriteScript(dir,
              "codex",
              "if [ \"$1\" = --version ]; then echo 'codex-cli 0.177.3'; "
              "exit 0; fi\n"
              "echo \"$*\" >> '" +
                  dir + "/codex-calls.txt'\n");
}

TEST_F(SetupTest, OffersCodexWhenItIsInstalled) {
  struct Case {
    const char* name;
    bool with_claude;
    std::string answer;
    std::string question;
    std::string harness;
  };
  const std::string codex_first =
      "Run the todos with Codex instead of Claude Code? [Y/n] ";
  const std::string claude_first =
      "Run the todos with Codex instead of Claude Code? [y/N] ";
  // The default depends on what is installed: with Codex alone an empty answer chooses it, but
  // next to Claude Code an empty answer keeps Claude Code. Declining Codex configures claude-code
  // even when that tool is absent.
  const Case cases[] = {
      {"only Codex, default", false, "", codex_first, "codex"},
      {"only Codex, declined", false, "n", codex_first, "claude-code"},
      {"both, default", true, "", claude_first, "claude-code"},
      {"both, accepted", true, "yes", claude_first, "codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = tmp.File(std::string("bin-") + c.name);
    std::filesystem::create_directories(bin);
    WriteFakeCodex(bin);
    if (c.with_claude) {
      // Any call other than the version query prints nothing and succeeds, since a shell "if"
      // without a match ends with status 0.
      WriteScript(bin,
                  "claude",
                  "if [ \"$1\" = --version ]; then echo '2.1.328 (Claude "
                  "Code)'; fi\n");
    }
    // The harness question, then the MCP question (declined).
    const ChildResult r = Setup(Answered({"--interval", "5", "--auto-update"}),
                                c.answer + "\nn\n",
                                bin);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  → clone the repositories the worker may touch "
                         "into it\n" +
                         c.question),
              std::string::npos)
        << r.out;
    EXPECT_NE(ReadFile(cfg).find("\"harness\": \"" + c.harness + "\""),
              std::string::npos)
        << ReadFile(cfg);
    if (c.harness == "codex") {
      EXPECT_NE(r.out.find("Harness found: " + bin + "/codex\n" + kMcpQ +
                           "  → later, run: codex mcp add pallmark --url " +
                           server.URL() +
                           "/api/mcp --bearer-token-env-var "
                           "PALLMARK_MCP_TOKEN\n"
                           "  → Codex reads the agent token from "
                           "PALLMARK_MCP_TOKEN when you run it yourself; "
                           "pm-client run sets it for its runs\n"
                           "Config written: "),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.out.find("Codex reads"), std::string::npos) << r.out;
    }
    // The fake notes everything except the version query, so empty text means that declining
    // really left the tool's configuration alone. No call means no file, which ReadFile must give
    // as empty text.
    EXPECT_EQ(ReadFile(bin + "/codex-calls.txt"), "");
  }
}

TEST_F(SetupTest, RegistersCodexByTheTokensVariable) {
  WriteFakeCodex(empty_bin);
  // Naming the harness skips the question that would otherwise offer Codex, and --register-mcp
  // skips the other one, so empty input is enough.
  const ChildResult r = Setup(Answered({"--interval",
                                        "5",
                                        "--auto-update",
                                        "--harness",
                                        "codex",
                                        "--register-mcp"}),
                              "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("? ["), std::string::npos) << r.out;  // nothing asked
  // One line means one call. It passes the name of the variable, so the token itself never shows
  // up among the arguments.
  EXPECT_EQ(ReadFile(empty_bin + "/codex-calls.txt"),
            "mcp add pallmark --url " + server.URL() +
                "/api/mcp --bearer-token-env-var PALLMARK_MCP_TOKEN\n");
  EXPECT_NE(ReadFile(cfg).find("\"harness\": \"codex\""), std::string::npos);

  // An unknown choice ends setup before anything is contacted or written.
  fs::remove(cfg);
  const std::size_t requests = server.http.RequestCount();
  // Harness names are matched with their case, so "Codex" is refused although "codex" is known.
  // The flags are otherwise complete, which leaves the name as the only reason to fail.
  const ChildResult bad = Setup(
      Answered({"--interval", "5", "--auto-update", "--harness", "Codex"}), "");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "pm-client: unknown harness \"Codex\" (supported: claude-code, "
            "codex, gemini, opencode)\n");
  EXPECT_EQ(server.http.RequestCount(), requests);
  EXPECT_FALSE(fs::exists(cfg));
}

// A fake Gemini CLI in `dir`, as WriteFakeCodex (gemini-calls.txt).
void WriteFakeGemini(const std::string& dir) {
  WriteScript(dir,
              "gemini",
              "if [ \"$1\" = --version ]; then echo '0.61.0'; exit 0; fi\n"
              "echo \"$*\" >> '" +
                  dir + "/gemini-calls.txt'\n");
}

// The tools setup offers are asked in the table's order; the first taken
// is configured.
TEST_F(SetupTest, OffersGeminiWhenItIsInstalled) {
  struct Case {
    const char* name;
    bool with_codex;
    std::string answers;  // the harness questions', then the MCP question's
    std::string questions;
    std::string harness;
  };
  const std::string codex_q =
      "Run the todos with Codex instead of Claude Code? [y/N] ";
  const std::string gemini_q =
      "Run the todos with Gemini CLI instead of Claude Code? [y/N] ";
  // With both tools present Codex is asked about first. "n", "y", "n" declines it, takes Gemini
  // and then declines the MCP registration. Once a tool is taken the later ones are not offered,
  // so the last row needs only two answers and shows a single question.
  const Case cases[] = {
      {"Gemini accepted", false, "y\nn\n", gemini_q, "gemini"},
      {"Gemini declined", false, "n\nn\n", gemini_q, "claude-code"},
      {"Codex declined, Gemini taken",
       true,
       "n\ny\nn\n",
       codex_q + gemini_q,
       "gemini"},
      {"Codex taken first", true, "y\nn\n", codex_q, "codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = tmp.File(std::string("bin-") + c.name);
    std::filesystem::create_directories(bin);
    // Claude Code is present in each case, which is why the expected questions all have no as
    // their default.
    WriteScript(bin,
                "claude",
                "if [ \"$1\" = --version ]; then echo '2.1.328 (Claude "
                "Code)'; fi\n");
    WriteFakeGemini(bin);
    if (c.with_codex) {
      WriteFakeCodex(bin);
    }
    const ChildResult r =
        Setup(Answered({"--interval", "5", "--auto-update"}), c.answers, bin);
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected text ends with "Harness found: " so that a further, unexpected question after
    // the listed ones makes the match fail.
    EXPECT_NE(r.out.find("  → clone the repositories the worker may touch "
                         "into it\n" +
                         c.questions + "Harness found: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(ReadFile(cfg).find("\"harness\": \"" + c.harness + "\""),
              std::string::npos)
        << ReadFile(cfg);
    EXPECT_EQ(ReadFile(bin + "/gemini-calls.txt"), "");
  }

  // Registered by the token's variable: the token is in no call.
  WriteFakeGemini(empty_bin);
  const ChildResult r = Setup(Answered({"--interval",
                                        "5",
                                        "--auto-update",
                                        "--harness",
                                        "gemini",
                                        "--register-mcp"}),
                              "");
  ASSERT_EQ(r.status, 0) << r.err;
  // The variable reference must reach the tool unexpanded, so that the token is looked up when the
  // tool runs and is not stored. The header is noted without quotes because the fake joins its
  // arguments with blanks.
  EXPECT_EQ(ReadFile(empty_bin + "/gemini-calls.txt"),
            "mcp add pallmark " + server.URL() +
                "/api/mcp --scope user --transport http --trust --header "
                "Authorization: Bearer ${PALLMARK_MCP_TOKEN}\n");
  EXPECT_NE(r.out.find("  → Gemini CLI reads the agent token from "
                       "PALLMARK_MCP_TOKEN when you run it yourself"),
            std::string::npos)
      << r.out;
}

// A fake opencode in `dir`, as WriteFakeCodex (opencode-calls.txt).
void WriteFakeOpencode(const std::string& dir) {
  WriteScript(dir,
              "opencode",
              "if [ \"$1\" = --version ]; then echo '1.18.33'; exit 0; fi\n"
              "echo \"$*\" >> '" +
                  dir + "/opencode-calls.txt'\n");
}

// opencode is offered when installed; it gets the MCP server at each run,
// so setup registers nothing and asks nothing about it.
TEST_F(SetupTest, OffersOpencodeWithNothingToRegister) {
  const std::string bin = tmp.File("bin-opencode");
  std::filesystem::create_directories(bin);
  WriteScript(bin,
              "claude",
              "if [ \"$1\" = --version ]; then echo '2.1.328 (Claude "
              "Code)'; fi\n");
  WriteFakeOpencode(bin);
  // A single "y" takes opencode, and no second line is supplied because no MCP question may
  // follow.
  const ChildResult r =
      Setup(Answered({"--interval", "5", "--auto-update"}), "y\n", bin);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Run the todos with opencode instead of Claude Code? "
                       "[y/N] Harness found: " +
                       bin +
                       "/opencode\n  → opencode gets the Pallmark MCP "
                       "server from pm-client at each run; there is "
                       "nothing to register\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Connect it to the Pallmark MCP server"),
            std::string::npos)
      << r.out;
  // The ending must not list the server connection as missing either, since for this harness there
  // was nothing to connect.
  EXPECT_EQ(r.out.find("not connected to the Pallmark MCP server"),
            std::string::npos)
      << r.out;
  EXPECT_NE(ReadFile(cfg).find("\"harness\": \"opencode\""), std::string::npos)
      << ReadFile(cfg);
  // Only the version was asked.
  EXPECT_EQ(ReadFile(bin + "/opencode-calls.txt"), "");
}

TEST_F(SetupTest, HelpAndFlagErrors) {
  const ChildResult help = Setup({"-h"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  // The flags are listed by name in alphabetical order, and each description starts with four
  // blanks and a tab. A changed default or description has to be changed here as well.
  EXPECT_EQ(help.err,
            "Usage of setup:\n"
            "  -auto-update\n"
            "    \tkeep the binary current while running (skips the prompt) "
            "(default true)\n"
            "  -concurrency int\n"
            "    \thow many tasks may be worked at once (default 1)\n"
            "  -config string\n"
            "    \tconfig file location\n"
            "  -harness string\n"
            "    \tAI harness to run, claude-code, codex, gemini or opencode "
            "(empty: ask when Codex, the Gemini CLI or opencode is "
            "installed)\n"
            "  -interval int\n"
            "    \tminutes between todo checks (0 = ask)\n"
            "  -register-mcp\n"
            "    \tconnect the harness to the MCP server without asking\n"
            "  -server string\n"
            "    \tPallmark base URL\n"
            "  -token string\n"
            "    \tagent token\n"
            "  -workspace string\n"
            "    \tworkspace directory\n");
  // A flag that cannot be parsed ends with status 2 and prints the usage, while a well-formed
  // value that setup refuses, such as an unknown harness, ends with status 1 and a single message.
  const ChildResult bad = Setup({"--interval", "soon"}, "");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with(
      "invalid value \"soon\" for flag -interval: parse error\nUsage of "
      "setup:\n"))
      << bad.err;
  EXPECT_EQ(server.http.RequestCount(), 0u);
}

}  // namespace
}  // namespace pm::test
