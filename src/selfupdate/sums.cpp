/*
 * Turns checksum text that arrives in arbitrary pieces into a table from file name to digest. Feed
 * cuts the input at line feeds and passes each complete line to line(), which checks it and stores
 * the entry; an unfinished tail waits in pending for the next piece or for Finish. The first error
 * is kept in failure, which Feed and Finish check before doing anything else.
 */
#include "selfupdate/sums.hpp"

#include "util/error.hpp"
#include "util/strings.hpp"

#include <algorithm>

namespace pm::selfupdate {
namespace {

constexpr std::size_t kDigestDigits = 64;

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
           (c >= 'A' && c <= 'F');
  });
}

}  // namespace

util::Status SumsParser::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  const std::string_view trimmed = util::TrimSpace(text);
  if (trimmed.empty()) {
    return util::Ok();
  }
  // A file name with a blank in it makes three fields and is rejected.
  const auto fields = util::Fields(trimmed);
  if (fields.size() != 2 || fields[0].size() != kDigestDigits ||
      !isHex(fields[0])) {
    return util::Errorf("malformed checksum line %q", trimmed);
  }
  std::string_view name = fields[1];
  if (name.front() == '*') {
    name.remove_prefix(1);
  }
  // A lone "*" names no file.
  if (name.empty()) {
    return util::Errorf("malformed checksum line %q", trimmed);
  }
  // The key is a copy because name points into the caller's piece or into pending, which is
  // cleared soon after.
  table.insert_or_assign(std::string(name), util::ToLower(fields[0]));
  return util::Ok();
}

util::Status SumsParser::Feed(std::string_view piece) {
  if (failure) {
    return *failure;
  }
  auto fail = [&](util::Error err) -> util::Status {
    failure = err;
    pending.clear();
    return err;
  };
  while (!piece.empty()) {
    const auto nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    // Checked before appending, so pending never exceeds the limit. With 65530 bytes pending, a
    // part of 6 bytes still fits and one of 7 fails.
    if (pending.size() + part.size() > kMaxSumsLineBytes) {
      return fail(util::Err(kErrLineTooLong));
    }
    if (nl == std::string_view::npos) {
      pending.append(part);
      break;
    }
    util::Status st = util::Ok();
    // A line that lies wholly within the piece is parsed in place; only one split across pieces is
    // joined in pending first.
    if (pending.empty()) {
      st = line(part);
    } else {
      pending.append(part);
      st = line(pending);
      pending.clear();
    }
    if (!st) {
      return fail(st.error());
    }
    piece.remove_prefix(nl + 1);
  }
  return util::Ok();
}

util::Result<ChecksumTable> SumsParser::Finish() {
  if (failure) {
    return *failure;
  }
  if (!pending.empty()) {
    auto st = line(pending);
    pending.clear();
    if (!st) {
      failure = st.error();
      return st.error();
    }
  }
  return table;
}

util::Result<ChecksumTable> ParseSums(std::string_view text) {
  SumsParser parser;
  if (auto st = parser.Feed(text); !st) {
    return st.error();
  }
  return parser.Finish();
}

}  // namespace pm::selfupdate
