// The fixture of the tests that run a real agent tool offline: a throwaway
// folder, the scripted model backend and the development server started in
// it, the environment the tool runs in, and what the programs recorded. Each
// tool's fixture derives from it and adds its own home and configuration.
#pragma once

#include "support/child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace pm::test {

class RealToolTest : public ::testing::Test {
 protected:
  // Fails the test when no executable is at `path`: `what`, which the
  // project's bootstrap installs under .cache/<cache> and the variable
  // `variable` may name instead.
  static void RequireTool(const std::string& path,
                          const std::string& what,
                          const std::string& cache,
                          const std::string& variable);

  // Ends the environment first, then the programs started.
  void TearDown() override;

  // Starts the model backend with the script `script` (its file's text),
  // logging every request to model.log. Returns its port, or -1 with a
  // failure added.
  long StartModelBackend(const std::string& script);

  // Starts the development server with one new AI todo, 7, accepting
  // `token`. The port is in server_port_.
  void StartServer(const std::string& token);

  // Starts `program` with `args` and --port-file `port_file` in the folder,
  // kept in `child`. Returns the port it wrote, or -1 with a failure added.
  long StartProgram(const std::string& program,
                    std::vector<std::string> args,
                    const std::string& port_file,
                    std::unique_ptr<Child>& child);

  // The development server's whole state (GET /_dev/state).
  nlohmann::json ServerState() const;

  // The development server's MCP endpoint.
  std::string ServerURL() const;

  // The entries of model.log, one JSON object each (the backend may be
  // writing the last line right now: one cut short is left out).
  std::vector<nlohmann::json> ModelLog() const;

  // Every file below `root` whose bytes hold `text`.
  static std::vector<std::string> FilesHolding(const std::string& root,
                                               const std::string& text);

  TempDir dir_;
  std::unique_ptr<Child> backend_;
  std::unique_ptr<Child> server_;
  long server_port_ = 0;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace pm::test
