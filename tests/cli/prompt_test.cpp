/*
 * Runs the client's prompt command as a child process and compares its exit status, standard
 * output and standard error with exact text. The command prints the routine, with the account's
 * pre-prompt in front when the settings request yields one. If the configuration or the settings
 * can't be had, it still prints the routine and ends with status 0, and two notes on standard
 * error say why. The fixture supplies a scripted HTTP server, a temporary directory and the
 * child's environment, so each test first arranges the file and the reply, then starts the client.
 */
#include "config/config.hpp"
#include "workspace/routine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cmds_fixture.hpp"

namespace pm::test {
namespace {

// Ends with a line feed because the tests below compare standard error to its last byte.
constexpr const char* kSecondNote =
    "note: showing the built-in routine — a configured account pre-prompt "
    "would precede it\n";

class PromptTest : public CmdsTest {
 protected:
  // Taken from the library instead of copied here, so a change to the routine's text needs no
  // change in these tests.
  [[nodiscard]] std::string Routine() const {
    return std::string(workspace::BuiltinRoutine());
  }
};

TEST_F(PromptTest, DefaultPrintsTheRoutineWithoutConfigOrNetwork) {
  // No configuration file exists and nothing would answer.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"prompt", "--default"},
           {"prompt", "-default", "--config", tmp.File("none.json")},
           {"prompt", "--default=true", "extra", "words"}}) {
    SCOPED_TRACE(args.back());
    const ChildResult r = RunClientWithInput(args, "", Env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Routine());
    EXPECT_EQ(r.err, "");
  }
  // Checked after the loop, so one count covers the three runs.
  EXPECT_EQ(server.http.RequestCount(), 0u);
}

TEST_F(PromptTest, PrePromptPrecedesTheRoutine) {
  const std::string cfg = tmp.File("config.json");
  WriteConfig(cfg);
  // In the raw string, \n stays a JSON escape of two characters. The client has to decode it into
  // the real line feed expected below.
  server.SetSettings(
      200, R"({"pre_prompt":"Be brief.\nUse British spelling.","model":"x"})");
  const ChildResult r =
      RunClientWithInput({"prompt", "--config", cfg}, "", Env());
  EXPECT_EQ(r.status, 0);
  // The pre-prompt has no line feed at its end, so the client must add two to leave a blank line
  // before the routine.
  EXPECT_EQ(r.out, "Be brief.\nUse British spelling.\n\n" + Routine());
  EXPECT_EQ(r.err, "");
  const auto reqs = server.RequestsTo("/api/client/settings");
  // Must stop the test on failure, as the next check indexes the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"),
            std::string("Bearer ") + kCmdsToken);
}

TEST_F(PromptTest, EmptyPrePromptPrintsTheRoutineAlone) {
  // The default configuration location is used without --config.
  WriteConfig(DefaultConfig());
  // An empty text, an absent member and a null reply all mean that there is no pre-prompt. None of
  // them is an error, so no note is printed.
  for (const char* body : {R"({"pre_prompt":""})", "{}", "null"}) {
    SCOPED_TRACE(body);
    server.SetSettings(200, body);
    const ChildResult r = RunClientWithInput({"prompt"}, "", Env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Routine());
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PromptTest, MissingConfigFallsBackWithNotes) {
  const std::string cfg = tmp.File("none.json");
  // Loads the same absent file in the test process to learn the library's message, which the
  // client must then repeat word for word.
  auto load = config::Load(cfg);
  ASSERT_FALSE(load);
  const ChildResult r =
      RunClientWithInput({"prompt", "--config", cfg}, "", Env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Routine());
  EXPECT_EQ(r.err,
            "note: no readable config: " + load.error().Message() + "\n" +
                kSecondNote);
  // The comparison above would accept whatever message the library gives, so the hint about setup
  // is pinned here.
  EXPECT_NE(r.err.find("(run \"pm-client setup\" first?)"), std::string::npos);
}

TEST_F(PromptTest, InvalidConfigFallsBackWithNotes) {
  // Readable, well-formed JSON, so it is the check of the URL's scheme that rejects it.
  const std::string cfg = tmp.Write("bad.json", R"({"server_url":"ftp://x"})");
  const ChildResult r =
      RunClientWithInput({"prompt", "--config", cfg}, "", Env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Routine());
  EXPECT_EQ(r.err,
            "note: no readable config: config " + cfg +
                ": server_url must start with http:// or https://\n" +
                kSecondNote);
}

TEST_F(PromptTest, UnfetchableSettingsFallBackWithNotes) {
  const std::string cfg = tmp.File("config.json");
  struct Case {
    const char* name;
    // Run inside the loop, not while the table is built, because the cases overwrite the same file
    // and the same scripted reply.
    std::function<void()> arrange;
    std::string reason;  // empty: only the start is checked
  };
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  const Case cases[] = {
      {"wrong token",
       [&] { WriteConfig(cfg, "pmat_wrong"); },
       "GET /api/client/settings: invalid agent token (HTTP 401)"},
      {"server error",
       [&] {
         WriteConfig(cfg);
         server.SetSettings(503, "");
       },
       "GET /api/client/settings: HTTP 503"},
      {"reply not JSON",
       [&] {
         WriteConfig(cfg);
         server.SetSettings(200, "<html>");
       },
       ""},
      {"server down", [&] { WriteConfig(cfg, kCmdsToken, "", down); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The server lives through all cases, so its count is compared with the value just before this
    // run.
    const std::size_t before = server.http.RequestCount();
    const ChildResult r =
        RunClientWithInput({"prompt", "--config", cfg}, "", Env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Routine());
    const std::string start = "note: could not fetch the account pre-prompt: ";
    if (!c.reason.empty()) {
      EXPECT_EQ(r.err, start + c.reason + "\n" + kSecondNote);
    } else {
      // For these cases the reason's wording is left open; only the frame around it is fixed.
      EXPECT_TRUE(r.err.starts_with(start)) << r.err;
      EXPECT_TRUE(r.err.ends_with(std::string("\n") + kSecondNote)) << r.err;
      // Two lines: the first note and the second.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    // The std::string makes this a comparison of text, not of two pointers. The case left out
    // talks to another port, so this server's count says nothing about it.
    if (c.name != std::string("server down")) {
      // One attempt, no retries.
      EXPECT_EQ(server.http.RequestCount(), before + 1);
    }
  }
}

TEST_F(PromptTest, FlagErrorEndsWithStatus2) {
  const ChildResult r = RunClientWithInput({"prompt", "--verbose"}, "", Env());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The flag is reported with one dash although two were typed.
  EXPECT_EQ(r.err,
            "flag provided but not defined: -verbose\n"
            "Usage of prompt:\n"
            "  -config string\n"
            "    \tconfig file location\n"
            "  -default\n"
            "    \tprint only the built-in pm-fix-todos routine\n");
}

}  // namespace
}  // namespace pm::test
