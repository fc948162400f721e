#include "support/test_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace pm::test::net {
namespace {

int Fd(Socket s) { return static_cast<int>(s); }

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

SocketLibrary::SocketLibrary() = default;
SocketLibrary::~SocketLibrary() = default;

Socket ListenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return kNoSocket;
  }
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

Socket Accept(Socket listener, int& remote_port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int fd = ::accept4(
      Fd(listener), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    return kNoSocket;
  }
  remote_port = ntohs(addr.sin_port);
  return fd;
}

Socket ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return kNoSocket;
  }
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
      0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

bool WaitReadable(Socket s, int timeout_ms) {
  pollfd p{Fd(s), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a client that went away is an error here, not SIGPIPE.
    const ssize_t n = ::send(Fd(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long Receive(Socket s, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(Fd(s), buf, size, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return static_cast<long>(n);
  }
}

void SetNoDelay(Socket s) {
  const int on = 1;
  ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void ShutdownBoth(Socket s) { ::shutdown(Fd(s), SHUT_RDWR); }

void Close(Socket s) { ::close(Fd(s)); }

}  // namespace pm::test::net
