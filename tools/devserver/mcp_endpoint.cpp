/*
 * Answers MCP requests by turning JSON-RPC messages into store and tool calls and wrapping the
 * outcome in an HTTP reply. ServeMcp picks by HTTP method; Post reads the session header, parses
 * the body and passes each message to HandleMessage, which dispatches on the JSON-RPC method. The
 * messages of one POST share an Exchange, through which Initialize hands a new session id back to
 * Post for the reply header. PeekMcp stands apart: it only reads a body and touches no store.
 */
#include "devserver/mcp_endpoint.hpp"

#include "util/json.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "devserver/todo_tools.hpp"

namespace pm::devserver {
namespace {

// The error codes reserved by JSON-RPC 2.0. They travel inside the JSON body and are separate from
// the HTTP status.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Limits only the copy kept in the call record, in bytes; the client gets the full text.
constexpr std::size_t kMaxRecordedResult = 4096;

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// `id` must be the request's own id so that the client can match the answer, or null when none
// could be read.
std::string ErrorMessage(const json::Value& id,
                         int code,
                         std::string_view msg) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  w.Key("id").Value(id);
  w.Key("error").BeginObject();
  w.Key("code").Int(code);
  w.Key("message").String(msg);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// A JSON-RPC response whose result `write_result` writes.
template <class Fn>
std::string ResultMessage(const json::Value& id, Fn&& write_result) {
  // The "result" key is written before the callback runs, so `write_result` must write exactly one
  // complete JSON value.
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  w.Key("id").Value(id);
  w.Key("result");
  write_result(w);
  w.EndObject();
  return w.Take();
}

// The text member `key` of `obj`, or empty when absent or not text.
std::string StringMember(const json::Value& obj, const char* key) {
  if (!obj.is_object()) {
    return {};
  }
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>()
                                            : std::string();
}

// An exact match is echoed: "2025-03-26" gives "2025-03-26". Anything else, including the empty
// string of a client that sent no version, gets the last entry, so the list must end with the
// newest.
std::string NegotiateVersion(std::string_view requested) {
  const auto& versions = SupportedProtocolVersions();
  for (const auto& v : versions) {
    if (v == requested) {
      return v;
    }
  }
  return versions.back();
}

// Lives for one POST. `caller` is filled from the request header before any message is handled,
// and Initialize does not change it, so a tools/call later in the same batch does not yet count as
// part of the new session.
struct Exchange {
  Store& store;
  Caller caller;
  std::string new_session;  // set by initialize
};

std::string Initialize(Exchange& ex,
                       const json::Value& id,
                       const json::Value& params) {
  // Missing or wrongly typed members become empty strings, so a sparse initialize still opens a
  // session.
  std::string requested = StringMember(params, "protocolVersion");
  std::string client_name;
  std::string client_version;
  if (params.is_object()) {
    if (auto it = params.find("clientInfo"); it != params.end()) {
      client_name = StringMember(*it, "name");
      client_version = StringMember(*it, "version");
    }
  }
  std::string version = NegotiateVersion(requested);
  const McpSession& s =
      ex.store.OpenSession(client_name, client_version, version);
  // The id is copied because Post needs it after this reference is gone. With several initialize
  // messages in one batch the last id wins.
  ex.new_session = s.id;

  return ResultMessage(id, [&](json::Writer& result) {
    result.BeginObject();
    result.Key("protocolVersion").String(version);
    result.Key("capabilities").BeginObject();
    result.Key("tools").BeginObject().EndObject();
    result.EndObject();
    result.Key("serverInfo").BeginObject();
    result.Key("name").String("pallmark");
    result.Key("version").String("dev");
    result.EndObject();
    result.Key("instructions")
        .String(
            "Pallmark work tracking: list the AI todos with list_todos "
            "and work them through the todo tools.");
    result.EndObject();
  });
}

// Malformed params give a JSON-RPC error and leave no call record. Once CallTool has run, even a
// failure is sent as a normal result with isError set, and the call is recorded either way.
std::string ToolsCall(Exchange& ex,
                      const json::Value& id,
                      const json::Value& params) {
  if (!params.is_object()) {
    return ErrorMessage(id, kInvalidParams, "params must be an object");
  }
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) {
    return ErrorMessage(id, kInvalidParams, "params.name must be a string");
  }
  std::string name = name_it->get<std::string>();
  // Stays JSON null when the request has no arguments, and is passed on and recorded as null.
  json::Value arguments;
  if (auto it = params.find("arguments"); it != params.end()) {
    arguments = *it;
  }
  ToolResult r = CallTool(ex.store, ex.caller, name, arguments);

  McpCall call;
  call.tool = name;
  call.arguments = arguments;
  // Depends only on whether the session header was sent, not on whether the store knows that
  // session.
  call.connection = ex.caller.session ? "session" : "stateless";
  call.mcp_session = ex.caller.mcp_session;
  call.client = ex.caller.client_name;
  call.is_error = r.is_error;
  // The record keeps the text of the first content item only; the check covers tools that return
  // no content.
  if (!r.content.empty()) {
    call.result = r.content.front().text.substr(0, kMaxRecordedResult);
  }
  ex.store.AddMcpCall(std::move(call));

  return ResultMessage(id, [&](json::Writer& result) {
    result.BeginObject();
    result.Key("content").BeginArray();
    for (const ToolContent& c : r.content) {
      result.BeginObject();
      result.Key("type").String(c.type);
      // Text and image items have their own members; every other type is written as an embedded
      // resource with its data under "blob".
      if (c.type == "text") {
        result.Key("text").String(c.text);
      } else if (c.type == "image") {
        result.Key("data").String(c.data);
        result.Key("mimeType").String(c.mime_type);
      } else {
        result.Key("resource").BeginObject();
        result.Key("uri").String(c.uri);
        result.Key("mimeType").String(c.mime_type);
        result.Key("blob").String(c.data);
        result.EndObject();
      }
      result.EndObject();
    }
    result.EndArray();
    result.Key("isError").Bool(r.is_error);
    result.EndObject();
  });
}

// Handles one JSON-RPC message; the encoded response, or nothing for a
// notification or a client's response.
std::optional<std::string> HandleMessage(Exchange& ex, const json::Value& msg) {
  static const json::Value kNullId;
  // This check must come first, since the member lookups below need an object. It also rejects an
  // array nested inside a batch.
  if (!msg.is_object()) {
    return ErrorMessage(kNullId, kInvalidRequest, "Invalid Request");
  }
  auto method_it = msg.find("method");
  auto id_it = msg.find("id");
  // A null id counts as no id, so {"id": null, "method": "ping"} is taken as a notification and
  // gets no answer.
  bool has_id = id_it != msg.end() && !id_it->is_null();
  if (method_it == msg.end()) {
    // A response to a server request; this server sends none, so ignore it.
    if (msg.contains("result") || msg.contains("error")) {
      return std::nullopt;
    }
    return ErrorMessage(
        has_id ? *id_it : kNullId, kInvalidRequest, "Invalid Request");
  }
  if (!method_it->is_string()) {
    return ErrorMessage(has_id ? *id_it : kNullId,
                        kInvalidRequest,
                        "Invalid Request: method must be a string");
  }
  std::string method = method_it->get<std::string>();
  // Decided before the dispatch, so a message without an id has no effect: a tools/call sent that
  // way does not run its tool.
  if (!has_id) {
    return std::nullopt;  // notifications/initialized, notifications/cancelled
                          // …
  }
  const json::Value& id = *id_it;
  static const json::Value kNoParams;
  auto params_it = msg.find("params");
  // Absent params become null rather than an error; Initialize accepts that, while ToolsCall
  // answers that params must be an object.
  const json::Value& params = params_it != msg.end() ? *params_it : kNoParams;

  if (method == "initialize") {
    return Initialize(ex, id, params);
  }
  if (method == "ping") {
    return ResultMessage(
        id, [](json::Writer& result) { result.BeginObject().EndObject(); });
  }
  if (method == "tools/list") {
    return ResultMessage(id,
                         [](json::Writer& result) { WriteToolList(result); });
  }
  if (method == "tools/call") {
    return ToolsCall(ex, id, params);
  }
  // server/discover included: clients fall back to initialize on this code.
  return ErrorMessage(id, kMethodNotFound, "Method not found: " + method);
}

HttpReply Post(Store& store, const HttpRequest& req) {
  Exchange ex{store, {}, {}};
  std::string session = req.Header(kSessionHeader);
  if (!session.empty()) {
    ex.caller.session = true;
    ex.caller.mcp_session = session;
    // An id the store does not know is not refused; the caller just keeps an empty client name.
    if (const McpSession* s = store.FindSession(session)) {
      ex.caller.client_name = s->client_name;
    }
  }

  // Unparsable bodies and empty batches are the cases answered with 400. Errors from HandleMessage
  // go out with status 200 and are visible only in the JSON.
  auto parsed = json::Parse(req.body);
  if (!parsed) {
    HttpReply r =
        JsonReply(400,
                  ErrorMessage(json::Value(),
                               kParseError,
                               "Parse error: " + parsed.error().Message()));
    return r;
  }
  std::string body;
  if (parsed->is_array()) {
    if (parsed->empty()) {
      return JsonReply(
          400,
          ErrorMessage(
              json::Value(), kInvalidRequest, "Invalid Request: empty batch"));
    }
    std::string joined;
    // Messages run in order and the encoded answers are joined by hand. A call, a notification and
    // a ping give "[A", nothing, then ",B", and the closing bracket follows after the loop.
    for (const auto& msg : *parsed) {
      if (auto out = HandleMessage(ex, msg)) {
        joined += joined.empty() ? "[" : ",";
        joined += *out;
      }
    }
    // A batch of notifications alone must leave `body` empty, not "[]", to reach the 202 below.
    if (!joined.empty()) {
      body = joined + "]";
    }
  } else if (auto out = HandleMessage(ex, *parsed)) {
    body = std::move(*out);
  }

  if (body.empty()) {
    HttpReply accepted;
    accepted.status = 202;
    return accepted;
  }
  HttpReply r = JsonReply(200, std::move(body));
  // Sent only when this POST opened a session; the client repeats the id in later requests.
  if (!ex.new_session.empty()) {
    r.headers.emplace_back(std::string(kSessionHeader), ex.new_session);
  }
  return r;
}

}  // namespace

const std::vector<std::string>& SupportedProtocolVersions() {
  // Kept oldest first, because NegotiateVersion falls back to the last entry.
  static const std::vector<std::string> kVersions{
      "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return kVersions;
}

HttpReply ServeMcp(Store& store, const HttpRequest& req) {
  if (req.method == "POST") {
    return Post(store, req);
  }
  if (req.method == "DELETE") {
    std::string session = req.Header(kSessionHeader);
    // Without the header there is nothing to close, so Allow names POST alone; the general refusal
    // further down also lists DELETE.
    if (session.empty()) {
      HttpReply r = ErrorReply(405, "no MCP session to end");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    store.CloseSession(session);
    HttpReply r;
    r.status = 200;
    return r;
  }
  // No server-to-client event stream: GET and everything else is refused.
  HttpReply r = ErrorReply(405, "method not allowed");
  r.headers.emplace_back("Allow", "POST, DELETE");
  return r;
}

McpPeek PeekMcp(std::string_view body) {
  McpPeek peek;
  auto parsed = json::Parse(body);
  if (!parsed) {
    return peek;
  }
  // Points into `parsed`, which avoids copying the message and stays valid until the function
  // returns.
  const json::Value* msg = &*parsed;
  // Only the first message counts: a batch of ping and tools/call reports "ping" and no tool. An
  // empty array stays an array and fails the object check below, giving an empty result.
  if (msg->is_array() && !msg->empty()) {
    msg = &(*msg)[0];
  }
  if (!msg->is_object()) {
    return peek;
  }
  peek.method = StringMember(*msg, "method");
  if (peek.method == "tools/call") {
    if (auto it = msg->find("params"); it != msg->end()) {
      // StringMember accepts params of any type, so a malformed call still reports its method with
      // an empty tool.
      peek.tool = StringMember(*it, "name");
    }
  }
  return peek;
}

}  // namespace pm::devserver
