/*
 * Runs the built pm-devserver and pm-model-backend programs as child processes and judges them by
 * exit status and output. Invocations that should fail go through RunChild, which waits for the
 * exit. The serving test starts a child, learns its port from the port file, makes one request,
 * then sends a signal and collects the result with Finish.
 */
#include "support/child.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <thread>

#include "devserver_fixture.hpp"

// The pm-devserver program: its flags, the port file and a clean stop.
namespace pm::devserver::test {
namespace {

using pm::test::Child;
using pm::test::ChildResult;

std::string DemoSeed() {
  return pm::test::SourcePath("tools/devserver/seed/demo.json");
}

// Takes the list by value, so the program path goes in front of a copy: {"--port", "0"} becomes
// {PM_DEVSERVER_BIN, "--port", "0"}.
std::vector<std::string> Argv(std::vector<std::string> args) {
  args.insert(args.begin(), PM_DEVSERVER_BIN);
  return args;
}

TEST(ProgramTest, BadInvocationsFailWithAMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  // Mistakes on the command line exit with 2, paths that do not exist with 1. Rows that are not
  // about --token itself pass one, so that its absence is not what fails.
  const Case cases[] = {
      {"no token", {"--port", "0"}, 2, "--token is required"},
      {"all interfaces",
       {"--token", "t", "--listen", "0.0.0.0"},
       2,
       "loopback"},
      {"LAN address",
       {"--token", "t", "--listen", "192.168.1.10"},
       2,
       "loopback"},
      {"port out of range",
       {"--token", "t", "--port", "70000"},
       2,
       "invalid port"},
      {"unknown flag", {"--token", "t", "--verbose"}, 2, "unknown flag"},
      {"flag without value", {"--token"}, 2, "needs a value"},
      {"missing seed",
       {"--token", "t", "--seed", "/nonexistent/seed.json"},
       1,
       "seed"},
      {"missing downloads",
       {"--token", "t", "--downloads", "/nonexistent/dl"},
       1,
       "downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = pm::test::RunChild({.argv = Argv(c.args), .only_env = true},
                                       std::chrono::seconds(60));
    EXPECT_EQ(r.status, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

TEST(ProgramTest, ServesTheSeedAndStopsCleanlyOnEachSignal) {
  // Each signal gets a fresh child and directory, so a port file from the first round cannot be
  // read in the second.
  for (bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt ? "interrupt" : "terminate");
    pm::test::TempDir dir;
    const std::string port_file = dir.File("port");
    auto child = Child::Start({.argv = Argv({"--token",
                                             "demo-token",
                                             "--port",
                                             "0",
                                             "--port-file",
                                             port_file,
                                             "--seed",
                                             DemoSeed(),
                                             "--log"}),
                               .only_env = true});
    ASSERT_NE(child, nullptr);
    std::string port_text;
    // Waits up to about 30 seconds. Empty text counts as not written yet.
    for (int i = 0; i < 3000 && port_text.empty(); ++i) {
      port_text = pm::test::ReadFile(port_file);
      if (port_text.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_FALSE(port_text.empty());
    // The loop stops at the first text it sees. The newline comes last, so it shows that the
    // number is whole and not, say, 80 out of 8080.
    ASSERT_EQ(port_text.back(), '\n');
    int port = std::stoi(port_text);

    {
      // The inner block closes the client before the signal is sent, so no idle connection is left
      // open during the stop.
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(30));
      auto res = client.Get("/api/client/settings",
                            {{"Authorization", "Bearer demo-token"}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_NE(res->body.find("\"pre_prompt\""), std::string::npos);
    }

    child->Send(interrupt ? platform::Signal::kInterrupt
                          : platform::Signal::kTerminate);
    ChildResult r = child->Finish(std::chrono::seconds(60));
    EXPECT_FALSE(r.timed_out);
    // Status 0 means that the program handled the signal and returned normally instead of being
    // killed by it.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find("listening on http://127.0.0.1:" + std::to_string(port)),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("GET /api/client/settings 200"), std::string::npos)
        << r.out;
    // The temporary directory still exists here, so it was the program that removed the file.
    EXPECT_FALSE(std::filesystem::exists(port_file));
  }
}

// pm-model-backend takes --port as a number from 0 to 65535; anything else
// is a usage error with status 2, never an exception that aborts it.
TEST(ModelBackendProgramTest, PortThatIsNoPortIsAUsageError) {
  pm::test::TempDir dir;
  // A valid script, so that the port is the only thing wrong with the command line.
  const std::string script = dir.Write("script.json", R"({"turns":[]})");
  // "12ab" begins with a number and must still be refused whole; 70000 and -1 are numbers outside
  // the range.
  for (const char* port : {"eighty", "", "12ab", "70000", "-1"}) {
    SCOPED_TRACE(port);
    ChildResult r = pm::test::RunChild(
        {.argv = {PM_MODEL_BACKEND_BIN, "--script", script, "--port", port},
         .only_env = true},
        std::chrono::seconds(60));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("usage: pm-model-backend"), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace pm::devserver::test
