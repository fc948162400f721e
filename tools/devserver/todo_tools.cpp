#include "devserver/todo_tools.hpp"

#include "util/error.hpp"
#include "util/strings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

namespace pm::devserver {
namespace {

// One row of the tool listing. The views point at string literals, so they stay valid for the
// whole run; schema holds finished JSON text.
struct ToolDef {
  std::string_view name;
  std::string_view description;
  std::string_view schema;
};

// clang-format off
constexpr std::array<ToolDef, 7> kTools{{
    {"list_todos",
     "List the account's todos. With ai_only, only the AI tasks the owner marked ready.",
     R"({"type":"object","properties":{"ai_only":{"type":"boolean","description":"only AI tasks marked ready"}}})"},
    {"set_todo_status",
     "Set a todo's status: new, in_progress, blocked, review, or completed (completed only for todos of an autonomous epic).",
     R"({"type":"object","properties":{"id":{"type":"string"},"status":{"type":"string","enum":["new","in_progress","blocked","review","completed"]}},"required":["id","status"]})"},
    {"set_todo_agent",
     "Record which agent session works a todo. session_id and agent default to the calling connection's.",
     R"({"type":"object","properties":{"id":{"type":"string"},"session_id":{"type":"string"},"agent":{"type":"string"},"model":{"type":"string"}},"required":["id"]})"},
    {"add_todo_note",
     "Add a note to a todo.",
     R"({"type":"object","properties":{"id":{"type":"string"},"text":{"type":"string"}},"required":["id","text"]})"},
    {"get_todo_attachment",
     "Read one attachment of a todo by name.",
     R"({"type":"object","properties":{"id":{"type":"string"},"name":{"type":"string"}},"required":["id","name"]})"},
    {"set_todo_metadata",
     "Replace the repositories and pull requests recorded on a todo.",
     R"({"type":"object","properties":{"id":{"type":"string"},"repos":{"type":"array","items":{"type":"object","properties":{"repo":{"type":"string"},"pull_requests":{"type":"array","items":{"type":"object","properties":{"url":{"type":"string"},"number":{"type":"integer"},"title":{"type":"string"},"state":{"type":"string"}},"required":["url"]}}},"required":["repo"]}}},"required":["id","repos"]})"},
    {"get_project",
     "Show the project with all its todos and their statuses, epics included.",
     R"({"type":"object","properties":{"id":{"type":"string","description":"a todo id; its project is shown"}}})"},
}};
// clang-format on

constexpr std::array<std::string_view, 5> kStatuses{
    "new", "in_progress", "blocked", "review", "completed"};

ToolResult Text(std::string text) {
  ToolResult r;
  // The braces fill ToolContent by position (type, text, data, mime_type, uri), so reordering its
  // fields would silently put the text elsewhere.
  r.content.push_back(ToolContent{"text", std::move(text), {}, {}, {}});
  return r;
}

ToolResult Fail(std::string text) {
  ToolResult r = Text(std::move(text));
  r.is_error = true;
  return r;
}

// Reads the arguments object; the first problem is kept.
class Args {
 public:
  // Null passes as "no arguments". Any other non-object is recorded here, before a reader runs, so
  // a later "id is required" cannot displace it.
  explicit Args(const json::Value& v) : raw(v) {
    if (!v.is_null() && !v.is_object()) {
      firstError = "arguments must be an object";
    }
  }

  // A text argument; an integer is taken as its decimal text (models send
  // todo ids either way).
  std::optional<std::string> Str(std::string_view key, bool required) {
    const json::Value* m = Get(key);
    if (m == nullptr) {
      if (required) {
        Bad(std::string(key) + " is required");
      }
      return std::nullopt;
    }
    if (m->is_string()) {
      return m->get<std::string>();
    }
    if (m->is_number_integer()) {
      return m->dump();
    }
    Bad(std::string(key) + " must be a string");
    return std::nullopt;
  }

  // Has no required flag: a missing value gives nullopt without an error, and the handler picks
  // the default.
  std::optional<bool> Bool(std::string_view key) {
    const json::Value* m = Get(key);
    if (m == nullptr) {
      return std::nullopt;
    }
    if (!m->is_boolean()) {
      Bad(std::string(key) + " must be a boolean");
      return std::nullopt;
    }
    return m->get<bool>();
  }

  [[nodiscard]] const json::Value* Get(std::string_view key) const {
    if (!raw.is_object()) {
      return nullptr;
    }
    auto it = raw.find(std::string(key));
    // An explicit null counts as absent, so {"id":null} reports "id is required" rather than a
    // wrong type. The pointer returned below leads into the caller's JSON and lives no longer than
    // that.
    if (it == raw.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }

  void Bad(std::string msg) {
    if (firstError.empty()) {
      firstError = std::move(msg);
    }
  }
  // Handlers must ask this before they dereference a required argument: Str returns nullopt
  // exactly when the value is missing or of a wrong type, and for a required one that has also set
  // firstError.
  [[nodiscard]] bool ok() const { return firstError.empty(); }
  [[nodiscard]] ToolResult Error() const {
    return Fail("invalid arguments: " + firstError);
  }

 private:
  // A reference, not a copy: the arguments must outlive this reader, which holds since CallTool
  // keeps both for the length of one call.
  const json::Value& raw;
  std::string firstError;
};

ToolResult TodoText(const Todo& t) {
  json::Writer w;
  w.BeginObject().Key("todo");
  WriteTodo(w, t, TodoDetail::kListing);
  w.EndObject();
  return Text(w.Take());
}

// Looks up an AI todo the tools may change; the error result otherwise.
std::variant<Todo*, ToolResult> AITodo(Store& store, const std::string& id) {
  Todo* t = store.FindTodo(id);
  if (t == nullptr) {
    return Fail("todo " + util::Quote(id) + " not found");
  }
  if (!t->ai_task) {
    return Fail("todo " + id + " is not an AI task");
  }
  return t;
}

ToolResult ListTodos(Store& store, Args& args) {
  std::optional<bool> ai_only = args.Bool("ai_only");
  if (!args.ok()) {
    return args.Error();
  }
  json::Writer w;
  w.BeginObject().Key("todos").BeginArray();
  for (const Todo& t : store.todos()) {
    if (ai_only.value_or(false) && !(t.ai_task && t.ai_ready)) {
      continue;
    }
    WriteTodo(w, t, TodoDetail::kListing);
  }
  w.EndArray().EndObject();
  return Text(w.Take());
}

ToolResult SetTodoStatus(Store& store, Args& args) {
  auto id = args.Str("id", true);
  auto status = args.Str("status", true);
  if (!args.ok()) {
    return args.Error();
  }
  // The enum in the tool's schema is not enforced by this code, so the value is checked here. The
  // same five words stand in the schema, kStatuses and the message below; change them together.
  if (std::find(kStatuses.begin(), kStatuses.end(), *status) ==
      kStatuses.end()) {
    return Fail("invalid status " + util::Quote(*status) +
                ": want new, in_progress, blocked, review or completed");
  }
  auto found = AITodo(store, *id);
  if (auto* err = std::get_if<ToolResult>(&found)) {
    return *err;
  }
  Todo* t = std::get<Todo*>(found);
  // Tested before the assignment, so a refused "completed" keeps the old status. The other four
  // statuses need no autonomous epic.
  if (*status == "completed" && !t->epic_autonomous) {
    return Fail("todo " + *id +
                " cannot be completed by an agent: completion is the owner's "
                "decision (set review instead); only todos of an autonomous "
                "epic accept completed");
  }
  t->status = *status;
  return TodoText(*t);
}

ToolResult SetTodoAgent(Store& store, const Caller& caller, Args& args) {
  auto id = args.Str("id", true);
  auto session_id = args.Str("session_id", false);
  auto agent = args.Str("agent", false);
  auto model = args.Str("model", false);
  if (!args.ok()) {
    return args.Error();
  }
  auto found = AITodo(store, *id);
  if (auto* err = std::get_if<ToolResult>(&found)) {
    return *err;
  }
  Todo* t = std::get<Todo*>(found);
  // A harness's own connection names its agent in clientInfo; the session id
  // of the harness is not visible on the connection, so only what the caller
  // gives is recorded for it.
  std::string agent_name = agent.value_or("");
  // An agent given in the call wins; an empty one counts as not given. Without a session there is
  // no fallback, and the recorded agent stays.
  if (agent_name.empty() && caller.session) {
    agent_name = caller.client_name;
  }
  // Fields are updated one by one, and an absent or empty value keeps what was recorded. A
  // sessionless call with just id and model "m1" changes agent_model and nothing else.
  if (session_id && !session_id->empty()) {
    t->agent_session_id = *session_id;
  }
  if (!agent_name.empty()) {
    t->agent = agent_name;
  }
  if (model && !model->empty()) {
    t->agent_model = *model;
  }
  return TodoText(*t);
}

ToolResult AddTodoNote(Store& store, Args& args) {
  auto id = args.Str("id", true);
  auto text = args.Str("text", true);
  if (!args.ok()) {
    return args.Error();
  }
  // Str accepts an empty string as present, so blank text is caught here. Trimming serves the test
  // alone: the note keeps its text as sent.
  if (util::TrimSpace(*text).empty()) {
    return Fail("invalid arguments: text must not be empty");
  }
  auto found = AITodo(store, *id);
  if (auto* err = std::get_if<ToolResult>(&found)) {
    return *err;
  }
  Todo* t = std::get<Todo*>(found);
  t->notes.push_back(Note{*text, NowText()});
  return TodoText(*t);
}

ToolResult GetTodoAttachment(Store& store, Args& args) {
  auto id = args.Str("id", true);
  auto name = args.Str("name", true);
  if (!args.ok()) {
    return args.Error();
  }
  auto found = AITodo(store, *id);
  if (auto* err = std::get_if<ToolResult>(&found)) {
    return *err;
  }
  Todo* t = std::get<Todo*>(found);
  for (const Attachment& a : t->attachments) {
    // The match is exact and the first attachment of that name wins.
    if (a.name != *name) {
      continue;
    }
    // No data means a text attachment, returned as a plain text block; an empty one gives an empty
    // block, not an error.
    if (a.data.empty()) {
      return Text(a.text);
    }
    ToolResult r;
    ToolContent c;
    if (util::HasPrefix(a.content_type, "image/")) {
      c.type = "image";
    } else {
      c.type = "resource";
      c.uri = "pallmark://todos/" + t->id + "/attachments/" + a.name;
    }
    c.data = a.data;
    c.mime_type = a.content_type;
    r.content.push_back(std::move(c));
    return r;
  }
  return Fail("todo " + *id + " has no attachment " + util::Quote(*name));
}

ToolResult SetTodoMetadata(Store& store, Args& args) {
  auto id = args.Str("id", true);
  const json::Value* repos = args.Get("repos");
  if (repos == nullptr) {
    // Get reports nothing itself, so absence is recorded by hand. The ok() check below then guards
    // the dereference of repos.
    args.Bad("repos is required");
  }
  if (!args.ok()) {
    return args.Error();
  }
  auto parsed = ParseRepos(*repos);
  if (!parsed) {
    return Fail("invalid arguments: repos: " + parsed.error().Message());
  }
  auto found = AITodo(store, *id);
  if (auto* err = std::get_if<ToolResult>(&found)) {
    return *err;
  }
  Todo* t = std::get<Todo*>(found);
  t->repos = std::move(*parsed);
  return TodoText(*t);
}

ToolResult GetProject(Store& store, Args& args) {
  auto id = args.Str("id", false);
  if (!args.ok()) {
    return args.Error();
  }
  if (id && store.FindTodo(*id) == nullptr) {
    return Fail("todo " + util::Quote(*id) + " not found");
  }
  json::Writer w;
  w.BeginObject().Key("project").BeginObject();
  json::WriteMembers(w, store.project(), kProjectFields);
  w.Key("todos").BeginArray();
  for (const Todo& t : store.todos()) {
    w.BeginObject();
    json::WriteMembers(w, t, kTodoSummaryFields);
    if (!t.epic_branch.empty() || !t.epic.empty()) {
      json::WriteMembers(w, t, kTodoEpicFields);
    }
    w.EndObject();
  }
  w.EndArray().EndObject().EndObject();
  return Text(w.Take());
}

}  // namespace

const std::vector<std::string>& ToolNames() {
  // Built once, on the first call, and shared afterwards; initialization of a local static is
  // thread-safe, and the returned reference stays valid.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> out;
    out.reserve(kTools.size());
    for (const auto& t : kTools) {
      out.emplace_back(t.name);
    }
    return out;
  }();
  return kNames;
}

void WriteToolList(json::Writer& w) {
  w.BeginObject().Key("tools").BeginArray();
  for (const auto& t : kTools) {
    w.BeginObject();
    w.Key("name").String(t.name);
    w.Key("description").String(t.description);
    // The schema is already JSON, so it goes in raw; as a String it would reach the client as
    // quoted text instead of an object.
    w.Key("inputSchema").Raw(t.schema);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

// Names are matched by hand here: a row added to kTools without a branch below would be listed yet
// answered with "unknown tool".
ToolResult CallTool(Store& store,
                    const Caller& caller,
                    std::string_view name,
                    const json::Value& arguments) {
  Args args(arguments);
  if (name == "list_todos") {
    return ListTodos(store, args);
  }
  if (name == "set_todo_status") {
    return SetTodoStatus(store, args);
  }
  if (name == "set_todo_agent") {
    return SetTodoAgent(store, caller, args);
  }
  if (name == "add_todo_note") {
    return AddTodoNote(store, args);
  }
  if (name == "get_todo_attachment") {
    return GetTodoAttachment(store, args);
  }
  if (name == "set_todo_metadata") {
    return SetTodoMetadata(store, args);
  }
  if (name == "get_project") {
    return GetProject(store, args);
  }
  return Fail("unknown tool " + util::Quote(name));
}

}  // namespace pm::devserver
