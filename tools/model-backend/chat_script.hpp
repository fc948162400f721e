#pragma once

// The script's answers for the OpenAI-compatible Chat Completions API (POST
// /v1/chat/completions), as opencode and other clients of that API use it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "script.hpp"  // ToolCall

namespace pm::modelbackend {

// Token counts reported in the last chunk of a streamed answer.
struct ChatUsage {
  std::int64_t prompt_tokens = 1000;
  std::int64_t cached_tokens = 200;  // part of prompt_tokens
  std::int64_t completion_tokens = 50;
  std::int64_t reasoning_tokens = 10;  // part of completion_tokens
};

// One scripted answer to a Chat Completions request.
struct ChatTurn {
  std::string text;                     // assistant content (before calls)
  std::vector<ToolCall> tool_calls;     // tool_calls; finish_reason tool_calls
  int http_error = 0;                   // answer with this HTTP status instead
  std::optional<nlohmann::json> error;  // the error object; none: a default
  std::vector<std::pair<std::string, std::string>> headers;  // on an error
  bool stall = false;        // send the first chunk, then nothing more
  std::string stream_error;  // after the first chunk, an error chunk (code)
  int repeat = 1;            // how many requests this turn answers
  std::optional<ChatUsage> usage;
};

struct ChatScript {
  std::vector<ChatTurn> turns;
  std::string default_text = "Done.";  // once the turns are used up
  ChatUsage usage;
};

// Reads the member "chat" of a script document (none: no turns); returns an
// error text on failure.
std::optional<std::string> ParseChatScript(const std::string& text,
                                           ChatScript& out);

}  // namespace pm::modelbackend
