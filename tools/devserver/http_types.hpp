#pragma once

#include "util/json.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The development server's view of one HTTP exchange, independent of the
// HTTP library that carries it.
namespace pm::devserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  // The request target as sent: path and query, percent escapes intact, so
  // that an escaped "/" inside one path segment stays inside it.
  std::string target;
  HeaderList headers;
  std::string body;

  // The first header named `name` (ASCII case-insensitive), or empty.
  [[nodiscard]] std::string Header(std::string_view name) const;
  // The target's path, escapes intact.
  [[nodiscard]] std::string_view RawPath() const;
  // The path's segments, each percent-decoded on its own.
  [[nodiscard]] std::vector<std::string> Segments() const;
  // The decoded query parameters, in order ("+" is a blank).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Query() const;
};

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
  HeaderList headers;
  // Hold the reply back this long before sending it.
  std::chrono::milliseconds delay{0};
  // Close the connection without sending anything.
  bool drop = false;
};

// Decodes %XX escapes (invalid ones stay as written); with `plus_is_space`
// also "+" to a blank, as in a query.
std::string PercentDecode(std::string_view s, bool plus_is_space);

// A reply whose body is the JSON object {"error": message}.
HttpReply ErrorReply(int status, std::string_view message);
// A reply with a JSON body already encoded.
HttpReply JsonReply(int status, std::string body);
// A reply with the writer's JSON, or 500 when encoding failed.
HttpReply JsonReply(int status, const json::Writer& w);

}  // namespace pm::devserver
