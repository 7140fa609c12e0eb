/*
 * Runs the local socket code against the real kernel, with client and server both inside the test
 * process. Each test that needs a listener makes its own name, and the listener's lifetime decides
 * whether that name is served.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace qm::platform {
namespace {

// The process id keeps test runs going on at the same time from meeting on one name.
std::string uniqueName(const char* tag) {
  return std::string("qm-test-") + tag + "-" + std::to_string(::getpid());
}

TEST(LocalSocket, ConnectToNobodyFailsAtOnceAsNotFound) {
  auto [sock, err] = connectLocal(uniqueName("none"), std::chrono::milliseconds(5000));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(kLocalSocketNotFound));
  EXPECT_FALSE(sock.valid());
}

TEST(LocalSocket, ServedNameIsSeenWithoutConnecting) {
  const auto name = uniqueName("served");
  EXPECT_FALSE(localNameServed(name));
  {
    auto [listener, err] = LocalListener::listen(name);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(localNameServed(name));
    // A name that only starts the same is another name.
    EXPECT_FALSE(localNameServed(name.substr(0, name.size() - 1)));
    // Nobody connected: the listener has no client waiting.
    auto [client, aerr] = listener.accept(std::chrono::milliseconds(0));
    EXPECT_FALSE(client.valid());
  }
  // The listener was closed at the end of the block, which frees the name.
  EXPECT_FALSE(localNameServed(name));
}

TEST(LocalSocket, RoundTripWithPeerCredentialsAndWakeOnShutdown) {
  const auto name = uniqueName("rt");
  auto [listener, lerr] = LocalListener::listen(name);
  ASSERT_FALSE(lerr) << lerr.message();
  // The first listener is still open here, which is what makes the second call fail.
  auto [again, dup] = LocalListener::listen(name);
  EXPECT_TRUE(dup) << "a second server on the same name must fail";

  auto [client, cerr] = connectLocal(name, std::chrono::milliseconds(1000));
  ASSERT_FALSE(cerr) << cerr.message();
  auto [server, aerr] = listener.accept(std::chrono::milliseconds(1000));
  ASSERT_FALSE(aerr);
  ASSERT_TRUE(server.valid());

  auto [cred, crerr] = client.peerCredentials();
  ASSERT_FALSE(crerr);
  EXPECT_EQ(cred.uid, currentUid());
  // Both ends belong to this process, so the peer's pid is its own.
  EXPECT_EQ(cred.pid, ::getpid());

  ASSERT_FALSE(client.writeAll("hello\n"));
  char buf[16];
  auto [n, rerr] = server.read(buf, sizeof buf);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(std::string(buf, n), "hello\n");

  // Whether the read starts before or after the shutdown, it has to return 0 bytes; if it stayed
  // blocked, join would hang.
  std::thread reader([&] {
    char b[4];
    auto [m, e] = client.read(b, sizeof b);
    EXPECT_EQ(m, 0u);
  });
  client.shutdown();
  reader.join();

  server.close();
  // Writing to a peer that went away is an error, not SIGPIPE.
  Error werr;
  for (int i = 0; i < 4 && !werr; ++i) werr = client.writeAll("x");
  EXPECT_TRUE(werr);
}

TEST(LocalSocket, TrustsRootAlwaysAndOwnUserOnlyInDevelopmentBuilds) {
  EXPECT_TRUE(peerTrusted(PeerCred{1, 0, 0}, 1000));
  // The peer has the client's own uid, so the expected answer follows the build flag.
  EXPECT_EQ(peerTrusted(PeerCred{1, 1000, 1000}, 1000), QM_DEVELOPMENT == 1);
  EXPECT_FALSE(peerTrusted(PeerCred{1, 1001, 1001}, 1000));
}

}  // namespace
}  // namespace qm::platform
