#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devserver/http_types.hpp"
#include "devserver/store.hpp"

// The MCP endpoint (/api/mcp) over streamable HTTP with JSON replies only:
// stateless tools/call as the worker sends it, and the handshake a harness
// performs (initialize, notifications, tools/list, tools/call, ping).
namespace pm::devserver {

// Protocol versions this server speaks; initialize echoes the client's when
// it is one of them, else answers the newest.
const std::vector<std::string>& SupportedProtocolVersions();

// Answers one request to /api/mcp whose bearer token was already accepted.
HttpReply ServeMcp(Store& store, const HttpRequest& req);

// The JSON-RPC method and, for tools/call, the tool name of an MCP request
// body (the first message of a batch); empty when they cannot be read.
struct McpPeek {
  std::string method;
  std::string tool;
};
McpPeek PeekMcp(std::string_view body);

}  // namespace pm::devserver
