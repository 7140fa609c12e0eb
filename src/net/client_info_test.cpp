/*
 * Checks the device id, the client information record and the version check from the outside.
 * Known answers pin both id derivations, and systemd's own tool confirms the first where it is
 * installed. The version check talks to TinyHttp, a one-thread loopback server that records each
 * request and sends a canned response or none. Each table case starts its own server, so the
 * results and the request text can be compared exactly.
 */
#include "net/client_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_temp_dir.h"
#include "platform/machine_identity.h"

namespace qm::net {
namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// ---- Device id -----------------------------------------------------------------------------

TEST(DeviceId, KnownAnswersOfBothDerivations) {
  qm::testing::TempDir dir;
  std::string path = dir.str() + "/machine-id";
  // Both spellings of one id (the file ends with a newline) give the same device id.
  for (const char* text : {"0123456789abcdef0123456789abcdef\n", "0123456789ABCDEF0123456789ABCDEF"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // id is read.
    std::ofstream(path) << text;
    EXPECT_EQ(deviceIdFromMachineIdFile(path), "a691508707244173") << text;
  }
  // Host name + the first hardware address; the host name alone; nothing at all.
  std::vector<std::string> addrs = {"00:1a:2b:3c:4d:5e", "00:00:00:00:00:01"};
  std::vector<std::string> none;
  EXPECT_EQ(fallbackDeviceId("qm-host", &addrs), "58f0e53a9c3452e6");
  // An empty list and a null one must hash the same input, the bare host name.
  EXPECT_EQ(fallbackDeviceId("qm-host", &none), "16223e064e350b97");
  EXPECT_EQ(fallbackDeviceId("qm-host", nullptr), "16223e064e350b97");
  // The start of the well-known MD5 of empty input, so even an empty host name yields a
  // full-length id.
  EXPECT_EQ(fallbackDeviceId("", nullptr), "d41d8cd98f00b204");
}

TEST(DeviceId, UnreadableOrMalformedMachineIdFallsBackToHostAndHardwareAddress) {
  qm::testing::TempDir dir;
  auto [addrs, err] = platform::hardwareAddresses();
  ASSERT_FALSE(err) << err.message();
  // The expected id comes from this machine's own host name and addresses, so the test holds on
  // any host that can list its interfaces.
  std::string want = fallbackDeviceId(platform::hostName(), &addrs);
  std::string malformed = dir.str() + "/bad";
  std::ofstream(malformed) << "not-a-machine-id";
  // Three ways to fail: no such file, text that is not an id, and a directory in place of a file.
  for (const std::string& path : {dir.str() + "/missing", malformed, dir.str()}) {
    std::string id = deviceIdFromMachineIdFile(path);
    EXPECT_EQ(id, want) << path;
    EXPECT_EQ(id.size(), 16u);
  }
}

// Another process (the system's own tool) derives the same id from this machine's id.
TEST(DeviceId, MatchesTheSystemsAppSpecificIdAndIsStable) {
  if (::access(platform::kMachineIdPath, R_OK) != 0 ||
      ::access("/usr/bin/systemd-id128", X_OK) != 0)
    GTEST_SKIP() << "no machine id or no systemd-id128 here";
  std::string cmd = std::string("/usr/bin/systemd-id128 machine-id --app-specific=") + kDeviceAppId;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  std::string id = GetDeviceID();
  // The tool prints the id as 32 hex characters; the device id is the first half.
  EXPECT_EQ(id, std::string(buf).substr(0, 16));
  EXPECT_EQ(GetDeviceID(), id);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
}

// ---- Client information --------------------------------------------------------------------

TEST(ClientInfo, KeysInOrderAndOnePlatformWord) {
  int calls = 0;
  std::string order;
  // The callbacks note their order, and their texts must reach the record unchanged, even ones
  // that report a failed lookup.
  ClientInfo c = assembleClientInfo(
      [&] { order += "s"; ++calls; return std::string("not found"); },
      [&] { order += "p"; ++calls; return std::string("unknown"); });
  EXPECT_EQ(order, "sp");
  EXPECT_EQ(c.version, "2.0.153");
  EXPECT_EQ(c.deviceId, GetDeviceID());
  EXPECT_EQ(c.platform.rfind("linux/", 0), 0u) << c.platform;
  EXPECT_EQ(versionCheckPlatform(), "linux");
  OJson j = c;
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this sees the order in which to_json wrote the
  // keys.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "sboxVersion", "platform", "deviceId",
                                            "publicIP"}));
  EXPECT_EQ(j["sboxVersion"], "not found");
  EXPECT_EQ(j["publicIP"], "unknown");
}

// ---- Version check ---------------------------------------------------------------------------

TEST(VersionCheck, AddressesAreScrubbed) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"dial tcp 10.0.0.1:443: connect: refused", "dial tcp <ip>: connect: refused"},
      {"from 192.168.1.20 to 8.8.8.8", "from <ip> to <ip>"},
      {"1234.5.6.7", "1<ip>"},
      {"1.2.3.4567", "<ip>7"},
      {"1.2.3.4:", "<ip>:"},
      {"v2.0.153 build 1.2.3", "v2.0.153 build 1.2.3"},
      {"::1 and [::1]:80", "::1 and [::1]:80"},
  };
  // The odd cases follow from the unanchored match: "1234.5.6.7" keeps its first digit and
  // "1.2.3.4567" its last. Three-group versions and IPv6 text pass through untouched.
  for (const auto& c : cases) EXPECT_EQ(scrubIpv4(c.in), c.want) << c.in;
}

// A small HTTP/1.1 server on 127.0.0.1: each accepted request is answered by `respond` (raw
// response text; empty: hold the connection open without answering until the server stops).
class TinyHttp {
 public:
  explicit TinyHttp(std::function<std::string(const std::string& request)> respond)
      : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    // The port was left at 0, so the kernel picked a free one; it is read back here for base().
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket already listens and every member is built. A client can
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttp() {
    // The order matters: shutdown wakes the thread blocked in accept4, join waits until it is
    // done, and only then are the held connections and the listening socket closed.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, because the server thread may still be adding requests.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a GET has no body to wait for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a client that has its response will find its
        // request listed.
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      std::string resp = respond_(req);
      if (resp.empty()) {
        // Left open without an answer, so the client runs into its own timeout instead of seeing a
        // closed connection.
        held_.push_back(c);
        continue;
      }
      (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Has no lock: the server thread alone uses it until join, the destructor after that.
  std::vector<int> held_;
};

// Content-Length counts bytes, which matters for the Chinese messages. "Connection: close" agrees
// with serve(), which answers one request per connection.
std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(VersionCheck, AgainstALocalUpstream) {
  const std::string verdict =
      R"({"status":"force_update","message":"请更新","updateUrl":"https://x/y","latestVersion":"2.1.0"})";
  struct Case {
    const char* name;
    std::string response;  // "" = never answer
    std::string want;      // the whole result as JSON text
    bool prefix = false;   // `want` is the beginning of checkError only
  } cases[] = {
      {"ok", http(200, R"({"code":0,"msg":"","data":{"status":"ok","latestVersion":"2.0.153"}})"),
       R"({"status":"ok","latestVersion":"2.0.153"})"},
      {"recommend",
       http(200, R"({"code":0,"data":{"status":"recommend_update","message":"有新版本","updateUrl":"https://x/y"}})"),
       R"({"status":"recommend_update","message":"有新版本","updateUrl":"https://x/y"})"},
      {"force", http(200, R"({"code":0,"data":)" + verdict + "}"), verdict},
      {"business error", http(200, R"({"code":3,"msg":"no","data":null})"),
       R"({"status":"ok","checkError":"bo: http=200 code=3"})"},
      {"no data", http(200, R"({"code":0})"), R"({"status":"ok","checkError":"bo: http=200 code=0"})"},
      {"server error with envelope", http(502, R"({"code":502,"msg":"bad gateway"})"),
       R"({"status":"ok","checkError":"bo: http=502 code=502"})"},
      {"html error page", http(500, "<html>oops</html>"), "decode: http=500 ", true},
      {"not an object", http(200, "[1,2]"), "decode: http=200 ", true},
      {"data not an object", http(200, R"({"code":0,"data":"x"})"), "decode: http=200 ", true},
      {"hung upstream", "", "network: ", true},
  };
  // A fresh server per case keeps the request list to this case's single request.
  for (const auto& c : cases) {
    std::string resp = c.response;
    TinyHttp server([resp](const std::string&) { return resp; });
    auto t0 = std::chrono::steady_clock::now();
    // The trailing slash tests that the path gets no double slash; 400 ms is what ends the hung
    // case.
    OJson got = checkVersionAt(server.base() + "/", 400ms);
    auto took = std::chrono::steady_clock::now() - t0;
    if (c.prefix) {
      // The rest of a prefix case's reason is library wording, so only its beginning and the two
      // keys are checked.
      ASSERT_EQ(got.size(), 2u) << c.name << got.dump();
      EXPECT_EQ(got.begin().key(), "status");
      EXPECT_EQ(got["status"], "ok") << c.name;
      EXPECT_EQ(got["checkError"].get<std::string>().rfind(c.want, 0), 0u) << c.name << got.dump();
      // The limit is 160 characters, and a UTF-8 character takes up to four bytes.
      EXPECT_LE(got["checkError"].get<std::string>().size(), 160u * 4);
    } else {
      EXPECT_EQ(got.dump(), c.want) << c.name;  // key order as sent
    }
    // Far above the 400 ms timeout, so a slow machine passes but a check that ignores its timeout
    // does not.
    EXPECT_LT(took, 5s) << c.name;
    // The request: the one path and query, the brand header, no double slash.
    auto reqs = server.requests();
    // Exactly one request also shows that a failed check is not repeated.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].rfind("GET /api/client/version-check?platform=linux&version=2.0.153&brand=qira_morvik HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nX-Brand: qira_morvik\r\n"), std::string::npos) << reqs[0];
    EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
  }
}

TEST(VersionCheck, TransportAndRequestFailures) {
  // Nothing listens: the failure names the address, scrubbed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The kernel chose this port; once the socket is closed, connecting to it should be refused.
  int port = ntohs(sa.sin_port);
  ::close(fd);
  OJson refused = checkVersionAt("http://127.0.0.1:" + std::to_string(port), 2s);
  std::string why = refused["checkError"];
  EXPECT_EQ(why.rfind("network: ", 0), 0u) << why;
  // curl's own error text can name the address, so this covers the scrubbing on the real failure
  // path.
  EXPECT_EQ(why.find("127.0.0.1"), std::string::npos) << why;

  // The bracket is never closed, so the URL is rejected before any transfer.
  OJson bad = checkVersionAt("http://[::1", 2s);
  EXPECT_EQ(bad["status"], "ok");
  EXPECT_EQ(bad["checkError"].get<std::string>().rfind("request: ", 0), 0u) << bad.dump();

  // A long reason is cut to 160 characters (not bytes).
  std::string longHost = "http://" + std::string(300, 'a') + ".invalid";
  OJson cut = checkVersionAt(longHost, 2s);
  std::string text = cut["checkError"];
  // The text is plain ASCII, so its size in bytes equals its length in characters.
  EXPECT_EQ(text.size(), 160u) << text;
}

}  // namespace
}  // namespace qm::net
