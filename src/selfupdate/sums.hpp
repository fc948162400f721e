#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pm::selfupdate {

// File name (without a leading `*`) → SHA-256 as 64 lower-case hex digits.
using ChecksumTable = std::map<std::string, std::string>;

// A checksum line longer than kMaxSumsLineBytes; returned unwrapped.
inline constexpr util::ErrorKind kErrLineTooLong{"line too long"};
inline constexpr std::size_t kMaxSumsLineBytes = std::size_t{64} * 1024;

// Parses a SHA256SUMS file fed in pieces as they arrive (an HTTP body), so a
// hostile file never makes it hold more than one line. Lines end at a line
// feed (a carriage return before it is dropped); the last line needs none.
// Blank lines are skipped; every other line, trimmed, must be exactly a
// 64-digit hexadecimal digest (either case) and a file name, separated by
// white space, the name optionally preceded by `*`. A later line for the
// same name replaces the earlier one. Not thread-safe.
class SumsParser {
 public:
  // Consumes the next piece. Fails with "malformed checksum line %q" (the
  // trimmed line) or kErrLineTooLong; after a failure the parser is spent and
  // every later call returns that same error.
  util::Status Feed(std::string_view piece);
  // Ends the input and returns the table (possibly empty), or the failure.
  util::Result<ChecksumTable> Finish();

 private:
  util::Status line(std::string_view text);

  std::string pending;  // the unfinished last line
  ChecksumTable table;
  std::optional<util::Error> failure;
};

// The table of a whole SHA256SUMS text; see SumsParser.
util::Result<ChecksumTable> ParseSums(std::string_view text);

}  // namespace pm::selfupdate
