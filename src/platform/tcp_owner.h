// Who owns the other end of a loopback TCP connection, from the kernel's socket diagnostics
// (sock_diag / inet_diag on Linux). Used before trusting a local server such as the core
// helper's command server.
#pragma once
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::platform {

// Kind of "nothing accepts connections on that port (yet)".
extern const ErrorKind kTcpRefused;

// A TCP connection to 127.0.0.1:`port`, waiting at most `timeout` for the handshake. Returns the
// connected descriptor (close-on-exec); kTcpRefused when nobody listens.
std::pair<int, Error> connectTcpLoopback(int port, std::chrono::milliseconds timeout);

// The uid owning the server of the loopback connection `fd` (connected to 127.0.0.1): the owner
// of the socket listening on the port it went to, read from the kernel's socket table.
std::pair<std::uint32_t, Error> tcpPeerOwnerUid(int fd);

// ---- The decision, over the rows of the socket table ----

// One row of the kernel's TCP socket table. Addresses and ports in host byte order; an IPv6
// socket's v4-mapped address is given as its IPv4 address and the IPv6 any-address as 0.
struct TcpSocketRow {
  enum class State { Established, SynRecv, Listen };
  State state = State::Established;
  std::uint32_t localAddr = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddr = 0;
  std::uint16_t remotePort = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // 0: no socket (a connection the server has not accepted yet)
};

// Our connection: the server's address and port, and our own end's.
struct TcpConnection {
  std::uint32_t serverAddr = 0;
  std::uint16_t serverPort = 0;
  std::uint32_t clientAddr = 0;
  std::uint16_t clientPort = 0;
};

// Who serves `conn`, from the rows of the table. The owner is the listening socket's: a listener
// always has a socket and an owner, whereas a server end not accepted yet (SYN-RECV, or
// ESTABLISHED without an inode) has neither, and some kernels list it as uid 0 whoever listens.
// Every listener on the server's address (or the any-address) and port must belong to one uid;
// a server end that was accepted (inode set) must belong to that uid as well. Anything else -
// no listener, listeners of different owners, an accepted end of another owner, no server end
// at all - is an error.
std::pair<std::uint32_t, Error> tcpServerOwnerFromRows(const std::vector<TcpSocketRow>& rows,
                                                       const TcpConnection& conn);

}  // namespace qm::platform
