/*
 * Exercises the search for a loopback server's owner at two levels. Hand-built socket tables go
 * through tcpServerOwnerFromRows, and the resulting uid goes on to peerTrusted, so the rule is
 * tested without depending on the running kernel. Live connections then go through
 * connectTcpLoopback and tcpPeerOwnerUid, first against a listener in this process and then
 * against one in a forked child that has dropped to another uid. Neither live listener calls
 * accept, so the lookup has to work from the listening socket.
 */
#include "platform/tcp_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/local_socket.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// The decision over the socket table, for the rows both kinds of kernel write. A server end that
// is not accepted yet has no socket (inode 0); kernels that report the owner through the
// socket's inode (Debian 12's 6.1 among them) list it as uid 0 whoever listens, newer ones as
// the listener's uid. An accepted end has an inode and its owner on both.
constexpr std::uint32_t kLo = 0x7f000001, kAny = 0;
constexpr std::uint16_t kPort = 8964, kClientPort = 40000;

TEST(TcpOwner, TrustsTheListenersOwnerOnEitherKernel) {
  using S = TcpSocketRow::State;
  constexpr std::uint32_t kNobody = 65534, kUser = 1000;
  const TcpConnection conn{kLo, kPort, kLo, kClientPort};
  // A server end is the mirror of conn: its local side is the server's address and port, its
  // remote side the client's.
  auto end = [](S state, std::uint32_t uid, std::uint64_t inode) {
    return TcpSocketRow{state, kLo, kPort, kLo, kClientPort, uid, inode};
  };
  auto listener = [](std::uint32_t uid, std::uint32_t addr = kLo, std::uint16_t port = kPort) {
    return TcpSocketRow{S::Listen, addr, port, 0, 0, uid, 4242};
  };
  // An expected false covers two outcomes: the rows give an error, or they give an owner that
  // peerTrusted turns down for kUser. With a lone listener of uid 65534 and an unaccepted end
  // listed as uid 0, the answer must follow the 65534.
  struct Case {
    const char* what;
    std::vector<TcpSocketRow> rows;
    bool trusted;
  } cases[] = {
      {"6.1: a squatter's connection not accepted yet, listed as uid 0",
       {end(S::Established, 0, 0), listener(kNobody)}, false},
      {"newer kernels: the same, listed with the squatter's uid",
       {end(S::Established, kNobody, 0), listener(kNobody)}, false},
      {"both kernels: accepted by the squatter", {end(S::Established, kNobody, 77), listener(kNobody)},
       false},
      {"both kernels: accepted by a squatter that closed its listener",
       {end(S::Established, kNobody, 77)}, false},
      {"both kernels: the core accepted it", {end(S::Established, 0, 77), listener(0)}, true},
      {"6.1: the core has not accepted it yet", {end(S::Established, 0, 0), listener(0)}, true},
      {"both kernels: a deferred accept (SYN-RECV)", {end(S::SynRecv, 0, 0), listener(0)}, true},
      {"the core listening on the any-address", {end(S::Established, 0, 77), listener(0, kAny)},
       true},
      {"two listeners of different owners",
       {end(S::Established, 0, 0), listener(0, kAny), listener(kNobody)}, false},
      {"an accepted end of another owner than its listener",
       {end(S::Established, 0, 77), listener(kNobody)}, false},
      {"no listener at all", {end(S::SynRecv, 0, 0)}, false},
      {"a listener of another address or port does not count",
       {end(S::Established, 0, 0), listener(0), listener(kNobody, 0x7f000002),
        listener(kNobody, kLo, 8965)},
       true},
      {"the listener but no server end of this connection",
       {listener(0), TcpSocketRow{S::Established, kLo, kPort, kLo, 40001, 0, 77}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [uid, err] = tcpServerOwnerFromRows(c.rows, conn);
    // The uid counts only when there is no error, so a default of 0 returned beside an error
    // cannot pass for root.
    EXPECT_EQ(!err && peerTrusted(PeerCred{0, uid, 0}, kUser), c.trusted)
        << "uid " << uid << " " << err.message();
  }
}

TEST(TcpOwner, FindsTheOwnerOfTheServerEnd) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, so the kernel picks a free one; getsockname then reads it back in
  // network byte order.
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  auto [fd, err] = connectTcpLoopback(port, 2s);
  ASSERT_FALSE(err) << err.message();
  auto [uid, oerr] = tcpPeerOwnerUid(fd);
  EXPECT_FALSE(oerr) << oerr.message();
  EXPECT_EQ(uid, static_cast<std::uint32_t>(::geteuid()));
  ::close(fd);
  ::close(ls);

  // The listener is closed by now, so the same port number must be refused and yield no
  // descriptor.
  auto [fd2, err2] = connectTcpLoopback(port, 2s);
  EXPECT_EQ(fd2, -1);
  EXPECT_TRUE(err2.is(kTcpRefused)) << err2.message();
}

// A listener owned by another user: the connection's server end must report that user, also
// while it is not accepted yet (TCP_DEFER_ACCEPT keeps it a bare request, which the kernel lists
// with uid 0 - taking that for the owner would let any local user pass as root).
TEST(TcpOwner, ReportsTheListenersOwnerWhileTheServerEndIsNotAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the listener to another uid";
  constexpr std::uint32_t kNobody = 65534;
  for (const bool deferAccept : {true, false}) {
    SCOPED_TRACE(deferAccept ? "TCP_DEFER_ACCEPT" : "plain listener");
    // portPipe brings the child's port to the parent; holdPipe keeps the child, and so its
    // listener, alive until the parent closes the write end.
    int portPipe[2], holdPipe[2];
    ASSERT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(holdPipe, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(portPipe[0]);
      ::close(holdPipe[1]);
      // The group goes first, since after setuid the process may no longer change it. The socket
      // is created afterwards so that it belongs to kNobody.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
      const int secs = 30;
      // The client sends no data, so the connection stays a request throughout the check.
      if (deferAccept) ::setsockopt(ls, IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof secs);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4) != 0 ||
          ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ::_exit(3);
      const int port = ntohs(a.sin_port);
      if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
      char c;
      // Nothing is ever written: read blocks until the parent's close gives end of file. The child
      // had to close its own copy of the write end for that to happen.
      while (::read(holdPipe[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(holdPipe[0]);
    int port = 0;
    // If the child fails early, its exit closes the last write end and this read returns 0 instead
    // of hanging.
    ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(portPipe[0]);

    auto [fd, err] = connectTcpLoopback(port, 2s);
    ASSERT_FALSE(err) << err.message();
    auto [uid, oerr] = tcpPeerOwnerUid(fd);
    EXPECT_FALSE(oerr) << oerr.message();
    EXPECT_EQ(uid, kNobody);
    ::close(fd);
    ::close(holdPipe[1]);
    // holdPipe must be closed before this wait, or the child would never exit. Its codes 2, 3 and
    // 4 tell which setup step failed.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace qm::platform
