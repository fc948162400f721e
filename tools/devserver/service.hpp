#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "devserver/faults.hpp"
#include "devserver/http_types.hpp"
#include "devserver/store.hpp"

// The development server's request handling, without any socket: the
// Pallmark client REST API, the MCP endpoint, the download area and the
// inspection endpoints under /_dev/.
namespace pm::devserver {

struct ServiceOptions {
  // The agent token accepted as "Authorization: Bearer <token>".
  std::string token;
  // Folder served under /downloads/; empty serves nothing.
  std::filesystem::path downloads;
  // Receives one line per request when set (the --log option).
  std::function<void(std::string_view line)> log;
};

// Thread-safe: every request runs under one lock.
class Service {
 public:
  Service(ServiceOptions opts, Seed seed);

  // Waits the given time, or less when the server stops.
  using HoldFn = std::function<void(std::chrono::milliseconds)>;

  // Answers one request. The reply may ask the transport to wait first or to
  // drop the connection (injected faults). A fault with stall_ms makes it
  // wait through `hold` (a plain sleep when empty) before the request is
  // handled, without the lock.
  HttpReply Serve(const HttpRequest& req, const HoldFn& hold = {});

  // Runs `fn` on the store under the lock (tests and the inspection
  // endpoint).
  template <class Fn>
  auto WithStore(Fn&& fn) {
    std::lock_guard lock(mu);
    return fn(store);
  }

 private:
  HttpReply route(const HttpRequest& req);
  HttpReply serveDev(const HttpRequest& req);
  [[nodiscard]] HttpReply serveDownload(
      const std::vector<std::string>& segments) const;
  // The 401 reply for a request without the agent token, or nothing.
  [[nodiscard]] std::optional<HttpReply> checkToken(
      const HttpRequest& req) const;

  ServiceOptions options;
  std::mutex mu;
  Store store;
  FaultTable faults;
};

}  // namespace pm::devserver
