#pragma once

// The development programs of tools/ as this suite's tests start them: on
// 127.0.0.1, each on a port of its own that it reports through a file.

#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pm::test {

// A program started for one test with `--port-file <dir>/<name>.port` added
// to `argv`; asked to stop (SIGTERM) and waited for at destruction.
class LoopbackProgram {
 public:
  // port() is -1, with a test failure recorded, when it does not come up.
  LoopbackProgram(const TempDir& dir,
                  const std::string& name,
                  std::vector<std::string> argv);
  ~LoopbackProgram();
  LoopbackProgram(const LoopbackProgram&) = delete;
  LoopbackProgram& operator=(const LoopbackProgram&) = delete;

  [[nodiscard]] long port() const { return port_; }
  [[nodiscard]] std::string URL() const;
  // Asks it to stop and waits up to `limit`; false when it did not end.
  bool Stop(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Child> child_;
  long port_ = -1;
};

// The scripted model backend playing `script`, logging to <dir>/model.log.
std::unique_ptr<LoopbackProgram> StartModelBackend(
    const TempDir& dir, const nlohmann::json& script);

// The requests the model backend logged to <dir>/model.log, in order.
std::vector<nlohmann::json> ModelRequests(const TempDir& dir);

}  // namespace pm::test
