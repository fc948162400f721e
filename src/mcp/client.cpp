#include "mcp/client.hpp"

#include "util/error.hpp"
#include "util/strings.hpp"

#include <nlohmann/json.hpp>

namespace pm::mcp {
namespace {

constexpr std::size_t kMaxErrorBody = 4096;
constexpr std::chrono::seconds kRequestTimeout{30};

struct Content {
  std::string Type;
  std::string Text;
};

struct Envelope {
  bool has_result = false;
  bool IsError = false;
  std::vector<Content> content;
  bool has_error = false;
  std::string message;
};

util::Status DecodeEnvelope(const json::Value& v, Envelope& env) {
  json::ObjectReader top(v, "rpcResponse");
  if (const json::Value* res = top.Member("result")) {
    env.has_result = true;
    json::ObjectReader r(*res, "rpcResult");
    r.Bool("isError", env.IsError);
    if (const json::Value* list = r.Member("content")) {
      if (!list->is_array()) {
        r.Fail(util::Error::New(std::string("json: cannot unmarshal ") +
                                list->type_name() +
                                " into field rpcResult.content of type "
                                "[]mcpclient.content"));
      } else {
        for (const json::Value& e : *list) {
          Content c;
          json::ObjectReader cr(e, "content");
          cr.String("type", c.Type).String("text", c.Text);
          if (auto st = cr.Finish(); !st) {
            r.Fail(st.error());
            break;
          }
          env.content.push_back(std::move(c));
        }
      }
    }
    if (auto st = r.Finish(); !st) {
      top.Fail(st.error());
    }
  }
  if (const json::Value* err = top.Member("error")) {
    env.has_error = true;
    json::ObjectReader r(*err, "rpcError");
    r.String("message", env.message);
    if (auto st = r.Finish(); !st) {
      top.Fail(st.error());
    }
  }
  return top.Finish();
}

}  // namespace

util::Status Decode(const json::Value& v, Todo& out) {
  json::ObjectReader r(v, "Todo");
  r.String("id", out.ID)
      .String("title", out.Title)
      .String("status", out.Status)
      .Bool("ai_task", out.AITask)
      .Bool("ai_plan", out.Plan)
      .Bool("ai_ready", out.Ready)
      .String("ai_harness", out.AIHarness)
      .String("ai_model", out.AIModel)
      .String("ai_effort", out.AIEffort)
      .String("agent_session_id", out.AgentSessionID);
  return r.Finish();
}

Client::Client(std::string server_url, std::string token)
    : Client(std::move(server_url),
             std::move(token),
             std::make_shared<platform::HttpClient>(kRequestTimeout)) {}

Client::Client(std::string server_url,
               std::string token,
               std::shared_ptr<platform::HttpClient> http)
    : BaseURL(util::TrimRight(server_url, '/')),
      Token(std::move(token)),
      HTTP(std::move(http)) {}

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
  if (auto st = w.status(); !st) {
    return st.error();
  }

  platform::HttpRequest req;
  req.method = "POST";
  req.url = BaseURL + "/api/mcp";
  req.headers.emplace_back("Authorization", "Bearer " + Token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = w.Take();

  std::string reply;
  int seen_status = 0;
  auto on_body = [&](int status, std::string_view piece) -> util::Result<bool> {
    seen_status = status;
    if (status != 200) {
      const std::size_t room = kMaxErrorBody - reply.size();
      reply.append(piece.substr(0, room));
      return reply.size() < kMaxErrorBody;
    }
    reply.append(piece);
    return true;
  };
  util::Result<int> status = HTTP->Do(ctx, req, on_body);
  if (!status && seen_status != 0) {
    // The reply had begun: a failed read of a refusal only shortens its text,
    // and a failed read of a 200 reply is a decoding failure.
    if (seen_status != 200) {
      status = seen_status;
    } else {
      return util::Errorf("mcp: decode response: %w", status.error());
    }
  }
  if (!status) {
    return status.error();
  }
  if (*status != 200) {
    return util::Errorf(
        "mcp: HTTP %d: %s", *status, std::string(util::TrimSpace(reply)));
  }

  auto value = json::ParseFirst(reply);
  if (!value) {
    return util::Errorf("mcp: decode response: %w", value.error());
  }
  Envelope env;
  if (auto st = DecodeEnvelope(*value, env); !st) {
    return util::Errorf("mcp: decode response: %w", st.error());
  }
  if (env.has_error) {
    return util::Errorf("mcp: %s", env.message);
  }
  if (!env.has_result || env.content.empty()) {
    return util::Error::New("mcp: empty result");
  }
  const Content& first = env.content.front();
  if (env.IsError) {
    return util::Errorf("mcp: tool error: %s", first.Text);
  }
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
  auto value = json::Parse(*text);
  if (!value) {
    return util::Errorf("mcp: parse todos: %w", value.error());
  }
  json::ObjectReader r(*value, "todoList");
  std::vector<Todo> todos;
  if (const json::Value* list = r.Member("todos")) {
    if (!list->is_array()) {
      r.Fail(util::Error::New(std::string("json: cannot unmarshal ") +
                              list->type_name() +
                              " into field todoList.todos of type "
                              "[]mcpclient.Todo"));
    } else {
      for (const json::Value& e : *list) {
        Todo t;
        if (auto st = Decode(e, t); !st) {
          r.Fail(st.error());
          break;
        }
        todos.push_back(std::move(t));
      }
    }
  }
  if (auto st = r.Finish(); !st) {
    return util::Errorf("mcp: parse todos: %w", st.error());
  }
  return todos;
}

util::Status Client::SetTodoAgent(const util::Context& ctx,
                                  std::string_view todo_id,
                                  std::string_view session_id,
                                  std::string_view agent,
                                  std::string_view model) const {
  json::Value args = json::Value::object();
  args["id"] = std::string(todo_id);
  args["session_id"] = std::string(session_id);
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

}  // namespace pm::mcp
