#pragma once

#include "platform/http.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Stateless JSON-RPC 2.0 tool calls to the Pallmark server's MCP endpoint
// (POST /api/mcp): no handshake, no session, one JSON object per reply.
// Nothing here retries or logs.
namespace pm::mcp {

// The longest reply with status 200 that is read; a longer one fails with
// platform::ReplyTooLarge ("POST <url>: reply larger than 16777216 bytes").
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
// The most of any other reply's body that is read and quoted.
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;

// The text of a tools/call reply with `status` and `body`: "mcp: HTTP
// <status>: <start of body>" for any status but 200, "mcp: decode response:
// <cause>" for a body that is not the JSON-RPC envelope (an event stream, an
// HTML page), "mcp: <message>" for a JSON-RPC error, "mcp: empty result",
// "mcp: tool error: <text>"; otherwise the text of the first content element.
util::Result<std::string> ReadToolReply(int status, std::string_view body);

// One AI todo as list_todos returns it (decoded only).
struct Todo {
  std::string ID;              // id
  std::string Title;           // title
  std::string Status;          // status: new, in_progress, blocked, review...
  bool AITask = false;         // ai_task
  bool Plan = false;           // ai_plan
  bool Ready = false;          // ai_ready
  std::string AIHarness;       // ai_harness: empty means the account setting
  std::string AIModel;         // ai_model: empty means the account setting
  std::string AIEffort;        // ai_effort: empty means the account setting
  std::string AgentSessionID;  // agent_session_id: session recorded earlier
};

// Fills `out` from one JSON object (null leaves it empty).
util::Status Decode(const json::Value& v, Todo& out);

// The MCP client. Not changed after construction; every method is const and
// safe to call from many threads at once.
class Client {
 public:
  // BaseURL is `server_url` without its trailing '/' characters; HTTP is a
  // client of its own with a 30-second overall time-out per request.
  Client(const std::string& server_url, std::string token);
  // The same with a given transport.
  Client(const std::string& server_url,
         std::string token,
         std::shared_ptr<platform::HttpClient> http);

  std::string BaseURL;
  std::string Token;
  std::shared_ptr<platform::HttpClient> HTTP;

  // One tools/call of `tool` with `arguments` (a JSON object; its keys are
  // written sorted). Returns the text of the first content element. Errors:
  // "mcp: HTTP <status>: <start of body>" for any status but 200 (at most
  // kMaxErrorBodyBytes of it are read), platform::ReplyTooLarge for a reply
  // over kMaxReplyBytes, "mcp: decode response: <cause>", "mcp: <message>"
  // for a JSON-RPC error, "mcp: empty result", "mcp: tool error: <text>";
  // transport failures come back as the transport forms them.
  [[nodiscard]] util::Result<std::string> callTool(
      const util::Context& ctx,
      std::string_view tool,
      const json::Value& arguments) const;

  // The AI todos marked ready (list_todos with ai_only true), in the server's
  // order. A text that is not the expected JSON gives
  // "mcp: parse todos: <cause>".
  [[nodiscard]] util::Result<std::vector<Todo>> ListAITodos(
      const util::Context& ctx) const;

  // Records a run's harness session on a todo (set_todo_agent); agent and
  // model are sent only when non-empty, the session id always.
  [[nodiscard]] util::Status SetTodoAgent(const util::Context& ctx,
                                          std::string_view todo_id,
                                          std::string_view session_id,
                                          std::string_view agent,
                                          std::string_view model) const;
  // Sets a todo's status (set_todo_status: new, in_progress, blocked,
  // review); the tool's refusal comes back as "mcp: tool error: <text>".
  [[nodiscard]] util::Status SetTodoStatus(const util::Context& ctx,
                                           std::string_view todo_id,
                                           std::string_view status) const;
  // Adds a note for the todo's owner (add_todo_note).
  [[nodiscard]] util::Status AddTodoNote(const util::Context& ctx,
                                         std::string_view todo_id,
                                         std::string_view text) const;
};

}  // namespace pm::mcp
