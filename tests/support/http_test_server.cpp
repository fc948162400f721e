/*
 * Answers HTTP/1.1 requests from a script, directly on sockets. An accept thread gives each
 * connection its own thread, which parses a request, records it, picks a reply and writes it,
 * until the connection is to close or the server stops. Requests, byte counts, queued replies,
 * handler and connection list share one mutex, and one condition variable wakes both waiting tests
 * and delayed replies. Shutdown depends on order: set the flag under the mutex, shut the sockets
 * down, notify, then join. The parser also serves the forwarding client, where it reads an
 * upstream's reply instead of a request.
 */
#include "support/http_test_server.hpp"

#include "support/test_socket.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace pm::test {
namespace {

// How long a wait for bytes lasts before the server looks whether it is
// stopping.
constexpr int kPollMillis = 20;
// Bodies go out in writes of at most this much.
constexpr std::size_t kWriteBlock = 64 * 1024;

// Folds ASCII letters only, so the result does not depend on the locale.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The first match wins when a name is repeated. The value is copied, so it outlives the list.
std::optional<std::string> Find(const HeaderList& headers,
                                std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

// Reads the leading digits and ignores what follows them: "12abc" gives 12, and "1f" in base 16
// gives 31. Empty text, a sign or a value too large for size_t gives nullopt.
std::optional<std::size_t> Number(std::string_view text, int base = 10) {
  text = Trim(text);
  std::size_t n = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return n;
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads an HTTP/1.1 message off a socket. With `stopping` set, every wait
// for bytes gives up once it turns true.
class Wire {
 public:
  Wire(net::Socket s, const std::atomic<bool>* stopping)
      : s_(s), stopping_(stopping) {}

  // The next line without its CRLF (or LF); false at the end.
  bool Line(std::string& line) {
    // Looks in the buffer before reading, since one receive may bring several lines. Bytes after
    // the newline stay for the next call: "a\r\nbc" yields "a" and leaves "bc".
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        return true;
      }
      if (!Fill()) {
        return false;
      }
    }
  }

  // Header lines up to the blank line.
  bool Headers(HeaderList& headers) {
    std::string line;
    for (;;) {
      if (!Line(line)) {
        return false;
      }
      if (line.empty()) {
        return true;
      }
      // A line without a colon is skipped and does not fail the message. Only the value is
      // trimmed; the name is kept as sent.
      const auto colon = line.find(':');
      if (colon == std::string::npos) {
        continue;
      }
      headers.emplace_back(
          line.substr(0, colon),
          std::string(Trim(std::string_view(line).substr(colon + 1))));
    }
  }

  // Takes exactly `n` bytes and appends them to `out`. If the stream ends first, `out` is
  // unchanged and the bytes received so far stay buffered.
  bool Exact(std::size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!Fill()) {
        return false;
      }
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  void Rest(std::string& out) {
    while (Fill()) {
    }
    out += buf_;
    buf_.clear();
  }

  // A body framed as `headers` say: chunked, by length, or (for replies,
  // `to_end`) up to the end of the stream.
  bool Body(const HeaderList& headers, bool to_end, std::string& out) {
    // Chunked coding is tested first, so it wins over a Content-Length in the same message.
    const auto coding = Find(headers, "Transfer-Encoding");
    if (coding && EqualFold(Trim(*coding), "chunked")) {
      return Chunked(out);
    }
    if (const auto length = Find(headers, "Content-Length")) {
      const auto n = Number(*length);
      // A length that does not parse fails the message, because the end of the body would be
      // unknown.
      return n && Exact(*n, out);
    }
    // A request without framing has no body. Reading on would block, as the client keeps the
    // connection open for its reply.
    if (to_end) {
      Rest(out);
    }
    return true;
  }

 private:
  bool Chunked(std::string& out) {
    std::string line;
    for (;;) {
      if (!Line(line)) {
        return false;
      }
      // The size is hexadecimal and anything after ';' is dropped: "1a;x=1" means 26 bytes.
      const auto size = Number(line.substr(0, line.find(';')), 16);
      if (!size) {
        return false;
      }
      if (*size == 0) {
        // Trailer fields, if any, up to the blank line.
        do {
          if (!Line(line)) {
            return false;
          }
        } while (!line.empty());
        return true;
      }
      // The extra Line call consumes the CRLF that closes the chunk's data. Without it the next
      // size line would read as empty and fail to parse.
      if (!Exact(*size, out) || !Line(line)) {
        return false;
      }
    }
  }

  // Adds one receive of at most 16 KiB to the buffer. False means the peer closed, the receive
  // failed or the server is stopping.
  bool Fill() {
    if (stopping_ != nullptr) {
      // The flag is looked at only after a poll finds nothing, so bytes that are already there are
      // still read during a stop.
      while (!net::WaitReadable(s_, kPollMillis)) {
        if (stopping_->load()) {
          return false;
        }
      }
    }
    char chunk[16 * 1024];
    const long n = net::Receive(s_, chunk, sizeof chunk);
    if (n <= 0) {
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  net::Socket s_;
  // Null when there is no stop flag, as in Forward; Fill then blocks in Receive.
  const std::atomic<bool>* stopping_;
  // Received but not yet consumed. It may already hold the start of the next request, so one Wire
  // has to live as long as its connection.
  std::string buf_;
};

}  // namespace

std::optional<std::string> RecordedRequest::Header(
    std::string_view name) const {
  return Find(headers, name);
}

struct HttpTestServer::Impl {
  // Declared first, so it is constructed before the other members and destroyed after them.
  net::SocketLibrary library;
  net::Socket listener = net::kNoSocket;
  int port = 0;
  std::thread acceptor;
  // Atomic because the accept and connection loops read it without the mutex. It is still set
  // under `mu`, so a thread about to wait on `cv` cannot miss the change.
  std::atomic<bool> stopping{false};

  // The socket stays open after its thread has finished; the destructor closes it once the thread
  // is joined.
  struct Connection {
    net::Socket socket;
    std::thread thread;
  };

  // Guards the fields below it. Mutable, like `cv`, so the const queries can lock and wait.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Connection> connections;
  std::vector<RecordedRequest> requests;
  std::vector<std::size_t> sent;
  std::deque<Reply> queue;
  Handler handler;

  // The handler is copied out and called without the lock, so handlers can run in parallel and may
  // call back into the server without deadlock.
  Reply Next(const RecordedRequest& rec) {
    Handler h;
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        Reply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      h = handler;
    }
    if (h) {
      return h(rec);
    }
    return Reply{200, "{}"};
  }

  // Returns false when the server began stopping during the wait.
  bool Sleep(std::chrono::milliseconds d) {
    // The mutex is released during the wait. Notifications for new requests also wake it, and the
    // predicate then sends it back to wait for the remaining time.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  void Accept() {
    while (!stopping) {
      if (!net::WaitReadable(listener, kPollMillis)) {
        continue;
      }
      int remote_port = 0;
      const net::Socket s = net::Accept(listener, remote_port);
      if (s == net::kNoSocket) {
        continue;
      }
      // Replies go out in several writes; without this each waits on the
      // client's delayed acknowledgement.
      net::SetNoDelay(s);
      std::lock_guard lock(mu);
      // Checked again under the lock the destructor holds while it sets the flag and walks the
      // list. A connection is thus either listed in time to be shut down there or closed here.
      if (stopping) {
        net::Close(s);
        return;
      }
      // The new thread may start before it is listed, but it cannot record a request until this
      // lock is released.
      connections.push_back(
          {s, std::thread([this, s, remote_port] { Serve(s, remote_port); })});
    }
  }

  void Serve(net::Socket s, int remote_port) {
    Wire wire(s, &stopping);
    while (!stopping) {
      RecordedRequest rec;
      bool close = false;
      if (!Read(wire, s, rec, close)) {
        break;
      }
      rec.remote_port = remote_port;
      {
        // Recorded before the reply is chosen, so a handler that asks for the request count finds
        // its own request included.
        std::lock_guard lock(mu);
        requests.push_back(rec);
      }
      cv.notify_all();
      // `close` is honoured only after the reply has gone out; a failed or aborted reply ends the
      // loop as well.
      if (!Answer(s, rec, Next(rec), close) || close) {
        break;
      }
    }
    // The socket itself is closed when the server stops, so its number is
    // never reused while the server may still shut it down.
    net::ShutdownBoth(s);
  }

  // Fills `rec` and decides whether the connection ends after the reply. False drops the
  // connection without any answer.
  static bool Read(Wire& wire,
                   net::Socket s,
                   RecordedRequest& rec,
                   bool& close) {
    std::string line;
    // Empty lines ahead of the request line are skipped.
    do {
      if (!wire.Line(line)) {
        return false;
      }
    } while (line.empty());
    // The first and the last space delimit the target, so spaces inside it survive: "GET /a b
    // HTTP/1.1" gives "/a b". A line with fewer than two spaces is rejected.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
      return false;
    }
    rec.method = line.substr(0, sp1);
    rec.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    if (!wire.Headers(rec.headers)) {
      return false;
    }
    const auto connection = rec.Header("Connection");
    // HTTP/1.0 closes unless the client asks for keep-alive; any other version stays open unless
    // it asks for close.
    close = version == "HTTP/1.0"
                ? !(connection && EqualFold(*connection, "keep-alive"))
                : (connection && EqualFold(*connection, "close"));
    // This has to go out before the body is read, because the client may hold the body back until
    // it arrives.
    const auto expect = rec.Header("Expect");
    if (expect && EqualFold(*expect, "100-continue") &&
        !net::SendAll(s, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    return wire.Body(rec.headers, false, rec.body);
  }

  // Sends `reply`; false when the connection is to be dropped.
  bool Answer(net::Socket s,
              const RecordedRequest& rec,
              const Reply& reply,
              bool close) {
    // Stored even when Send fails, so an aborted, hanging or broken-off reply counts as finished
    // with the bytes it got out.
    std::size_t body_sent = 0;
    const bool kept = Send(s, rec, reply, close, body_sent);
    {
      std::lock_guard lock(mu);
      sent.push_back(body_sent);
    }
    cv.notify_all();
    return kept;
  }

  // Writes head and body, and raises `body_sent` as it goes so that the caller sees partial
  // progress. False tells the caller to drop the connection.
  bool Send(net::Socket s,
            const RecordedRequest& rec,
            const Reply& reply,
            bool close,
            std::size_t& body_sent) {
    if (reply.hang) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping.load(); });
      return false;
    }
    if (reply.delay.count() > 0 && !Sleep(reply.delay)) {
      return false;
    }
    // These statuses carry no body by definition, so `body` and `filler` are ignored and no length
    // or type is added.
    const bool no_body =
        reply.status < 200 || reply.status == 204 || reply.status == 304;
    const std::size_t size =
        no_body ? 0 : (reply.filler > 0 ? reply.filler : reply.body.size());
    const bool chunked = reply.piece_size > 0 && size > 0;

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       Reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) {
      head += k + ": " + v + "\r\n";
    }
    if (!no_body) {
      if (size > 0 && !reply.content_type.empty()) {
        head += "Content-Type: " + reply.content_type + "\r\n";
      }
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!Find(reply.headers, "Content-Length")) {
        head += "Content-Length: " + std::to_string(size) + "\r\n";
      }
    }
    if (close) {
      head += "Connection: close\r\n";
    }
    head += "\r\n";
    if (!net::SendAll(s, head)) {
      return false;
    }
    // HEAD gets the same head as GET, including the body's length, but no body bytes; the recorded
    // count is then 0.
    if (size == 0 || rec.method == "HEAD") {
      return true;
    }

    // One block of at most 64 KiB is reused for every write, so a huge filler body never sits in
    // memory.
    const std::string filler(
        reply.filler > 0 ? std::min(kWriteBlock, reply.filler) : 0, 'x');
    auto bytes = [&](std::size_t offset, std::size_t n) {
      // Filler bytes are all alike, so the offset matters only for a real body.
      return reply.filler > 0 ? std::string_view(filler).substr(0, n)
                              : std::string_view(reply.body).substr(offset, n);
    };
    if (!chunked) {
      while (body_sent < size) {
        if (reply.abort_after > 0 && body_sent >= reply.abort_after) {
          return false;  // drops the connection short of the length sent
        }
        // Cut so that the count lands exactly on abort_after. With 100000 bytes and abort_after
        // 70000, the writes are 65536 and 4464, and the next pass drops the connection.
        std::size_t n = std::min(kWriteBlock, size - body_sent);
        if (reply.abort_after > 0) {
          n = std::min(n, reply.abort_after - body_sent);
        }
        if (!net::SendAll(s, bytes(body_sent, n))) {
          return false;
        }
        // Counted after the whole write succeeded; a block that fails midway adds nothing.
        body_sent += n;
      }
      return true;
    }
    while (body_sent < size) {
      if (reply.abort_after > 0 && body_sent >= reply.abort_after) {
        return false;  // drops the connection without ending the body
      }
      if (reply.piece_delay.count() > 0 && !Sleep(reply.piece_delay)) {
        return false;
      }
      // A 10-byte body with piece_size 4 goes out as pieces of 4, 4 and 2.
      std::size_t n = std::min(reply.piece_size, size - body_sent);
      if (reply.abort_after > 0) {
        n = std::min(n, reply.abort_after - body_sent);
      }
      char size_line[32];
      // Chunk sizes are written in hexadecimal, so 26 bytes are announced as "1a".
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      if (!net::SendAll(s, size_line) ||
          !net::SendAll(s, bytes(body_sent, n)) || !net::SendAll(s, "\r\n")) {
        return false;
      }
      body_sent += n;
    }
    // The zero-size chunk and the empty line after it tell the client that the body is complete.
    return net::SendAll(s, "0\r\n\r\n");
  }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  impl_->listener = net::ListenLoopback(impl_->port);
  if (impl_->listener == net::kNoSocket) {
    std::fprintf(stderr, "test server: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  // The socket already listens, so connections made before the accept loop
  // runs wait in the backlog.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Wakes a reply blocked on a client that no longer reads.
    for (const auto& c : impl_->connections) {
      net::ShutdownBoth(c.socket);
    }
  }
  impl_->cv.notify_all();
  // The acceptor goes first: once it has ended nothing adds connections, so the list can be walked
  // without the lock. Holding the lock here would deadlock, since connection threads need it to
  // finish.
  impl_->acceptor.join();
  for (auto& c : impl_->connections) {
    c.thread.join();
    net::Close(c.socket);
  }
  net::Close(impl_->listener);
}

std::string HttpTestServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int HttpTestServer::Port() const { return impl_->port; }

void HttpTestServer::Enqueue(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void HttpTestServer::Enqueue(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  Enqueue(std::move(r));
}

void HttpTestServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

// Returns a copy, which later requests do not change.
std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpTestServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Requests are never removed, so `n` counts from the server's start. A request counts once it is
// fully read, possibly before its reply is sent.
bool HttpTestServer::WaitForRequests(std::size_t n,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(
      lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::vector<std::size_t> HttpTestServer::SentBodyBytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

bool HttpTestServer::WaitForSentReplies(
    std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(
      lock, timeout, [&] { return impl_->sent.size() >= n; });
}

Reply HttpTestServer::Forward(const RecordedRequest& req, int port) {
  std::string path = req.target;
  if (const auto scheme = path.find("://"); scheme != std::string::npos) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  net::SocketLibrary library;
  const net::Socket s = net::ConnectLoopback(port);
  if (s == net::kNoSocket) {
    return Reply{502, "proxy: upstream unreachable", "text/plain"};
  }
  std::string out = req.method + " " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n";
  for (const auto& [k, v] : req.headers) {
    // Host, length and connection headers are written anew for this hop. Transfer-Encoding goes
    // because the recorded body is already unchunked.
    if (!EqualFold(k, "Host") && !EqualFold(k, "Content-Length") &&
        !EqualFold(k, "Proxy-Connection") && !EqualFold(k, "Connection") &&
        !EqualFold(k, "Transfer-Encoding")) {
      out += k + ": " + v + "\r\n";
    }
  }
  if (!req.body.empty()) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  // Asking the upstream to close lets a reply without framing be read up to the end of the stream.
  out += "Connection: close\r\n\r\n" + req.body;

  // Stands as the answer unless the whole upstream reply arrives.
  Reply reply{502, "proxy: upstream broke off", "text/plain"};
  Wire wire(s, nullptr);
  std::string status_line;
  HeaderList headers;
  std::string body;
  if (net::SendAll(s, out) && wire.Line(status_line) && wire.Headers(headers) &&
      wire.Body(headers, true, body)) {
    const auto sp = status_line.find(' ');
    // Takes the space and three digits: "HTTP/1.1 200 OK" gives " 200", which Number trims to 200.
    // A status that does not parse becomes 502, with the upstream's body kept.
    const auto status = Number(std::string_view(status_line)
                                   .substr(sp == std::string::npos ? 0 : sp)
                                   .substr(0, 4));
    reply.status = status ? static_cast<int>(*status) : 502;
    reply.body = std::move(body);
    // Of the upstream's headers only Content-Type is passed on. Send frames the body afresh, so
    // the old framing headers would not fit.
    reply.content_type = Find(headers, "Content-Type").value_or("");
    reply.headers.emplace_back("Via", "1.1 test-proxy");
  }
  net::Close(s);
  return reply;
}

// Listens on a port the system picks and closes it again. Returns 0 when no listener could be
// opened.
int ClosedPort() {
  net::SocketLibrary library;
  int port = 0;
  const net::Socket s = net::ListenLoopback(port);
  if (s == net::kNoSocket) {
    return 0;
  }
  net::Close(s);
  return port;
}

}  // namespace pm::test
