/*
 * Serves small HTTP/1.1 requests on a loopback socket from one thread that polls every connection.
 * Each connection moves one way: bytes gather until ParseRequestHead finds a whole head, the Host
 * is checked, the ServeFn or a fixed refusal gives the reply, and FormatReply's bytes are written
 * before the socket is closed. The connection list is local to the thread's loop, so the stop flag
 * is what other threads use to reach it. Start binds the socket before the thread exists;
 * destruction sets the flag, wakes the poll and joins before closing the listening socket.
 */
#include "platform/http_listener.hpp"

#include "platform/listener_socket.hpp"
#include "util/strings.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

namespace pm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// While no connection is open the task sleeps in the wait; this only bounds
// how long a stop takes if its wake-up connection could not be made.
constexpr int kIdleWaitMs = 5000;

// A ServeFn may return a status not listed here; it still goes out with its own number and the
// neutral phrase "Status".
std::string_view ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

ServedReply Plain(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

// The whole text must be a number from 0 to 65535, and `port` is written only on success. Five
// characters can still be too large, so "65536" passes the length test and fails the range test;
// "80x" fails because parsing stops before the end.
bool ParsePort(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) {
    return false;
  }
  int p = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), p);
  if (ec != std::errc() || end != text.data() + text.size() || p < 0 ||
      p > 65535) {
    return false;
  }
  port = p;
  return true;
}

class Listener final : public HttpListener {
 public:
  Listener(LoopbackAddress where, net::Sock sock, ServeFn fn, ListenerLimits l)
      : address(std::move(where)),
        listener(sock),
        serve(std::move(fn)),
        limits(l) {
    // Started in the constructor body, when every member that loop() reads is already initialised.
    task = std::thread([this] { loop(); });
  }
  ~Listener() override {
    stopping.store(true);
    // Wakes the wait: the task sees the stop before it accepts anything.
    const net::Sock wake = net::Connect(address, address.port);
    task.join();
    if (wake != net::kNoSock) {
      net::Close(wake);
    }
    // Closed only after the join, because the task polls and accepts on this socket until it ends.
    net::Close(listener);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] std::string Address() const override { return address.Text(); }

 private:
  // One client's state: it reads into `in` until answer() sets `writing`, then sends `out` from
  // offset `sent`. The deadline is fixed at accept and is not extended by progress.
  struct Conn {
    net::Sock sock;
    Clock::time_point deadline;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool writing = false;
  };

  static void answer(Conn& c, const ServedReply& reply) {
    c.out = FormatReply(reply);
    c.sent = 0;
    c.writing = true;
  }

  // Reads what is there; false once the connection is to be dropped.
  bool readFrom(Conn& c) {
    char buf[2048];
    for (;;) {
      const long n = net::Recv(c.sock, buf, sizeof buf);
      if (n == net::kWouldBlock) {
        return true;
      }
      if (n <= 0) {
        return false;  // gone before a whole request came
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      // Checked before parsing, so a read that passes the limit gets 431 even if it completes the
      // head. Since it runs after every read, `in` holds at most the limit plus one buffer: 8192 +
      // 2048 = 10240 bytes with the default.
      if (c.in.size() > limits.requestBytes) {
        answer(c, Plain(431, "request too large\n"));
        return true;
      }
      RequestHead head;
      if (ParseRequestHead(c.in, head)) {
        if (head.bad) {
          answer(c, Plain(400, "bad request\n"));
        } else if (!LoopbackHost(head.host)) {
          // A request without a Host header lands here too, as an empty host is not a loopback
          // name.
          answer(c, Plain(403, "only this machine may ask\n"));
        } else {
          // Runs on the polling thread, so all other connections wait until it returns.
          answer(c, serve(ServedRequest{head.method, head.target}));
        }
        return true;
      }
    }
  }

  // Writes what the socket takes; false once done or failed.
  static bool writeTo(Conn& c) {
    while (c.sent < c.out.size()) {
      const long n =
          net::Send(c.sock, c.out.data() + c.sent, c.out.size() - c.sent);
      if (n == net::kWouldBlock) {
        return true;
      }
      if (n < 0) {
        return false;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    // A fully sent reply returns false as well, which makes loop() close the connection as
    // "Connection: close" announces.
    return false;
  }

  void acceptAll(std::vector<Conn>& conns) {
    for (;;) {
      const net::Sock s = net::Accept(listener);
      if (s == net::kNoSock) {
        return;
      }
      if (conns.size() >= limits.connections) {
        // Told at once rather than left in the backlog, where it would
        // wait for the slow clients to go.
        const std::string busy = FormatReply(Plain(503, "busy\n"));
        (void)net::Send(s, busy.data(), busy.size());
        net::Close(s);
        continue;
      }
      conns.push_back(
          Conn{s, Clock::now() + limits.requestTime, {}, {}, 0, false});
    }
  }

  // items[0] is the listening socket and items[i + 1] belongs to conns[i]. That pairing must hold
  // until the results are read, so survivors go to a separate list and new connections are
  // accepted last.
  void loop() {
    std::vector<Conn> conns;
    std::vector<net::PollItem> items;
    while (!stopping.load()) {
      items.clear();
      items.push_back({listener, true, false, false});
      auto wait = std::chrono::milliseconds(kIdleWaitMs);
      const auto now = Clock::now();
      for (const Conn& c : conns) {
        items.push_back({c.sock, !c.writing, c.writing, false});
        // Rounded up so that a remainder of 0.4 ms waits 1 ms; rounding down would give 0 and spin
        // until the deadline. A deadline already past counts as zero, not as a negative wait.
        wait = std::min(wait,
                        std::chrono::ceil<std::chrono::milliseconds>(std::max(
                            c.deadline - now, Clock::duration::zero())));
      }
      net::Poll(items, static_cast<int>(wait.count()));
      if (stopping.load()) {
        break;
      }
      const auto after = Clock::now();
      std::vector<Conn> kept;
      kept.reserve(conns.size());
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        // An expired connection is closed even when its socket is ready, whether it was reading or
        // writing.
        bool keep = after < c.deadline;
        if (keep && items[i + 1].ready) {
          keep = c.writing ? writeTo(c) : readFrom(c);
          if (keep && c.writing && c.sent == 0) {
            keep = writeTo(c);  // a reply usually fits at once
          }
        }
        if (keep) {
          kept.push_back(std::move(c));
        } else {
          net::Close(c.sock);
        }
      }
      conns = std::move(kept);
      // Done after finished connections are dropped, so a slot freed in this round can be taken at
      // once.
      if (items[0].ready) {
        acceptAll(conns);
      }
    }
    for (const Conn& c : conns) {
      net::Close(c.sock);
    }
  }

  net::Library library;
  const LoopbackAddress address;
  const net::Sock listener;
  const ServeFn serve;
  const ListenerLimits limits;
  std::atomic<bool> stopping{false};
  std::thread task;
};

}  // namespace

std::string LoopbackAddress::Text() const {
  return (v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

util::Result<LoopbackAddress> ParseLoopbackAddress(std::string_view text) {
  const auto refuse = [&] {
    return util::Errorf(
        "listen_address %q is not a loopback address — the endpoint is for "
        "this machine only: use 127.0.0.1:PORT or [::1]:PORT",
        std::string(text));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return refuse();
  }
  std::string_view host = text.substr(0, colon);
  LoopbackAddress out;
  if (!ParsePort(text.substr(colon + 1), out.port)) {
    return refuse();
  }
  if (host.empty() || host == "127.0.0.1" || host == "localhost") {
    out.host = "127.0.0.1";
  } else if (host == "[::1]") {
    out.host = "::1";
  } else {
    return refuse();
  }
  return out;
}

// Returns true for a malformed head as well, with `bad` set, so the caller answers it instead of
// waiting for more bytes.
bool ParseRequestHead(std::string_view data, RequestHead& head) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    end = data.find("\n\n");
    if (end == std::string_view::npos) {
      return false;
    }
  }
  std::string_view rest = data.substr(0, end);
  const auto line_end = rest.find('\n');
  std::string_view line = rest.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // In "GET /status HTTP/1.1" the spaces are at 3 and 11, giving the method "GET" and the
  // 7-character target from 4. A line with fewer than two spaces, or with an extra one inside the
  // target, is bad.
  const auto sp1 = line.find(' ');
  const auto sp2 =
      sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos ||
      !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    head.bad = true;
    return true;
  }
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (head.method.empty() || !head.target.starts_with('/')) {
    head.bad = true;
    return true;
  }
  rest = line_end == std::string_view::npos ? std::string_view{}
                                            : rest.substr(line_end + 1);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view field = rest.substr(0, nl);
    rest =
        nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto c = field.find(':');
    if (c == std::string_view::npos) {
      continue;
    }
    // Splitting at the field's first colon keeps the port in the value: "Host: localhost:8080"
    // gives "localhost:8080". Lines end at \n, so a CRLF line still carries its \r here and relies
    // on the trim to lose it.
    if (util::EqualFold(util::TrimSpace(field.substr(0, c)), "host")) {
      head.host = std::string(util::TrimSpace(field.substr(c + 1)));
    }
  }
  return true;
}

// The port must be well formed but is not compared with the listener's own. IPv6 counts only in
// brackets: a bare "::1" splits at its first colon and fails on the port ":1".
bool LoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string_view after = name.substr(close + 1);
    int port = 0;
    if (!after.empty() &&
        (!after.starts_with(':') || !ParsePort(after.substr(1), port))) {
      return false;
    }
    return name.substr(0, close + 1) == "[::1]";
  }
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    int port = 0;
    if (!ParsePort(name.substr(colon + 1), port)) {
      return false;
    }
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || util::EqualFold(name, "localhost");
}

std::string FormatReply(const ServedReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  out += ReasonOf(reply.status);
  out += "\r\n";
  if (!reply.content_type.empty()) {
    out += "Content-Type: " + reply.content_type + "\r\n";
  }
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += reply.body;
  return out;
}

util::Result<std::unique_ptr<HttpListener>> HttpListener::Start(
    const LoopbackAddress& address, ServeFn serve, ListenerLimits limits) {
  // Lives until the return value is built, by which time the Listener holds a Library of its own,
  // so one exists for as long as the socket does.
  net::Library library;
  int port = 0;
  auto sock = net::Listen(address, port);
  if (!sock) {
    return util::Errorf("listen on %s: %w", address.Text(), sock.error());
  }
  // The port reported by Listen replaces a requested 0. Address() shows it, and the destructor
  // needs it to connect to the listener and wake the task.
  LoopbackAddress bound = address;
  bound.port = port;
  return std::unique_ptr<HttpListener>(
      new Listener(std::move(bound), *sock, std::move(serve), limits));
}

}  // namespace pm::platform
