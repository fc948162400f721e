#include "util/line_reader.hpp"

#include "util/assert.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace pm::util {
namespace {

void Deliver(const LineViewFn& on_line, const char* begin, std::size_t len) {
  if (len > 0 && begin[len - 1] == '\r') {
    --len;
  }
  on_line(std::string_view(begin, len));
}

// How skipping the rest of a line too long to hold ended.
struct Skipped {
  bool ok = true;          // false: reading failed
  bool eof = false;        // the input ended inside the line
  std::size_t length = 0;  // bytes of the line read while skipping
  std::size_t kept = 0;    // bytes after its line feed, now at buf's front
};

// Reads and drops the rest of a line, up to and including its line feed (or
// the end of input); what follows the line feed is left at the front of buf.
Skipped SkipRestOfLine(const ReadFn& read, char* buf, std::size_t cap) {
  Skipped s;
  for (;;) {
    auto got = read(buf, cap);
    if (!got) {
      s.ok = false;
      return s;
    }
    if (*got == 0) {
      s.eof = true;
      return s;
    }
    PM_ASSERT(*got <= cap);  // as in ReadLines
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', *got));
    if (nl == nullptr) {
      s.length += *got;
      continue;
    }
    const auto len = static_cast<std::size_t>(nl - buf);
    s.length += len;
    s.kept = *got - len - 1;
    std::memmove(buf, nl + 1, s.kept);
    return s;
  }
}

}  // namespace

LinesOutcome ReadLines(const ReadFn& read,
                       const LineViewFn& on_line,
                       std::size_t start_buffer,
                       std::size_t max_line) {
  LinesOutcome outcome;
  std::size_t cap = std::max<std::size_t>(1, std::min(start_buffer, max_line));
  std::unique_ptr<char[]> buf(new char[cap]);
  std::size_t start = 0;    // first byte of the pending line
  std::size_t end = 0;      // end of the bytes read so far
  std::size_t scanned = 0;  // bytes after `start` known to hold no line feed

  for (;;) {
    // Hand out every complete line in the buffer.
    while (start + scanned < end) {
      const char* from = buf.get() + start + scanned;
      const auto* nl = static_cast<const char*>(
          std::memchr(from, '\n', end - start - scanned));
      if (nl == nullptr) {
        scanned = end - start;
        break;
      }
      const auto len = static_cast<std::size_t>(nl - (buf.get() + start));
      Deliver(on_line, buf.get() + start, len);
      ++outcome.lines;
      start += len + 1;
      scanned = 0;
    }
    if (start == end) {
      start = end = scanned = 0;
    }
    if (end == cap) {
      if (start > 0) {
        // Move the pending partial line to the front.
        std::memmove(buf.get(), buf.get() + start, end - start);
        end -= start;
        start = 0;
      } else if (cap < max_line) {
        const std::size_t grown = std::min(cap * 2, max_line);
        std::unique_ptr<char[]> bigger(new char[grown]);
        std::memcpy(bigger.get(), buf.get(), end);
        buf = std::move(bigger);
        cap = grown;
      } else {
        // The whole buffer is one unfinished line: skip it and go on.
        const Skipped rest = SkipRestOfLine(read, buf.get(), cap);
        outcome.skipped.push_back(end + rest.length);
        if (!rest.ok || rest.eof) {
          outcome.end = rest.ok ? LinesEnd::kEndOfInput : LinesEnd::kReadError;
          return outcome;
        }
        PM_ASSERT(rest.kept < cap);
        start = scanned = 0;
        end = rest.kept;
        continue;
      }
    }
    auto got = read(buf.get() + end, cap - end);
    if (!got) {
      outcome.end = LinesEnd::kReadError;
      return outcome;
    }
    if (*got == 0) {
      if (end > start) {
        Deliver(on_line, buf.get() + start, end - start);
        ++outcome.lines;
      }
      outcome.end = LinesEnd::kEndOfInput;
      return outcome;
    }
    // A reader that claims more than the room it was given is a fault of
    // ours, never of the input.
    PM_ASSERT(*got <= cap - end);
    end += *got;
  }
}

}  // namespace pm::util
