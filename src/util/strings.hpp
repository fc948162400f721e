#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::util {

// The text in double quotes with Go-style escapes (\" \\ \n \t \r \a \b \f \v,
// \xNN for an invalid byte, \uNNNN or \UNNNNNNNN for an unprintable character);
// printable non-ASCII characters stay as they are. This is the %q of messages.
std::string Quote(std::string_view s);

// `s` for a terminal: every character Quote escapes is escaped the same way
// (line breaks, tabs, escape sequences, other controls and format characters,
// invalid bytes), without quotes around it; double quotes and backslashes
// stay as they are. For text from outside (a server's error or a todo's
// title) shown in one line of output.
std::string EscapeUnprintable(std::string_view s);

// EscapeUnprintable that keeps line feeds: for a message of several lines
// whose line breaks are the program's own (text from outside is escaped where
// it is embedded), shown with every other control character escaped.
std::string EscapeUnprintableKeepLines(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The first whole line of `rest` without its line feed, taken off `rest`;
// none when no line feed ends one (a text cut short).
std::optional<std::string_view> TakeLine(std::string_view& rest);

// `s` with every trailing `c` removed.
std::string_view TrimRight(std::string_view s, char c);

// ASCII lower case.
std::string ToLower(std::string_view s);

// True when `a` and `b` are equal without regard to ASCII letter case (the
// fallback rule for JSON member names).
bool EqualFold(std::string_view a, std::string_view b);

// `s` with its first character in ASCII lower case: system texts (error and
// signal descriptions) begin a sentence, our messages begin in lower case.
std::string LowerFirst(std::string_view s);

// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);

// Joins with `sep` between the parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The value of hexadecimal digit `c` (either case), or -1 for any other
// character.
int HexValue(char c);
// The value of `s` when it is a non-empty run of ASCII digits that fits a
// signed 64-bit number; none otherwise (no sign, blank or other character).
std::optional<std::int64_t> ParseDecimal(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace pm::util
