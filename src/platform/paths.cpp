/*
 * Joins and normalizes path text using the separator functions that each platform supplies.
 * AbsolutePath reports no failure: when the system cannot make the path absolute, the caller gets
 * the input back.
 */
#include "platform/paths.hpp"

#include <filesystem>
#include <system_error>

namespace pm::platform {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) {
    return std::string(b);
  }
  if (b.empty()) {
    return std::string(a);
  }
  std::string out(a);
  if (!IsPathSeparator(out.back())) {
    out += PathSeparator();
  }
  // Leading separators of b are dropped, so "/a/" and "//b" give "/a/b", and an absolute b lands
  // under a instead of replacing it.
  while (!b.empty() && IsPathSeparator(b.front())) {
    b.remove_prefix(1);
  }
  out += b;
  return out;
}

std::string AbsolutePath(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(
      std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) {
    return std::string(path);
  }
  const std::u8string text = absolute.lexically_normal().u8string();
  std::string out(text.begin(), text.end());
  // "/a/b/" and "/a/b" name one folder; keep a root's own separator.
  while (out.size() > 1 && IsPathSeparator(out.back()) &&
         out[out.size() - 2] != ':') {
    out.pop_back();
  }
  return out;
}

}  // namespace pm::platform
