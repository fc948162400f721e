#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/http_types.hpp"

namespace pm::devserver {

// One injected fault: which requests it hits and what it does to them.
//
// JSON form (POST /_dev/faults), every member optional:
//   path_prefix  requests whose path starts with it ("" = every path)
//   method       only this HTTP method
//   mcp_method   only MCP requests whose JSON-RPC method is this
//   tool         only MCP tools/call requests of this tool
//   count        the next N matching requests; absent or 0 = until cleared
//   after        first let N matching requests through unharmed
//   for_ms       only this long after the fault was added, then it is gone
//   stall_ms     hold the request this long before handling it (a slow
//                upload: nothing of it is stored until then)
//   delay_ms     hold the reply back this long
//   status       answer this status with {"error": error} instead
//   error        the error text for `status` ("injected fault")
//   garbage      answer 200 with a body that is not JSON
//   drop         close the connection without any reply
// A fault with only stall_ms or delay_ms delays the normal answer.
struct Fault {
  std::string path_prefix;
  std::string method;
  std::string mcp_method;
  std::string tool;
  std::int64_t count = 0;   // remaining; 0 = unlimited
  std::int64_t after = 0;   // matching requests still to let through
  std::int64_t for_ms = 0;  // 0 = no time limit
  std::int64_t stall_ms = 0;
  std::int64_t delay_ms = 0;
  std::int64_t status = 0;
  std::string error = "injected fault";
  bool garbage = false;
  bool drop = false;
  // When for_ms ends; set by FaultTable::Add.
  std::optional<std::chrono::steady_clock::time_point> expires;
};

util::Result<Fault> ParseFault(const json::Value& v);
void WriteFault(json::Writer& w, const Fault& f);

// The active faults, first match wins. Not thread-safe (the Service locks).
class FaultTable {
 public:
  // Adds `f`; its for_ms counts from now.
  void Add(Fault f);
  void Clear() { active.clear(); }
  [[nodiscard]] const std::vector<Fault>& faults() const { return active; }

  // The fault that hits `req` (consuming one of its count), if any. Faults
  // past their for_ms are removed first; a fault still letting requests
  // through (after) counts one down and does not hit.
  // `mcp_method` and `tool` describe an MCP request's body ("" otherwise).
  std::optional<Fault> Take(const HttpRequest& req,
                            std::string_view mcp_method,
                            std::string_view tool);

 private:
  std::vector<Fault> active;
};

// What the fault makes of the reply; nullopt when the request is to be
// answered normally (only delayed).
std::optional<HttpReply> FaultReply(const Fault& f);
// A short description for the request log ("status 503", "drop", ...).
std::string DescribeFault(const Fault& f);

}  // namespace pm::devserver
