/*
 * Runs the built pm-client as a child process and checks its exit status, both output streams and
 * the files it leaves behind. Each test gets a temporary directory holding its own config home and
 * workspace. WriteConfig puts a configuration there, Run starts the client with the matching
 * environment and waits for it to end, and the loop tests use StartClient instead, because that
 * mode ends only on a signal. Most texts are compared byte for byte, so a change of wording in the
 * program needs the same change here.
 */
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cmds_process.hpp"

namespace pm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared whole with stdout. Adjacent literals are joined without a separator, so a sentence
// broken over two of them must keep its space at the break.
const std::string kUsage =
    "pm-client — Pallmark AI worker companion\n"
    "\n"
    "Usage:\n"
    "  pm-client setup    interactive first-time setup (server, token, "
    "workspace, MCP)\n"
    "  pm-client run      maintain the task interval (add --once for a single "
    "run)\n"
    "  pm-client status   show configuration and recent runs\n"
    "  pm-client verify   check configuration, server, workspace and "
    "harnesses (status 1 on a failure)\n"
    "  pm-client interval show or change how often the client checks for "
    "todos\n"
    "  pm-client auto-update\n"
    "                     show or change whether a running client updates "
    "itself\n"
    "  pm-client prompt   print the instructions a run hands to the harness\n"
    "  pm-client update   replace this binary with the version the Pallmark "
    "site serves, now\n"
    "  pm-client version  print the version\n"
    "\n"
    "Flags accepted by setup:\n"
    "  --server URL       Pallmark base URL (e.g. https://pallmark.example)\n"
    "  --token TOKEN      agent token (Profile → Agent access)\n"
    "  --workspace DIR    directory for repo clones and run state\n"
    "  --interval N       minutes between todo checks (skips the prompt; "
    "default 5)\n"
    "  --concurrency N    how many tasks may be worked at once (default 1)\n"
    "  --harness NAME     claude-code, codex, gemini or opencode (skips the "
    "prompt,\n"
    "                     which comes only when Codex, the Gemini CLI or "
    "opencode\n"
    "                     is installed; default claude-code)\n"
    "  --register-mcp     connect the harness to the MCP server without "
    "asking\n"
    "  --auto-update      keep the binary current while running (skips the "
    "prompt;\n"
    "                     default on — --auto-update=false turns it off)\n"
    "  --config PATH      config file location (default: user config dir)\n"
    "\n"
    "Flags accepted by interval:\n"
    "  --config PATH      config file location\n"
    "  (pm-client interval prints the current value; pm-client interval N "
    "sets it)\n"
    "\n"
    "Flags accepted by auto-update:\n"
    "  --config PATH      config file location\n"
    "  (pm-client auto-update prints the current state; pm-client "
    "auto-update on|off sets it)\n"
    "\n"
    "Flags accepted by run:\n"
    "  --once             run a single iteration and exit\n"
    "  --todo ID          work one specific task (implies --once)\n"
    "  --config PATH      config file location\n"
    "\n"
    "Flags accepted by prompt:\n"
    "  --default          print only the built-in pm-fix-todos routine\n"
    "  --config PATH      config file location\n"
    "\n"
    "Flags accepted by update:\n"
    "  --check            only report whether an update is available\n"
    "  --force            replace the binary even when it already looks "
    "current\n"
    "  --server URL       download from this Pallmark site (default: the "
    "configured\n"
    "                     server, or https://pallmark.example before setup)\n"
    "  --config PATH      config file location\n";

// Flags are listed with one dash even when the caller typed two. Help prints exactly this text,
// and a flag error prints one line in front of it.
const std::string kRunFlags =
    "Usage of run:\n"
    "  -config string\n"
    "    \tconfig file location\n"
    "  -once\n"
    "    \trun a single iteration and exit\n"
    "  -todo string\n"
    "    \twork one specific task (implies --once)\n";

// Closes the output of both setters, interval and auto-update.
const std::string kRestartLine =
    "A running `pm-client run` picks the change up on its next restart.\n";

// A config home of its own, so no test sees the user's real file.
class CliTest : public ::testing::Test {
 protected:
  // Only the workspace is created. The config home stays absent until WriteConfig makes it, which
  // lets tests cover a client that was never set up.
  void SetUp() override {
    fs::create_directories(dir_.path() / "ws");
    // TZ pins local time to UTC, so output does not depend on the zone of the machine running the
    // tests.
    env_ = {{"XDG_CONFIG_HOME", dir_.File("xdg")},
            {"HOME", dir_.File("home")},
            {"TZ", "UTC0"}};
  }

  std::string Workspace() const { return dir_.File("ws"); }
  // Where the client looks when no --config is given, as follows from XDG_CONFIG_HOME in env_.
  std::string DefaultConfig() const {
    return dir_.File("xdg/pm-client/config.json");
  }
  // Writes a config at the default location; `extra` is added as members.
  std::string WriteConfig(const std::string& extra = "",
                          const std::string& path = "") {
    // An empty path selects the default location. An existing file is overwritten, so a test can
    // call this once per case.
    const std::string where = path.empty() ? DefaultConfig() : path;
    fs::create_directories(fs::path(where).parent_path());
    // The server address is on loopback, where no test here starts a server; a run that gets as
    // far as contacting it fails without leaving the machine.
    std::string text =
        "{\"server_url\": \"http://127.0.0.1:9\", "
        "\"token\": \"tok\", \"workspace\": \"" +
        Workspace() + "\"";
    // The text is pasted in as raw JSON without a leading comma: "interval_minutes": 9 becomes the
    // last member of the object.
    if (!extra.empty()) {
      text += ", " + extra;
    }
    text += "}";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child reads it.
    std::ofstream(where, std::ios::binary) << text;
    return where;
  }
  // Blocks until the child ends, so use it only for commands that stop by themselves.
  ChildResult Run(const std::vector<std::string>& args) {
    return RunClient(args, env_);
  }

  TempDir dir_;
  EnvChanges env_;
};

TEST_F(CliTest, UsageAndStatusForCommandWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Command words are matched exactly, including case. "-help" is no command word and gives 2,
  // although the flag parser behind a command accepts it, as FlagErrorsAndHelp shows. A flag ahead
  // of the command is not skipped to find "run".
  const std::vector<Case> cases = {
      {{}, 2},
      {{"help"}, 0},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"-help"}, 2},
      {{"Run"}, 2},
      {{"--config", "x", "run"}, 2},
      {{"bogus"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    // Help and misuse print the same text on stdout and leave stderr empty; the status alone tells
    // them apart.
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, VersionPrintsBuildVersion) {
  const auto r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("pm-client ") + PM_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string interval_flags =
      "Usage of interval:\n"
      "  -config string\n"
      "    \tconfig file location\n";
  const std::string auto_flags =
      "Usage of auto-update:\n"
      "  -config string\n"
      "    \tconfig file location\n";
  // No configuration exists here, so these outcomes must come before the config is read. One or
  // two dashes are equivalent and reported as one, while three are a syntax error. "-5" is taken
  // for a flag, not for a negative number.
  const std::vector<Case> cases = {
      {{"run", "--bogus"},
       2,
       "flag provided but not defined: -bogus\n" + kRunFlags},
      {{"run", "--todo"}, 2, "flag needs an argument: -todo\n" + kRunFlags},
      {{"run", "--once=maybe"},
       2,
       "invalid boolean value \"maybe\" for -once: parse error\n" + kRunFlags},
      {{"run", "---once"}, 2, "bad flag syntax: ---once\n" + kRunFlags},
      {{"run", "-h"}, 0, kRunFlags},
      {{"run", "--help"}, 0, kRunFlags},
      {{"interval", "-5"},
       2,
       "flag provided but not defined: -5\n" + interval_flags},
      {{"interval", "--h"}, 0, interval_flags},
      {{"auto-update", "-help"}, 0, auto_flags},
      {{"auto-update", "--config"},
       2,
       "flag needs an argument: -config\n" + auto_flags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    // Help for a command goes to stderr even with status 0, unlike the general usage text, which
    // goes to stdout.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, RunReportsConfigErrors) {
  const std::string missing = dir_.File("none.json");
  auto r = Run({"run", "--config", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pm-client: read config: open " + missing +
                ": no such file or directory (run \"pm-client setup\" "
                "first?)\n");

  // An empty file exists but is not valid JSON, so the error is a parse error and carries no hint
  // to run setup.
  const std::string bad = dir_.Write("bad.json", "");
  r = Run({"run", "--config=" + bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "pm-client: parse config " + bad + ": unexpected end of JSON input\n");
}

TEST_F(CliTest, RunWithUnknownHarnessTakesNoLock) {
  // Harness names are case-sensitive: only the lower-case spelling is supported.
  WriteConfig("\"harness\": \"Claude-Code\"");
  const auto r = Run({"run", "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pm-client: unknown harness \"Claude-Code\" (supported: "
            "claude-code, codex, gemini, opencode)\n");
  // An empty workspace shows that no lock file, nor anything else, was left there.
  EXPECT_TRUE(fs::is_empty(Workspace()));
}

TEST_F(CliTest, RunWithMissingWorkspaceSaysSo) {
  // fs::remove deletes a directory only when it is empty, which holds because SetUp has just made
  // it.
  fs::remove(Workspace());
  WriteConfig();
  for (const char* mode : {"--once", "--once=false"}) {
    SCOPED_TRACE(mode);
    const auto r = Run({"run", mode});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pm-client: workspace " + Workspace() +
                  " does not exist (run \"pm-client setup\" or create it)\n");
    // The client must report the missing directory, not create it; the second mode also depends on
    // it still being absent.
    EXPECT_FALSE(fs::exists(Workspace()));
  }
}

TEST_F(CliTest, RunWarnsOnceOfUnknownConfigurationKeys) {
  fs::create_directories(Workspace());
  const std::string path =
      WriteConfig(R"("interval_minute": 3, "colour": "blue")");
  const std::string before = ReadFile(path);
  // The server is not there: the run fails after the warning.
  const auto r = Run({"run", "--once"});
  EXPECT_EQ(r.status, 1);
  // The keys appear in the order of the file, not sorted: interval_minute comes before colour.
  const std::string warn =
      "level=WARN msg=\"unknown keys in the configuration — ignored\" "
      "keys=interval_minute,colour config=" +
      path + "\n";
  const auto at = r.err.find(warn);
  EXPECT_NE(at, std::string::npos) << r.err;
  // Searching again from one past the first match proves there is no second one. If the first
  // search failed, at + 1 wraps to 0 and this check passes, leaving the failure to the check
  // above.
  EXPECT_EQ(r.err.find(warn, at + 1), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(path), before) << "left in the file as they are";
}

TEST_F(CliTest, RunWithAnEmptyTodoIsAUsageError) {
  WriteConfig();
  for (const char* form : {"--todo=", "-todo="}) {
    SCOPED_TRACE(form);
    const auto r = Run({"run", form});
    EXPECT_EQ(r.status, 2);
    // Only the first line is compared exactly; the flag list after it is merely looked for.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "invalid value \"\" for flag -todo: a todo id is required");
    EXPECT_NE(r.err.find("Usage of run:"), std::string::npos) << r.err;
  }
  // The empty id can also arrive as an argument of its own, which must be refused as well.
  const auto r = Run({"run", "--todo", ""});
  EXPECT_EQ(r.status, 2);
}

TEST_F(CliTest, RunRefusesFreshLockAndLeavesIt) {
  WriteConfig();
  // Held by a process that runs: this test.
  const std::string holder = std::to_string(platform::ProcessID()) + "\n";
  // The lock file holds the owner's process id and a newline. An id that belongs to a live process
  // is what makes the lock count as held.
  const std::string lock = dir_.Write("ws/.pm-client.lock", holder);
  for (const char* mode : {"--once", "--once=false"}) {
    SCOPED_TRACE(mode);
    const auto r = Run({"run", mode});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pm-client: another pm-client holds " + lock +
                  " — is a run already active?\n");
    // The refused run must neither delete nor rewrite the lock, which the second mode then meets
    // unchanged.
    EXPECT_EQ(ReadFile(lock), holder);
  }
}

TEST_F(CliTest, RunOnceModesTakeAndReleaseLock) {
  WriteConfig();
  // The configured server is unreachable, so the iteration may fail (status
  // 1 with its error); either way the run is one iteration and the lock goes.
  const std::vector<std::vector<std::string>> cases = {
      {"run", "--once"},
      {"run", "--todo", "42"},
      {"run", "-todo=42", "--once=false"},
      {"run", "--once", "extra", "words"},
      {"run", "--once", "--config", DefaultConfig()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    const auto r = Run(args);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    // This message is logged by the loop mode, so its absence shows that one iteration was chosen.
    EXPECT_EQ(r.err.find("run loop started"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(Workspace() + "/.pm-client.lock"));
  }
}

TEST_F(CliTest, RunLoopEndsOnSignalAndReleasesLock) {
  WriteConfig("\"auto_update\": false");
  const std::string lock = Workspace() + "/.pm-client.lock";
  // Both signals must lead to the same orderly end, with status 0 and the lock removed.
  for (platform::Signal sig :
       {platform::Signal::kInterrupt, platform::Signal::kTerminate}) {
    SCOPED_TRACE(sig == platform::Signal::kInterrupt ? "SIGINT" : "SIGTERM");
    auto child = StartClient({"run"}, CmdsEnv{env_, ""});
    ASSERT_NE(child, nullptr);
    // Waits for the first complete log line. A signal sent earlier could reach the client before
    // it has started its loop and taken the lock.
    ASSERT_TRUE(child->WaitForErr("\n", 30s));
    EXPECT_TRUE(fs::exists(lock));
    child->Send(sig);
    const auto r = child->Finish(30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The 5m0s is the default interval, since the config sets none. The workspace path is escaped
    // before it joins the pattern: "$&" stands for the matched character, so "/tmp/a.b" becomes
    // "/tmp/a\.b" and its dot matches only a dot.
    const std::regex line(
        R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO )"
        R"(msg="run loop started" interval=5m0s workspace=)" +
        std::regex_replace(
            Workspace(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        " auto_update=false\n");
    // Later lines depend on how far the first iteration got, so only the first is matched.
    const std::string first = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first, line)) << r.err;
    EXPECT_FALSE(fs::exists(lock));
  }
}

TEST_F(CliTest, RunLoopShowsConfiguredInterval) {
  struct Case {
    const char* minutes;
    // The spaces on both sides make the match cover the whole value.
    const char* shown;
  };
  // Beyond what nanoseconds can count, the wait is capped, not wrapped.
  const Case cases[] = {
      {"90", " interval=1h30m0s "},
      {"9223372036854775807", " interval=2562047h47m0s "},
  };
  // The largest 64-bit count of nanoseconds, 9223372036854775807, is about 153722867.28 minutes.
  // Cut to whole minutes, that is 2562047 hours and 47 minutes, the value shown for the capped
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    WriteConfig(std::string("\"interval_minutes\": ") + c.minutes +
                ", \"auto_update\": false");
    auto child = StartClient({"run", "--once=false"}, CmdsEnv{env_, ""});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitForErr("\n", 30s));
    child->Send(platform::Signal::kInterrupt);
    const auto r = child->Finish(30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, IntervalShowsAndSets) {
  // An unknown key, there to show what a rewrite does with it.
  WriteConfig("\"colour\": \"blue\"");
  auto r = Run({"interval"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Checking for todos every 5 min\n");

  r = Run({"interval", "15"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "Interval updated: checking for todos every 15 min\n" + kRestartLine);
  // Setting a value rewrites the whole file: members come in a fixed order, defaults are written
  // out and the unknown "colour" is gone. A run, by contrast, leaves the file as it is.
  EXPECT_EQ(ReadFile(DefaultConfig()),
            "{\n"
            "  \"server_url\": \"http://127.0.0.1:9\",\n"
            "  \"token\": \"tok\",\n"
            "  \"workspace\": \"" +
                Workspace() +
                "\",\n"
                "  \"harness\": \"claude-code\",\n"
                "  \"interval_minutes\": 15,\n"
                "  \"concurrency\": 1,\n"
                "  \"resume_window_hours\": 72,\n"
                "  \"auto_update\": true\n"
                "}\n");

  r = Run({"interval"});
  EXPECT_EQ(r.out, "Checking for todos every 15 min\n");

  // A leading plus sign is accepted, and words after the number are ignored.
  r = Run({"interval", "+7", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "Interval updated: checking for todos every 7 min\n" + kRestartLine);
  r = Run({"interval"});
  EXPECT_EQ(r.out, "Checking for todos every 7 min\n");
}

TEST_F(CliTest, IntervalRejectsBadValuesWithoutTouchingFile) {
  const std::string path = WriteConfig("\"interval_minutes\": 9");
  // The file is a single line without the defaults, so any rewrite would change its bytes, even
  // one that kept the value 9.
  const std::string before = ReadFile(path);
  struct Case {
    std::vector<std::string> args;
    std::string quoted;
  };
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. "--" ends the flags, so
  // "-3" arrives as a value and fails with status 1; without it, it would be an unknown flag with
  // status 2. The message quotes with escapes: a"b\c is shown as "a\"b\\c".
  const std::vector<Case> cases = {
      {{"interval", "0"}, "\"0\""},
      {{"interval", "abc"}, "\"abc\""},
      {{"interval", "1.5"}, "\"1.5\""},
      {{"interval", " 5"}, "\" 5\""},
      {{"interval", "9223372036854775808"}, "\"9223372036854775808\""},
      {{"interval", "--", "-3"}, "\"-3\""},
      {{"interval", "--config", path, "a\"b\\c"}, "\"a\\\"b\\\\c\""},
      {{"interval", ""}, "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    const auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "pm-client: interval must be a positive number of minutes, "
              "got " +
                  c.quoted + "\n");
    EXPECT_EQ(ReadFile(path), before);
  }
}

TEST_F(CliTest, IntervalFlagAfterValueIsIgnored) {
  WriteConfig();
  const std::string other = WriteConfig("", dir_.File("other/config.json"));
  const std::string other_before = ReadFile(other);
  // Flag parsing stops at the first word that is not a flag. Everything after 20 is ignored, so
  // the change goes to the default file.
  const auto r = Run({"interval", "20", "--config", other});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(other), other_before);
  EXPECT_NE(ReadFile(DefaultConfig()).find("\"interval_minutes\": 20"),
            std::string::npos);
}

TEST_F(CliTest, IntervalWithoutConfigFails) {
  const auto r = Run({"interval", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pm-client: read config: open " + DefaultConfig() +
                ": no such file or directory (run \"pm-client setup\" "
                "first?)\n");
  // A failed change must not leave a new file behind.
  EXPECT_FALSE(fs::exists(DefaultConfig()));
}

TEST_F(CliTest, AutoUpdateShowsAndSets) {
  // The config says nothing about updates, so the first answer shows the default, on.
  const std::string path = WriteConfig();
  auto r = Run({"auto-update"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Automatic updates: on\n");

  const std::string off_lines =
      "Automatic updates turned off\n"
      "Install releases by hand with `pm-client update`.\n" +
      kRestartLine;
  const std::string on_lines =
      "Automatic updates turned on\n"
      "A running `pm-client run` checks for a new release hourly and "
      "restarts into it.\n" +
      kRestartLine;
  struct Case {
    const char* word;
    bool on;
  };
  // Words are accepted in any of these cases and synonyms. The repeated "false" checks that
  // setting the current state again succeeds with the same output.
  const Case cases[] = {
      {"OFF", false},
      {"on", true},
      {"Off", false},
      {"yes", true},
      {"No", false},
      {"TRUE", true},
      {"false", false},
      {"false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    r = Run({"auto-update", c.word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.on ? on_lines : off_lines);
    // The newline in the searched text requires auto_update to be the last member, with no comma
    // after it.
    EXPECT_NE(ReadFile(path).find(c.on ? "\"auto_update\": true\n"
                                       : "\"auto_update\": false\n"),
              std::string::npos);
    // Reads the state back through an explicit --config naming the same file, so the new value is
    // seen by a separate process.
    r = Run({"auto-update", "--config", path});
    EXPECT_EQ(
        r.out,
        std::string("Automatic updates: ") + (c.on ? "on" : "off") + "\n");
  }
}

TEST_F(CliTest, AutoUpdateRejectsOtherWordsWithoutTouchingFile) {
  const std::string path = WriteConfig("\"auto_update\": false");
  const std::string before = ReadFile(path);
  // "1" is refused although "true" is accepted, and a word with an extra character does not pass
  // as a prefix match. The status is 1, not the 2 of a flag error, because the word reaches the
  // command itself.
  for (const char* word : {"disable", "ON!", "1", ""}) {
    SCOPED_TRACE(word);
    const auto r = Run({"auto-update", word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        std::string("pm-client: expected on or off, got \"") + word + "\"\n");
    EXPECT_EQ(ReadFile(path), before);
  }
}

}  // namespace
}  // namespace pm::test
