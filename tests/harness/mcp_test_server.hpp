#pragma once

// A minimal Pallmark MCP endpoint on loopback for runs of the real Claude
// Code tool: JSON-RPC over HTTP POST at /api/mcp with a bearer token, the
// tools set_todo_agent and list_todos, and a record of every call.

#include "support/http_test_server.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace pm::test {

class McpTestServer {
 public:
  explicit McpTestServer(std::string token);
  McpTestServer(const McpTestServer&) = delete;
  McpTestServer& operator=(const McpTestServer&) = delete;

  // http://127.0.0.1:PORT (no path).
  [[nodiscard]] std::string BaseURL() const;
  // The JSON-RPC methods received, in order.
  std::vector<std::string> Methods();
  // The `params` of each tools/call, in order.
  std::vector<nlohmann::json> ToolCalls();

 private:
  Reply Handle(const RecordedRequest& req);

  std::string token_;
  std::mutex mu_;
  std::vector<std::string> methods_;
  std::vector<nlohmann::json> calls_;
  // Last, so it stops before what its handler uses goes away.
  HttpTestServer server_;
};

}  // namespace pm::test
