#include "script.hpp"

namespace pm::modelbackend {
namespace {

TokenUsage ReadUsage(const nlohmann::json& j, TokenUsage u) {
  u.input_tokens = j.value("input_tokens", u.input_tokens);
  u.cache_creation_input_tokens =
      j.value("cache_creation_input_tokens", u.cache_creation_input_tokens);
  u.cache_read_input_tokens =
      j.value("cache_read_input_tokens", u.cache_read_input_tokens);
  u.output_tokens = j.value("output_tokens", u.output_tokens);
  return u;
}

ResponsesUsage ReadResponsesUsage(const nlohmann::json& j, ResponsesUsage u) {
  u.input_tokens = j.value("input_tokens", u.input_tokens);
  u.cached_tokens = j.value("cached_tokens", u.cached_tokens);
  u.output_tokens = j.value("output_tokens", u.output_tokens);
  u.reasoning_tokens = j.value("reasoning_tokens", u.reasoning_tokens);
  return u;
}

std::vector<ToolCall> ReadToolCalls(const nlohmann::json& turn) {
  std::vector<ToolCall> calls;
  for (const auto& call : turn.value("tool_use", nlohmann::json::array())) {
    ToolCall tc;
    tc.name = call.at("name").get<std::string>();
    tc.input = call.value("input", nlohmann::json::object());
    calls.push_back(std::move(tc));
  }
  return calls;
}

// The "responses" member: the Responses API's own answers.
std::optional<std::string> ParseResponses(const nlohmann::json& doc,
                                          ResponsesScript& out) {
  if (!doc.is_object()) {
    return "script: responses must be a JSON object";
  }
  out.default_text = doc.value("default_text", out.default_text);
  if (doc.contains("usage")) {
    out.usage = ReadResponsesUsage(doc["usage"], out.usage);
  }
  for (const auto& t : doc.value("turns", nlohmann::json::array())) {
    ResponsesTurn turn;
    turn.text = t.value("text", "");
    turn.tool_calls = ReadToolCalls(t);
    turn.http_error = t.value("http_error", 0);
    if (t.contains("error")) {
      turn.error = t["error"];
    }
    // Kept in a variable: items() only views the object it iterates.
    const nlohmann::json headers = t.value("headers", nlohmann::json::object());
    for (const auto& [name, value] : headers.items()) {
      turn.headers.emplace_back(name, value.get<std::string>());
    }
    turn.stall = t.value("stall", false);
    turn.stream_error = t.value("stream_error", "");
    turn.repeat = t.value("repeat", 1);
    if (t.contains("usage")) {
      turn.usage = ReadResponsesUsage(t["usage"], out.usage);
    }
    if (turn.repeat < 1) {
      return "script: repeat must be at least 1";
    }
    out.turns.push_back(std::move(turn));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ParseScript(const std::string& text, Script& out) {
  try {
    const auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) {
      return "script: the document must be a JSON object";
    }
    out.default_text = doc.value("default_text", out.default_text);
    out.model = doc.value("model", out.model);
    if (doc.contains("usage")) {
      out.usage = ReadUsage(doc["usage"], out.usage);
    }
    for (const auto& t : doc.value("turns", nlohmann::json::array())) {
      Turn turn;
      turn.text = t.value("text", "");
      turn.http_error = t.value("http_error", 0);
      turn.stall = t.value("stall", false);
      turn.stream_error = t.value("stream_error", "");
      turn.repeat = t.value("repeat", 1);
      // Held in a variable: items() of a temporary would outlive it.
      const nlohmann::json headers =
          t.value("headers", nlohmann::json::object());
      for (const auto& [name, value] : headers.items()) {
        turn.headers.emplace_back(name, value.get<std::string>());
      }
      if (t.contains("rate_limit_reset_in")) {
        turn.rate_limit_reset_in = t["rate_limit_reset_in"].get<std::int64_t>();
        turn.http_error = 429;
      }
      if (t.contains("usage")) {
        turn.usage = ReadUsage(t["usage"], out.usage);
      }
      turn.tool_calls = ReadToolCalls(t);
      if (turn.repeat < 1) {
        return "script: repeat must be at least 1";
      }
      out.turns.push_back(std::move(turn));
    }
    if (doc.contains("gemini")) {
      out.gemini = doc["gemini"];
    }
    if (doc.contains("responses")) {
      if (auto err = ParseResponses(doc["responses"], out.responses)) {
        return err;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return std::string("script: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace pm::modelbackend
