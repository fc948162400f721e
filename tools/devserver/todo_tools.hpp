#pragma once

#include "util/json.hpp"

#include <string>
#include <string_view>

#include "devserver/store.hpp"

// The MCP tools the Pallmark server offers over the account's todos.
namespace pm::devserver {

// Who is calling: the worker's stateless requests, or a harness over an MCP
// session opened with initialize.
struct Caller {
  bool session = false;
  std::string mcp_session;
  std::string client_name;  // clientInfo.name of the session
};

// One content block of a tool result.
struct ToolContent {
  std::string type = "text";  // "text", "image" or "resource"
  std::string text;           // text
  std::string data;           // image / resource: base64
  std::string mime_type;
  std::string uri;  // resource
};

struct ToolResult {
  bool is_error = false;
  std::vector<ToolContent> content;
};

// Writes the tools/list result: {"tools":[{name, description, inputSchema}]}.
void WriteToolList(json::Writer& w);

// Runs tool `name` with `arguments` (an object, or null for none) against
// `store`. Unknown tools and bad arguments give a result with is_error set.
ToolResult CallTool(Store& store,
                    const Caller& caller,
                    std::string_view name,
                    const json::Value& arguments);

// The names of the tools, in the order tools/list gives them.
const std::vector<std::string>& ToolNames();

}  // namespace pm::devserver
