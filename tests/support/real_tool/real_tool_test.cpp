/*
 * Starts the helper programs of a real-tool test, finds their ports and reads back what they
 * recorded. Both start functions go through StartProgram, which learns the port from a file the
 * program writes in the test's folder. The server's state is then asked for over HTTP, while the
 * model's requests are read from its log file.
 */
#include "support/real_tool/real_tool_test.hpp"

#include "platform/process.hpp"
#include "support/processes.hpp"

#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace pm::test {

using namespace std::chrono_literals;
using nlohmann::json;

void RealToolTest::RequireTool(const std::string& path,
                               const std::string& what,
                               const std::string& cache,
                               const std::string& variable) {
  if (::access(path.c_str(), X_OK) != 0) {
    // FAIL returns from this function only; a caller that must stop has to check for the fatal
    // failure itself.
    FAIL() << what << " is missing at " << path
           << " — run the project's bootstrap (it installs it under .cache/"
           << cache << ") or set " << variable;
  }
}

void RealToolTest::TearDown() {
  env_.reset();
  for (auto* child : {&backend_, &server_}) {
    // Null when the test never started that program. Wait kills a program that has not ended 30
    // seconds after the signal.
    if (*child) {
      (*child)->Send(platform::Signal::kTerminate);
      (*child)->Wait(30s);
    }
  }
}

long RealToolTest::StartModelBackend(const std::string& script) {
  return StartProgram(PM_MODEL_BACKEND_BIN,
                      {"--script",
                       dir_.Write("script.json", script),
                       "--log",
                       dir_.File("model.log")},
                      "model.port",
                      backend_);
}

void RealToolTest::StartServer(const std::string& token) {
  const json seed = {{"settings", json::object()},
                     {"todos",
                      {{{"id", "7"},
                        {"title", "a todo"},
                        {"status", "new"},
                        {"ai_task", true},
                        {"ai_ready", true}}}},
                     {"runs", json::array()}};
  server_port_ = StartProgram(
      PM_DEVSERVER_BIN,
      {"--token", token, "--seed", dir_.Write("seed.json", seed.dump())},
      "server.port",
      server_);
  ASSERT_GT(server_port_, 0);
}

long RealToolTest::StartProgram(const std::string& program,
                                std::vector<std::string> args,
                                const std::string& port_file,
                                std::unique_ptr<Child>& child) {
  args.insert(args.begin(), program);
  args.insert(args.end(), {"--port-file", dir_.File(port_file)});
  child = Child::Start({.argv = args});
  if (child == nullptr) {
    ADD_FAILURE() << program << " did not start";
    return -1;
  }
  // The file must not be left over from an earlier start in this folder, since its old number
  // would be taken at once. On a timeout this gives -1, and the child is kept so that its output
  // can be shown.
  const long port = ReadNumberFile(dir_.File(port_file), 10s);
  EXPECT_GT(port, 0) << program << " did not start:\n" << child->Output();
  return port;
}

json RealToolTest::ServerState() const {
  httplib::Client cli("127.0.0.1", static_cast<int>(server_port_));
  auto res = cli.Get("/_dev/state");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "GET /_dev/state failed";
    return json::object();
  }
  return json::parse(res->body);
}

std::string RealToolTest::ServerURL() const {
  return "http://127.0.0.1:" + std::to_string(server_port_) + "/";
}

std::vector<json> RealToolTest::ModelLog() const {
  std::vector<json> all;
  std::istringstream in(dir_.Read("model.log"));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not whole JSON, such as `{"a":1`, gives a discarded
    // value and is skipped.
    json entry = json::parse(line, nullptr, false);
    if (!entry.is_discarded()) {
      all.push_back(std::move(entry));
    }
  }
  return all;
}

std::vector<std::string> RealToolTest::FilesHolding(const std::string& root,
                                                    const std::string& text) {
  std::vector<std::string> found;
  // Linked folders are not entered by default, and a missing `root` throws. An empty `text`
  // matches every regular file.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() &&
        ReadFile(entry.path()).find(text) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

}  // namespace pm::test
