#include "devserver/server.hpp"

#include "util/error.hpp"
#include "util/strings.hpp"

#include <httplib.h>

#include <chrono>

#include "devserver/socket_drop.hpp"

namespace pm::devserver {
namespace {

// Connections are kept open by the harness and the worker while they work;
// each holds a thread, so the pool is larger than the library's default.
constexpr std::size_t kWorkerThreads = 32;
constexpr std::size_t kKeepAliveMaxRequests = 100;

// Headers the library adds to a request for its own bookkeeping.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
         name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") {
    return true;
  }
  // Dotted IPv4 in 127.0.0.0/8.
  if (!util::HasPrefix(host, "127.")) {
    return false;
  }
  int parts = 0;
  int value = -1;
  for (char c : host) {
    if (c == '.') {
      if (value < 0 || value > 255) {
        return false;
      }
      ++parts;
      value = -1;
    } else if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      if (value > 255) {
        return false;
      }
    } else {
      return false;
    }
  }
  return parts == 3 && value >= 0;
}

Server::Server(Service& served) : service(served) {}

Server::~Server() { Stop(); }

void Server::hold(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  stopCv.wait_for(lock, d, [this] { return stopping; });
}

util::Status Server::Start(const std::string& host, int port) {
  if (!IsLoopbackHost(host)) {
    return util::Errorf(
        "refusing to listen on %s: the development server serves loopback "
        "addresses only",
        host);
  }
  if (port < 0 || port > 65535) {
    return util::Errorf("invalid port %d", port);
  }
  if (http) {
    return util::Error::New("server already started");
  }
  IgnoreBrokenPipes();
  http = std::make_unique<httplib::Server>();
  // httplib owns and deletes the queue it is handed.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  http->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  http->set_keep_alive_max_count(kKeepAliveMaxRequests);
  // A reply goes out in two writes, head and body. Without this the body
  // waits for the client's acknowledgement of the head, which a client on a
  // kept-alive connection delays by about 40 ms.
  http->set_tcp_nodelay(true);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    HttpRequest r;
    r.method = req.method;
    r.target = req.target;
    r.body = req.body;
    for (const auto& [name, value] : req.headers) {
      if (!IsPseudoHeader(name)) {
        r.headers.emplace_back(name, value);
      }
    }
    HttpReply reply =
        service.Serve(r, [this](std::chrono::milliseconds d) { hold(d); });
    if (reply.delay.count() > 0) {
      hold(reply.delay);
    }
    if (reply.drop) {
      ShutdownConnection(req.remote_addr, req.remote_port, req.local_port);
      res.status = 500;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
      res.set_header(name, value);
    }
    if (!reply.body.empty() || !reply.content_type.empty()) {
      res.set_content(reply.body,
                      reply.content_type.empty() ? "text/plain; charset=utf-8"
                                                 : reply.content_type.c_str());
    }
  };
  // The library refuses a POST, PUT or PATCH that has neither a length nor
  // chunked encoding ("curl -X POST .../_dev/reset") with a bare 400 before
  // any handler runs. Such a request has no body, so answer it here, before
  // the library tries to read one.
  http->set_pre_routing_handler(
      [handler](const httplib::Request& req, httplib::Response& res) {
        bool wants_body = req.method == "POST" || req.method == "PUT" ||
                          req.method == "PATCH";
        if (wants_body && !req.has_header("Content-Length") &&
            !req.has_header("Transfer-Encoding")) {
          handler(req, res);
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  const std::string any = ".*";
  http->Get(any, handler);
  http->Post(any, handler);
  http->Put(any, handler);
  http->Patch(any, handler);
  http->Delete(any, handler);
  http->Options(any, handler);

  if (port == 0) {
    boundPort = http->bind_to_any_port(host);
    if (boundPort < 0) {
      boundPort = 0;
      http.reset();
      return util::Errorf("listen on %s: cannot bind any port", host);
    }
  } else {
    if (!http->bind_to_port(host, port)) {
      http.reset();
      return util::Errorf(
          "listen on %s:%d: cannot bind (port in use?)", host, port);
    }
    boundPort = port;
  }
  thread = std::thread([this] { http->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!http->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return util::Errorf(
          "listen on %s:%d: server did not start", host, boundPort);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return util::Ok();
}

void Server::Stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  stopCv.notify_all();
  if (http) {
    http->stop();
  }
  if (thread.joinable()) {
    thread.join();
  }
}

}  // namespace pm::devserver
