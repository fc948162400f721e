/*
 * Reads scripted Gemini answers and serves them over HTTP. ParseGemini fills the script; after
 * that stream takes a turn for each streaming request and builds the answer from it, while side
 * answers from the script's defaults alone. Concurrent requests share the turn cursor and the ID
 * counter, which are used only under mu. A turn is tried as an HTTP error, then as a stall, then
 * as a normal answer, and the first that applies wins.
 */
#include "gemini.hpp"

#include <utility>

#include "stall.hpp"

namespace pm::modelbackend {
namespace {

using nlohmann::json;

// A usage that is no object counts as absent: the base comes back unchanged.
GeminiUsage ReadGeminiUsage(const json& j, GeminiUsage u) {
  if (!j.is_object()) {
    return u;
  }
  u.prompt_tokens = j.value("prompt_tokens", u.prompt_tokens);
  u.candidates_tokens = j.value("candidates_tokens", u.candidates_tokens);
  u.cached_tokens = j.value("cached_tokens", u.cached_tokens);
  u.thoughts_tokens = j.value("thoughts_tokens", u.thoughts_tokens);
  return u;
}

// The cached tokens are part of the prompt and are not added again: 1000 prompt, 50 candidate and
// 10 thought tokens give a total of 1060, whatever the cached count.
json UsageJSON(const GeminiUsage& u) {
  return {{"promptTokenCount", u.prompt_tokens},
          {"candidatesTokenCount", u.candidates_tokens},
          {"totalTokenCount",
           u.prompt_tokens + u.candidates_tokens + u.thoughts_tokens},
          {"cachedContentTokenCount", u.cached_tokens},
          {"thoughtsTokenCount", u.thoughts_tokens}};
}

// The error body of an HTTP error answer, as the API words it.
json ErrorBody(int status, const std::optional<json>& given) {
  // A scripted error object goes out as it stands; the status is not written into it.
  if (given) {
    return {{"error", *given}};
  }
  std::string code_name = "INTERNAL";
  std::string message = "scripted failure";
  switch (status) {
    case 400:
      code_name = "INVALID_ARGUMENT";
      message = "API key not valid. Please pass a valid API key.";
      break;
    case 404:
      code_name = "NOT_FOUND";
      message = "models/unknown is not found";
      break;
    case 429:
      code_name = "RESOURCE_EXHAUSTED";
      message = "You have exhausted your daily quota on this model.";
      break;
    case 503:
      code_name = "UNAVAILABLE";
      message = "The model is overloaded.";
      break;
    default:
      break;
  }
  // A status without a case above keeps its number but gets the general name: 502 gives code 502
  // with status INTERNAL.
  return {{"error",
           {{"code", status}, {"message", message}, {"status", code_name}}}};
}

// The model named in a request's path /v1beta/models/<model>:<method>.
std::string PathModel(const httplib::Request& req) {
  // Entry 0 of matches is the whole path and entry 1 the route's first group, so both routes must
  // keep the model as their first group.
  return req.matches.size() > 1 ? req.matches[1].str() : "";
}

// The blank line ends the event. dump() escapes line breaks inside strings, so the data stays on
// one line.
std::string Chunk(const json& data) {
  return "data: " + data.dump() + "\r\n\r\n";
}

}  // namespace

// Fills out step by step, so after an error it may hold part of the script. Exceptions of the JSON
// library (a turn that is no object, say) are not caught here but reach the caller.
std::optional<std::string> ParseGemini(const json& doc, GeminiScript& out) {
  if (!doc.is_object()) {
    return "script: gemini must be a JSON object";
  }
  out.default_text = doc.value("default_text", out.default_text);
  if (doc.contains("usage")) {
    // Must come before the turns, whose own usage takes its missing counts from here.
    out.usage = ReadGeminiUsage(doc["usage"], out.usage);
  }
  for (const auto& t : doc.value("turns", json::array())) {
    GeminiTurn turn;
    turn.text = t.value("text", "");
    for (const auto& c : t.value("function_calls", json::array())) {
      ToolCall call;
      call.name = c.value("name", "");
      call.input = c.value("args", json::object());
      turn.tool_calls.push_back(std::move(call));
    }
    turn.http_error = t.value("http_error", 0);
    if (t.contains("error")) {
      turn.error = t["error"];
    }
    turn.stall = t.value("stall", false);
    turn.repeat = t.value("repeat", 1);
    if (t.contains("usage")) {
      turn.usage = ReadGeminiUsage(t["usage"], out.usage);
    }
    // Checked before the turn is stored, so a refused turn never gets into out.
    if (turn.repeat < 1) {
      return "script: repeat must be at least 1";
    }
    out.turns.push_back(std::move(turn));
  }
  return std::nullopt;
}

void GeminiBackend::Install(httplib::Server& svr) {
  svr.Post(R"(/v1beta/models/([^/:]+):streamGenerateContent)",
           [this](const httplib::Request& req, httplib::Response& res) {
             stream(req, res);
           });
  svr.Post(R"(/v1beta/models/([^/:]+):generateContent)",
           [this](const httplib::Request& req, httplib::Response& res) {
             side(req, res);
           });
}

// The pointer leads into script.turns and is read after the lock is gone, so that vector must not
// change while requests are served.
const GeminiTurn* GeminiBackend::pickTurn(int& index) {
  std::lock_guard<std::mutex> lock(mu);
  return cursor.Next(script.turns, index);
}

void GeminiBackend::stream(const httplib::Request& req,
                           httplib::Response& res) {
  int index = -1;
  const GeminiTurn* turn = pickTurn(index);
  logFn(req, "turn", index);
  const std::string model =
      reportedModel.empty() ? PathModel(req) : reportedModel;
  if (turn != nullptr && turn->http_error != 0) {
    res.status = turn->http_error;
    res.set_content(ErrorBody(turn->http_error, turn->error).dump(),
                    "application/json");
    return;
  }
  // Taken after the error case, so an HTTP error uses up no ID. This is a second, separate lock:
  // mu is not recursive, and pickTurn has already released it.
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu);
    id = "resp-" + std::to_string(++lastID);
  }
  if (turn != nullptr && turn->stall) {
    AnswerThenStall(
        res,
        Chunk({{"candidates",
                {{{"content", {{"role", "model"}, {"parts", json::array()}}},
                  {"index", 0}}}},
               {"modelVersion", model},
               {"responseId", id}}),
        stopping);
    return;
  }
  json parts = json::array();
  const std::string text = turn != nullptr ? turn->text : script.default_text;
  // Empty text adds no part, so a turn of calls alone has only functionCall parts.
  if (!text.empty()) {
    parts.push_back({{"text", text}});
  }
  if (turn != nullptr) {
    for (const ToolCall& call : turn->tool_calls) {
      parts.push_back(
          {{"functionCall", {{"name", call.name}, {"args", call.input}}}});
    }
  }
  const GeminiUsage& usage =
      turn != nullptr && turn->usage ? *turn->usage : script.usage;
  // The extra pair of braces after "candidates" makes a list of one object; without it nlohmann
  // would build the object itself.
  const json answer = {{"candidates",
                        {{{"content", {{"role", "model"}, {"parts", parts}}},
                          {"finishReason", "STOP"},
                          {"index", 0}}}},
                       {"usageMetadata", UsageJSON(usage)},
                       {"modelVersion", model},
                       {"responseId", id}};
  res.set_content(Chunk(answer), "text/event-stream");
}

// Leaves the cursor alone, so a side call between two streamed requests does not shift the turns.
// The answer is one plain JSON object, not an event.
void GeminiBackend::side(const httplib::Request& req, httplib::Response& res) {
  logFn(req, "side", -1);
  const json answer = {
      {"candidates",
       {{{"content",
          {{"role", "model"}, {"parts", {{{"text", script.default_text}}}}}},
         {"finishReason", "STOP"},
         {"index", 0}}}},
      {"usageMetadata", UsageJSON(script.usage)},
      {"modelVersion", PathModel(req)}};
  res.set_content(answer.dump(), "application/json");
}

}  // namespace pm::modelbackend
