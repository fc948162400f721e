#pragma once

#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cmds_process.hpp"

// What the setup, status and prompt tests share: a throwaway user and a
// scripted Pallmark server on 127.0.0.1.
namespace pm::test {

// The agent token the server accepts.
inline constexpr const char* kCmdsToken = "pmat_good-token";

// The Pallmark client API as the commands use it: settings and run listing
// for the accepted token (401 otherwise), and the harness report.
class CmdsServer {
 public:
  CmdsServer();

  [[nodiscard]] std::string URL() const { return http.URL(); }

  // Replies; change them before the program runs.
  void SetToken(std::string token);
  void SetSettings(int status, std::string body);
  void SetRuns(int status, std::string body);
  void SetHarnesses(int status, std::string body);

  // Requests so far whose path (query included) starts with `prefix`.
  [[nodiscard]] std::vector<RecordedRequest> RequestsTo(
      const std::string& prefix) const;

 private:
  Reply Answer(const RecordedRequest& req);

  std::mutex mu_;
  std::string token_ = kCmdsToken;
  Reply settings_{200, R"({"pre_prompt":"","harness":"","model":""})"};
  Reply runs_{200, R"({"runs":[]})"};
  Reply harnesses_{200, "{}"};

 public:
  // Last, so that it is destroyed first: its connection threads answer from
  // the replies above until its destructor has joined them.
  HttpTestServer http;
};

// A throwaway user: home folder, configuration folder, an empty folder as
// the whole search path, and UTC as the time zone. No proxy settings reach
// the program.
class CmdsTest : public ::testing::Test {
 protected:
  CmdsTest();

  // The environment for the program, with `path` as its search path (empty:
  // the empty folder) and `tz` as its zone.
  [[nodiscard]] CmdsEnv Env(const std::string& path = "",
                            const std::string& tz = "UTC") const;
  // The default configuration file of this user.
  [[nodiscard]] std::string DefaultConfig() const;
  // Writes a configuration file at `path`: `server_url` (empty: the
  // scripted server), `token` as JSON text, workspace "ws" in the temporary
  // folder, and `extra_members` (each starting with ",\n").
  void WriteConfig(const std::string& path,
                   const std::string& token = kCmdsToken,
                   const std::string& extra_members = "",
                   const std::string& server_url = "") const;

  TempDir tmp;
  std::string home;
  std::string xdg;
  std::string empty_bin;
  std::string work;
  CmdsServer server;
};

// The folder of the pinned Claude Code command-line tool that the project's
// bootstrap installs, or empty when it is not there.
std::string ClaudeBinDir();

// `text` with each "\r\n" turned into "\n" (terminal output).
std::string WithoutCarriageReturns(const std::string& text);

}  // namespace pm::test
