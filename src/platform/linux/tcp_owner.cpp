/*
 * Opens loopback TCP connections and works out which uid owns the server end of one.
 * tcpPeerOwnerUid takes the peer of a connected socket as the server end, gathers the IPv4 and
 * IPv6 rows for its port through collectRows, and passes them to tcpServerOwnerFromRows, which
 * decides from the rows alone, without system calls. Addresses and ports are in host byte order in
 * the rows and in the connection, so they compare directly. Whatever cannot be settled comes back
 * as an error, never as a guessed owner.
 */
#include "platform/tcp_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

const ErrorKind kTcpRefused{"tcp connection refused"};

namespace {

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Appends the table rows of one address family whose local port is `port` (listeners, and
// connections at the server end). An IPv6 socket's v4-mapped and any-addresses are given in their
// IPv4 form; other IPv6 addresses cannot serve a connection to 127.0.0.1 and are left out.
Error collectRows(int family, std::uint16_t port, std::vector<TcpSocketRow>& rows) {
  Fd nl;
  nl.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl.fd < 0) return sysError("sock_diag socket", errno);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  // The length counts the header and the request together. The rest of msg is zero, so the kernel
  // filters by state only and the port is checked on each reply below.
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by state number: states 1, 3 and 10 give 2 + 8 + 1024 = 1034. Sockets in
  // other states, such as TIME_WAIT, are not dumped.
  msg.req.idiag_states = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_RECV) | (1u << TCP_LISTEN);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return sysError("sock_diag send", errno);
  }

  auto v4 = [family](const std::uint32_t w[4], std::uint32_t& out) {
    if (family == AF_INET) {
      out = ntohl(w[0]);
      return true;
    }
    if (w[0] != 0 || w[1] != 0) return false;
    if (w[2] == 0 && w[3] == 0) {
      out = 0;  // the any-address
      return true;
    }
    if (w[2] != htonl(0xffff)) return false;
    out = ntohl(w[3]);
    return true;
  };

  alignas(nlmsghdr) char buf[16384];
  // A dump can span several datagrams, each with several messages, so reading goes on until
  // NLMSG_DONE. Rows appended before a failure stay in the vector.
  for (;;) {
    ssize_t got = ::recv(nl.fd, buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return sysError("sock_diag recv", errno);
    }
    if (got == 0) break;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negative errno here, so the sign is turned for strerror.
        return sysError("sock_diag", -e->error);
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) != port) continue;
      TcpSocketRow row;
      switch (d->idiag_state) {
        case TCP_LISTEN: row.state = TcpSocketRow::State::Listen; break;
        case TCP_SYN_RECV: row.state = TcpSocketRow::State::SynRecv; break;
        case TCP_ESTABLISHED: row.state = TcpSocketRow::State::Established; break;
        // This continues the message loop, not the switch, so the row is dropped.
        default: continue;
      }
      if (!v4(d->id.idiag_src, row.localAddr) || !v4(d->id.idiag_dst, row.remoteAddr)) continue;
      row.localPort = port;
      row.remotePort = ntohs(d->id.idiag_dport);
      row.uid = d->idiag_uid;
      row.inode = d->idiag_inode;
      rows.push_back(row);
    }
  }
  return {};
}

}  // namespace

// On success the caller owns the returned descriptor; on failure it is -1 and Fd has closed the
// socket. A refusal carries kTcpRefused whether connect reports it at once or only after the wait.
std::pair<int, Error> connectTcpLoopback(int port, std::chrono::milliseconds timeout) {
  Fd s;
  // Non-blocking, so that connect returns with EINPROGRESS and the wait happens in poll, where the
  // time-out applies.
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return {-1, sysError("socket", errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string target = "dial tcp 127.0.0.1:" + std::to_string(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED)
      return {-1, Error(target + ": connect: connection refused", &kTcpRefused)};
    if (errno != EINPROGRESS) return {-1, sysError(target, errno)};
    pollfd pfd{s.fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return {-1, Error(target + ": i/o timeout")};
    // poll also wakes when the connection attempt has failed, so the outcome has to be read from
    // SO_ERROR; 0 means connected.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == ECONNREFUSED)
      return {-1, Error(target + ": connect: connection refused", &kTcpRefused)};
    if (soErr != 0) return {-1, sysError(target, soErr)};
  }
  // Back to blocking mode for whoever takes the descriptor over.
  const int flags = ::fcntl(s.fd, F_GETFL);
  ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK);
  // Without release() the destructor of s would close the descriptor just handed out.
  return {s.release(), {}};
}

std::pair<std::uint32_t, Error> tcpServerOwnerFromRows(const std::vector<TcpSocketRow>& rows,
                                                       const TcpConnection& conn) {
  using State = TcpSocketRow::State;
  std::optional<std::uint32_t> owner;
  for (const auto& r : rows) {
    if (r.state != State::Listen || r.localPort != conn.serverPort) continue;
    if (r.localAddr != conn.serverAddr && r.localAddr != INADDR_ANY) continue;
    if (owner && *owner != r.uid)
      return {0, Error("sock_diag: listeners of different owners on the server's port")};
    owner = r.uid;
  }
  if (!owner) return {0, Error("sock_diag: nothing listens on the server's port")};

  // Second pass: the connection itself, seen from the server. For a client at port 40000 and a
  // server at 8080 it matches local 8080 with remote 40000; the client's own row has the ports the
  // other way round.
  bool found = false;
  for (const auto& r : rows) {
    if (r.state == State::Listen || r.localAddr != conn.serverAddr ||
        r.localPort != conn.serverPort || r.remoteAddr != conn.clientAddr ||
        r.remotePort != conn.clientPort)
      continue;
    // Set before the skip below, so a connection still waiting to be accepted counts as found.
    found = true;
    // Not accepted yet (no socket): the listener's owner is the one who will accept it.
    if (r.state == State::SynRecv || r.inode == 0) continue;
    if (r.uid != *owner) {
      return {0, Error("sock_diag: the server end belongs to uid " + std::to_string(r.uid) +
                       ", its listener to uid " + std::to_string(*owner))};
    }
  }
  if (!found) return {0, Error("sock_diag: the server end of the connection was not found")};
  return {*owner, {}};
}

std::pair<std::uint32_t, Error> tcpPeerOwnerUid(int fd) {
  // Both addresses are read as sockaddr_in, so fd has to be a connected IPv4 socket.
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return {0, sysError("getsockname", errno)};
  // getsockname has overwritten len with the size it stored, so it is set again.
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return {0, sysError("getpeername", errno)};

  const TcpConnection conn{ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port),
                           ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
  // A server listening on an IPv6 socket sees IPv4 peers as v4-mapped addresses: both tables.
  std::vector<TcpSocketRow> rows;
  for (int family : {AF_INET, AF_INET6}) {
    if (Error err = collectRows(family, conn.serverPort, rows)) return {0, err};
  }
  return tcpServerOwnerFromRows(rows, conn);
}

}  // namespace qm::platform
