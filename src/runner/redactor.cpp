#include "runner/redactor.hpp"

#include <algorithm>
#include <utility>

namespace pm::runner {

Redactor::Redactor(std::string secret) : token(std::move(secret)) {}

std::string Redactor::Redact(std::string_view piece) {
  if (token.empty()) {
    return std::string(piece);
  }
  std::string text = std::move(held);
  held.clear();
  text.append(piece);

  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(token, from);
    if (at == std::string::npos) {
      break;
    }
    out.append(text, from, at - from);
    out.append(kMask);
    from = at + token.size();
  }
  // An occurrence that continues in the next piece must start in the longest
  // tail that is a proper prefix of the token; an earlier start would have
  // been found above or cannot match at all.
  const std::string_view rest = std::string_view(text).substr(from);
  const std::size_t max_keep = std::min(rest.size(), token.size() - 1);
  std::size_t keep = max_keep;
  for (; keep > 0; --keep) {
    if (rest.substr(rest.size() - keep) ==
        std::string_view(token).substr(0, keep)) {
      break;
    }
  }
  out.append(rest.substr(0, rest.size() - keep));
  held.assign(rest.substr(rest.size() - keep));
  return out;
}

std::string Redactor::Flush() { return std::exchange(held, std::string()); }

}  // namespace pm::runner
