#pragma once

#include <string>
#include <string_view>

namespace pm::util {

// `s` escaped as one URL path segment: letters, digits, `-` `_` `.` `~` and
// `$` `&` `+` `:` `=` `@` stay; every other byte (`/`, `?`, `%`, space, each
// byte of a non-ASCII character) becomes %XX with upper-case hex digits.
// The dot segments "." and ".." are escaped whole (%2E, %2E%2E), so that no
// text can leave its segment.
std::string PathEscape(std::string_view s);

// `s` escaped as a query key or value: letters, digits, `-` `_` `.` `~` stay,
// a space becomes `+`, every other byte becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

}  // namespace pm::util
