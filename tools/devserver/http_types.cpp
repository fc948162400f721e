/*
 * Implements the request accessors and reply builders that the development server's handlers
 * share. The target is kept escaped: RawPath cuts off the query, and Segments and Query split on
 * their separators before PercentDecode runs, so an escaped separator never splits a value.
 * Replies are built through the string form of JsonReply, which ErrorReply and the writer form
 * both end in.
 */
#include "devserver/http_types.hpp"

#include "util/strings.hpp"

namespace pm::devserver {
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the string, so a trailing "%4" is copied as written. "%2F" gives
    // 2 * 16 + 15 = 47, a slash. Decoded output is not scanned again: "%2541" becomes "%41".
    if (c == '%' && i + 2 < s.size() && util::HexValue(s[i + 1]) >= 0 &&
        util::HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(util::HexValue(s[i + 1]) * 16 +
                                      util::HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string HttpRequest::Header(std::string_view name) const {
  std::string want = util::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (util::ToLower(k) == want) {
      return v;
    }
  }
  return {};
}

std::string_view HttpRequest::RawPath() const {
  std::string_view t = target;
  // Without a "?" find gives npos and the whole target is taken. The view points into `target` and
  // must not outlive it.
  return t.substr(0, t.find('?'));
}

std::vector<std::string> HttpRequest::Segments() const {
  std::vector<std::string> out;
  std::string_view path = RawPath();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    // Empty pieces are skipped, so "/a//b%2Fc/" gives "a" and "b/c".
    if (end > start) {
      out.push_back(PercentDecode(path.substr(start, end - start), false));
    }
    start = end + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> HttpRequest::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t q = target.find('?');
  if (q == std::string::npos) {
    return out;
  }
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      // Only the first "=" splits: "c=p=q" has the value "p=q", and a bare "b" gets an empty
      // value.
      std::size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos
                                   ? std::string_view()
                                   : pair.substr(eq + 1);
      out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest = rest.substr(amp + 1);
  }
  return out;
}

HttpReply ErrorReply(int status, std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  return JsonReply(status, w.Take());
}

HttpReply JsonReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

HttpReply JsonReply(int status, const json::Writer& w) {
  // A failed writer's text is never sent; its error becomes the 500 message.
  if (auto st = w.status(); !st) {
    return ErrorReply(500, "encode reply: " + st.error().Message());
  }
  return JsonReply(status, w.str());
}

}  // namespace pm::devserver
