#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pm::platform {

// A loopback address to listen on: 127.0.0.1 or ::1, and a port (0: one the
// system picks).
struct LoopbackAddress {
  std::string host;  // "127.0.0.1" or "::1"
  int port = 0;
  [[nodiscard]] bool v6() const { return host == "::1"; }
  // "127.0.0.1:8080", "[::1]:8080".
  [[nodiscard]] std::string Text() const;
};

// Reads "127.0.0.1:PORT", "[::1]:PORT", "localhost:PORT" or ":PORT" (the
// IPv4 loopback). Anything that is not a loopback address is refused
// ("listen_address %q is not a loopback address — the endpoint is for this
// machine only: use 127.0.0.1:PORT or [::1]:PORT"), as is a malformed one.
util::Result<LoopbackAddress> ParseLoopbackAddress(std::string_view text);

// One request as the listener read it: the head only.
struct ServedRequest {
  std::string method;
  std::string target;
};
struct ServedReply {
  int status = 200;
  std::string content_type;
  std::string body;
};
// Answers a request. Runs on the listener's task; must not block for long.
using ServeFn = std::function<ServedReply(const ServedRequest&)>;

// What one local client may take of the listener.
struct ListenerLimits {
  // Connections served at once; more are answered 503 and closed.
  std::size_t connections = 4;
  // The longest request head; a longer one is answered 431.
  std::size_t requestBytes = 8192;
  // From the connection to the last byte of the reply; then it is closed.
  std::chrono::milliseconds requestTime{5000};
};

// A small HTTP/1.1 server on a loopback address: GET-style requests, one
// per connection (each reply closes it), served by one task of its own that
// waits on all its sockets at once, so a client that sends slowly or does
// not read holds only its own slot, and only until requestTime. A request
// whose Host is not a loopback name is refused (403), so a web page cannot
// read it through a rebinding name.
class HttpListener {
 public:
  // Binds and starts serving. Errors: the address refused, or "listen on
  // %s: %w" with the system's reason (the port taken, say).
  static util::Result<std::unique_ptr<HttpListener>> Start(
      const LoopbackAddress& address,
      ServeFn serve,
      ListenerLimits limits = {});
  // Stops serving and closes every connection; waits for the task.
  virtual ~HttpListener() = default;
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The address bound, with the port the system picked for port 0.
  [[nodiscard]] virtual std::string Address() const = 0;

 protected:
  HttpListener() = default;
};

// The request head in `data`, when complete ("\r\n\r\n" or "\n\n" seen):
// its method, target and Host header; false while incomplete. `bad` is set
// for a head that is not HTTP/1.x. Exposed for the tests.
struct RequestHead {
  std::string method;
  std::string target;
  std::string host;
  bool bad = false;
};
bool ParseRequestHead(std::string_view data, RequestHead& head);
// True for "127.0.0.1", "localhost", "[::1]", each with or without a port.
bool LoopbackHost(std::string_view host);
// The bytes of a reply that closes the connection.
std::string FormatReply(const ServedReply& reply);

}  // namespace pm::platform
