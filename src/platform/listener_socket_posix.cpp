#include "platform/listener_socket.hpp"
#include "platform/posix_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace pm::platform::net {
namespace {

int Fd(Sock s) { return static_cast<int>(s); }

// The socket address of `address` at `port`, and its length.
socklen_t Fill(const LoopbackAddress& address, int port, sockaddr_storage& ss) {
  ss = {};
  if (address.v6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  return sizeof(sockaddr_in);
}

}  // namespace

Library::Library() = default;
Library::~Library() = default;

util::Result<Sock> Listen(const LoopbackAddress& address, int& port) {
  const int fd = ::socket(address.v6() ? AF_INET6 : AF_INET,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          0);
  if (fd < 0) {
    return util::Error::New(posix::ErrnoText(errno));
  }
  const int one = 1;
  // A restarted worker takes its port back at once, though the old
  // connections linger in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = Fill(address, address.port, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return util::Error::New(posix::ErrnoText(err));
  }
  port = address.v6() ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return Sock{fd};
}

Sock Accept(Sock listener) {
  for (;;) {
    const int fd =
        ::accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      return fd;
    }
    if (errno != EINTR && errno != ECONNABORTED) {
      return kNoSock;
    }
  }
}

Sock Connect(const LoopbackAddress& address, int port) {
  const int fd = ::socket(
      address.v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return kNoSock;
  }
  sockaddr_storage ss{};
  const socklen_t len = Fill(address, port, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return kNoSock;
  }
  return fd;
}

long Recv(Sock s, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(Fd(s), buf, size, 0);
    if (n >= 0) {
      return static_cast<long>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long Send(Sock s, const char* data, std::size_t size) {
  for (;;) {
    // A client that went away must not end us with SIGPIPE.
    const ssize_t n = ::send(Fd(s), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      return static_cast<long>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

void Close(Sock s) { ::close(Fd(s)); }

void Poll(std::vector<PollItem>& items, int timeout_ms) {
  std::vector<pollfd> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = Fd(items[i].sock);
    fds[i].events = static_cast<short>((items[i].wantRead ? POLLIN : 0) |
                                       (items[i].wantWrite ? POLLOUT : 0));
  }
  int n = 0;
  do {
    n = ::poll(fds.data(), fds.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].ready = n > 0 && fds[i].revents != 0;
  }
}

}  // namespace pm::platform::net
