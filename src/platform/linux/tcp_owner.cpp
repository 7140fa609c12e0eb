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

// What one address family's socket table says about the server end of a connection.
struct ServerEnd {
  std::optional<std::uint32_t> established;  // uid of the accepted server end
  bool pending = false;                      // the server end exists, not accepted yet
  std::optional<std::uint32_t> listener;     // uid of the socket listening on that port
  bool listenersDisagree = false;            // listeners of different uids on that port
};

// Looks the socket up in one address family (a server listening on an IPv6 socket sees IPv4
// peers as v4-mapped addresses). Only an accepted (ESTABLISHED) server end reports its owner:
// one not yet accepted (SYN-RECV, e.g. behind TCP_DEFER_ACCEPT) is a bare request that the
// kernel reports as uid 0 whoever listens, so for it the listening socket's owner counts.
std::pair<ServerEnd, Error> findServerEnd(int family, const sockaddr_in& local,
                                          const sockaddr_in& peer) {
  ServerEnd out;
  Fd nl;
  nl.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl.fd < 0) return {out, sysError("sock_diag socket", errno)};

  auto addrWords = [family](const sockaddr_in& a, std::uint32_t w[4]) {
    w[0] = w[1] = w[2] = w[3] = 0;
    if (family == AF_INET) {
      w[0] = a.sin_addr.s_addr;
    } else {
      w[2] = htonl(0xffff);
      w[3] = a.sin_addr.s_addr;
    }
  };
  std::uint32_t src[4], dst[4];
  addrWords(peer, src);
  addrWords(local, dst);
  const std::uint32_t any[4] = {0, 0, 0, 0};

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_RECV) | (1u << TCP_LISTEN);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return {out, sysError("sock_diag send", errno)};
  }

  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t got = ::recv(nl.fd, buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {out, sysError("sock_diag recv", errno)};
    }
    if (got == 0) break;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {out, {}};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return {out, sysError("sock_diag", -e->error)};
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->id.idiag_sport != peer.sin_port) continue;
      if (d->idiag_state == TCP_LISTEN) {
        // The listener of the port the connection went to: bound to that address or to any.
        if (std::memcmp(d->id.idiag_src, src, sizeof src) != 0 &&
            std::memcmp(d->id.idiag_src, any, sizeof any) != 0)
          continue;
        if (out.listener && *out.listener != d->idiag_uid) out.listenersDisagree = true;
        out.listener = d->idiag_uid;
        continue;
      }
      if (d->id.idiag_dport != local.sin_port || std::memcmp(d->id.idiag_src, src, sizeof src) != 0 ||
          std::memcmp(d->id.idiag_dst, dst, sizeof dst) != 0)
        continue;
      if (d->idiag_state == TCP_ESTABLISHED)
        out.established = d->idiag_uid;
      else
        out.pending = true;
    }
  }
  return {out, {}};
}

}  // namespace

std::pair<int, Error> connectTcpLoopback(int port, std::chrono::milliseconds timeout) {
  Fd s;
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
  return {s.release(), {}};
}

std::pair<std::uint32_t, Error> tcpPeerOwnerUid(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return {0, sysError("getsockname", errno)};
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return {0, sysError("getpeername", errno)};

  bool pending = false;
  for (int family : {AF_INET, AF_INET6}) {
    auto [end, err] = findServerEnd(family, local, peer);
    if (err) return {0, err};
    if (end.established) return {*end.established, {}};
    if (end.pending && end.listener) {
      if (end.listenersDisagree)
        return {0, Error("sock_diag: listeners of different owners on the server's port")};
      return {*end.listener, {}};
    }
    pending = pending || end.pending;
  }
  if (pending) return {0, Error("sock_diag: the server end of the connection is not accepted yet")};
  return {0, Error("sock_diag: the server end of the connection was not found")};
}

}  // namespace qm::platform
