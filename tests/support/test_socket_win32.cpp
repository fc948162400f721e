#include "support/test_socket.hpp"

#include <algorithm>
#include <climits>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace pm::test::net {
namespace {

SOCKET Sock(Socket s) { return static_cast<SOCKET>(s); }

Socket Wrap(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

// A TCP socket that the programs a test starts do not inherit.
SOCKET NewSocket() {
  return ::WSASocketW(AF_INET,
                      SOCK_STREAM,
                      IPPROTO_TCP,
                      nullptr,
                      0,
                      WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return addr;
}

}  // namespace

SocketLibrary::SocketLibrary() {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
}

SocketLibrary::~SocketLibrary() { ::WSACleanup(); }

Socket ListenLoopback(int& port) {
  const SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) {
    return kNoSocket;
  }
  sockaddr_in addr = Loopback(0);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return Wrap(s);
}

Socket Accept(Socket listener, int& remote_port) {
  sockaddr_in addr{};
  int len = sizeof addr;
  const SOCKET s =
      ::accept(Sock(listener), reinterpret_cast<sockaddr*>(&addr), &len);
  if (s == INVALID_SOCKET) {
    return kNoSocket;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  remote_port = ntohs(addr.sin_port);
  return Wrap(s);
}

Socket ConnectLoopback(int port) {
  const SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) {
    return kNoSocket;
  }
  const sockaddr_in addr = Loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
      0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return Wrap(s);
}

bool WaitReadable(Socket s, int timeout_ms) {
  WSAPOLLFD p{Sock(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    const int chunk = static_cast<int>(
        std::min<std::size_t>(data.size(), static_cast<std::size_t>(INT_MAX)));
    const int n = ::send(Sock(s), data.data(), chunk, 0);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long Receive(Socket s, char* buf, std::size_t size) {
  const int chunk = static_cast<int>(
      std::min<std::size_t>(size, static_cast<std::size_t>(INT_MAX)));
  return ::recv(Sock(s), buf, chunk, 0);
}

void SetNoDelay(Socket s) {
  const BOOL on = TRUE;
  ::setsockopt(Sock(s),
               IPPROTO_TCP,
               TCP_NODELAY,
               reinterpret_cast<const char*>(&on),
               sizeof on);
}

void ShutdownBoth(Socket s) { ::shutdown(Sock(s), SD_BOTH); }

void Close(Socket s) { ::closesocket(Sock(s)); }

}  // namespace pm::test::net
