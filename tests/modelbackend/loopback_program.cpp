/*
 * Runs a helper program as a child process for a test, learns its port from a file the program is
 * told to write, and stops it on request or at destruction. StartModelBackend starts one such
 * program with a script and a log path; ModelRequests reads that log back, so both need the same
 * TempDir.
 */
#include "loopback_program.hpp"

#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

namespace pm::test {

using namespace std::chrono_literals;

LoopbackProgram::LoopbackProgram(const TempDir& dir,
                                 const std::string& name,
                                 std::vector<std::string> argv) {
  const std::string port_file = dir.File(name + ".port");
  // A program started again in the same folder must not be taken for the
  // one before it.
  std::error_code ec;
  std::filesystem::remove(port_file, ec);
  argv.insert(argv.end(), {"--port-file", port_file});
  child_ = Child::Start({.argv = argv});
  // Here child_ stays null and port_ stays -1, so a later Stop() has nothing to do and returns
  // true.
  if (child_ == nullptr) {
    ADD_FAILURE() << argv.front() << " did not start";
    return;
  }
  port_ = ReadNumberFile(port_file, 10s);
  EXPECT_GT(port_, 0) << argv.front() << " did not come up:\n"
                      << child_->Output();
}

LoopbackProgram::~LoopbackProgram() { Stop(30s); }

std::string LoopbackProgram::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

bool LoopbackProgram::Stop(std::chrono::milliseconds limit) {
  if (child_ == nullptr) {
    return true;
  }
  child_->Send(platform::Signal::kTerminate);
  const bool ended = child_->Wait(limit).has_value();
  // The child is dropped even when the wait ran out, so a second Stop(), the destructor's
  // included, returns true at once.
  child_.reset();
  return ended;
}

std::unique_ptr<LoopbackProgram> StartModelBackend(
    const TempDir& dir, const nlohmann::json& script) {
  return std::make_unique<LoopbackProgram>(
      dir,
      "model",
      std::vector<std::string>{PM_MODEL_BACKEND_BIN,
                               "--script",
                               dir.Write("script.json", script.dump()),
                               "--log",
                               dir.File("model.log")});
}

std::vector<nlohmann::json> ModelRequests(const TempDir& dir) {
  std::vector<nlohmann::json> all;
  std::istringstream in(dir.Read("model.log"));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not whole JSON comes back discarded and is skipped.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) {
      all.push_back(std::move(entry));
    }
  }
  return all;
}

}  // namespace pm::test
