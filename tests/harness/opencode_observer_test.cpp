/*
 * Checks how opencode's printed output and settings are turned into what a launch reports.
 * Recorded or hand-written lines go through ObserveOpencode into a streamState, whose final fields
 * are compared with the expected ones, so a test sees the sum of the whole run and not single
 * events. The later tests call the helpers around it directly: RateLimitReset on answer headers,
 * launchArgs on a LaunchSpec, and configuredModel and providerOf on text. None of them launches
 * the tool, and times are fixed instants passed in, so results do not depend on the clock.
 */
#include "harness/harness_support.hpp"
#include "harness/opencode/opencode.hpp"
#include "harness/opencode/opencode_launch.hpp"
#include "harness/opencode/stream_observer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pm::harness {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Returns the state after the last line. The lines are fed in the order given, which the
// either-order test below relies on when it swaps them.
opencode::streamState ObserveOpencode(const std::vector<std::string>& lines) {
  return test::ObserveLines<opencode::streamState>(lines);
}

// The real tool's output: JSON events on standard output; the .txt files
// with its standard error first (its log with --print-logs, its notices),
// as a launch reads both.
TEST(OpencodeObserverTest, RealTranscripts) {
  struct Case {
    const char* file;
    // Empty when the run never got a session; the loop then also expects `progressed` to be false.
    std::string session;
    std::vector<AgentRecord> records;
    // No value means the output told nothing of the server, which is different from Failed().
    std::optional<MCPHealth> pallmark;
    // No value when no model request finished, as in the runs that end in an error.
    std::optional<RunUsage> usage;
    std::string reason;                      // the failure's words
    std::optional<Clock::time_point> reset;  // a usage-limit hit's
    std::vector<std::string> rejected;
    bool notFound;
  };
  // Each model request: 1000 prompt tokens (200 from the cache) and 50
  // completion tokens (10 of reasoning), priced at 0.00321 dollars.
  const RunUsage one_step{1000, 50, 1050, 0.00321};
  // The sums of two requests: 2 x 1050 = 2100 tokens and 2 x 0.00321 = 0.00642 dollars. Cached and
  // reasoning tokens are already part of the 1000 and the 50, so they are not added again.
  const RunUsage two_steps{2000, 100, 2100, 0.00642};
  // The resumed run expects one_step although its session, the same as in the first row, had used
  // tokens before: usage counts this run alone. In the 429 row the wait is added to a fixed
  // instant, so 1798921137016 ms becomes 1798921140016 ms.
  const Case cases[] = {
      {"opencode_a_text.jsonl",
       "ses_d27f421a9ffeWFA8y17QbCRfN4",
       {},
       std::nullopt,
       one_step,
       "",
       std::nullopt,
       {},
       false},
      {"opencode_b_bash_default.jsonl",
       "ses_d27f38f44ffeJXRgZ46uzhNd0K",
       {},
       std::nullopt,
       two_steps,
       "",
       std::nullopt,
       {},
       false},
      // A read outside the folder asks for permission; `run` says no, and
      // the tool ends its run with exit code 0.
      {"opencode_b_bash_external_noauto.txt",
       "ses_d27f37927ffeHgOldObWuIhzEx",
       {},
       std::nullopt,
       one_step,
       "",
       std::nullopt,
       {"read"},
       false},
      {"opencode_d_resume_same_cwd.jsonl",
       "ses_d27f421a9ffeWFA8y17QbCRfN4",
       {},
       std::nullopt,
       one_step,
       "",
       std::nullopt,
       {},
       false},
      {"opencode_d_resume_unknown.txt",
       "",
       {},
       std::nullopt,
       std::nullopt,
       "Session not found",
       std::nullopt,
       {},
       true},
      // After its retries, with the last answer's headers: Retry-After 3.
      {"opencode_e_http429_always.jsonl",
       "ses_d27f21400ffeWRk6FidfEDHb5e",
       {},
       std::nullopt,
       std::nullopt,
       "You exceeded your current quota (HTTP 429)",
       Clock::time_point(1798921137016ms + 3s),
       {},
       false},
      {"opencode_e_http400.jsonl",
       "ses_d27f1b811ffezi5OQFG13kAsrY",
       {},
       std::nullopt,
       std::nullopt,
       "scripted bad request (HTTP 400)",
       std::nullopt,
       {},
       false},
      // The stream says only "Unexpected server error"; the log names the
      // cause under the same reference.
      {"opencode_e_unknown_model_print_logs.txt",
       "ses_d27f1852dffegQ91xsAPykBgnI",
       {},
       std::nullopt,
       std::nullopt,
       "ProviderModelNotFoundError: Model not found: fake/no-such-model. Did "
       "you mean: fake-model, other-model?",
       std::nullopt,
       {},
       false},
      // The recording server named the todo `todo_id`.
      {"opencode_f_mcp.jsonl",
       "ses_d27eca4c0ffeYqER283Ji2pcNo",
       {{"T-42", "opencode", "fake/fake-model"}},
       MCPHealth::Up(),
       two_steps,
       "",
       std::nullopt,
       {},
       false},
      // The server refused the token: only the log says so.
      {"opencode_f_mcp_badtoken_print_logs.txt",
       "ses_d27ec634dffeSmlrKxbB4Uj9mu",
       {},
       MCPHealth::Failed(),
       two_steps,
       "",
       std::nullopt,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto state = ObserveOpencode(test::SplitLines(test::Fixture(c.file)));
    EXPECT_EQ(state.sessionID, c.session);
    EXPECT_EQ(state.progressed, !c.session.empty());
    EXPECT_EQ(state.records, c.records);
    EXPECT_EQ(state.pallmark, c.pallmark);
    // An ASSERT, because the block below dereferences state.usage; a mismatch ends the test there
    // and the remaining rows are not run.
    ASSERT_EQ(state.usage.has_value(), c.usage.has_value());
    if (c.usage) {
      EXPECT_EQ(state.usage->InputTokens, c.usage->InputTokens);
      EXPECT_EQ(state.usage->OutputTokens, c.usage->OutputTokens);
      EXPECT_EQ(state.usage->TotalTokens, c.usage->TotalTokens);
      ASSERT_TRUE(state.usage->CostUSD.has_value());
      // Costs are sums of floating-point numbers, so they are compared with a tolerance far below
      // any real price difference.
      EXPECT_NEAR(*state.usage->CostUSD, *c.usage->CostUSD, 1e-12);
    }
    // Holds for the rows without usage too: the meaning does not wait for the first count.
    EXPECT_EQ(state.usageMeaning, UsageMeaning::kPerRun);
    EXPECT_EQ(state.lastError, c.reason);
    EXPECT_EQ(state.usageLimit.has_value(), c.reset.has_value());
    // Both are checked so that a mismatch, already reported above, does not dereference an empty
    // optional.
    if (state.usageLimit && c.reset) {
      EXPECT_EQ(state.usageLimit->ResetsAt, c.reset);
    }
    // A refused call leaves lastError empty, as the row with "read" shows, so a caller has to look
    // here to notice it.
    EXPECT_EQ(state.rejected, c.rejected);
    EXPECT_EQ(state.refusedOther, static_cast<std::int64_t>(c.rejected.size()));
    EXPECT_EQ(state.sessionNotFound, c.notFound);
  }
}

// The log line and the event of an unknown model come in either order.
TEST(OpencodeObserverTest, UnknownErrorMatchesItsLoggedCauseInEitherOrder) {
  const std::vector<std::string> lines = test::SplitLines(
      test::Fixture("opencode_e_unknown_model_print_logs.txt"));
  // Guards the indexing below. Standard error comes first in the file, so lines[0] is the log line
  // and lines[1] the event.
  ASSERT_EQ(lines.size(), 2u);
  // With the event first, the general message has to be replaced once the log line with the same
  // reference arrives.
  const auto state = ObserveOpencode({lines[1], lines[0]});
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(state.lastError.rfind("ProviderModelNotFoundError: Model not", 0),
            0u)
      << state.lastError;
  // Another error's cause is not taken for it.
  const auto other = ObserveOpencode(
      {"timestamp=x level=ERROR message=failed ref=err_1 error=\"Other\"",
       lines[1]});
  // The reference err_1 is not the event's, so the event keeps its own general text.
  EXPECT_EQ(other.lastError,
            "Unexpected server error. Check server logs for details.");
}

// Lines of other shapes change nothing; a key of interest with another
// JSON type makes the whole line pass.
TEST(OpencodeObserverTest, PassesOverWhatItCannotUse) {
  const auto state = ObserveOpencode({
      "",
      "not json",
      "timestamp=2027-01-02T20:24:54.420Z level=WARN message=\"server "
      "unavailable\" key=other type=remote status=failed",
      R"({"type":"step_finish","sessionID":7,"part":{"tokens":{"input":5}}})",
      R"({"type":"step_finish","sessionID":"ses_a","part":{"tokens":{"input":"5"}}})",
      R"([1,2])",
  });
  // One of the lines carries the usable id ses_a beside a token count written as text. The id
  // stays empty, so a line is taken as a whole or not at all.
  EXPECT_EQ(state.sessionID, "");
  EXPECT_FALSE(state.progressed);
  // The warning names the server key `other`, so it says nothing about pallmark.
  EXPECT_FALSE(state.pallmark.has_value());
  EXPECT_FALSE(state.usage.has_value());
  // A tool's input is the model's: a number where text was expected is no
  // reason to lose the event.
  const auto tolerant = ObserveOpencode(
      {R"({"type":"tool_use","sessionID":"ses_b","part":{"tool":"pallmark_set_todo_agent","state":{"status":"completed","input":{"id":"7","agent":5,"model":["m"]}}}})"});
  // The id is kept, while the number given as agent and the array given as model each become empty
  // text.
  EXPECT_EQ(tolerant.records, (std::vector<AgentRecord>{{"7", "", ""}}));
}

TEST(OpencodeObserverTest, RateLimitResetFromTheHeaders) {
  // 2027-01-02 20:18:57.016 UTC, the moment from which relative waits count. The dated headers
  // below lie after it.
  const Clock::time_point at = Clock::time_point(1798921137016ms);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Clock::time_point> reset;
  };
  // Relative values are added to `at`, absolute ones replace it. x-ratelimit-reset comes in both
  // forms: 60 is a wait, while 1798925000 is a Unix time about 64 minutes after `at`. In the
  // "durations" row the waits are 0 s, 90 s and 360.5 s, and the longest wins. Header names match
  // in either case, and a value that cannot be read counts as absent.
  const Case cases[] = {
      {"none", {{"content-type", "application/json"}}, std::nullopt},
      {"seconds", {{"Retry-After", "120"}}, at + 120s},
      {"milliseconds", {{"retry-after-ms", "1500"}}, at + 1500ms},
      {"HTTP date",
       {{"retry-after", "Sat, 02 Jan 2027 21:00:00 GMT"}},
       Clock::time_point(
           std::chrono::sys_days(std::chrono::year(2027) / 1 / 2) + 21h)},
      // The latest of the limits named: work goes on once all reset.
      {"durations",
       {{"retry-after", "0"},
        {"x-ratelimit-reset-requests", "1m30s"},
        {"x-ratelimit-reset-tokens", "6m0.5s"}},
       at + 6min + 500ms},
      {"milliseconds duration",
       {{"x-ratelimit-reset-tokens", "20ms"}},
       at + 20ms},
      {"unix seconds",
       {{"x-ratelimit-reset", "1798925000"}},
       Clock::time_point(1798925000s)},
      {"seconds from now", {{"x-ratelimit-reset", "60"}}, at + 60s},
      {"RFC 3339",
       {{"anthropic-ratelimit-tokens-reset", "2027-01-02T22:00:00Z"}},
       Clock::time_point(
           std::chrono::sys_days(std::chrono::year(2027) / 1 / 2) + 22h)},
      {"unreadable",
       {{"retry-after", "soon"}, {"x-ratelimit-reset-requests", "1x"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opencode::RateLimitReset(c.headers, at), c.reset);
  }
}

// A fresh session gets a title and no --dir, although a folder is passed; the prompt is not among
// the arguments.
TEST(OpencodeLaunchTest, ArgumentsAndSessionIDs) {
  LaunchSpec spec;
  spec.Prompt = "Work the AI tasks now.";
  EXPECT_EQ(opencode::launchArgs(spec, "/w"),
            (std::vector<std::string>{"run",
                                      "--format",
                                      "json",
                                      "--print-logs",
                                      "--log-level",
                                      "WARN",
                                      "--title",
                                      std::string(opencode::kTitle)}));
  // The same spec, now resuming: -s and --dir take the place of --title, and the extra arguments
  // come last.
  spec.Model = "fake/fake-model";
  spec.Effort = "high";
  spec.Resume = "ses_d27f421a9ffeWFA8y17QbCRfN4";
  spec.ExtraArgs = {"--auto"};
  EXPECT_EQ(opencode::launchArgs(spec, "/w/7"),
            (std::vector<std::string>{"run",
                                      "--format",
                                      "json",
                                      "--print-logs",
                                      "--log-level",
                                      "WARN",
                                      "-m",
                                      "fake/fake-model",
                                      "--variant",
                                      "high",
                                      "-s",
                                      "ses_d27f421a9ffeWFA8y17QbCRfN4",
                                      "--dir",
                                      "/w/7",
                                      "--auto"}));

  const opencode::Opencode tool;
  EXPECT_TRUE(tool.ResumableSessionID("ses_d27f421a9ffeWFA8y17QbCRfN4"));
  // A usable id is "ses_" and 26 letters or digits. Among these are one with 25, one with 27, one
  // with a hyphen inside, and one starting with a dash, which a command line could take for an
  // option.
  for (const char* bad : {"",
                          "ses_",
                          "ses_d27f421a9ffeWFA8y17QbCRfN",
                          "ses_d27f421a9ffeWFA8y17QbCRfN4x",
                          "ses_d27f421a9ffeWFA8y17QbC-fN4",
                          "SES_d27f421a9ffeWFA8y17QbCRfN4",
                          " ses_d27f421a9ffeWFA8y17QbCRfN4",
                          "-s_d27f421a9ffeWFA8y17QbCRfN4",
                          "720305c3-b6b5-4c5f-9db7-fc1f5efddaea"}) {
    EXPECT_FALSE(tool.ResumableSessionID(bad)) << bad;
  }
  // There is no registration command to run, even with an address and a token given.
  EXPECT_TRUE(tool.MCPRegisterCommand("http://x", "t").empty());
}

TEST(OpencodeLaunchTest, TheUsersConfiguredModel) {
  struct Case {
    const char* text;
    std::string model;
  };
  // Comments and a trailing comma are accepted, but "//" inside a string stays part of the value.
  // A nested "model" or the key "small_model" does not count, and a value of another type or
  // unreadable text gives an empty string.
  const Case cases[] = {
      {R"({"model": "anthropic/claude-sonnet-4-5"})",
       "anthropic/claude-sonnet-4-5"},
      {"{\n  // the one I use\n  \"model\": \"a/b\", /* also: c/d */\n}\n",
       "a/b"},
      {R"({"provider": {"x": {"model": "no/top"}}, "small_model": "s/m"})", ""},
      {R"({"model": "with // inside/a"})", "with // inside/a"},
      {R"({"model": 5})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(opencode::configuredModel(c.text), c.model);
  }
  // The provider is what stands before the first slash, so "openrouter/a/b" gives "openrouter".
  // Without a slash, or with nothing before it, the result is empty.
  EXPECT_EQ(opencode::providerOf("fake/fake-model"), "fake");
  EXPECT_EQ(opencode::providerOf("openrouter/a/b"), "openrouter");
  EXPECT_EQ(opencode::providerOf("bare"), "");
  EXPECT_EQ(opencode::providerOf("/x"), "");
}

}  // namespace
}  // namespace pm::harness
