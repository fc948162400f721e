#pragma once

// TCP on 127.0.0.1 for the tests' own servers: the few socket calls they
// need, the same on POSIX (test_socket_posix.cpp) and Windows
// (test_socket_win32.cpp).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pm::test::net {

// A file descriptor or a Winsock SOCKET.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Keeps the system's socket library ready for the object's life (Winsock
// wants it started; POSIX needs nothing). Nests.
class SocketLibrary {
 public:
  SocketLibrary();
  ~SocketLibrary();
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
};

// A socket listening on 127.0.0.1 at a free port, stored in `port`;
// kNoSocket on failure.
Socket ListenLoopback(int& port);
// The next connection, with the client's port in `remote_port`; kNoSocket
// when none is waiting or the listener failed.
Socket Accept(Socket listener, int& remote_port);
// A connection to 127.0.0.1:`port`; kNoSocket when refused.
Socket ConnectLoopback(int port);

// Waits up to `timeout_ms` for `s` to have something to read (or to accept,
// or an end). True when it has.
bool WaitReadable(Socket s, int timeout_ms);
// Writes all of `data`; false when the peer has gone.
bool SendAll(Socket s, std::string_view data);
// Reads what is there, blocking for at least one byte: the count, 0 at the
// end of the stream, below 0 on failure.
long Receive(Socket s, char* buf, std::size_t size);

// Sends each write at once instead of waiting to fill a packet.
void SetNoDelay(Socket s);
// Ends both directions; a read or write blocked on `s` returns.
void ShutdownBoth(Socket s);
void Close(Socket s);

}  // namespace pm::test::net
