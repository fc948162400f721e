/*
 * Tests an HTTP listener meant for this machine only, from its parsers up to live connections. The
 * plain tests feed text to the address, request head and Host checks. The ListenerTest ones start
 * a real listener on a free port and talk to it over raw sockets, so that partial, silent and
 * malformed clients can be played. In those, Start has to succeed before Ask, since it sets the
 * port that Ask connects to.
 */
#include "platform/http_listener.hpp"

#include "support/test_socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pm::platform {
namespace {

using namespace std::chrono_literals;
namespace net = test::net;

TEST(ParseLoopbackAddressTest, TakesOnlyLoopbackAddresses) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"localhost:9100", "127.0.0.1", 9100},
      {":0", "127.0.0.1", 0},
      {"[::1]:9100", "::1", 9100},
      {"0.0.0.0:9100", nullptr, 0},
      {"192.168.1.10:9100", nullptr, 0},
      {"[::]:9100", nullptr, 0},
      {"example.com:80", nullptr, 0},
      {"127.0.0.2:9100", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"::1:9100", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseLoopbackAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(a);
      // A bad port is refused with the same message as a foreign host.
      EXPECT_NE(a.error().Message().find("is not a loopback address — the "
                                         "endpoint is for this machine only"),
                std::string::npos)
          << a.error().Message();
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(ParseRequestHeadTest, ReadsTheRequestLineAndHost) {
  RequestHead head;
  // Both lines are complete, but the blank line that ends a head is missing, so the answer is
  // false: more has to be read.
  EXPECT_FALSE(
      ParseRequestHead("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9\r\n", head));
  // Header names match in any case, blanks around the value are dropped, and the query stays part
  // of the target.
  ASSERT_TRUE(ParseRequestHead(
      "GET /metrics?x HTTP/1.1\r\nAccept: */*\r\nhOsT:  127.0.0.1:9 \r\n\r\n",
      head));
  EXPECT_FALSE(head.bad);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/metrics?x");
  EXPECT_EQ(head.host, "127.0.0.1:9");
  for (const char* bad : {"GET\r\n\r\n",
                          "GET /x SPDY/3\r\n\r\n",
                          "GET x HTTP/1.1\r\n\r\n",
                          "\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    RequestHead h;
    // True means that the head has ended, not that it is valid. A caller must look at `bad` as
    // well before using the fields.
    ASSERT_TRUE(ParseRequestHead(bad, h));
    EXPECT_TRUE(h.bad);
  }
}

TEST(LoopbackHostTest, RefusesOtherNames) {
  for (const char* ok : {"127.0.0.1",
                         "127.0.0.1:9100",
                         "localhost:1",
                         "LocalHost",
                         "[::1]",
                         "[::1]:9100"}) {
    EXPECT_TRUE(LoopbackHost(ok)) << ok;
  }
  // The whole name has to match: "127.0.0.1.evil.example" merely begins like a loopback address.
  // What follows the name must be a colon and a numeric port, or nothing.
  for (const char* no : {"",
                         "evil.example",
                         "evil.example:9100",
                         "127.0.0.1.evil.example",
                         "[::1]x",
                         "localhost:x",
                         "[::2]:1"}) {
    EXPECT_FALSE(LoopbackHost(no)) << no;
  }
}

// The listener of a test, answering every request with its target.
class ListenerTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in here leaves just this function, so tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void Start(ListenerLimits limits = {}) {
    auto a = ParseLoopbackAddress("127.0.0.1:0");
    ASSERT_TRUE(a);
    auto l = HttpListener::Start(
        *a,
        [this](const ServedRequest& req) {
          // Counts requests that reach the handler, which lets a test show that a refusal came
          // before it.
          ++served;
          return ServedReply{200, "text/plain", req.method + " " + req.target};
        },
        limits);
    ASSERT_TRUE(l) << l.error().Message();
    listener = std::move(*l);
    const std::string address = listener->Address();
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
    port = std::stoi(address.substr(10));
    ASSERT_GT(port, 0);
  }

  // Sends `request` on a new connection and reads the reply to its end.
  std::string Ask(const std::string& request) const {
    const net::Socket s = net::ConnectLoopback(port);
    if (s == net::kNoSocket) {
      return "<refused>";
    }
    // The result is not checked: the listener may answer and close before it has taken everything,
    // and the reply is what the tests judge.
    net::SendAll(s, request);
    std::string reply = ReadAll(s);
    net::Close(s);
    return reply;
  }

  // Reads until the peer closes. An error, or ten seconds without data, ends it the same way, with
  // whatever has arrived so far.
  static std::string ReadAll(net::Socket s) {
    std::string out;
    char buf[4096];
    while (net::WaitReadable(s, 10'000)) {
      const long n = net::Receive(s, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the listener goes before `served`, which its
  // handler uses, and before `sockets`. Keep it declared after them.
  net::SocketLibrary sockets;
  std::atomic<int> served{0};
  std::unique_ptr<HttpListener> listener;
  int port = 0;
};

TEST_F(ListenerTest, AnswersAndClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string reply =
      Ask("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\n\r\n");
  // The length is that of the body: "GET /metrics" has 3 + 1 + 8 = 12 characters.
  EXPECT_EQ(
      reply,
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\nGET /metrics");
}

TEST_F(ListenerTest, RefusesWhatALocalClientMayNotHave) {
  ASSERT_NO_FATAL_FAILURE(Start({.connections = 4, .requestBytes = 1024}));
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // "HELLO" has no Host either and still gets 400, not 403, so the form of the head is judged
  // before the host. The 2000 bytes of the last case exceed the 1024 set above.
  const Case cases[] = {
      {"a name that is not loopback",
       "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a head too long",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(2000, 'x') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Ask(c.request).starts_with(c.status_line));
  }
  EXPECT_EQ(served.load(), 0);
}

TEST_F(ListenerTest, SilentClientsHoldTheirSlotOnlyUntilTheirTime) {
  ASSERT_NO_FATAL_FAILURE(Start({.connections = 2, .requestTime = 1500ms}));
  // Two clients take both slots and send nothing.
  std::vector<net::Socket> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(net::ConnectLoopback(port));
    ASSERT_NE(silent.back(), net::kNoSocket);
  }
  // A connect can succeed before the listener has accepted it; the pause gives it time to put both
  // clients in their slots.
  std::this_thread::sleep_for(200ms);
  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // A third is told at once that the listener is busy, not kept waiting.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ask(request).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  // The slots stay taken for up to about 1.3 s more, so a listener that made the third client wait
  // for one would miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // Their time over, the silent ones are dropped and the slots are free.
  for (net::Socket s : silent) {
    // Waits for the listener to close, so both slots have been given up before the last request is
    // sent.
    EXPECT_EQ(ReadAll(s), "");  // closed without a reply
    net::Close(s);
  }
  EXPECT_TRUE(Ask(request).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ListenerTest, ARequestSentByteByByteIsServed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const net::Socket s = net::ConnectLoopback(port);
  ASSERT_NE(s, net::kNoSocket);
  // Without this the system may gather the single bytes into larger packets, and the listener
  // would see fewer partial heads.
  net::SetNoDelay(s);
  for (const char c :
       std::string("GET /status.json HTTP/1.1\r\nHost: [::1]\r\n\r\n")) {
    ASSERT_TRUE(net::SendAll(s, std::string_view(&c, 1)));
  }
  EXPECT_TRUE(ReadAll(s).ends_with("\r\n\r\nGET /status.json"));
  net::Close(s);
}

TEST_F(ListenerTest, StopsWithClientsConnected) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const net::Socket s = net::ConnectLoopback(port);
  ASSERT_NE(s, net::kNoSocket);
  const auto stopping = std::chrono::steady_clock::now();
  // Destroying the listener is what stops it. It must not wait for the idle client, whose
  // connection is closed without a reply, and the port must take no connections afterwards.
  listener.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  EXPECT_EQ(ReadAll(s), "");
  net::Close(s);
  EXPECT_EQ(net::ConnectLoopback(port), net::kNoSocket);
}

TEST(ListenerStartTest, APortInUseIsAnError) {
  net::SocketLibrary sockets;
  auto a = ParseLoopbackAddress("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto first = HttpListener::Start(
      *a, [](const ServedRequest&) { return ServedReply{}; });
  ASSERT_TRUE(first);
  // The address the listener reports goes back through the parser, now with the real port instead
  // of 0. `first` stays alive to the end of the test and keeps that port taken.
  auto taken = ParseLoopbackAddress((*first)->Address());
  ASSERT_TRUE(taken);
  auto second = HttpListener::Start(
      *taken, [](const ServedRequest&) { return ServedReply{}; });
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Message().starts_with("listen on " +
                                                   (*first)->Address() + ": "))
      << second.error().Message();
}

}  // namespace
}  // namespace pm::platform
