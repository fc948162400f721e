#pragma once

// The OpenAI Responses API side of the model backend (POST /v1/responses,
// streamed as server-sent events), as the Codex CLI uses it.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "script.hpp"
#include "turns.hpp"

namespace pm::modelbackend {

// Writes one request to the backend's log: the kind ("turn", "side",
// "tool_search"), and the turn's index or -1.
using LogFn =
    std::function<void(const httplib::Request&, const char* kind, int turn)>;

// Plays the script's `responses` turns: each model request (a "turn"
// request of the client) takes the next one. Requests of other kinds (the
// client's compaction) get the default text and take no turn. Before a turn
// that calls an MCP tool the client has not loaded yet, the answer is the
// client-side tool search for it, and the turn waits for the next request.
// Thread-safe.
class ResponsesBackend {
 public:
  ResponsesBackend(ResponsesScript played, std::string model, LogFn log)
      : script(std::move(played)),
        reportedModel(std::move(model)),
        logFn(std::move(log)) {}

  // Registers POST /v1/responses (before any catch-all handler).
  void Install(httplib::Server& svr);
  // Ends the stalled answers, so that the server can stop.
  void Stop() { stopping.store(true); }

 private:
  void respond(const httplib::Request& req, httplib::Response& res);
  // The turn for the model request `body`, or nullptr once the script is
  // used up. When the turn calls an MCP tool the client has not loaded,
  // `search` becomes the query to search it with and the turn is left for
  // the next request; otherwise the turn is taken.
  const ResponsesTurn* pickTurn(const nlohmann::json& body,
                                int& index,
                                std::string& search);
  std::string nextID(const char* prefix);

  ResponsesScript script;
  std::string reportedModel;  // empty: the model the request named
  LogFn logFn;
  std::mutex mu;
  TurnCursor cursor;
  unsigned long long lastID = 0;
  std::atomic<bool> stopping{false};
};

}  // namespace pm::modelbackend
