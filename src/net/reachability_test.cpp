/*
 * Exercises the reachability check from its text functions up to complete runs against servers on
 * loopback. The first tests call the formatting, classification, datagram and target-table
 * functions directly, and one test forks a child with its own namespaces to give the resolver a
 * mute name server. The ReachLive tests share one Caddy server for the suite and add raw TCP and
 * UDP peers that each produce one kind of failure. Probes are steered to them through the hosts,
 * port and CA fields of ReachTargets and ProbeOptions. Slow cases run concurrently, so their
 * time-outs overlap, and peers stay in scope until the last result is collected.
 */
#include "net/reachability.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "net/reach_test_peers.h"

namespace qm::net {
namespace {

using testing::CaddyPeer;
using testing::TcpPeer;

// ---- Result text ----

TEST(ReachText, ShortHostKeepsPortAndFallsBackToInput) {
  // A port written in the URL is kept even when it is the scheme's default, and an IPv6 literal
  // keeps its brackets: the third case yields `[::1]:443`.
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.google.com/", "www.google.com"},
      {"https://cp.cloudflare.com:8443/generate_204", "cp.cloudflare.com:8443"},
      {"https://[::1]:443/x", "[::1]:443"},
      {"static.whatsapp.net", "static.whatsapp.net"},  // no host part: the input
      {"https://bad host/", "https://bad host/"},      // does not parse: the input
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shortHost(in), want) << in;
}

// Reached, failed and light-ok entries decide the grade; the other two lists only add sections,
// and an empty list adds none. Light failures appear only when no light endpoint worked: the
// second case lists l1 and l2, while the third drops `l3(h404)` because l1 and l2 answered.
// Working light endpoints are named only when no real service was reached, so the first case
// leaves out l1.
TEST(ReachText, GradeAndResultLine) {
  using V = std::vector<std::string>;
  // Fields stand in the order of the assembleIntlReachResult parameters, because the table fills
  // them by position and five of them share one type.
  struct Case {
    V reached, failed, lightOk, lightFailed, observations;
    std::string want;
  };
  const Case cases[] = {
      {{"a", "b(no-sni)"},
       {},
       {"l1"},
       {},
       {"o:udp443=resp"},
       "ok|實際服務全可達：a,b(no-sni)｜觀測:o:udp443=resp"},
      {{"a"},
       {"b(to)"},
       {},
       {"l1(to)", "l2(err)"},
       {},
       "partial|部分國際服務打不開（b(to)）；可達：a｜輕量:l1(to),l2(err)"},
      {{},
       {"a(to)", "b(no-sni)(rst)"},
       {"l1", "l2"},
       {"l3(h404)"},
       {},
       "partial|部分國際服務打不開（a(to),b(no-sni)(rst)）；僅輕量連通端點通（l1,l2）"},
      {{},
       {"a(dial)"},
       {},
       {"l1(to)"},
       {"o:tls=n/a(eof)"},
       "blocked|實際服務+連通端點全滅｜全滅:a(dial)｜輕量:l1(to)｜觀測:o:tls=n/a(eof)"},
      // Nothing failed outright (every name unresolved) and nothing reached: blocked, no 全滅.
      {{},
       {},
       {},
       {"l1(dns)"},
       {"h(no-sni):dns"},
       "blocked|實際服務+連通端點全滅｜輕量:l1(dns)｜觀測:h(no-sni):dns"},
      // Only light endpoints, nothing else listed: partial with an empty failed list.
      {{}, {}, {"l1"}, {}, {}, "partial|部分國際服務打不開（）；僅輕量連通端點通（l1）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        assembleIntlReachResult(c.reached, c.failed, c.lightOk, c.lightFailed, c.observations),
        c.want);
  }
}

// ---- Reason codes ----

TEST(ReachReasons, ClassifiedByCauseAndStage) {
  using S = ProbeStage;
  // A lookup that timed out sets both flags. The name-resolution flag has to win, or this would
  // come out as "dial" at connect and "to" or "tob" later.
  ProbeError dns{.nameResolution = true, .timeout = true};
  ProbeError timeout{.timeout = true};
  ProbeError eof{.eof = true};
  ProbeError reset{.sysErrno = ECONNRESET};
  // Both causes at once pin the precedence, which flips with the stage: in the handshake and
  // request the reset wins ("rst"), while in the body the end of stream wins ("nobody"), although
  // a reset alone there gives "tob".
  ProbeError resetEof{.eof = true, .sysErrno = ECONNRESET};
  ProbeError cert{.certVerify = true};
  ProbeError tls{.tlsProtocol = true};
  ProbeError refused{.sysErrno = ECONNREFUSED};
  struct Case {
    ProbeError e;
    const char *connect, *handshake, *request, *body;
  };
  // Four expected codes per error, in the order connect, handshake, request, body. At connect each
  // cause except name resolution collapses to "dial"; a refused connection has no code of its own
  // in the later stages and falls to "err".
  const Case cases[] = {
      {dns, "dns", "dns", "dns", "dns"},          {timeout, "dial", "to", "to", "tob"},
      {eof, "dial", "eof", "eof", "nobody"},      {reset, "dial", "rst", "rst", "tob"},
      {resetEof, "dial", "rst", "rst", "nobody"}, {cert, "dial", "cert", "cert", "cert"},
      {tls, "dial", "tls", "tls", "tls"},         {refused, "dial", "err", "err", "err"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyProbeErr(c.e, S::connect), c.connect) << c.connect;
    EXPECT_EQ(classifyProbeErr(c.e, S::tlsHandshake), c.handshake) << c.handshake;
    EXPECT_EQ(classifyProbeErr(c.e, S::request), c.request) << c.request;
    EXPECT_EQ(classifyProbeErr(c.e, S::body), c.body) << c.body;
  }
  EXPECT_EQ(classifyProbeErr(std::nullopt, S::request), "");
}

// Only the text is set here and errno and the flags keep their defaults, so a match can come from
// the message alone. The TLS rule is case-sensitive, and a refused connection must not count as a
// reset.
TEST(ReachReasons, ResetAndTlsTextRules) {
  const std::pair<const char*, bool> resets[] = {
      {"Recv failure: Connection reset by peer", true},
      {"An existing connection was forcibly closed by the remote host", true},
      {"connection refused", false},
  };
  for (const auto& [text, want] : resets) EXPECT_EQ(isConnResetErr({.text = text}), want) << text;
  const std::pair<const char*, bool> tls[] = {
      {"remote error: tls: handshake failure", true},
      {"tls: first record does not look like a TLS handshake", true},
      {"TLS: upper case is not the rule", false},
      {"unexpected EOF", false},
  };
  for (const auto& [text, want] : tls) EXPECT_EQ(isTLSProtocolErr({.text = text}), want) << text;
}

TEST(ReachProbes, QuicDatagramIsAReservedVersionInitial) {
  std::array<unsigned char, 8> dcid{1, 2, 3, 4, 5, 6, 7, 8};
  auto d = quicVersionProbeDatagram(dcid);
  // These 15 bytes are six fixed ones, the eight connection id bytes handed in, and a zero.
  // Everything from offset 15 up to the full 1200 must be zero; QUIC servers discard Initial
  // packets that arrive in smaller datagrams, so the length matters as much as the header.
  const unsigned char head[] = {0xC0, 0x0A, 0x0A, 0x0A, 0x0A, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00};
  ASSERT_EQ(d.size(), 1200u);
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), d.begin()));
  EXPECT_TRUE(std::all_of(d.begin() + 15, d.end(), [](unsigned char b) { return b == 0; }));
}

TEST(ReachTargetsTest, DevelopmentFileOverridesTheBuildTable) {
  qm::testing::TempDir dir;
  auto file = (dir.path() / "targets.json").string();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next read. Each call truncates what the previous one wrote.
  auto write = [&](const std::string& text) { std::ofstream(file) << text; };
  const auto& build = defaultReachTargets();
  EXPECT_EQ(build.pages[0], "https://www.google.com/");
  EXPECT_EQ(build.noSniPort, 443);
  EXPECT_TRUE(build.hosts.empty());

  ::setenv("QM_REACH_TARGETS", file.c_str(), 1);
  // Valid and invalid fields are mixed on purpose: one light entry where three are needed and a
  // port above 65535. Each bad field must fall back by itself without costing its valid
  // neighbours.
  write(R"({"pages":["http://a.test/","http://b.test/","http://c.test/"],"light":["x"],
            "quicPort":8443,"noSniPort":70000,"hosts":{"a.test":"127.0.0.1"},"caFile":"/ca.pem"})");
  ReachTargets t = activeReachTargets();
  write("not json");
  // Same path, new content: in a development build a result cached from the first call would still
  // carry the a.test host entry and fail the check on `broken.hosts` below.
  ReachTargets broken = activeReachTargets();
  ::unsetenv("QM_REACH_TARGETS");

  if (QM_DEVELOPMENT) {
    EXPECT_EQ(t.pages[1], "http://b.test/");
    EXPECT_EQ(t.light, build.light);  // wrong length: kept
    EXPECT_EQ(t.quicPort, 8443);
    EXPECT_EQ(t.noSniPort, 443);  // out of range: kept
    EXPECT_EQ(t.hosts.at("a.test"), "127.0.0.1");
    EXPECT_EQ(t.caFile, "/ca.pem");
  } else {
    // Outside development builds the variable must have no effect, even though the file it named
    // was valid at the time of the call.
    EXPECT_EQ(t.pages, build.pages);
  }
  EXPECT_EQ(broken.pages, build.pages);
  EXPECT_TRUE(broken.hosts.empty());
}

// ---- Name resolution against a name server that never answers ----

// In a child with a network and mount namespace of its own: /etc/resolv.conf names 127.0.0.1,
// where a UDP socket takes the queries and never answers. Every probe that resolves must give
// up at its own deadline with "dns" instead of waiting for the resolver's 30 s.
TEST(ReachResolve, SilentNameServerEndsAtTheDeadline) {
  // Unsharing the mount and network namespaces and mounting over /etc/resolv.conf are privileged,
  // so an ordinary user gets a skip, not a failure.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  qm::testing::TempDir dir;
  auto conf = (dir.path() / "resolv.conf").string();
  // One attempt of 30 s is far longer than any probe's own bound, so a probe that waits for the
  // resolver is clearly distinguishable from one that gives up by itself.
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The namespace changes stay in the child, so the test process keeps its network and resolver
  // file. The child cannot report through gtest; it sends its results through the pipe and uses
  // exit status 77 for "cannot set this up here", which the parent turns into a skip.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: mounts are made private before the bind mount, since with shared
    // propagation the replaced resolv.conf could show up outside the child's namespace.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    // One socket serves twice: first as the handle for the interface ioctls, then as the mute name
    // server. Loopback starts down in a new network namespace and has to be raised before anything
    // can reach 127.0.0.1.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ::ioctl(s, SIOCGIFFLAGS, &ifr);
    // The current flags were read first, so adding IFF_UP leaves the others as they are.
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
    sockaddr_in sa = testing::loopback(53);
    // Binding without ever reading is what makes the server silent. With nothing on the port the
    // kernel would report it unreachable, and lookups could fail quickly instead of hanging.
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(77);
    // Packs an outcome into one word: resolved=false, ok=false, reason "dns" becomes "00dns". The
    // no-SNI and QUIC probes report an unresolved name that way, whereas the TLS and HTTP probes
    // keep resolved=true and give "10dns".
    auto show = [](const ProbeOutcome& o) {
      return std::to_string(o.resolved) + std::to_string(o.ok) + o.reason;
    };
    auto start = std::chrono::steady_clock::now();
    // Each probe gets its own thread so the four deadlines overlap; the total then stays near the
    // longest single bound, which the 20 s limit below relies on.
    auto noSni = std::async(std::launch::async, [] { return probeMetaNoSNI("slow.test"); });
    auto quic = std::async(std::launch::async, [] { return probeQUICUDP443("slow.test"); });
    auto tls = std::async(std::launch::async, [] { return probeTLSReachable("slow.test:443"); });
    auto http =
        std::async(std::launch::async, [] { return probeIntlTarget("https://slow.test/", true); });
    // Results are joined in this fixed order whichever probe finishes first, so the parent can
    // compare a single string.
    std::string out =
        show(noSni.get()) + " " + show(quic.get()) + " " + show(tls.get()) + " " + show(http.get());
    // The bounds are 4-5 s; the resolver itself would wait 30 s.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20))
      out += " resolver-bound";
    (void)::write(fds[1], out.data(), out.size());
    ::_exit(0);  // the abandoned lookups end with the process
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reads until end of stream, which comes once the child has exited, because the parent has
  // already closed its own write end. With that end still open the loop would block for good.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no namespaces here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // resolved, ok, reason of: no-SNI, QUIC, TLS observation, HTTP page.
  EXPECT_EQ(got, "00dns 00dns 10dns 10dns");
}

// ---- Against real peers on loopback ----

constexpr const char* kNowhere = "nowhere.invalid";

// Starts Caddy once for the suite, since the tests only read from it. Anything a test wants to
// break it changes in its own copy of the targets or by adding its own peers.
class ReachLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { caddy_ = new CaddyPeer(testing::kReachTestNames); }
  static void TearDownTestSuite() {
    delete caddy_;
    caddy_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start
  // shows up once with its log instead of as a row of wrong reason codes.
  void SetUp() override {
    ASSERT_TRUE(caddy_->ready()) << "caddy did not start:\n" << caddy_->log();
  }

  // Returned by value: callers overwrite pages, ports and hosts without affecting the next test.
  static ReachTargets reachable() { return caddy_->targets(); }
  static std::string port() { return std::to_string(caddy_->port()); }

  static inline CaddyPeer* caddy_ = nullptr;
};

// Uses a literal address and plain HTTP, so neither name resolution nor TLS can interfere with the
// failure a peer is meant to cause.
std::string local(int port, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST_F(ReachLive, EachReasonCodeFromItsRealCause) {
  TcpPeer reset(TcpPeer::Mode::resetAfterRequest);
  TcpPeer closes(TcpPeer::Mode::closeAfterRequest);
  TcpPeer stall(TcpPeer::Mode::stall);
  TcpPeer headersStall(TcpPeer::Mode::headersThenStall);
  TcpPeer headersReset(TcpPeer::Mode::headersThenReset);
  // A well-formed HTTP reply that serves as garbage when the client is in a TLS handshake, which
  // has to give "tls" from libcurl as well as from the direct handshake probe.
  TcpPeer garbage(TcpPeer::Mode::reply, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  TcpPeer empty200(TcpPeer::Mode::reply, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // Announces ten body bytes and sends none, so the status passes and the missing first byte
  // decides: "nobody".
  TcpPeer short200(TcpPeer::Mode::reply, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  TcpPeer ok204(TcpPeer::Mode::reply, "HTTP/1.1 204 No Content\r\n\r\n");
  // Points from plain HTTP to Caddy's HTTPS page. The case passes only if the probe follows the
  // redirect and judges the final answer, not the 302.
  TcpPeer redirect(TcpPeer::Mode::reply,
                   "HTTP/1.1 302 Found\r\nLocation: " + caddy_->url("www.google.test", "/") +
                       "\r\nContent-Length: 0\r\n\r\n");
  testing::SilentUdp silentUdp;
  int closedTcp = testing::closedTcpPort();
  int closedUdp = testing::closedUdpPort();
  auto hosts = caddy_->hosts();
  ProbeOptions trusted{.hosts = &hosts, .caFile = caddy_->caFile()};
  // Differs from `trusted` only in the missing CA file, so the same page that succeeds there must
  // fail here with "cert".
  ProbeOptions untrusted{.hosts = &hosts};
  auto at = [&](int p) { return ProbeOptions{.hosts = &hosts, .port = p}; };
  std::string g = "www.google.test";
  // HTTPS URLs aimed at the raw TCP peers, which speak no TLS, so the failure falls inside
  // libcurl's handshake.
  auto tls = [](int p) { return "https://127.0.0.1:" + std::to_string(p) + "/"; };

  struct Case {
    std::string name;
    std::function<ProbeOutcome()> probe;
    bool resolved, ok;
    std::string reason;
  };
  // Equal causes may give different codes by probe. A refused port is "err" for the HTTP probe,
  // which classifies at the request stage, but "dial" for the TLS probes. The headers-then-stall
  // peer fails a page with "tob" yet satisfies a light probe, which needs only the status. An
  // unresolved name clears `resolved` only for the no-SNI and QUIC probes.
  const std::vector<Case> cases = {
      // HTTP, body required
      {"page 200 with body", [&] { return probeIntlTarget(caddy_->url(g, "/"), true, trusted); },
       true, true, ""},
      {"page via redirect", [&] { return probeIntlTarget(local(redirect.port()), true, trusted); },
       true, true, ""},
      {"page 204", [&] { return probeIntlTarget(caddy_->url(g, "/generate_204"), true, trusted); },
       true, false, "h204"},
      {"page 403", [&] { return probeIntlTarget(caddy_->url(g, "/forbidden"), true, trusted); },
       true, false, "h403"},
      {"page 200 empty (h2)",
       [&] { return probeIntlTarget(caddy_->url(g, "/empty"), true, trusted); }, true, false,
       "nobody"},
      {"page 200 empty", [&] { return probeIntlTarget(local(empty200.port()), true, trusted); },
       true, false, "nobody"},
      {"page body cut short",
       [&] { return probeIntlTarget(local(short200.port()), true, trusted); }, true, false,
       "nobody"},
      {"page reset in body",
       [&] { return probeIntlTarget(local(headersReset.port()), true, trusted); }, true, false,
       "tob"},
      {"page stalls in body",
       [&] { return probeIntlTarget(local(headersStall.port()), true, trusted); }, true, false,
       "tob"},
      {"page stalls", [&] { return probeIntlTarget(local(stall.port()), true, trusted); }, true,
       false, "to"},
      {"page reset", [&] { return probeIntlTarget(local(reset.port()), true, trusted); }, true,
       false, "rst"},
      {"page closed without answer",
       [&] { return probeIntlTarget(local(closes.port()), true, trusted); }, true, false, "eof"},
      {"page refused", [&] { return probeIntlTarget(local(closedTcp), true, trusted); }, true,
       false, "err"},
      // The handshake inside libcurl: its OpenSSL error decides the code.
      {"page https reset in handshake",
       [&] { return probeIntlTarget(tls(reset.port()), true, trusted); }, true, false, "rst"},
      {"page https closed in handshake",
       [&] { return probeIntlTarget(tls(closes.port()), true, trusted); }, true, false, "eof"},
      {"page https plain answer",
       [&] { return probeIntlTarget(tls(garbage.port()), true, trusted); }, true, false, "tls"},
      {"page untrusted certificate",
       [&] { return probeIntlTarget(caddy_->url(g, "/"), true, untrusted); }, true, false, "cert"},
      {"page name unresolved",
       [&] { return probeIntlTarget("https://nowhere.invalid/", true, trusted); }, true, false,
       "dns"},
      {"page bad url", [&] { return probeIntlTarget("ftp://x/", true, trusted); }, true, false,
       "err"},
      // HTTP, status only
      {"light 204",
       [&] { return probeIntlTarget(caddy_->url(g, "/generate_204"), false, trusted); }, true, true,
       ""},
      {"light 200 unread",
       [&] { return probeIntlTarget(local(headersStall.port()), false, trusted); }, true, true, ""},
      {"light 204 plain", [&] { return probeIntlTarget(local(ok204.port()), false, trusted); },
       true, true, ""},
      {"light 403", [&] { return probeIntlTarget(caddy_->url(g, "/forbidden"), false, trusted); },
       true, false, "h403"},
      // TLS handshake with server name
      {"tls ok", [&] { return probeTLSReachable("g.whatsapp.test:" + port(), trusted); }, true,
       true, ""},
      {"tls closed",
       [&] { return probeTLSReachable("127.0.0.1:" + std::to_string(closes.port())); }, true, false,
       "eof"},
      {"tls reset", [&] { return probeTLSReachable("127.0.0.1:" + std::to_string(reset.port())); },
       true, false, "rst"},
      {"tls plain http answer",
       [&] { return probeTLSReachable("127.0.0.1:" + std::to_string(garbage.port())); }, true,
       false, "tls"},
      {"tls stalls", [&] { return probeTLSReachable("127.0.0.1:" + std::to_string(stall.port())); },
       true, false, "to"},
      {"tls refused", [&] { return probeTLSReachable("127.0.0.1:" + std::to_string(closedTcp)); },
       true, false, "dial"},
      {"tls name unresolved", [&] { return probeTLSReachable("nowhere.invalid:443"); }, true, false,
       "dns"},
      // TLS handshake without server name
      {"no-sni ok", [&] { return probeMetaNoSNI(g, at(caddy_->port())); }, true, true, ""},
      {"no-sni reset", [&] { return probeMetaNoSNI(g, at(reset.port())); }, true, false, "rst"},
      {"no-sni stalls", [&] { return probeMetaNoSNI(g, at(stall.port())); }, true, false, "to"},
      {"no-sni refused", [&] { return probeMetaNoSNI(g, at(closedTcp)); }, true, false, "dial"},
      {"no-sni unresolved", [&] { return probeMetaNoSNI(kNowhere, at(caddy_->port())); }, false,
       false, "dns"},
      // QUIC version negotiation
      {"quic answered", [&] { return probeQUICUDP443(g, at(caddy_->port())); }, true, true, ""},
      {"quic silent", [&] { return probeQUICUDP443(g, at(silentUdp.port())); }, true, false,
       "noresp"},
      {"quic port closed", [&] { return probeQUICUDP443(g, at(closedUdp)); }, true, false,
       "noresp"},
      {"quic unresolved", [&] { return probeQUICUDP443(kNowhere, at(caddy_->port())); }, false,
       false, "dns"},
  };

  // All at once, as the check runs them: the slow cases share their time-outs.
  std::vector<std::future<ProbeOutcome>> running;
  // The probes capture the peers and options above by reference. `running` is declared after them
  // and thus destroyed first, and a future from std::async waits for its task on destruction, so
  // no probe outlives what it uses.
  for (const auto& c : cases) running.push_back(std::async(std::launch::async, c.probe));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = running[i].get();
    EXPECT_EQ(got.resolved, cases[i].resolved) << cases[i].name;
    EXPECT_EQ(got.ok, cases[i].ok) << cases[i].name;
    EXPECT_EQ(got.reason, cases[i].reason) << cases[i].name;
  }
}

TEST_F(ReachLive, ChecksGradeTheirTargets) {
  const std::string p = port();
  TcpPeer stall(TcpPeer::Mode::stall);
  TcpPeer reset(TcpPeer::Mode::resetAfterRequest);
  std::string stallUrl = local(stall.port());

  ReachTargets all = reachable();

  // Light endpoints stay on Caddy while the real services fail in different ways: the three pages
  // by time-out, reset and a 204 where a page needs 200, and both no-SNI handshakes by reset. The
  // grade must be partial, not blocked.
  ReachTargets lightOnly = reachable();
  lightOnly.pages = {stallUrl, local(reset.port()),
                     caddy_->url("www.instagram.test", "/generate_204")};
  lightOnly.noSniPort = reset.port();

  ReachTargets nothing = reachable();
  // The third page points at a closed port, known only at run time; the expected text recovers it
  // with shortHost.
  nothing.pages = {stallUrl, local(reset.port()), local(testing::closedTcpPort())};
  nothing.light = {stallUrl, caddy_->url("www.gstatic.test", "/forbidden"), local(reset.port())};
  nothing.noSniPort = stall.port();
  nothing.tlsObservation = "127.0.0.1:" + std::to_string(reset.port());
  // A closed UDP port still reads as "noresp" in the observation, the same as a silent one.
  nothing.quicPort = testing::closedUdpPort();

  ReachTargets unresolved = reachable();
  // Drops the local name table so that lookups go to the resolver; the .invalid names used below
  // are reserved and never resolve.
  unresolved.hosts.clear();
  for (auto* list : {&unresolved.pages, &unresolved.light}) {
    for (auto& u : *list) u = "https://" + std::string(kNowhere) + ":" + p + "/x";
  }
  // Has no port, unlike its neighbours, so the expected entry is a bare `youtube.invalid(dns)`.
  unresolved.pages[1] = "https://youtube.invalid/favicon.ico";
  // Unresolved no-SNI hosts belong in the observations and not among the failures, unlike pages,
  // whose "(dns)" entries do count as failed.
  unresolved.noSniHosts = {"instagram.invalid", "whatsapp.invalid"};
  unresolved.tlsObservation = "chat.invalid:443";
  unresolved.quicHost = kNowhere;

  // Loopback entries sort by their random ports, so those lists are sorted here.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto& e : v) out += (out.empty() ? "" : ",") + e;
    return out;
  };
  const std::string rp = "127.0.0.1:" + std::to_string(reset.port());
  const std::string sp = "127.0.0.1:" + std::to_string(stall.port());
  struct Case {
    const char* name;
    ReachMode mode;
    ReachTargets targets;
    std::string want;
  };
  // Resume mode omits the TLS and QUIC observations, so a fully reachable run ends without that
  // section. It still shows the section when no-SNI names fail to resolve, as the last case does.
  // In full mode a completed TLS handshake is reported as `handshake-unexpected` and does not
  // alter the "ok" grade.
  const std::vector<Case> cases = {
      {"everything reachable", ReachMode::full, all,
       "ok|實際服務全可達：static.whatsapp.test(no-sni),www.google.test:" + p +
           ",www.instagram.test(no-sni),www.instagram.test:" + p + ",www.youtube.test:" + p +
           "｜觀測:g.whatsapp.test:tls=handshake-unexpected,www.google.test:udp443=resp"},
      {"everything reachable, resume", ReachMode::resume, all,
       "ok|實際服務全可達：static.whatsapp.test(no-sni),www.google.test:" + p +
           ",www.instagram.test(no-sni),www.instagram.test:" + p + ",www.youtube.test:" + p},
      {"only light endpoints", ReachMode::resume, lightOnly,
       "partial|部分國際服務打不開（" +
           sorted({rp + "(rst)", sp + "(to)", "static.whatsapp.test(no-sni)(rst)",
                   "www.instagram.test(no-sni)(rst)", "www.instagram.test:" + p + "(h204)"}) +
           "）；僅輕量連通端點通（cp.cloudflare.test:" + p + ",www.google.test:" + p +
           ",www.gstatic.test:" + p + "）"},
      {"nothing answers, names resolve", ReachMode::full, nothing,
       "blocked|實際服務+連通端點全滅｜全滅:" +
           sorted({shortHost(nothing.pages[2]) + "(err)", rp + "(rst)", sp + "(to)",
                   "static.whatsapp.test(no-sni)(to)", "www.instagram.test(no-sni)(to)"}) +
           "｜輕量:" + sorted({rp + "(rst)", sp + "(to)", "www.gstatic.test:" + p + "(h403)"}) +
           "｜觀測:127.0.0.1:tls=n/a(rst),www.google.test:udp443=noresp"},
      {"no name resolves", ReachMode::full, unresolved,
       "blocked|實際服務+連通端點全滅｜全滅:nowhere.invalid:" + p + "(dns),nowhere.invalid:" + p +
           "(dns),youtube.invalid(dns)｜輕量:nowhere.invalid:" + p + "(dns),nowhere.invalid:" + p +
           "(dns),nowhere.invalid:" + p + "(dns)｜觀測:chat.invalid:tls=n/a(dns)," +
           "instagram.invalid(no-sni):dns,nowhere.invalid:udp443=dns,whatsapp.invalid(no-sni):dns"},
      {"no name resolves, resume", ReachMode::resume, unresolved,
       "blocked|實際服務+連通端點全滅｜全滅:nowhere.invalid:" + p + "(dns),nowhere.invalid:" + p +
           "(dns),youtube.invalid(dns)｜輕量:nowhere.invalid:" + p + "(dns),nowhere.invalid:" + p +
           "(dns),nowhere.invalid:" + p + "(dns)｜觀測:instagram.invalid(no-sni):dns," +
           "whatsapp.invalid(no-sni):dns"},
  };

  std::vector<std::future<std::string>> running;
  for (const auto& c : cases) {
    // Capturing the element by reference is sound because `cases` is const and is destroyed only
    // after the futures.
    running.push_back(
        std::async(std::launch::async, [&c] { return checkInternetReachable(c.mode, c.targets); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(running[i].get(), cases[i].want) << cases[i].name;
  }
}

// The worst case for duration: each TCP target accepts and then says nothing, and the UDP target
// stays mute, so every probe has to end by its own time-out.
TEST_F(ReachLive, EveryTargetStalledStillEnds) {
  TcpPeer stall(TcpPeer::Mode::stall);
  testing::SilentUdp silent;
  ReachTargets t = reachable();
  std::string url = local(stall.port());
  // The same URL three times also shows that entries are not merged: the expected text carries
  // three identical "(to)" items in both the page and the light section.
  t.pages = {url, url, url};
  t.light = {url, url, url};
  t.noSniPort = stall.port();
  t.tlsObservation = "127.0.0.1:" + std::to_string(stall.port());
  t.quicPort = silent.port();
  // A steady clock keeps adjustments of the system time out of the measured duration.
  auto start = std::chrono::steady_clock::now();
  std::string got = checkInternetReachable(ReachMode::full, t);
  auto took = std::chrono::steady_clock::now() - start;
  std::string s = "127.0.0.1:" + std::to_string(stall.port());
  EXPECT_EQ(got, "blocked|實際服務+連通端點全滅｜全滅:" + s + "(to)," + s + "(to)," + s +
                     "(to),static.whatsapp.test(no-sni)(to),www.instagram.test(no-sni)(to)｜輕量:" +
                     s + "(to)," + s + "(to)," + s + "(to)｜觀測:127.0.0.1:tls=n/a(to)," +
                     "www.google.test:udp443=noresp");
  // Each probe bounds itself: a hang would never get here; the margin only guards against one
  // bound being far too long.
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qm::net
