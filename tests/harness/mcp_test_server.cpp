/*
 * Serves a small JSON-RPC endpoint and remembers what it was asked. The handler set in the
 * constructor filters by path and HTTP method, then Handle checks the bearer token, parses the
 * body, records the message and builds the reply. The recorded lists are guarded by mu_, and
 * Methods and ToolCalls return copies, so a test can look at them while the server is still
 * answering.
 */
#include "harness/mcp_test_server.hpp"

namespace pm::test {
namespace {

using nlohmann::json;

// The schema names no required properties, so a client may leave out any argument.
json Tool(const char* name, const char* description, json properties) {
  return {{"name", name},
          {"description", description},
          {"inputSchema",
           {{"type", "object"}, {"properties", std::move(properties)}}}};
}

}  // namespace

McpTestServer::McpTestServer(std::string token) : token_(std::move(token)) {
  server_.SetHandler([this](const RecordedRequest& req) {
    if (req.target != "/api/mcp") {
      return Reply{404, "", ""};
    }
    // No server-to-client stream: the tool falls back to plain requests.
    if (req.method != "POST") {
      return Reply{405, "", ""};
    }
    return Handle(req);
  });
}

std::string McpTestServer::BaseURL() const { return server_.URL(); }

std::vector<std::string> McpTestServer::Methods() {
  std::lock_guard<std::mutex> lock(mu_);
  return methods_;
}

std::vector<json> McpTestServer::ToolCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

Reply McpTestServer::Handle(const RecordedRequest& req) {
  if (req.Header("Authorization") != "Bearer " + token_) {
    return Reply{401, R"({"error":"invalid token"})"};
  }
  // With exceptions off, malformed text gives a discarded value, which is not an object either, so
  // it gets the same 400 as a JSON array or a bare number.
  const json msg = json::parse(req.body, nullptr, false);
  if (!msg.is_object()) {
    return Reply{400, "", ""};
  }
  const std::string method = msg.value("method", "");
  {
    // Recording comes before the reply is chosen, so notifications and unknown methods are listed
    // too, while requests refused with 401 or 400 are not.
    std::lock_guard<std::mutex> lock(mu_);
    methods_.push_back(method);
    if (method == "tools/call") {
      calls_.push_back(msg.value("params", json::object()));
    }
  }
  if (!msg.contains("id")) {
    return Reply{202, "", ""};  // a notification
  }
  json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  if (method == "initialize") {
    const json params = msg.value("params", json::object());
    // The client's own protocol version is echoed back; the fixed date is used only when the
    // client sends none.
    reply["result"] = {
        {"protocolVersion", params.value("protocolVersion", "2025-03-26")},
        {"capabilities", {{"tools", json::object()}}},
        {"serverInfo", {{"name", "pallmark-test"}, {"version", "0"}}}};
  } else if (method == "tools/list") {
    const json id_prop = {{"type", "string"}};
    reply["result"] = {
        {"tools",
         json::array(
             {Tool("set_todo_agent",
                   "Record the agent working a todo.",
                   {{"id", id_prop}, {"agent", id_prop}, {"model", id_prop}}),
              Tool("list_todos",
                   "List the todos.",
                   {{"ai_only", {{"type", "boolean"}}}})})}};
  } else if (method == "tools/call") {
    reply["result"] = {
        {"content", json::array({{{"type", "text"}, {"text", "ok"}}})},
        {"isError", false}};
  } else if (method == "ping") {
    reply["result"] = json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found"}};
  }
  return Reply{200, reply.dump()};
}

}  // namespace pm::test
