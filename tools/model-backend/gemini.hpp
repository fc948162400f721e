#pragma once

// The Gemini API side of the model backend (POST
// /v1beta/models/{model}:streamGenerateContent?alt=sse, streamed as
// server-sent events), as the Gemini CLI uses it.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "script.hpp"
#include "turns.hpp"

namespace pm::modelbackend {

// Token counts reported with a Gemini answer (usageMetadata).
struct GeminiUsage {
  std::int64_t prompt_tokens = 1000;
  std::int64_t candidates_tokens = 50;
  std::int64_t cached_tokens = 200;  // part of prompt_tokens
  std::int64_t thoughts_tokens = 10;
};

// One scripted answer to a streamGenerateContent request. A function call
// is named as the client declared the function (an MCP tool of the Gemini
// CLI: mcp_<server>_<tool>).
struct GeminiTurn {
  std::string text;                     // a text part (before any call)
  std::vector<ToolCall> tool_calls;     // functionCall parts
  int http_error = 0;                   // answer with this HTTP status instead
  std::optional<nlohmann::json> error;  // the error object; none: a default
  bool stall = false;                   // send one empty chunk, then nothing
  int repeat = 1;                       // how many requests this turn answers
  std::optional<GeminiUsage> usage;
};

struct GeminiScript {
  std::vector<GeminiTurn> turns;
  std::string default_text = "Done.";  // once the turns are used up
  GeminiUsage usage;
};

// Reads the script's "gemini" member; returns an error text on failure.
std::optional<std::string> ParseGemini(const nlohmann::json& doc,
                                       GeminiScript& out);

// Writes one request to the backend's log: the kind, and the turn's index
// or -1.
using GeminiLogFn =
    std::function<void(const httplib::Request&, const char* kind, int turn)>;

// Plays the script's `gemini` turns: each streamGenerateContent request
// takes the next one; a generateContent request (the client's own side
// calls: model routing, session summaries) gets the default text and takes
// no turn. Thread-safe.
class GeminiBackend {
 public:
  GeminiBackend(GeminiScript played, std::string model, GeminiLogFn log)
      : script(std::move(played)),
        reportedModel(std::move(model)),
        logFn(std::move(log)) {}

  // Registers the two routes (before any catch-all handler).
  void Install(httplib::Server& svr);
  // Ends the stalled answers, so that the server can stop.
  void Stop() { stopping.store(true); }

 private:
  void stream(const httplib::Request& req, httplib::Response& res);
  void side(const httplib::Request& req, httplib::Response& res);
  // The turn for the next request and its index, or nullptr once the script
  // is used up.
  const GeminiTurn* pickTurn(int& index);

  GeminiScript script;
  std::string reportedModel;  // empty: the model the request named
  GeminiLogFn logFn;
  std::mutex mu;
  TurnCursor cursor;
  unsigned long long lastID = 0;
  std::atomic<bool> stopping{false};
};

}  // namespace pm::modelbackend
