#pragma once

#include <string_view>

// Abrupt connection endings for the "drop" fault. The HTTP library does not
// hand its handlers the socket, so the connection is found by its addresses.
namespace pm::devserver {

// Shuts down (both directions) the accepted TCP connection of this process
// whose local port is `local_port` and whose peer is `remote_addr` port
// `remote_port`. The library then fails to write its reply and closes the
// socket itself, so the client sees the connection end with no response.
// Returns false when no such socket was found.
bool ShutdownConnection(std::string_view remote_addr,
                        int remote_port,
                        int local_port);

// Makes writes to a connection the peer has closed fail with an error
// instead of ending the process (SIGPIPE on POSIX). Process-wide.
void IgnoreBrokenPipes();

}  // namespace pm::devserver
