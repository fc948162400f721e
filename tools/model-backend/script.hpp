#pragma once

// The model backend's script: the answers it gives, in order.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::modelbackend {

// One tool call the model makes.
struct ToolCall {
  std::string name;
  nlohmann::json input = nlohmann::json::object();
};

// Token counts reported with an answer.
struct TokenUsage {
  std::int64_t input_tokens = 1500;
  std::int64_t cache_creation_input_tokens = 300;
  std::int64_t cache_read_input_tokens = 50;
  std::int64_t output_tokens = 100;
};

// One scripted answer to a streamed Messages request.
struct Turn {
  std::string text;                  // a text block (before any tool call)
  std::vector<ToolCall> tool_calls;  // tool_use blocks; stop_reason tool_use
  int http_error = 0;                // answer with this HTTP status instead
  bool stall = false;                // send message_start, then nothing more
  std::string stream_error;          // after message_start, an `error` event
  int repeat = 1;                    // how many requests this turn answers
  // Extra headers of an http_error answer.
  std::vector<std::pair<std::string, std::string>> headers;
  // A usage-limit refusal: 429 rate_limit_error with the unified rate-limit
  // headers, the reset this many seconds after the answer.
  std::optional<std::int64_t> rate_limit_reset_in;
  std::optional<TokenUsage> usage;
};

// Token counts reported with an answer of the Responses API.
struct ResponsesUsage {
  std::int64_t input_tokens = 1000;
  std::int64_t cached_tokens = 200;  // part of input_tokens
  std::int64_t output_tokens = 50;
  std::int64_t reasoning_tokens = 10;  // part of output_tokens
};

// One scripted answer to a Responses API request (OpenAI, POST
// /v1/responses). A tool call named mcp__<server>__<tool> is a call of an
// MCP tool, which the client must first find with its tool search.
struct ResponsesTurn {
  std::string text;                     // an assistant message (before calls)
  std::vector<ToolCall> tool_calls;     // function_call items
  int http_error = 0;                   // answer with this HTTP status instead
  std::optional<nlohmann::json> error;  // the error object; none: a default
  std::vector<std::pair<std::string, std::string>> headers;  // on an error
  bool stall = false;        // send response.created, then nothing more
  std::string stream_error;  // after response.created, response.failed
  int repeat = 1;            // how many requests this turn answers
  std::optional<ResponsesUsage> usage;
};

struct ResponsesScript {
  std::vector<ResponsesTurn> turns;
  std::string default_text = "Done.";  // once the turns are used up
  ResponsesUsage usage;
};

struct Script {
  std::vector<Turn> turns;
  std::string default_text = "Done.";  // once the turns are used up
  std::string model;                   // reported model; empty: as asked
  TokenUsage usage;
  ResponsesScript responses;  // the answers of the Responses API
  // The answers of the Gemini API (gemini.hpp), parsed there; kept as the
  // document's member so this file needs none of its types.
  nlohmann::json gemini = nlohmann::json::object();
};

// A turn's tool calls, its "tool_use" member: each a name and an input.
std::vector<ToolCall> ReadToolCalls(const nlohmann::json& turn);

// Reads the members the turns of every API's script share into `turn`: its
// text, tool calls, HTTP error with its headers (and error object where the
// API's turn has one), stall, stream error and repeat count. Returns an
// error text when the repeat count is below 1.
template <class T>
std::optional<std::string> ReadTurnCommon(const nlohmann::json& t, T& turn) {
  turn.text = t.value("text", "");
  turn.tool_calls = ReadToolCalls(t);
  turn.http_error = t.value("http_error", 0);
  if constexpr (requires { turn.error; }) {
    if (t.contains("error")) {
      turn.error = t["error"];
    }
  }
  // Held in a variable: items() only views the object it iterates.
  const nlohmann::json headers = t.value("headers", nlohmann::json::object());
  for (const auto& [name, value] : headers.items()) {
    turn.headers.emplace_back(name, value.template get<std::string>());
  }
  turn.stall = t.value("stall", false);
  turn.stream_error = t.value("stream_error", "");
  turn.repeat = t.value("repeat", 1);
  if (turn.repeat < 1) {
    return "script: repeat must be at least 1";
  }
  return std::nullopt;
}

// Reads a script document; returns an error text on failure.
std::optional<std::string> ParseScript(const std::string& text, Script& out);

}  // namespace pm::modelbackend
