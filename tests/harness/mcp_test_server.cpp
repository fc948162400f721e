#include "harness/mcp_test_server.hpp"

#include <chrono>

namespace pm::test {
namespace {

using nlohmann::json;

json Tool(const char* name, const char* description, json properties) {
  return {{"name", name},
          {"description", description},
          {"inputSchema",
           {{"type", "object"}, {"properties", std::move(properties)}}}};
}

}  // namespace

McpTestServer::McpTestServer(std::string token) : token_(std::move(token)) {
  svr_.Post("/api/mcp",
            [this](const httplib::Request& req, httplib::Response& res) {
              Handle(req, res);
            });
  // No server-to-client stream: the tool falls back to plain requests.
  svr_.Get("/api/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
  });
  svr_.Delete("/api/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
  });
  port_ = svr_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  while (!svr_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

McpTestServer::~McpTestServer() {
  svr_.stop();
  thread_.join();
}

std::string McpTestServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> McpTestServer::Methods() {
  std::lock_guard<std::mutex> lock(mu_);
  return methods_;
}

std::vector<json> McpTestServer::ToolCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void McpTestServer::Handle(const httplib::Request& req,
                           httplib::Response& res) {
  if (req.get_header_value("Authorization") != "Bearer " + token_) {
    res.status = 401;
    res.set_content(R"({"error":"invalid token"})", "application/json");
    return;
  }
  const json msg = json::parse(req.body, nullptr, false);
  if (!msg.is_object()) {
    res.status = 400;
    return;
  }
  const std::string method = msg.value("method", "");
  {
    std::lock_guard<std::mutex> lock(mu_);
    methods_.push_back(method);
    if (method == "tools/call") {
      calls_.push_back(msg.value("params", json::object()));
    }
  }
  if (!msg.contains("id")) {
    res.status = 202;  // a notification
    return;
  }
  json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  if (method == "initialize") {
    const json params = msg.value("params", json::object());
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
  res.set_content(reply.dump(), "application/json");
}

}  // namespace pm::test
