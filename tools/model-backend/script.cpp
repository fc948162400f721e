/*
 * Fills a Script from JSON text, on top of the defaults already in it. ParseScript reads the
 * top-level members, then the turns, and hands the `responses` member to ParseResponses; both use
 * ReadTurnCommon for what turns share. Bad input surfaces as a returned error text or as a JSON
 * exception, which ParseScript alone catches. On an error, `out` keeps whatever was read before
 * it.
 */
#include "script.hpp"

namespace pm::modelbackend {
namespace {

// Members missing from `j` keep the value passed in `u`, so the caller picks the fallback: with
// input_tokens 1500 in `u`, {"output_tokens": 7} gives 1500 and 7.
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
    if (auto err = ReadTurnCommon(t, turn)) {
      return err;
    }
    if (t.contains("usage")) {
      // Falls back to the script-wide usage, which must therefore be read before this loop. A turn
      // without the member stays unset.
      turn.usage = ReadResponsesUsage(t["usage"], out.usage);
    }
    out.turns.push_back(std::move(turn));
  }
  return std::nullopt;
}

}  // namespace

std::vector<ToolCall> ReadToolCalls(const nlohmann::json& turn) {
  std::vector<ToolCall> calls;
  for (const auto& call : turn.value("tool_use", nlohmann::json::array())) {
    ToolCall tc;
    // A call without a name throws here, while a missing input becomes an empty object.
    tc.name = call.at("name").get<std::string>();
    tc.input = call.value("input", nlohmann::json::object());
    calls.push_back(std::move(tc));
  }
  return calls;
}

std::optional<std::string> ParseScript(const std::string& text, Script& out) {
  try {
    const auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) {
      return "script: the document must be a JSON object";
    }
    out.default_text = doc.value("default_text", out.default_text);
    out.model = doc.value("model", out.model);
    // `doc` is const, so operator[] must not be used on an absent key; hence the contains check.
    if (doc.contains("usage")) {
      out.usage = ReadUsage(doc["usage"], out.usage);
    }
    for (const auto& t : doc.value("turns", nlohmann::json::array())) {
      Turn turn;
      if (auto err = ReadTurnCommon(t, turn)) {
        return err;
      }
      if (t.contains("rate_limit_reset_in")) {
        turn.rate_limit_reset_in = t["rate_limit_reset_in"].get<std::int64_t>();
        // Replaces any http_error that ReadTurnCommon read from the same turn.
        turn.http_error = 429;
      }
      if (t.contains("usage")) {
        turn.usage = ReadUsage(t["usage"], out.usage);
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
