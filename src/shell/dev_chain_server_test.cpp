// The development chain endpoint over a real loopback socket.
#include "shell/dev_chain_server.h"

#include "shell/shell.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qm::shell {
namespace {

// Sends one raw request and collects the answer until the server closes the connection, which
// works because it serves a single request on each. A failed connect returns "", which matches no
// expected answer.
std::string roundTrip(int port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A body of 10 bytes handed out in pieces of 3, 3, 3 and 1, then 0 for the end, so the server has
// to loop over short reads.
class Chunks final : public BodyReader {
 public:
  std::pair<std::size_t, Error> read(char* buf, std::size_t len) override {
    if (left_ == 0) return {0, {}};
    std::size_t n = std::min<std::size_t>(len, 3);
    n = std::min(n, left_);
    std::fill(buf, buf + n, 's');
    left_ -= n;
    return {n, {}};
  }

 private:
  std::size_t left_ = 10;
};

TEST(DevChainServer, ServesTheChainOnLoopback) {
  // Port 0 takes any free port, so the test does not depend on a fixed one being unused.
  auto [server, err] = DevChainServer::start(0, [](const HttpRequest& r) {
    if (r.target == "/stream") {
      HttpResponse s;
      s.stream = std::make_shared<Chunks>();
      return s;
    }
    // Echoes the parsed parts, so a single comparison covers method, target, header and body.
    return HttpResponse::text(201, r.method + " " + r.target + " " + r.header("X-A") + " " + r.body);
  });
  ASSERT_FALSE(err) << err.message();
  const int port = server->port();
  // Can be built only after the start, since the Host header must name the actual port.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string r = roundTrip(port, "POST /api/x?y=1 HTTP/1.1\r\n" + host + "X-A: b\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 201 ")) << r;
  // "POST /api/x?y=1 b body" is 22 characters: 4 + 1 + 10 + 1 + 1 + 1 + 4.
  EXPECT_NE(r.find("Content-Length: 22\r\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\nPOST /api/x?y=1 b body")) << r;

  std::string s = roundTrip(port, "GET /stream HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_TRUE(s.ends_with("\r\n\r\nssssssssss")) << s;

  // The first row has no spaces and the second has a target that does not start with '/'. The last
  // two are well formed and fail on the Host check alone: a foreign name with the right port, and
  // no Host at all.
  for (const std::string& bad : std::vector<std::string>{"GARBAGE\r\n\r\n", "GET http://x/ HTTP/1.1\r\n\r\n",
                          "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                          "POST /a HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                          "GET /api/x HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n\r\n",
                          "GET /api/x HTTP/1.1\r\n\r\n"}) {
    EXPECT_TRUE(roundTrip(port, bad).starts_with("HTTP/1.1 400 ")) << bad;
  }
}

TEST(DevChainServer, SwitchIsDevelopmentOnly) {
  Options o;
  parseDevelopmentSwitches({"--dev-url", "http://127.0.0.1:5173/", "--dev-chain-port", "5174"}, o);
#if QM_DEVELOPMENT
  // The port arrives as text in the argument after the switch and is stored as a number.
  EXPECT_EQ(o.devChainPort, 5174);
#else
  // Other builds leave the port at 0 although the switch was given.
  EXPECT_EQ(o.devChainPort, 0);
#endif
}

}  // namespace
}  // namespace qm::shell
