#include "mcp/client.hpp"

#include "util/error.hpp"
#include "util/json_fields.hpp"
#include "util/strings.hpp"

#include <nlohmann/json.hpp>

namespace pm::mcp {
namespace {

// Handed to the HTTP client that the two-argument constructor makes; a client passed in from
// outside brings its own settings.
constexpr std::chrono::seconds kRequestTimeout{30};
// A reply is one JSON-RPC object; a longer one is refused rather than held.
// A failed reply is quoted only from its start.
constexpr platform::ReplyLimits kReplyLimits{.body = kMaxReplyBytes,
                                             .refusal = kMaxErrorBodyBytes};

// The reply envelope: result.content[].text, or error.message.
struct ToolContent {
  std::string Type;
  std::string Text;
};
// IsError marks a failure of the tool itself, told in the content text, as opposed to an RPCError,
// where the call as a whole was refused.
struct RPCResult {
  bool IsError = false;
  std::vector<ToolContent> Content;
};
struct RPCError {
  std::string Message;
};
// Both parts are optional so that a missing one can be told from an empty one; ReadToolReply
// relies on this to choose its outcome.
struct Envelope {
  std::optional<RPCResult> Result;
  std::optional<RPCError> Error;
};

// The tables are constants built from one another, so an inner table has to stand before the one
// that nests it.
constexpr auto kContentFields =
    json::Fields<ToolContent>("content",
                              json::Field{"type", &ToolContent::Type},
                              json::Field{"text", &ToolContent::Text});
constexpr auto kResultFields = json::Fields<RPCResult>(
    "rpcResult",
    json::Field{"isError", &RPCResult::IsError},
    json::Nested{"content", &RPCResult::Content, kContentFields});
constexpr auto kErrorFields = json::Fields<RPCError>(
    "rpcError", json::Field{"message", &RPCError::Message});
constexpr auto kEnvelopeFields = json::Fields<Envelope>(
    "rpcResponse",
    json::Nested{"result", &Envelope::Result, kResultFields},
    json::Nested{"error", &Envelope::Error, kErrorFields});

// Keys and member names differ in places, such as "ai_plan" for Plan and "ai_ready" for Ready, so
// a renamed member must keep its key here.
constexpr auto kTodoFields =
    json::Fields<Todo>("Todo",
                       json::Field{"id", &Todo::ID},
                       json::Field{"title", &Todo::Title},
                       json::Field{"status", &Todo::Status},
                       json::Field{"ai_task", &Todo::AITask},
                       json::Field{"ai_plan", &Todo::Plan},
                       json::Field{"ai_ready", &Todo::Ready},
                       json::Field{"ai_harness", &Todo::AIHarness},
                       json::Field{"ai_model", &Todo::AIModel},
                       json::Field{"ai_effort", &Todo::AIEffort},
                       json::Field{"agent_session_id", &Todo::AgentSessionID});

// The text list_todos returns.
struct TodoList {
  std::vector<Todo> todos;
};
constexpr auto kTodoListFields = json::Fields<TodoList>(
    "todoList", json::Nested{"todos", &TodoList::todos, kTodoFields});

}  // namespace

util::Status Decode(const json::Value& v, Todo& out) {
  return json::Read(v, out, kTodoFields);
}

Client::Client(const std::string& server_url, std::string token)
    : Client(server_url,
             std::move(token),
             std::make_shared<platform::HttpClient>(kRequestTimeout)) {}

// Trailing slashes are cut from the URL because callTool appends a path that starts with one;
// otherwise the two would join as "//".
Client::Client(const std::string& server_url,
               std::string token,
               std::shared_ptr<platform::HttpClient> http)
    : BaseURL(util::TrimRight(server_url, '/')),
      Token(std::move(token)),
      HTTP(std::move(http)) {}

// Sends one tools/call request and returns the text of the tool's answer. Failures to build the
// request, to fetch the reply and to read it all come back as errors, so callers check a single
// result.
util::Result<std::string> Client::callTool(const util::Context& ctx,
                                           std::string_view tool,
                                           const json::Value& arguments) const {
  // Keys in sorted order; the request id is the same on every call because
  // each call stands alone.
  json::Writer w;
  w.BeginObject()
      .Key("id")
      .Int(1)
      .Key("jsonrpc")
      .String("2.0")
      .Key("method")
      .String("tools/call")
      .Key("params")
      .BeginObject()
      .Key("arguments")
      .Value(arguments)
      .Key("name")
      .String(tool)
      .EndObject()
      .EndObject();
  // The chain above is not checked step by step; a failure in it is picked up here, before
  // anything is sent.
  if (auto st = w.status(); !st) {
    return st.error();
  }

  platform::HttpRequest req;
  req.method = "POST";
  req.url = BaseURL + "/api/mcp";
  req.headers.emplace_back("Authorization", "Bearer " + Token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = w.Take();

  auto reply = HTTP->Fetch(ctx, req, kReplyLimits);
  if (!reply) {
    // A 200 reply that broke off does not decode.
    if (const auto* cut = util::As<platform::HttpBodyError>(reply.error());
        cut != nullptr && cut->status == 200) {
      return util::Errorf("mcp: decode response: %w", reply.error());
    }
    // Other transport failures are passed on as they are, without the "mcp:" prefix.
    return reply.error();
  }
  return ReadToolReply(reply->status, reply->body);
}

// The checks run from the outside in: HTTP status, JSON syntax, envelope shape, RPC error, missing
// content, tool error. Text from the server is escaped before it enters an error message, but the
// text of a success is returned unchanged.
util::Result<std::string> ReadToolReply(int status, std::string_view body) {
  if (status != 200) {
    // Cut before trimming and escaping, so the limit counts raw bytes and the quoted text may come
    // out longer or shorter.
    const std::string_view start = body.substr(0, kMaxErrorBodyBytes);
    return util::Errorf("mcp: HTTP %d: %s",
                        status,
                        util::EscapeUnprintable(util::TrimSpace(start)));
  }

  auto value = json::ParseFirst(body);
  if (!value) {
    return util::Errorf("mcp: decode response: %w", value.error());
  }
  Envelope env;
  if (auto st = json::Read(*value, env, kEnvelopeFields); !st) {
    return util::Errorf("mcp: decode response: %w", st.error());
  }
  // Tested before the result, so a reply that carries both counts as failed.
  if (env.Error) {
    return util::Errorf("mcp: %s", util::EscapeUnprintable(env.Error->Message));
  }
  // Must come before front(), which needs a non-empty list. A tool error without content therefore
  // reads as an empty result.
  if (!env.Result || env.Result->Content.empty()) {
    return util::Error::New("mcp: empty result");
  }
  const ToolContent& first = env.Result->Content.front();
  if (env.Result->IsError) {
    return util::Errorf("mcp: tool error: %s",
                        util::EscapeUnprintable(first.Text));
  }
  // Only the first content item counts; later ones are ignored.
  return first.Text;
}

util::Result<std::vector<Todo>> Client::ListAITodos(
    const util::Context& ctx) const {
  json::Value args = json::Value::object();
  args["ai_only"] = true;
  auto text = callTool(ctx, "list_todos", args);
  if (!text) {
    return text.error();
  }
  TodoList list;
  if (auto st = json::ParseInto(*text, list, kTodoListFields); !st) {
    return util::Errorf("mcp: parse todos: %w", st.error());
  }
  return list.todos;
}

util::Status Client::SetTodoAgent(const util::Context& ctx,
                                  std::string_view todo_id,
                                  std::string_view session_id,
                                  std::string_view agent,
                                  std::string_view model) const {
  json::Value args = json::Value::object();
  args["id"] = std::string(todo_id);
  args["session_id"] = std::string(session_id);
  // An empty agent or model is left out of the arguments instead of being sent as an empty string.
  // The session id is sent even when empty.
  if (!agent.empty()) {
    args["agent"] = std::string(agent);
  }
  if (!model.empty()) {
    args["model"] = std::string(model);
  }
  auto text = callTool(ctx, "set_todo_agent", args);
  if (!text) {
    return text.error();
  }
  return util::Ok();
}

util::Status Client::SetTodoStatus(const util::Context& ctx,
                                   std::string_view todo_id,
                                   std::string_view status) const {
  json::Value args = json::Value::object();
  args["id"] = std::string(todo_id);
  args["status"] = std::string(status);
  // The status goes out as given, with no check here against a list of known values.
  auto text = callTool(ctx, "set_todo_status", args);
  if (!text) {
    return text.error();
  }
  return util::Ok();
}

util::Status Client::AddTodoNote(const util::Context& ctx,
                                 std::string_view todo_id,
                                 std::string_view text) const {
  json::Value args = json::Value::object();
  args["id"] = std::string(todo_id);
  args["text"] = std::string(text);
  // Named reply because text is already the note's parameter. The answer's content is not used;
  // only its success matters.
  auto reply = callTool(ctx, "add_todo_note", args);
  if (!reply) {
    return reply.error();
  }
  return util::Ok();
}

}  // namespace pm::mcp
