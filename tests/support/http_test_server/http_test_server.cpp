/*
 * Answers test requests from a script on top of cpp-httplib, which does the socket work, the
 * parsing and the threading. One callback serves the routed methods: it records the request, picks
 * a reply from the queue, the handler or the default, and translates it into the library's
 * response. Bodies sent in pieces are produced later, by a provider that runs after the callback
 * has returned. One mutex guards the script and the records, and a condition variable wakes
 * waiting tests and delayed replies. The destructor must release those waits before it stops the
 * library and joins its thread.
 */
#include "support/http_test_server/http_test_server.hpp"

#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <thread>

namespace pm::test {
namespace {

// Compares ASCII letters without regard to case, independent of the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// Entries the server library adds to a request's headers itself; they were
// never on the wire.
bool Synthetic(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
         name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// Returns a copy of the first match, or nullopt when no header has that name.
std::optional<std::string> RecordedRequest::Header(
    std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

struct HttpTestServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards the fields below it, while the library calls Serve from several threads at once.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::deque<Reply> queue;
  Handler handler;
  // A plain bool is enough, since it is read and written only with `mu` held.
  bool stopping = false;

  // The handler is copied out and runs without the lock, so handlers can overlap and may call back
  // into the server.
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
    // Gives up the mutex while waiting; wakes caused by new requests fail the predicate and the
    // wait goes on.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Runs on one of the library's worker threads, which a delayed or hanging reply keeps occupied
  // until it ends.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    for (const auto& [k, v] : req.headers) {
      if (!Synthetic(k)) {
        rec.headers.emplace_back(k, v);
      }
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    {
      // Recorded before the reply is chosen, so waiting tests can see a request whose reply hangs.
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    cv.notify_all();

    Reply reply = Next(rec);
    if (reply.hang) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping; });
      // Reached only once the server is stopping; the callback has to return so that the worker
      // can end.
      res.status = 503;
      return;
    }
    if (reply.delay.count() > 0 && !Sleep(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) {
      res.set_header(k, v);
    }
    // An empty body ends here, so the content type and the piece settings have no effect on it.
    if (reply.body.empty()) {
      return;
    }
    if (reply.piece_size == 0) {
      // set_content would set a type along with the body, so a reply without one fills in the body
      // and its length directly.
      if (reply.content_type.empty()) {
        res.body = reply.body;
        res.set_header("Content-Length", std::to_string(reply.body.size()));
      } else {
        res.set_content(reply.body, reply.content_type);
      }
      return;
    }
    // The provider outlives this call and `reply`, so it shares ownership of the body.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t piece = reply.piece_size;
    const auto pause = reply.piece_delay;
    const std::size_t abort_after = reply.abort_after;
    // The library calls the provider again and again, with `offset` the body bytes written so far.
    // A 10-byte body in pieces of 4 is asked for at 0, 4 and 8, and the call at 10 ends it.
    res.set_chunked_content_provider(
        reply.content_type.empty() ? "application/octet-stream"
                                   : reply.content_type,
        [this, body, piece, pause, abort_after](std::size_t offset,
                                                httplib::DataSink& sink) {
          // Tested before the end of the body, so abort_after equal to the body's length still
          // leaves out the final chunk.
          if (abort_after > 0 && offset >= abort_after) {
            return false;  // drops the connection without ending the body
          }
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          if (pause.count() > 0 && !Sleep(pause)) {
            return false;
          }
          std::size_t n = std::min(piece, body->size() - offset);
          // Shortens the last piece to land on the limit: pieces of 4 with abort_after 6 send 4
          // and then 2.
          if (abort_after > 0) {
            n = std::min(n, abort_after - offset);
          }
          return sink.write(body->data() + offset, n);
        });
  }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // Idle connections end after one second, which frees their worker threads.
  impl->server.set_keep_alive_timeout(1);
  // Replies go out in several writes; without this each waits on the
  // client's delayed acknowledgement.
  impl->server.set_tcp_nodelay(true);
  // Every method and every target; the handlers run after the body is read.
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res);
  };
  const std::string any = ".*";
  // The library routes HEAD requests to the Get handlers as well.
  impl->server.Get(any, serve)
      .Post(any, serve)
      .Put(any, serve)
      .Patch(any, serve)
      .Delete(any, serve)
      .Options(any, serve);
  // Binding is separate from the accept loop, so the port is known before the thread starts.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    std::fprintf(stderr, "test server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  // The socket already listens, so connections made before the accept loop
  // runs wait in the backlog.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() does nothing until the accept loop has started, so a server
  // destroyed at once would otherwise never end.
  while (!impl->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpTestServer::~HttpTestServer() {
  {
    // The flag is set under the lock so that no waiter misses it. Hanging callbacks have to return
    // before the join below can finish.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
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

// Applies to requests that have not yet picked a reply; a running handler is a copy and is not
// disturbed.
void HttpTestServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpTestServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Counts all requests since the start, each from the moment it is recorded and not when its reply
// is done.
bool HttpTestServer::WaitForRequests(std::size_t n,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(
      lock, timeout, [&] { return impl_->requests.size() >= n; });
}

Reply HttpTestServer::Forward(const RecordedRequest& req, int port) {
  std::string path = req.target;
  // Reduces an absolute target to its path and query; one without a path becomes "/".
  if (const auto scheme = path.find("://"); scheme != std::string::npos) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  httplib::Client upstream("127.0.0.1", port);
  httplib::Headers headers;
  for (const auto& [k, v] : req.headers) {
    // Host and Content-Length are left to the client library, which writes them for the new
    // connection.
    if (!EqualFold(k, "Host") && !EqualFold(k, "Content-Length") &&
        !EqualFold(k, "Proxy-Connection")) {
      headers.emplace(k, v);
    }
  }
  httplib::Request out;
  out.method = req.method;
  out.path = path;
  out.headers = headers;
  out.body = req.body;
  auto result = upstream.send(out);
  Reply reply;
  // An empty result means that no HTTP reply came back; an error status from the upstream is a
  // result and is passed on.
  if (!result) {
    reply.status = 502;
    reply.body = "proxy: upstream unreachable";
    reply.content_type = "text/plain";
    return reply;
  }
  reply.status = result->status;
  reply.body = result->body;
  // Yields "" when the header is absent, which a Reply takes as no content type.
  reply.content_type = result->get_header_value("Content-Type");
  reply.headers.emplace_back("Via", "1.1 test-proxy");
  return reply;
}

int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, and getsockname then reports which. The socket never
  // listens, and 0 is returned if a step fails.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace pm::test
