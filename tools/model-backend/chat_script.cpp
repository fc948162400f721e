/*
 * Turns the "chat" member of a script document into a ChatScript. The script-wide usage is read
 * before the turns, because a turn's own usage starts from it. Exceptions of the JSON library end
 * in one catch block as an error text.
 */
#include "chat_script.hpp"

namespace pm::modelbackend {
namespace {

// Counts that j leaves out keep the base's value: base 1000/200/50/10 with only completion_tokens
// 7 gives 1000/200/7/10.
ChatUsage ReadChatUsage(const nlohmann::json& j, ChatUsage u) {
  u.prompt_tokens = j.value("prompt_tokens", u.prompt_tokens);
  u.cached_tokens = j.value("cached_tokens", u.cached_tokens);
  u.completion_tokens = j.value("completion_tokens", u.completion_tokens);
  u.reasoning_tokens = j.value("reasoning_tokens", u.reasoning_tokens);
  return u;
}

std::optional<std::string> ReadTurn(const nlohmann::json& t,
                                    const ChatUsage& usage,
                                    ChatTurn& turn) {
  if (!t.is_object()) {
    return "script: each chat turn must be a JSON object";
  }
  if (auto err = ReadTurnCommon(t, turn)) {
    return err;
  }
  if (t.contains("usage")) {
    turn.usage = ReadChatUsage(t["usage"], usage);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ParseChatScript(const std::string& text,
                                           ChatScript& out) {
  try {
    const auto doc = nlohmann::json::parse(text);
    // A document without chat is no error and leaves out as it was.
    if (!doc.is_object() || !doc.contains("chat")) {
      return std::nullopt;
    }
    const nlohmann::json& chat = doc["chat"];
    if (!chat.is_object()) {
      return "script: chat must be a JSON object";
    }
    out.default_text = chat.value("default_text", out.default_text);
    if (chat.contains("usage")) {
      out.usage = ReadChatUsage(chat["usage"], out.usage);
    }
    for (const auto& t : chat.value("turns", nlohmann::json::array())) {
      ChatTurn turn;
      // Turns are added as they are read, so a failure at the third leaves the first two in out.
      if (auto err = ReadTurn(t, out.usage, turn)) {
        return err;
      }
      out.turns.push_back(std::move(turn));
    }
  } catch (const nlohmann::json::exception& e) {
    return std::string("script: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace pm::modelbackend
