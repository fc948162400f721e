// A reply of the MCP endpoint, JSON or an event stream, with a status chosen
// by the first byte; a tool text is then read as list_todos's list.
#include "mcp/client.hpp"
#include "util/json.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  constexpr std::array<int, 8> kStatuses = {
      200, 200, 200, 200, 204, 401, 500, 302};
  const int status = kStatuses[data[0] % kStatuses.size()];
  auto text =
      pm::mcp::ReadToolReply(status, pm::fuzz::Text(data + 1, size - 1));
  if (!text) {
    return 0;
  }
  auto list = pm::json::Parse(*text);
  if (!list) {
    return 0;
  }
  if (const auto* todos = pm::json::Find(*list, "todos");
      todos != nullptr && todos->is_array()) {
    for (const auto& item : *todos) {
      pm::mcp::Todo todo;
      (void)pm::mcp::Decode(item, todo);
    }
  }
  return 0;
}
