#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent: path with its query, or
                       // an absolute URL when the server acts as a proxy
  HeaderList headers;  // in arrival order, names as sent
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean one connection

  // The value of the first header named `name` (any letter case).
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const {
    return Header(name).has_value();
  }
};

// How the server answers one request.
struct Reply {
  Reply() = default;
  Reply(int status_code,
        std::string body_text,
        std::string type = "application/json",
        HeaderList extra_headers = {})
      : status(status_code),
        body(std::move(body_text)),
        content_type(std::move(type)),
        headers(std::move(extra_headers)) {}

  int status = 200;
  std::string body;
  // Sent as Content-Type when the body is not empty; "" sends none.
  std::string content_type = "application/json";
  // Sent as given. A Content-Length named here replaces the body's own, so a
  // reply can announce more than it sends.
  HeaderList headers;
  // When above 0, the body is this many bytes of 'x' instead of `body`, made
  // as they go out, so a test can send more than it could keep.
  std::size_t filler = 0;
  // Waited before the reply's head is sent.
  std::chrono::milliseconds delay{0};
  // When above 0 the body goes out in pieces of this size (chunked), with
  // `piece_delay` before each piece.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};
  // When above 0, the connection is dropped once this many body bytes have
  // gone out, as a server that dies mid-reply: short of the announced length,
  // or (with piece_size) without the chunked body's end.
  std::size_t abort_after = 0;
  // Never answers: the handler waits until the server stops.
  bool hang = false;
};

// A real HTTP/1.1 server on 127.0.0.1 (a free port) for tests, on POSIX and
// Windows alike. Connections are kept alive; each has a thread of its own,
// and replies go out without delay (TCP_NODELAY). It records every request
// and answers from a script: queued replies first, in order, then the
// handler, then 200 with "{}". Safe to use from many threads.
class HttpTestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  HttpTestServer();
  ~HttpTestServer();  // releases hanging replies, stops and joins
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] int Port() const;

  // Queues replies for the next requests, in order.
  void Enqueue(Reply reply);
  void Enqueue(int status, std::string body);
  // Answers every request the queue does not. The handler runs on the
  // connection's thread, several at once when clients are concurrent.
  void SetHandler(Handler handler);

  // Every request so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] std::size_t RequestCount() const;
  // Blocks until `n` requests have arrived or `timeout` passed; true when
  // they did.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // How many body bytes each finished reply put on the wire before it ended
  // or the client went away, in the order they finished.
  [[nodiscard]] std::vector<std::size_t> SentBodyBytes() const;
  // Blocks until `n` replies have finished or `timeout` passed.
  bool WaitForSentReplies(std::size_t n,
                          std::chrono::milliseconds timeout) const;

  // Sends `req` on to 127.0.0.1:`port` (the target reduced to its path when it
  // is an absolute URL, as a forwarding proxy does) and returns the reply.
  // Status 502 when the upstream cannot be reached.
  static Reply Forward(const RecordedRequest& req, int port);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound once, then closed).
int ClosedPort();

}  // namespace pm::test
