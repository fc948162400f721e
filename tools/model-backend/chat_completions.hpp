#pragma once

// The OpenAI-compatible Chat Completions side of the model backend (POST
// /v1/chat/completions, streamed as server-sent events), as opencode uses it
// through its openai-compatible provider.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "chat_script.hpp"
#include "responses.hpp"  // LogFn
#include "turns.hpp"

namespace pm::modelbackend {

// Plays the script's `chat` turns: each request that offers tools (a turn
// of the agent) takes the next one. Requests without tools (the client's own
// side requests, such as a session title) get the default text and take no
// turn. Thread-safe.
class ChatBackend {
 public:
  ChatBackend(ChatScript played, std::string model, LogFn log)
      : script(std::move(played)),
        reportedModel(std::move(model)),
        logFn(std::move(log)) {}

  // Registers POST /v1/chat/completions (before any catch-all handler).
  void Install(httplib::Server& svr);
  // Ends the stalled answers, so that the server can stop.
  void Stop() { stopping.store(true); }

 private:
  void respond(const httplib::Request& req, httplib::Response& res);
  // The turn for the next agent request, or nullptr once the script is
  // used up.
  const ChatTurn* nextTurn(int& index);
  std::string nextID(const char* prefix);

  ChatScript script;
  std::string reportedModel;  // empty: the model the request named
  LogFn logFn;
  std::mutex mu;
  TurnCursor cursor;
  unsigned long long lastID = 0;
  std::atomic<bool> stopping{false};
};

}  // namespace pm::modelbackend
