/*
 * Plays scripted turns as OpenAI Responses event streams, and makes the client search for MCP
 * tools it has not loaded before a turn calls them. For a model request, respond asks pickTurn,
 * which either hands out the turn or holds it back and names a search to send first. What the
 * client has loaded or searched is read afresh from each request body, so no search state is kept
 * between requests. Only the turn cursor and the ID counter are shared, and both are used under
 * mu. The events of an answer are collected in one string, in the order the client is to read
 * them.
 */
#include "responses.hpp"

#include <set>
#include <utility>
#include <vector>

#include "stall.hpp"

namespace pm::modelbackend {
namespace {

using nlohmann::json;

// SplitMCPName strips this prefix, while pickTurn and respond put it back to form a namespace, so
// all three depend on the same spelling.
constexpr std::string_view kMCPPrefix = "mcp__";

// Takes data by value because it adds the type, which has to appear both in the event line and
// inside the data.
std::string Event(const std::string& type, json data) {
  data["type"] = type;
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

// The error object of an HTTP error answer, as the API words it.
json DefaultError(int status) {
  // Used only when the turn brings no error object of its own.
  switch (status) {
    case 400:
      return {{"message", "scripted failure"},
              {"type", "invalid_request_error"},
              {"code", nullptr}};
    case 401:
      return {{"message", "Incorrect API key provided"},
              {"type", "invalid_request_error"},
              {"code", "invalid_api_key"}};
    case 429:
      return {{"message", "Rate limit reached"},
              {"type", "requests"},
              {"code", "rate_limit_exceeded"}};
    default:
      return {{"message", "scripted failure"},
              {"type", "server_error"},
              {"code", nullptr}};
  }
}

// Cached and reasoning tokens are details of the input and output counts and are not added again:
// input 300 and output 20 give 320.
json UsageJSON(const ResponsesUsage& u) {
  return {{"input_tokens", u.input_tokens},
          {"input_tokens_details", {{"cached_tokens", u.cached_tokens}}},
          {"output_tokens", u.output_tokens},
          {"output_tokens_details", {{"reasoning_tokens", u.reasoning_tokens}}},
          {"total_tokens", u.input_tokens + u.output_tokens}};
}

// The kind of a request as the Codex CLI labels it in its turn metadata
// header: "turn" for the model's turns, others (e.g. "compaction") for its
// own side requests.
std::string RequestKind(const httplib::Request& req) {
  // A header that is missing or does not parse yields a discarded value rather than an exception.
  // It then counts as "turn", so a client that sends no such header still gets the scripted turns.
  const json meta = json::parse(
      req.get_header_value("x-codex-turn-metadata"), nullptr, false);
  if (meta.is_object() && meta.contains("request_kind") &&
      meta["request_kind"].is_string()) {
    return meta["request_kind"].get<std::string>();
  }
  return "turn";
}

// An MCP tool's call name mcp__<server>__<tool> split, or false.
bool SplitMCPName(const std::string& name,
                  std::string& server,
                  std::string& tool) {
  // mcp__files__read_file gives server "files" and tool "read_file". The first "__" after the
  // prefix separates, so mcp__a__b__c gives "a" and "b__c". On false, server and tool are left
  // untouched.
  if (!name.starts_with(kMCPPrefix)) {
    return false;
  }
  const std::string rest = name.substr(kMCPPrefix.size());
  const auto sep = rest.find("__");
  // Refuses an empty server or tool: for mcp__files__ the rest is "files__", 7 long with sep 5,
  // and 5 + 2 >= 7.
  if (sep == std::string::npos || sep == 0 || sep + 2 >= rest.size()) {
    return false;
  }
  server = rest.substr(0, sep);
  tool = rest.substr(sep + 2);
  return true;
}

// Adds "<namespace>/<tool>" for each tool of each namespace in `tools`.
void AddNamespaceTools(const json& tools, std::set<std::string>& loaded) {
  if (!tools.is_array()) {
    return;
  }
  for (const auto& entry : tools) {
    // Tools listed outside a namespace are passed over; only namespaced ones matter to the search.
    if (!entry.is_object() || entry.value("type", "") != "namespace" ||
        !entry.contains("tools") || !entry["tools"].is_array()) {
      continue;
    }
    const std::string ns = entry.value("name", "");
    for (const auto& t : entry["tools"]) {
      if (t.is_object() && t.contains("name") && t["name"].is_string()) {
        // Namespace "mcp__files" with tool "read" gives "mcp__files/read". pickTurn builds its
        // lookup key in the same form, so the two must change together.
        loaded.insert(ns + "/" + t["name"].get<std::string>());
      }
    }
  }
}

// What a request tells of the client's tool search: the MCP tools it can
// call now (found by a search, or given in its tool list), and the queries
// whose search has been answered.
struct SearchState {
  // Keys of the form "mcp__files/read".
  std::set<std::string> loaded;
  // Query texts as pickTurn words them, such as "files read".
  std::set<std::string> answered;
};

// Relies on the client sending the earlier search calls and their outputs again in "input". A body
// without them gives empty sets, and pickTurn then asks for the search again.
SearchState ReadSearchState(const json& body) {
  SearchState out;
  if (!body.is_object()) {
    return out;
  }
  if (body.contains("tools")) {
    AddNamespaceTools(body["tools"], out.loaded);
  }
  if (!body.contains("input") || !body["input"].is_array()) {
    return out;
  }
  // An output item names only its call_id, so the queries are remembered by it. A call must
  // therefore stand before its output in the input.
  std::vector<std::pair<std::string, std::string>> queries;  // call → query
  for (const auto& item : body["input"]) {
    if (!item.is_object()) {
      continue;
    }
    const std::string type = item.value("type", "");
    if (type == "tool_search_call") {
      json args = item.value("arguments", json::object());
      // The arguments may come as an object or as JSON text in a string; text that does not parse
      // is no object and is skipped below.
      if (args.is_string()) {
        args = json::parse(args.get<std::string>(), nullptr, false);
      }
      if (args.is_object() && args.contains("query") &&
          args["query"].is_string()) {
        queries.emplace_back(item.value("call_id", ""),
                             args["query"].get<std::string>());
      }
    } else if (type == "tool_search_output") {
      const std::string call = item.value("call_id", "");
      // The query counts as answered even if the output lists no tools. This is what keeps
      // pickTurn from repeating a search that finds nothing.
      for (const auto& [id, query] : queries) {
        if (id == call) {
          out.answered.insert(query);
        }
      }
      if (item.contains("tools")) {
        AddNamespaceTools(item["tools"], out.loaded);
      }
    }
  }
  return out;
}

}  // namespace

void ResponsesBackend::Install(httplib::Server& svr) {
  svr.Post("/v1/responses",
           [this](const httplib::Request& req, httplib::Response& res) {
             respond(req, res);
           });
}

// Locks mu, so it must not be called with mu held. One counter serves all prefixes.
std::string ResponsesBackend::nextID(const char* prefix) {
  std::lock_guard<std::mutex> lock(mu);
  return NumberedID(prefix, ++lastID);
}

// Peeks at the turn and takes it only if no search is needed first. With calls to mcp__files__read
// and mcp__git__log and neither loaded, the first request gets the search "files read", the next,
// once that is answered, "git log", and the third the turn itself. The lock covers both peek and
// take, so no other request can move the cursor between them.
const ResponsesTurn* ResponsesBackend::pickTurn(const json& body,
                                                int& index,
                                                std::string& search) {
  std::lock_guard<std::mutex> lock(mu);
  const ResponsesTurn* next = cursor.Peek(script.turns, index);
  if (next == nullptr) {
    return nullptr;
  }
  const ResponsesTurn& turn = *next;
  // Turns that end in an error or a stall send no tool calls, so they need no search.
  if (turn.http_error == 0 && !turn.stall && turn.stream_error.empty()) {
    const SearchState state = ReadSearchState(body);
    for (const ToolCall& call : turn.tool_calls) {
      std::string server;
      std::string tool;
      if (!SplitMCPName(call.name, server, tool)) {
        // A tool without an MCP name is not looked up by search.
        continue;
      }
      std::string loaded(kMCPPrefix);
      loaded += server;
      loaded += '/';
      loaded += tool;
      if (state.loaded.contains(loaded)) {
        continue;
      }
      // Searched once without finding it (the server is not connected):
      // the call goes out anyway, and the client answers it as unknown.
      std::string query = server;
      query += ' ';
      query += tool;
      if (!state.answered.contains(query)) {
        // The query holds at least the space, so a search that is not empty tells respond that the
        // turn is held back. The cursor stays put, and the next request meets the same turn.
        search = query;
        return &turn;
      }
    }
  }
  cursor.Take();
  return &turn;
}

// Picks what to play, then builds one answer: an HTTP error, a stalled stream, a failed stream, a
// tool search or the full turn. The order matters, since an HTTP error must be settled before any
// event is written.
void ResponsesBackend::respond(const httplib::Request& req,
                               httplib::Response& res) {
  // A body that does not parse raises no exception; the checks below then give an empty model name
  // and an empty search state.
  const json body = json::parse(req.body, nullptr, false);
  const std::string asked_model =
      body.is_object() && body.contains("model") && body["model"].is_string()
          ? body["model"].get<std::string>()
          : "";
  const std::string model = reportedModel.empty() ? asked_model : reportedModel;

  // Stands in for side requests and for a script that is used up. turn may point to it, so it has
  // to live as long as this function runs.
  ResponsesTurn fallback;
  fallback.text = script.default_text;
  const ResponsesTurn* turn = &fallback;
  std::string search;
  if (RequestKind(req) != "turn") {
    // The client's own requests (compaction) do not take turns.
    logFn(req, "side", -1);
  } else {
    int index = -1;
    if (const ResponsesTurn* scripted = pickTurn(body, index, search)) {
      turn = scripted;
    }
    // Logged after the pick, because the kind depends on whether a search came out of it.
    logFn(req, search.empty() ? "turn" : "tool_search", index);
  }

  // While a search is pending the turn is not being played yet, so its special cases are passed
  // over here and below.
  if (search.empty() && turn->http_error != 0) {
    res.status = turn->http_error;
    for (const auto& [name, value] : turn->headers) {
      res.set_header(name, value);
    }
    const json error =
        turn->error ? *turn->error : DefaultError(turn->http_error);
    res.set_content(json{{"error", error}}.dump(), "application/json");
    return;
  }

  const std::string response_id = nextID("resp");
  const json created = {{"response",
                         {{"id", response_id},
                          {"object", "response"},
                          {"created_at", 1},
                          {"status", "in_progress"},
                          {"model", model},
                          {"output", json::array()}}}};
  std::string out = Event("response.created", created);
  if (search.empty() && turn->stall) {
    // The client waits until it gives up or is stopped.
    AnswerThenStall(res, out, stopping);
    return;
  }
  // The stream ends with response.failed in place of response.completed. The HTTP status is not
  // touched, so the client learns of the failure only from the events.
  if (search.empty() && !turn->stream_error.empty()) {
    out += Event("response.failed",
                 {{"response",
                   {{"id", response_id},
                    {"object", "response"},
                    {"created_at", 1},
                    {"status", "failed"},
                    {"model", model},
                    {"output", json::array()},
                    {"error",
                     {{"code", turn->stream_error},
                      {"message", "scripted stream failure"}}}}}});
    res.set_content(out, "text/event-stream");
    return;
  }

  // Collects the finished items for response.completed, which lists them again. output_index
  // equals the number of items in it, so both must advance together.
  json output = json::array();
  int output_index = 0;
  // Writes the events of one item, first as it starts and then as it ends. Messages do not go
  // through here, since they need the content part events in between.
  auto add_item = [&](const json& in_progress, const json& done) {
    out += Event("response.output_item.added",
                 {{"output_index", output_index}, {"item", in_progress}});
    // A tool search carries its arguments only inside the item. For a function call they go out
    // whole in a single delta; done must have "id" and "arguments", because reading a missing key
    // of a const json is undefined.
    if (done.value("type", "") == "function_call") {
      out += Event("response.function_call_arguments.delta",
                   {{"item_id", done["id"]},
                    {"output_index", output_index},
                    {"delta", done["arguments"]}});
      out += Event("response.function_call_arguments.done",
                   {{"item_id", done["id"]},
                    {"output_index", output_index},
                    {"arguments", done["arguments"]}});
    }
    out += Event("response.output_item.done",
                 {{"output_index", output_index}, {"item", done}});
    output.push_back(done);
    ++output_index;
  };

  if (!search.empty()) {
    // The client-side tool search; the client answers it with the matching
    // tools in its next request.
    const json item = {{"type", "tool_search_call"},
                       {"id", nextID("ts")},
                       {"call_id", nextID("tsc")},
                       {"status", "completed"},
                       {"execution", "client"},
                       {"arguments", {{"query", search}, {"limit", 8}}}};
    // The item is complete from the start, so the same object serves as both states.
    add_item(item, item);
  } else {
    // A turn with neither text nor calls still sends a message with empty text, so the output list
    // is never empty.
    if (!turn->text.empty() || turn->tool_calls.empty()) {
      const std::string id = nextID("msg");
      json item = {{"type", "message"},
                   {"id", id},
                   {"role", "assistant"},
                   {"status", "in_progress"},
                   {"content", json::array()}};
      // Event writes the item out at once, so changing item further down does not alter what was
      // added here.
      out += Event("response.output_item.added",
                   {{"output_index", output_index}, {"item", item}});
      // The part is announced empty; its text follows in the delta and is repeated in full by the
      // done events.
      const json empty_part = {{"type", "output_text"},
                               {"text", ""},
                               {"annotations", json::array()}};
      const json part = {{"type", "output_text"},
                         {"text", turn->text},
                         {"annotations", json::array()}};
      out += Event("response.content_part.added",
                   {{"item_id", id},
                    {"output_index", output_index},
                    {"content_index", 0},
                    {"part", empty_part}});
      out += Event("response.output_text.delta",
                   {{"item_id", id},
                    {"output_index", output_index},
                    {"content_index", 0},
                    {"delta", turn->text}});
      out += Event("response.output_text.done",
                   {{"item_id", id},
                    {"output_index", output_index},
                    {"content_index", 0},
                    {"text", turn->text}});
      out += Event("response.content_part.done",
                   {{"item_id", id},
                    {"output_index", output_index},
                    {"content_index", 0},
                    {"part", part}});
      item["status"] = "completed";
      item["content"] = json::array({part});
      out += Event("response.output_item.done",
                   {{"output_index", output_index}, {"item", item}});
      output.push_back(item);
      ++output_index;
    }
    for (const ToolCall& call : turn->tool_calls) {
      // The arguments are JSON text in a string, not an object, hence the dump().
      json item = {{"type", "function_call"},
                   {"id", nextID("fc")},
                   {"call_id", nextID("call")},
                   {"name", call.name},
                   {"arguments", call.input.dump()},
                   {"status", "completed"}};
      std::string server;
      std::string tool;
      // mcp__files__read goes out as name "read" in namespace "mcp__files"; any other name stays
      // whole and gets no namespace.
      if (SplitMCPName(call.name, server, tool)) {
        item["name"] = tool;
        item["namespace"] = std::string(kMCPPrefix) + server;
      }
      // The item starts without its arguments, which the delta then brings; add_item stores only
      // the finished one.
      json started = item;
      started["arguments"] = "";
      started["status"] = "in_progress";
      add_item(started, item);
    }
  }

  // A search reports the script's usage; the turn's own counts wait until the turn itself is
  // played.
  const ResponsesUsage usage =
      search.empty() ? turn->usage.value_or(script.usage) : script.usage;
  out += Event("response.completed",
               {{"response",
                 {{"id", response_id},
                  {"object", "response"},
                  {"created_at", 1},
                  {"status", "completed"},
                  {"model", model},
                  {"output", output},
                  {"usage", UsageJSON(usage)}}}});
  res.set_content(out, "text/event-stream");
}

}  // namespace pm::modelbackend
