#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The cutting of activity text into request-sized chunks.
namespace pm::api {

// The most escaped bytes one activity chunk may take (56 KiB).
inline constexpr std::size_t kChunkLimit = 57344;

// Bytes character `r` takes inside a JSON string as this program encodes it
// (json::EscapedLen). An invalid UTF-8 byte is counted as U+FFFD (3), below
// the six bytes of the \ufffd the encoder writes for it: the limit holds
// for valid UTF-8.
std::size_t escapedLen(char32_t r);

// Cuts `text` into chunks, in order, whose concatenation is `text`: each is
// non-empty, holds whole characters (an invalid byte is a character of its
// own) and takes at most `limit` escaped bytes unless one character alone is
// larger. The chunks are views into `text`. One pass, no copies.
std::vector<std::string_view> splitChunk(std::string_view text,
                                         std::size_t limit);

// Appends the request body for one chunk: {"chunk":"<escaped chunk>"}.
void appendChunkBody(std::string& out, std::string_view chunk);

}  // namespace pm::api
