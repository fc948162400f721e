#pragma once

// Private to this folder: the few socket calls the HTTP listener needs,
// implemented by listener_socket_posix.cpp and listener_socket_win32.cpp.
// Every socket is non-blocking and not inherited by children.

#include "platform/http_listener.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pm::platform::net {

// A file descriptor or a Winsock SOCKET.
using Sock = std::intptr_t;
inline constexpr Sock kNoSock = -1;
// What Recv and Send return besides a count.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;

// Keeps the socket library started for the object's life (Winsock).
class Library {
 public:
  Library();
  // NOLINTNEXTLINE(performance-trivially-destructible): Winsock's has work
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

// Listens on `address`; `port` gets the port bound.
util::Result<Sock> Listen(const LoopbackAddress& address, int& port);
// The next waiting connection, or kNoSock.
Sock Accept(Sock listener);
// A connection to `address` at `port` (its wait is short: loopback).
Sock Connect(const LoopbackAddress& address, int port);
long Recv(Sock s, char* buf, std::size_t size);
long Send(Sock s, const char* data, std::size_t size);
void Close(Sock s);

struct PollItem {
  Sock sock = kNoSock;
  bool wantRead = false;
  bool wantWrite = false;
  bool ready = false;  // readable, writable, closed or failed as asked
};
// Waits up to `timeout_ms` (-1: no limit) for any item to be ready.
void Poll(std::vector<PollItem>& items, int timeout_ms);

}  // namespace pm::platform::net
