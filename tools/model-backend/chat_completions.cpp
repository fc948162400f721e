/*
 * Answers POST /v1/chat/completions from a script, so a client can be driven without a real model.
 * Each request is parsed leniently, and one that offers tools asks the cursor for the next
 * scripted turn, while others get the default text. The chosen turn then becomes an HTTP error,
 * one JSON answer or a stream of server-sent events. Requests may run in parallel, so the cursor
 * and the id counter are touched only under the mutex, which is released before the answer is
 * built.
 */
#include "chat_completions.hpp"

#include <utility>
#include <vector>

#include "stall.hpp"

namespace pm::modelbackend {
namespace {

using nlohmann::json;

// The blank line ends the event. dump() escapes newlines inside strings, so the payload stays on
// its single data line.
std::string Data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// The error object of an HTTP error answer, as the API words it.
json DefaultError(int status, const std::string& model) {
  switch (status) {
    case 400:
      return {{"message", "scripted failure"},
              {"type", "invalid_request_error"},
              {"param", nullptr},
              {"code", nullptr}};
    case 401:
      return {{"message", "Incorrect API key provided"},
              {"type", "invalid_request_error"},
              {"param", nullptr},
              {"code", "invalid_api_key"}};
    case 404:
      return {{"message", "The model `" + model + "` does not exist"},
              {"type", "invalid_request_error"},
              {"param", nullptr},
              {"code", "model_not_found"}};
    case 429:
      return {{"message", "Rate limit reached"},
              {"type", "requests"},
              {"param", nullptr},
              {"code", "rate_limit_exceeded"}};
    default:
      return {{"message", "scripted failure"},
              {"type", "server_error"},
              {"param", nullptr},
              {"code", nullptr}};
  }
}

// Cached and reasoning tokens are breakdowns, not extra amounts: 100 prompt tokens with 40 cached
// plus 20 completion tokens total 120.
json UsageJSON(const ChatUsage& u) {
  return {{"prompt_tokens", u.prompt_tokens},
          {"completion_tokens", u.completion_tokens},
          {"total_tokens", u.prompt_tokens + u.completion_tokens},
          {"prompt_tokens_details", {{"cached_tokens", u.cached_tokens}}},
          {"completion_tokens_details",
           {{"reasoning_tokens", u.reasoning_tokens}}}};
}

// The text cut after each blank, so that a client puts it together from
// several deltas as it does with a real model's.
std::vector<std::string> TextDeltas(const std::string& text) {
  // "one two" gives "one " and "two". Joined, the pieces equal the text exactly, and an empty text
  // gives none.
  std::vector<std::string> deltas;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    // The npos case is split off because npos + 1 wraps to 0, which would send the loop back to
    // the start.
    end = end == std::string::npos ? text.size() : end + 1;
    deltas.push_back(text.substr(start, end - start));
    start = end;
  }
  return deltas;
}

bool OffersTools(const json& body) {
  return body.is_object() && body.contains("tools") &&
         body["tools"].is_array() && !body["tools"].empty();
}

}  // namespace

// The handler captures this, so the backend must outlive the server's use of the route.
void ChatBackend::Install(httplib::Server& svr) {
  svr.Post("/v1/chat/completions",
           [this](const httplib::Request& req, httplib::Response& res) {
             respond(req, res);
           });
}

// All prefixes share one counter, so a number is never repeated between answer ids and call ids.
std::string ChatBackend::nextID(const char* prefix) {
  std::lock_guard<std::mutex> lock(mu);
  return NumberedID(prefix, ++lastID);
}

// The caller reads the turn after the lock is gone, so the turn must stay in place until the
// answer is built.
const ChatTurn* ChatBackend::nextTurn(int& index) {
  std::lock_guard<std::mutex> lock(mu);
  return cursor.Next(script.turns, index);
}

void ChatBackend::respond(const httplib::Request& req, httplib::Response& res) {
  // Parsing without exceptions yields a discarded value on bad JSON. It is not an object, so the
  // checks below fall to their defaults: no model, no stream, no tools.
  const json body = json::parse(req.body, nullptr, false);
  const std::string asked_model =
      body.is_object() && body.contains("model") && body["model"].is_string()
          ? body["model"].get<std::string>()
          : "";
  const std::string model = reportedModel.empty() ? asked_model : reportedModel;
  const bool stream =
      body.is_object() && body.contains("stream") && body["stream"] == true;
  const bool with_usage = body.is_object() && body.contains("stream_options") &&
                          body["stream_options"].is_object() &&
                          body["stream_options"].value("include_usage", false);

  // Declared at this level because turn may point to it until the function ends.
  ChatTurn fallback;
  fallback.text = script.default_text;
  const ChatTurn* turn = &fallback;
  if (!OffersTools(body)) {
    // The client's own requests (a title for the session) take no turn.
    logFn(req, "side", -1);
  } else {
    int index = -1;
    if (const ChatTurn* scripted = nextTurn(index)) {
      turn = scripted;
    }
    logFn(req, "turn", index);
  }

  // Checked before any id is drawn, and answered as plain JSON even when the client asked for a
  // stream.
  if (turn->http_error != 0) {
    res.status = turn->http_error;
    for (const auto& [name, value] : turn->headers) {
      res.set_header(name, value);
    }
    const json error =
        turn->error ? *turn->error : DefaultError(turn->http_error, model);
    res.set_content(json{{"error", error}}.dump(), "application/json");
    return;
  }

  const std::string id = nextID("chatcmpl");
  const ChatUsage usage = turn->usage.value_or(script.usage);
  const char* finish = turn->tool_calls.empty() ? "stop" : "tool_calls";
  std::vector<json> calls;
  calls.reserve(turn->tool_calls.size());
  for (const ToolCall& call : turn->tool_calls) {
    // The arguments travel as a string holding JSON, hence the inner dump(). Ids are drawn once
    // here, so both chunks of a streamed call refer to the same one.
    calls.push_back(
        {{"id", nextID("call")},
         {"type", "function"},
         {"function",
          {{"name", call.name}, {"arguments", call.input.dump()}}}});
  }

  if (!stream) {
    json message = {{"role", "assistant"}, {"content", turn->text}};
    if (!calls.empty()) {
      message["tool_calls"] = calls;
    }
    const json answer = {{"id", id},
                         {"object", "chat.completion"},
                         {"created", 1},
                         {"model", model},
                         {"choices",
                          json::array({{{"index", 0},
                                        {"message", message},
                                        {"finish_reason", finish}}})},
                         {"usage", UsageJSON(usage)}};
    res.set_content(answer.dump(), "application/json");
    return;
  }

  // finish_reason stays null in every chunk but the closing one.
  auto chunk = [&](json delta, const json& finish_reason) {
    return Data({{"id", id},
                 {"object", "chat.completion.chunk"},
                 {"created", 1},
                 {"model", model},
                 {"choices",
                  json::array({{{"index", 0},
                                {"delta", std::move(delta)},
                                {"finish_reason", finish_reason}}})}});
  };
  std::string out = chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  // Stall and stream_error are looked at only for streamed answers, with stall winning if both are
  // set.
  if (turn->stall) {
    // The client waits until it gives up or is stopped.
    AnswerThenStall(res, out, stopping);
    return;
  }
  // The stream breaks off after the role chunk and this error event, with neither a finish reason
  // nor [DONE].
  if (!turn->stream_error.empty()) {
    out += Data({{"error",
                  {{"message", "scripted stream failure"},
                   {"type", "server_error"},
                   {"param", nullptr},
                   {"code", turn->stream_error}}}});
    res.set_content(out, "text/event-stream");
    return;
  }
  for (const std::string& piece : TextDeltas(turn->text)) {
    out += chunk({{"content", piece}}, nullptr);
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The call's name first, then its arguments, as the API streams them.
    json head = calls[i];
    // The index ties the two chunks together, since the second carries no id. Clients append
    // argument pieces, so the head starts with an empty string.
    head["index"] = i;
    head["function"]["arguments"] = "";
    out += chunk({{"tool_calls", json::array({head})}}, nullptr);
    out +=
        chunk({{"tool_calls",
                json::array(
                    {{{"index", i},
                      {"function",
                       {{"arguments", calls[i]["function"]["arguments"]}}}}})}},
              nullptr);
  }
  out += chunk(json::object(), finish);
  if (with_usage) {
    // Usage comes after the finish chunk, with an empty choices list.
    out += Data({{"id", id},
                 {"object", "chat.completion.chunk"},
                 {"created", 1},
                 {"model", model},
                 {"choices", json::array()},
                 {"usage", UsageJSON(usage)}});
  }
  // Written by hand because Data would put the marker in JSON quotes.
  out += "data: [DONE]\n\n";
  res.set_content(out, "text/event-stream");
}

}  // namespace pm::modelbackend
