#pragma once

// What the stream observers read alike from a tool's JSON lines, on the
// streaming scanner: the line as one record, an object of counts that may
// be null, and the arguments of the todo-agent tool. A member of another
// JSON type fails the whole line; a null one gives the empty value.

#include "util/json_scanner.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pm::harness {

// Reads `line` whole as one JSON object, or null (which reads as one with
// no members): at each member's value, `member(s, i)` with i the index of
// its key in `keys` (json::MatchKey: -1 for another key) reads or skips the
// value. False for an empty line, another value, or text after it.
template <std::size_t N, class Member>
bool ReadRecordLine(std::string_view line,
                    const std::array<std::string_view, N>& keys,
                    Member&& member) {
  json::Scanner s(line);
  if (s.AtEnd()) {
    return false;
  }
  const bool ok = s.Null() || s.Object([&](std::string_view key) {
    return member(s, json::MatchKey(key, keys));
  });
  return ok && s.AtEnd();
}

// An object whose members keys[i] are read into *fields(*out)[i] (all of
// one type, counts or texts), `out` made when it is empty; null empties it.
template <class T, std::size_t N, class Fields>
bool ReadOptionalObject(json::Scanner& s,
                        std::optional<T>& out,
                        const std::array<std::string_view, N>& keys,
                        Fields&& fields) {
  if (s.Null()) {
    out.reset();
    return true;
  }
  T& value = out ? *out : out.emplace();
  return s.Object(keys, fields(value));
}

// The todo-agent tool's arguments as the model gave them, an object with
// the texts id, agent and model; null empties the three.
inline bool ReadAgentArguments(json::Scanner& s,
                               std::string& id,
                               std::string& agent,
                               std::string& model) {
  if (s.Null()) {
    id.clear();
    agent.clear();
    model.clear();
    return true;
  }
  static constexpr std::array<std::string_view, 3> kKeys = {
      "id", "agent", "model"};
  return s.Object(kKeys, std::array{&id, &agent, &model});
}

}  // namespace pm::harness
