#include "platform/listener_socket.hpp"
#include "platform/windows_support.hpp"

#include <climits>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace pm::platform::net {
namespace {

SOCKET S(Sock s) { return static_cast<SOCKET>(s); }

int Fill(const LoopbackAddress& address, int port, sockaddr_storage& ss) {
  ss = {};
  if (address.v6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<u_short>(port));
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<u_short>(port));
  return sizeof(sockaddr_in);
}

// A socket the harnesses we start do not inherit.
SOCKET NewSocket(bool v6) {
  return ::WSASocketW(v6 ? AF_INET6 : AF_INET,
                      SOCK_STREAM,
                      IPPROTO_TCP,
                      nullptr,
                      0,
                      WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
}

void NonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

Library::Library() {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
}

Library::~Library() { ::WSACleanup(); }

util::Result<Sock> Listen(const LoopbackAddress& address, int& port) {
  const SOCKET s = NewSocket(address.v6());
  if (s == INVALID_SOCKET) {
    return util::Error::New(
        win::ErrorText(static_cast<DWORD>(::WSAGetLastError())));
  }
  // Another program may not take the port over while we hold it.
  BOOL exclusive = TRUE;
  ::setsockopt(s,
               SOL_SOCKET,
               SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_storage ss{};
  int len = Fill(address, address.port, ss);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    return util::Error::New(win::ErrorText(static_cast<DWORD>(err)));
  }
  NonBlocking(s);
  port = address.v6() ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return static_cast<Sock>(s);
}

Sock Accept(Sock listener) {
  const SOCKET s = ::accept(S(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    return kNoSock;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  NonBlocking(s);
  return static_cast<Sock>(s);
}

Sock Connect(const LoopbackAddress& address, int port) {
  const SOCKET s = NewSocket(address.v6());
  if (s == INVALID_SOCKET) {
    return kNoSock;
  }
  sockaddr_storage ss{};
  const int len = Fill(address, port, ss);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::closesocket(s);
    return kNoSock;
  }
  return static_cast<Sock>(s);
}

long Recv(Sock s, char* buf, std::size_t size) {
  const int n = ::recv(
      S(s), buf, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n >= 0) {
    return n;
  }
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

long Send(Sock s, const char* data, std::size_t size) {
  const int n = ::send(
      S(s), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n >= 0) {
    return n;
  }
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

void Close(Sock s) { ::closesocket(S(s)); }

void Poll(std::vector<PollItem>& items, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = S(items[i].sock);
    fds[i].events = static_cast<SHORT>((items[i].wantRead ? POLLRDNORM : 0) |
                                       (items[i].wantWrite ? POLLWRNORM : 0));
  }
  const int n =
      ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].ready = n > 0 && fds[i].revents != 0;
  }
}

}  // namespace pm::platform::net
