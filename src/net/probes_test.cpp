// Point probes and the net-probe endpoint against listeners on loopback: the small HTTP server
// for the plain cases and Caddy (tls internal) for the https-only website probe.
#include "net/probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/test_temp_dir.h"
#include "net/reach_test_peers.h"
#include "net/test_caddy_sites.h"
#include "net/test_http_server.h"
#include "net/url.h"

namespace qm::net {
namespace {

using qm::testing::Answer;
using namespace qm::net::testing;
using qm::testing::ReceivedRequest;
using qm::testing::TestHttpServer;

// Each bad pair must come back as -1 within 100 ms, far below the probe's 1.5 s bound, so the
// check also fails if rejection starts to wait for a lookup or a connect.
TEST(NodeLatency, BadInputFailsAtOnceAndPortsAreMeasured) {
  // The rows cover hosts that are empty once trimmed, ports just outside 1 to 65535 (0 and 65536)
  // and a negative one, and characters that cannot stand in a host name.
  for (auto [host, port] : std::vector<std::pair<std::string, std::int64_t>>{
           {"", 80}, {"   ", 80}, {"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"127.0.0.1", -5},
           {"a/b", 80}, {"h@127.0.0.1", 80}, {"x%y", 80}}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MeasureNodeLatency(host, port), -1) << host << ":" << port;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  }
  TestHttpServer open([](const ReceivedRequest&) { return Answer::of(200, ""); });
  // The padded host shows that surrounding spaces are trimmed. A loopback connect often takes less
  // than a millisecond, so the lower bound of 1 checks that a success is never reported as 0.
  EXPECT_GE(MeasureNodeLatency(" 127.0.0.1 ", open.port()), 1);
  EXPECT_GE(MeasureNodeLatency("localhost", open.port()), 1);
  EXPECT_EQ(MeasureNodeLatency("127.0.0.1", closedTcpPort()), -1);
  // The .invalid top-level domain is reserved and never resolves, so this -1 comes from the lookup
  // and not from a refused connection.
  EXPECT_EQ(MeasureNodeLatency("name.invalid", 443), -1);

  // An IPv6 literal connects to [host]:port.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one at bind; getsockname reads it back
  // below.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Nothing calls accept: the kernel completes the connection from the listen backlog, which is
  // enough for a probe that times the connect alone. The port is stored in network byte order,
  // hence ntohs.
  EXPECT_GE(MeasureNodeLatency("::1", ntohs(sa.sin6_port)), 1);
  ::close(fd);
}

TEST(PublicIp, FallsThroughToTheFirstAddress) {
  TestHttpServer up([](const ReceivedRequest& r) {
    if (r.target == "/text") return Answer::of(200, "hello there");
    // The body is a well-formed address, so the status alone can make the probe pass over this
    // service.
    if (r.target == "/err") return Answer::of(500, "198.51.100.1");
    if (r.target == "/v6") return Answer::of(200, "2001:db8::1\n");
    return Answer::of(200, " 203.0.113.7\n");
  });
  ProbeConfig c;
  // The first three entries each fail in a different way: a 200 without an address, an address
  // under a 500, and a refused connection. The fourth falls to the handler's last line, whose
  // padding has to be trimmed to give 203.0.113.7.
  c.publicIpServices = {up.base() + "/text", up.base() + "/err",
                        "http://127.0.0.1:" + std::to_string(closedTcpPort()) + "/",
                        up.base() + "/ip"};
  EXPECT_EQ(getPublicIP(c), "203.0.113.7");
  c.publicIpServices = {up.base() + "/v6"};
  EXPECT_EQ(getPublicIP(c), "2001:db8::1");
  c.publicIpServices = {up.base() + "/text", up.base() + "/err"};
  EXPECT_EQ(getPublicIP(c), "unknown");
  // Each request is plain: no headers of our own beyond curl's basics, a fresh connection.
  for (const auto& r : up.received()) EXPECT_FALSE(r.has("Range"));
}

TEST(WebsiteProbe, RefusesWithoutARequest) {
  EXPECT_TRUE(websiteHostOK("www.example.com"));
  ProbeConfig c;
  for (std::string url :
       {"http://www.example.com/", "https://www.example.com:443/", "https://u@www.example.com/",
        "https://u:p@www.example.com/", "https://www.example.com", "https://www.example.com/x",
        "https://www.example.com/?q=1", "https://www.example.com/?", "https://www.example.com/#f",
        "https://203.0.113.9/", "https://[2001:db8::1]/", "https://localhost/",
        "https://www.example.123/", "https://www.example.0x7f/", "https://www.example.0X7F/",
        "https://www..com/", "https://.example.com/", "not a url", "https:opaque/"}) {
    auto r = probeWebsite(url, c);
    EXPECT_EQ(r, (nlohmann::json{{"ok", false}, {"error", "not_allowed"}})) << url;
  }
}

TEST(WebsiteProbe, StatusesBelow500CountAsReachable) {
  CaddySites caddy({{"ok.test", "respond \"fine\" 200"},
                    {"missing.test", "respond \"no\" 404"},
                    {"moved.test", "redir https://ok.test/ 302"},
                    {"down.test", "respond \"busy\" 503"}});
  if (!caddy.ready()) GTEST_SKIP() << "caddy did not start";
  // The probe refuses ports, so the sites' names are mapped to Caddy's port as well.
  ProbeConfig c;
  // Caddy's internal issuer signs the sites' certificates, so its CA has to be named here for the
  // https requests to verify.
  c.caFile = caddy.caFile();
  for (const char* n : {"ok.test", "missing.test", "moved.test", "down.test"})
    c.hosts[n] = "127.0.0.1:" + std::to_string(caddy.port());
  // The 302 row shows that redirects are not followed, as ok.test would have turned it into 200. A
  // 503 still carries its status with ok false; only a request without a response has an error
  // field. The last name is absent from the hosts map and so goes to the system resolver.
  struct Case {
    std::string url;
    nlohmann::json want;
  } cases[] = {
      {"https://ok.test/", {{"ok", true}, {"status", 200}}},
      {"https://missing.test/", {{"ok", true}, {"status", 404}}},
      {"https://moved.test/", {{"ok", true}, {"status", 302}}},
      {"https://down.test/", {{"ok", false}, {"status", 503}}},
      {"https://unknown.invalid/", {{"ok", false}, {"error", "network"}}},
  };
  for (const auto& cs : cases) EXPECT_EQ(probeWebsite(cs.url, c), cs.want) << cs.url;
  // Without trusting Caddy's CA the certificate check fails.
  c.caFile.clear();
  EXPECT_EQ(probeWebsite("https://ok.test/", c), (nlohmann::json{{"ok", false}, {"error", "network"}}));
}

TEST(MirrorFetch, AllowListAndSizeLimit) {
  TestHttpServer up([](const ReceivedRequest& r) {
    // The limit is inclusive: 65536 bytes pass, and the 65537 of the next route give too_large.
    if (r.target == "/fit") return Answer::of(200, std::string(65536, 'f'));
    if (r.target == "/over") return Answer::of(200, std::string(65537, 'o'));
    if (r.target == "/gone") return Answer::of(404, "not here");
    if (r.target == "/moved")
      return Answer{"HTTP/1.1 301 Moved\r\nLocation: /fit\r\nContent-Length: 5\r\n\r\nmoved"};
    return Answer::of(200, "{\"v\":1}");
  });
  ProbeConfig c;
  const std::string down = "http://127.0.0.1:" + std::to_string(closedTcpPort()) + "/VABCP";
  // The unreachable URL is on the list too, so its failure below comes from the connection and not
  // from the allow-list.
  c.mirrors = {up.base() + "/VABCP", up.base() + "/fit", up.base() + "/over", up.base() + "/gone",
               up.base() + "/moved", down};
  EXPECT_EQ(fetchDynamicConfigMirror(up.base() + "/VABCP", c),
            (nlohmann::json{{"status", 200}, {"body", "{\"v\":1}"}}));
  EXPECT_EQ(fetchDynamicConfigMirror(up.base() + "/VABCP/", c),
            (nlohmann::json{{"error", "not_allowed"}}));
  EXPECT_EQ(fetchDynamicConfigMirror(up.base() + "/vabcp", c),
            (nlohmann::json{{"error", "not_allowed"}}));
  auto fit = fetchDynamicConfigMirror(up.base() + "/fit", c);
  // The default for a missing body makes an error result show up as size 0, a failed expectation
  // instead of an exception.
  EXPECT_EQ(fit.value("body", std::string()).size(), 65536u);
  EXPECT_EQ(fetchDynamicConfigMirror(up.base() + "/over", c),
            (nlohmann::json{{"error", "too_large"}}));
  EXPECT_EQ(fetchDynamicConfigMirror(up.base() + "/gone", c),
            (nlohmann::json{{"status", 404}, {"body", "not here"}}));
  // The redirect is handed back with its own five-byte body. Had it been followed, the result
  // would be the 65536 bytes of /fit.
  EXPECT_EQ(fetchDynamicConfigMirror(up.base() + "/moved", c),
            (nlohmann::json{{"status", 301}, {"body", "moved"}}));
  EXPECT_EQ(fetchDynamicConfigMirror(down, c), (nlohmann::json{{"error", "network"}}));
  // Requests that were not allowed never reached the server.
  for (const auto& r : up.received()) EXPECT_NE(r.target, "/VABCP/");
  // The build's list holds six mirrors, three per environment.
  EXPECT_EQ(defaultProbeConfig().mirrors.size(), 6u);
}

TEST(MirrorTable, EnvironmentsKeysAndTheOneAllowList) {
  const ProbeConfig& d = defaultProbeConfig();
  const nlohmann::json urls = mirrorUrlsOf(d);
  ASSERT_EQ(urls.size(), 2u);
  for (const char* env : {"prod", "uat"}) {
    SCOPED_TRACE(env);
    ASSERT_EQ(urls[env].size(), 3u);
    for (const auto& u : urls[env])
      EXPECT_NE(std::find(d.mirrors.begin(), d.mirrors.end(), u.get<std::string>()), d.mirrors.end());
    EXPECT_TRUE(urls[env][2].get<std::string>().starts_with("https://gitlab.com/"));
    // Development builds read the service stand-in's objects; a release build carries no key of
    // its own until its deployment sets one.
    const nlohmann::json keys = mirrorKeysOf(d)[env];
    EXPECT_EQ(keys["key"], QM_DEVELOPMENT ? "qm-dev-mirror-k1" : "");
    EXPECT_EQ(keys["iv"], QM_DEVELOPMENT ? "qm-dev-mirror-iv" : "");
    EXPECT_EQ(keys["publicKey"], "");
  }

  // A development table over the build's: an environment's URLs make the allow-list...
  ProbeConfig c = probeConfigOver(d, R"({"mirrorEnvs": {"uat": {"urls": ["http://127.0.0.1:9/mirrors/uat/oss"],
      "publicKey": "AAAA"}}})");
  // Given URLs replace the environment's list and are not appended to it, so three become one.
  EXPECT_EQ(mirrorUrlsOf(c)["uat"], nlohmann::json::array({"http://127.0.0.1:9/mirrors/uat/oss"}));
  EXPECT_EQ(mirrorKeysOf(c)["uat"]["publicKey"], "AAAA");
  // The JSON gave no key for uat, so the build's value stays: fields are merged one by one.
  EXPECT_EQ(mirrorKeysOf(c)["uat"]["key"], mirrorKeysOf(d)["uat"]["key"]);
  // This depends on the build's list starting with a uat URL. The prod URLs are untouched by the
  // override and would still be allowed.
  EXPECT_EQ(fetchDynamicConfigMirror(d.mirrors[0], c), (nlohmann::json{{"error", "not_allowed"}}));
  // Three prod URLs kept from the build plus the single new uat one.
  EXPECT_EQ(c.mirrors.size(), 4u);
  // ...and a given allow-list leaves out every environment URL it does not hold.
  c = probeConfigOver(d, R"({"mirrors": ["x", ")" + d.mirrorEnvs.at("prod").urls[1] + R"("]})");
  EXPECT_EQ(mirrorUrlsOf(c), (nlohmann::json{{"prod", {d.mirrorEnvs.at("prod").urls[1]}},
                                             {"uat", nlohmann::json::array()}}));
  // Text that does not parse leaves the base table's list as it was.
  EXPECT_EQ(probeConfigOver(d, "not json").mirrors, d.mirrors);
}

TEST(NetProbe, EveryTargetKindThroughTheChainStage) {
  std::string big(100000, 'b');
  TestHttpServer up([&](const ReceivedRequest& r) {
    if (r.target == "/") return Answer{"HTTP/1.1 302 Found\r\nLocation: /home\r\nContent-Length: 0\r\n\r\n"};
    if (r.target == "/home") return Answer::of(200, "home page");
    // This test has to precede the next one, because "maxresdefault.jpg" also ends with
    // "default.jpg".
    if (r.target.ends_with("maxresdefault.jpg"))
      return Answer::of(206, std::string(65536, 'j'));
    if (r.target.ends_with("default.jpg")) return Answer::of(200, big);
    if (r.target == "/generate_204") return Answer{"HTTP/1.1 204 No Content\r\n\r\n"};
    return Answer::of(404, "nope");
  });
  ProbeConfig c;
  const auto& build = defaultProbeConfig().netProbeTargets;
  // The cases table below has one row for each of these ten targets, so a target added to the
  // build needs a new count here and a new row there.
  ASSERT_EQ(build.size(), 10u);
  for (const auto& [key, t] : build) {
    auto [u, err] = parseAbsoluteUrl(t.url);
    ASSERT_FALSE(err);
    // Only the server is swapped; the request path and the range flag stay those of the build,
    // which lets the handler above tell the targets apart.
    c.netProbeTargets[key] = ProbeTarget{up.base() + u.requestUri(), t.rangeReq};
  }
  c.netProbeTargets["down"] = {"http://127.0.0.1:" + std::to_string(closedTcpPort()) + "/", false};
  c.netProbeTargets["broken"] = {"::not a url", false};

  int nextCalls = 0;
  // The router takes the table by value, so every target must be in it before this line.
  shell::Handler h = netProbeRouter(c)([&](const shell::HttpRequest&) {
    ++nextCalls;
    return shell::HttpResponse::text(404, "next");
  });
  auto probe = [&](const std::string& target) {
    shell::HttpResponse r = h({"GET", target, {}, ""});
    // Parsing without exceptions matters because the next handler answers with plain text, which
    // gives a discarded value here.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return std::make_pair(r, j);
  };

  // Size 9 is "home page" after the followed redirect and 4 is "nope". The iytimg body has 100000
  // bytes, yet 65536 are reported, so counting stops there.
  struct Case {
    std::string key;
    int code;
    int size;
  } cases[] = {{"google", 200, 9},        {"youtube", 200, 9},      {"x", 200, 9},
               {"github", 200, 9},        {"reddit", 200, 9},       {"googlevideo", 204, 0},
               {"gvt1", 404, 4},          {"iytimg", 200, 65536},   {"youtubeiapi", 404, 4},
               {"video_playable", 206, 65536}};
  for (const auto& cs : cases) {
    auto [r, j] = probe("/local/net-probe?target=" + cs.key);
    // The endpoint itself answers 200 even when the target gave 404; the target's status travels
    // in the code field.
    EXPECT_EQ(r.status, 200) << cs.key;
    EXPECT_EQ(shell::headerValue(r.headers, "Content-Type"), "application/json; charset=utf-8");
    // Key order is checked on the raw text, since the parsed object sorts its keys.
    EXPECT_TRUE(r.body.starts_with("{\"target\":\"" + cs.key + "\",\"code\":")) << r.body;
    EXPECT_TRUE(r.body.ends_with("}\n"));
    EXPECT_EQ(j["code"], cs.code) << cs.key;
    EXPECT_EQ(j["sizeBytes"], cs.size) << cs.key;
    EXPECT_GE(j["latencyMs"].get<int>(), 0);
  }
  for (const auto& r : up.received()) {
    EXPECT_EQ(r.header("Range"), r.target.ends_with("maxresdefault.jpg") ? "bytes=0-65535" : "")
        << r.target;
    EXPECT_EQ(r.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
    EXPECT_TRUE(r.header("User-Agent").starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
  }

  // Unknown or missing target: 403 with the name given and zeros.
  for (auto [target, name] : std::vector<std::pair<std::string, std::string>>{
           {"/local/net-probe?target=nope", "nope"},
           {"/local/net-probe", ""},
           {"/local/net-probe?target=a%20b&target=google", "a b"}}) {
    auto [r, j] = probe(target);
    EXPECT_EQ(r.status, 403) << target;
    // In the last row the first of two target parameters wins and is decoded, so google is not
    // probed.
    EXPECT_EQ(r.body, "{\"target\":\"" + name + "\",\"code\":0,\"sizeBytes\":0,\"latencyMs\":0}\n");
  }
  // Unreachable: 200 and code 0; a target that cannot be built: all zeros.
  auto [down, dj] = probe("/local/net-probe?target=down");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(dj["code"], 0);
  EXPECT_EQ(dj["sizeBytes"], 0);
  auto [broken, bj] = probe("/local/net-probe?target=broken");
  // The whole body is compared, so latency must be zero here, whereas the unreachable target's
  // latency is left unchecked.
  EXPECT_EQ(broken.body, "{\"target\":\"broken\",\"code\":0,\"sizeBytes\":0,\"latencyMs\":0}\n");

  // Everything else passes on; any method counts.
  EXPECT_EQ(nextCalls, 0);
  for (std::string t : {"/local/net-probe/", "/local/net-probex", "/api/x", "/"}) probe(t);
  EXPECT_EQ(nextCalls, 4);
  // The status tells who answered: 403 comes from this stage, while the next handler would have
  // given 404.
  EXPECT_EQ(h({"POST", "/local/net-probe?target=nope", {}, "x"}).status, 403);
  // An escaped %2B stays a plus sign, while a bare plus becomes a space.
  EXPECT_EQ(queryValue("a=1&target=x%2By+z", "target"), "x+y z");
}

}  // namespace
}  // namespace qm::net
