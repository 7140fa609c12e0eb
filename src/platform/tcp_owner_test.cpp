#include "platform/tcp_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

TEST(TcpOwner, FindsTheOwnerOfTheServerEnd) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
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

  auto [fd2, err2] = connectTcpLoopback(port, 2s);
  EXPECT_EQ(fd2, -1);
  EXPECT_TRUE(err2.is(kTcpRefused)) << err2.message();
}

}  // namespace
}  // namespace qm::platform
