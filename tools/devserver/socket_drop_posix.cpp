/*
 * Ends one TCP connection from outside the HTTP library, by walking the open descriptors of the
 * process and comparing both ends of each socket, and lets later writes to closed connections fail
 * with an error.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>

#include "devserver/socket_drop.hpp"

namespace pm::devserver {
namespace {

int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  }
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  }
  // Equals no real port, so sockets of other families, such as Unix ones, cannot match.
  return -1;
}

std::string AddressOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET,
              &reinterpret_cast<const sockaddr_in&>(ss).sin_addr,
              buf,
              sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6,
              &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr,
              buf,
              sizeof buf);
  }
  return buf;
}

}  // namespace

bool ShutdownConnection(std::string_view remote_addr,
                        int remote_port,
                        int local_port) {
  rlimit lim{};
  // Stays in force when the limit is unreadable, unlimited or at least 65536, which keeps the scan
  // short. A limit of 1024 scans descriptors 3 to 1023.
  int max_fd = 4096;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < 65536) {
    max_fd = static_cast<int>(lim.rlim_cur);
  }
  for (int fd = 3; fd < max_fd; ++fd) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // Fails for unused descriptors, plain files and listening sockets, which are skipped this way.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      continue;
    }
    // The peer address alone is not enough: in-process tests hold the client
    // end of the same connection, whose peer is the server.
    if (PortOf(peer) == remote_port && PortOf(local) == local_port &&
        AddressOf(peer) == remote_addr) {
      // Not close: the library still owns the descriptor, and closing it here could let its number
      // be reused before the library closes it again.
      shutdown(fd, SHUT_RDWR);
      return true;
    }
  }
  return false;
}

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace pm::devserver
