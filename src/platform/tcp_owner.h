// Who owns the other end of a loopback TCP connection, from the kernel's socket diagnostics
// (sock_diag / inet_diag on Linux). Used before trusting a local server such as the core
// helper's command server.
#pragma once
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/error.h"

namespace qm::platform {

// Kind of "nothing accepts connections on that port (yet)".
extern const ErrorKind kTcpRefused;

// A TCP connection to 127.0.0.1:`port`, waiting at most `timeout` for the handshake. Returns the
// connected descriptor (close-on-exec); kTcpRefused when nobody listens.
std::pair<int, Error> connectTcpLoopback(int port, std::chrono::milliseconds timeout);

// The uid owning the server end of the loopback connection `fd` (connected to 127.0.0.1),
// as the kernel reports it for that socket.
std::pair<std::uint32_t, Error> tcpPeerOwnerUid(int fd);

}  // namespace qm::platform
