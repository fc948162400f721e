// Commands that never talk to a server start without the HTTP and TLS
// stack: the loader's own trace of what it maps shows neither libcurl nor
// libcrypto, while a command that makes a request maps both at its first.
#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::integration {
namespace {

using namespace std::chrono_literals;

// The program's output with the loader's trace of each library it maps
// ("file=<soname> ...").
std::string MappedTrace(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PM_CLIENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const test::ChildResult ran =
      test::RunChild({.argv = argv, .env = {{"LD_DEBUG", "files"}}}, 60s);
  EXPECT_TRUE(ran.started);
  return ran.out;
}

TEST(StartupTest, OfflineCommandsMapNoHttpStack) {
  test::TempDir tmp;
  const std::string config =
      tmp.Write("config.json",
                "{\"server_url\": \"http://127.0.0.1:9\", \"token\": \"t\", "
                "\"workspace\": \"" +
                    tmp.path().string() + "\"}\n");
  const std::vector<std::vector<std::string>> offline = {
      {"version"},
      {"prompt", "--default"},
      {"interval", "--config", config},
      {"auto-update", "--config", config},
      {"-h"},
      {"no-such-command"},
  };
  for (const auto& args : offline) {
    SCOPED_TRACE(args.front());
    const std::string trace = MappedTrace(args);
    EXPECT_NE(trace.find("file=libc.so.6"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("file=libcurl"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("file=libcrypto"), std::string::npos) << trace;
  }

  // The first request opens the stack (and fails here: nothing listens).
  const std::string online =
      MappedTrace({"update", "--check", "--server", "http://127.0.0.1:9"});
  EXPECT_NE(online.find("file=libcurl.so.4"), std::string::npos) << online;
}

}  // namespace
}  // namespace pm::integration
