// The /api/ forwarder against real upstreams on loopback: a small HTTP/1.1 server for the
// rewrite, logging and failure cases, and Caddy for HTTP/2 over TLS and connection reuse.
#include "net/forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/test_temp_dir.h"
#include "net/reach_test_peers.h"
#include "net/test_caddy_sites.h"
#include "net/test_http_server.h"
#include "net/upstream.h"
#include "shell/web_policy.h"

namespace qm::net {
namespace {

using shell::HttpRequest;
using shell::HttpResponse;
using qm::testing::Answer;
using namespace qm::net::testing;
using qm::testing::ReceivedRequest;
using qm::testing::TestHttpServer;

// One forwarder over a given base URL, with a temporary directory and log file of its own, so
// tests do not see each other's log lines. Members are destroyed in reverse order: the handler
// goes first, then the logger it points to, then the directory holding the log. Keep that order
// when adding members.
struct Rig {
  qm::testing::TempDir dir{"qm-fwd"};
  std::string logPath = (std::filesystem::path(dir.path()) / "proxy.log").string();
  std::unique_ptr<logs::ProxyLogger> logger = logs::openProxyLogger(logPath, -1);
  shell::Handler handler;
  // Counts the requests that were handed to the next handler instead of going upstream.
  int nextCalls = 0;

  // A base that does not parse is reported with EXPECT and construction goes on, because gtest's
  // ASSERT macros return from the function and cannot be used in a constructor.
  explicit Rig(const std::string& base, ForwarderLimits limits = {}, std::string caFile = {}) {
    auto [url, err] = newUpstreamFrom(base);
    EXPECT_FALSE(err) << err.message();
    ForwarderOptions o;
    o.limits = limits;
    o.logger = logger.get();
    o.caFile = std::move(caFile);
    // The lambda captures this, so a Rig has to stay where it was built; a moved one would still
    // count into the old object. The body "asset" is the mark by which tests recognise a request
    // that was not forwarded.
    handler = newForwarder(url, o)([this](const HttpRequest&) {
      ++nextCalls;
      return HttpResponse::text(404, "asset");
    });
  }
  // Reads the file from its start on each call, so the text grows with the requests made; a test
  // that wants only the newest lines must cut off what it has seen before.
  std::string log() const {
    std::ifstream in(logPath);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

HttpRequest get(std::string target, shell::HeaderList headers = {}) {
  return {"GET", std::move(target), std::move(headers), ""};
}

// The body as the page reads it: from memory or through the stream.
std::string bodyOf(HttpResponse& r) {
  // A stream, when there is one, is taken over the in-memory body. Reading uses the stream up and
  // closes it, so call this once per streamed response.
  if (!r.stream) return r.body;
  std::string out;
  char buf[7000];
  for (;;) {
    // A failed read fails the test, though the bytes gathered so far are still returned. A test
    // that expects a broken body has to read the stream itself.
    auto [n, err] = r.stream->read(buf, sizeof buf);
    EXPECT_FALSE(err) << err.message();
    if (n == 0 || err) break;
    out.append(buf, n);
  }
  r.stream->close();
  return out;
}

// Gives the same ten-byte body whatever is asked; the tests using it look at what the server
// received or at the log.
Answer echoOk(const ReceivedRequest&) { return Answer::of(200, "{\"code\":0}"); }

TEST(Forwarder, PathsAndQueriesJoinOntoTheBase) {
  TestHttpServer up(echoOk);
  // Trailing slashes of the base path are folded, so "/v2//" and "/api/x" join to "/v2/api/x". The
  // base's query comes first: "k=v" and "y=1" become "?k=v&y=1". Percent escapes have to arrive
  // undecoded, since turning %2F into a slash would split one path segment in two.
  struct Case {
    std::string basePath, target, upstreamTarget;
  } cases[] = {
      {"/", "/api/x?y=1", "/api/x?y=1"},
      {"", "/api/x", "/api/x"},
      {"/v2", "/api/x", "/v2/api/x"},
      {"/v2/", "/api/x", "/v2/api/x"},
      {"/v2//", "/api/x", "/v2/api/x"},
      {"/v2?k=v", "/api/x?y=1", "/v2/api/x?k=v&y=1"},
      {"/v2?k=v", "/api/x", "/v2/api/x?k=v"},
      {"/", "/api/a%2Fb/c%20d?q=%26", "/api/a%2Fb/c%20d?q=%26"},
      {"/", "/api/../control", "/api/../control"},  // as written; the upstream judges it
  };
  for (const auto& c : cases) {
    Rig rig(up.base() + c.basePath);
    // The server is shared by all cases and its list keeps growing. Comparing with the count taken
    // here shows that the case sent exactly one request, with no repeat.
    std::size_t before = up.received().size();
    HttpResponse r = rig.handler(get(c.target));
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(bodyOf(r), "{\"code\":0}");
    auto got = up.received();
    ASSERT_EQ(got.size(), before + 1) << c.basePath << " " << c.target;
    EXPECT_EQ(got.back().target, c.upstreamTarget) << c.basePath << " " << c.target;
  }
}

// The match is on the prefix with both slashes and in exact case: "/api" lacks the second slash,
// "/apix" has a letter in its place and "/API/x" differs in case, so these go to the next handler.
TEST(Forwarder, OnlyApiSlashGoesUpstream) {
  TestHttpServer up(echoOk);
  Rig rig(up.base() + "/");
  for (std::string t : {"/api", "/API/x", "/apix", "/", "/local/net-probe", "/index.html"}) {
    HttpResponse r = rig.handler(get(t));
    EXPECT_EQ(r.body, "asset") << t;
  }
  // One call for each target in the list above; change the number together with the list.
  EXPECT_EQ(rig.nextCalls, 6);
  EXPECT_TRUE(up.received().empty());
  // The bare prefix with nothing after it already counts as forwarded.
  EXPECT_TRUE(isForwardedTarget("/api/"));
}

TEST(Forwarder, HeadersAreRewritten) {
  TestHttpServer up(echoOk);
  Rig rig(up.base() + "/");
  struct Case {
    std::string name;
    shell::HeaderList in;
    std::vector<std::pair<std::string, std::string>> want;  // "" value with "-" name: absent
  } cases[] = {
      {"browser headers go, identification comes",
       {{"Origin", "qira://app"},
        {"Referer", "qira://app/"},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-User", "?1"},
        {"X-Brand", "other"},
        {"User-Agent", "Mozilla/5.0 view"},
        {"Authorization", "Bearer abc"},
        {"Accept", "application/json"}},
       {{"-Origin", ""},
        {"-Referer", ""},
        {"-Sec-Fetch-Dest", ""},
        {"-Sec-Fetch-Mode", ""},
        {"-Sec-Fetch-Site", ""},
        {"-Sec-Fetch-User", ""},
        {"X-Brand", "qira_morvik"},
        {"X-Desktop-Proxy", "gantry-vpn"},
        {"User-Agent", "Mozilla/5.0 view"},
        {"Authorization", "Bearer abc"},
        {"Accept", "application/json"},
        {"X-Forwarded-For", "192.0.2.1"}}},
      {"empty user agent gets the default",
       {{"User-Agent", ""}},
       {{"User-Agent", "gantry-vpn/2.0.153"}, {"-Accept", ""}}},
      {"missing user agent gets the default", {}, {{"User-Agent", "gantry-vpn/2.0.153"}}},
      {"hop-by-hop and named connection headers go",
       {{"Connection", "X-Private, keep-alive"},
        {"X-Private", "1"},
        {"Keep-Alive", "timeout=5"},
        {"Upgrade", "h2c"},
        {"Te", "trailers"},
        {"Proxy-Authorization", "Basic x"}},
       {{"-X-Private", ""}, {"-Upgrade", ""}, {"-Te", ""}, {"-Proxy-Authorization", ""}}},
      {"forwarded-for is appended",
       {{"X-Forwarded-For", "10.0.0.1"}},
       {{"X-Forwarded-For", "10.0.0.1, 192.0.2.1"}}},
      {"no compressed body is asked for", {{"Accept-Encoding", "gzip, deflate, br"}},
       {{"Accept-Encoding", "identity"}}},
      {"line breaks never reach the upstream",
       {{"X-Evil", "a\r\nX-Injected: 1"}, {"X-Evil2\r\nX-Injected", "2"}, {"X-Ok", "fine"}},
       {{"-X-Injected", ""}, {"-X-Evil", ""}, {"X-Ok", "fine"}}},
  };
  // One rig and one server take the cases in turn, so the last request received belongs to the
  // case at hand.
  for (const auto& c : cases) {
    HttpResponse r = rig.handler(get("/api/h", c.in));
    bodyOf(r);
    // Stops the test before back() could be called on an empty list.
    ASSERT_FALSE(up.received().empty());
    const ReceivedRequest got = up.received().back();
    // Host has to name the upstream with its port, not the origin the page was loaded from.
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(up.port())) << c.name;
    // Only headers named in want are checked; others pass unnoticed. For "-Origin" the dash is cut
    // off and "Origin" must be absent, which is stricter than being empty. In the line-break case
    // a header with a break in its value is left out whole, no X-Injected appears, and the plain
    // header beside them still arrives.
    for (const auto& [k, v] : c.want) {
      if (k.starts_with("-")) {
        EXPECT_FALSE(got.has(k.substr(1))) << c.name << ": " << k;
      } else {
        EXPECT_EQ(got.header(k), v) << c.name << ": " << k;
      }
    }
  }
}

// What the web view is handed for a relayed answer: the headers that describe the body and its
// caching, and the endpoint policy - nothing that sets state in the view or loosens the policy.
TEST(Forwarder, RelayedAnswersReachTheViewWithAllowedHeadersOnly) {
  // The first six headers may reach the view and the other seven may not. The upstream's
  // Content-Security-Policy is one of the seven: its name is in the result, but with the
  // endpoint's own value.
  const std::string extra =
      "Content-Type: application/json\r\n"
      "Cache-Control: no-store\r\n"
      "ETag: \"v1\"\r\n"
      "Date: Tue, 01 Jul 2025 00:00:00 GMT\r\n"
      "Retry-After: 30\r\n"
      "Content-Disposition: attachment; filename=\"r.json\"\r\n"
      "Set-Cookie: sid=1; Path=/\r\n"
      "Refresh: 0; url=https://evil.example/\r\n"
      "Clear-Site-Data: \"storage\"\r\n"
      "Content-Security-Policy: script-src *\r\n"
      "Link: <https://evil.example/x.js>; rel=preload; as=script\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "X-Upstream-Trace: abc\r\n";
  TestHttpServer up([&](const ReceivedRequest& r) {
    // Success and error answers are relayed in different ways, one streamed and the other held for
    // the log, so the same header rules are checked on both.
    return Answer::of(r.target == "/api/err" ? 503 : 200, "{\"code\":0}", extra);
  });
  Rig rig(up.base());
  for (const char* target : {"/api/ok", "/api/err"}) {
    SCOPED_TRACE(target);
    HttpResponse r = rig.handler(get(target));
    // The handler is called directly here, so the shell's finishing step is applied by hand; the
    // names checked below are the outcome of both stages.
    shell::finishResponseHeaders(r, shell::HttpRequest{"GET", target, {}, ""}.path());
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers) names.push_back(k);
    // Sorting takes header order out of the comparison, so the expected list has to be sorted too.
    // A vector keeps duplicates, and a second Content-Security-Policy would therefore fail the
    // test.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "Content-Disposition",
                                                "Content-Length", "Content-Security-Policy",
                                                "Content-Type", "Date", "ETag", "Retry-After",
                                                "X-Content-Type-Options"}));
    // The list of names cannot tell whose policy was kept, so the value is compared as well.
    EXPECT_EQ(shell::headerValue(r.headers, "Content-Security-Policy"),
              shell::kEndpointContentSecurityPolicy);
    EXPECT_EQ(shell::headerValue(r.headers, "Content-Length"), "10");
    EXPECT_EQ(bodyOf(r), "{\"code\":0}");
  }
}

TEST(Forwarder, MethodsAndBodiesPassThrough) {
  // The answer repeats the method and body the server saw, so one comparison covers both
  // directions of the exchange.
  TestHttpServer up([](const ReceivedRequest& r) { return Answer::of(201, r.method + ":" + r.body); });
  Rig rig(up.base());
  struct Case {
    std::string method, body, contentType;
    bool pageExpects = false;  // the page sends "Expect: 100-continue"
  } cases[] = {{"POST", "{\"a\":1}", "application/json"},
               {"POST", "{\"e\":1}", "application/json", true},
               {"PUT", "x=1", "text/plain"},
               {"DELETE", "", ""},
               {"PATCH", "{}", "application/json"},
               {"POST", std::string(3 << 20, 'p'), "application/octet-stream"}};
  for (const auto& c : cases) {
    HttpRequest req{c.method, "/api/m", {}, c.body};
    // An empty contentType means the page sends no such header at all.
    if (!c.contentType.empty()) req.headers.emplace_back("Content-Type", c.contentType);
    if (c.pageExpects) req.headers.emplace_back("Expect", "100-continue");
    HttpResponse r = rig.handler(req);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(bodyOf(r), c.method + ":" + c.body);
    const ReceivedRequest got = up.received().back();
    // For the DELETE case the expected value is empty: the forwarder must not add a type the page
    // did not send.
    EXPECT_EQ(got.header("Content-Type"), c.contentType) << c.method;
    // Checked for each case, so it covers an Expect sent by the page as well as one added on the
    // way for the 3 MiB body.
    EXPECT_FALSE(got.has("Expect"));
  }
}

TEST(Forwarder, ErrorBodiesReachThePageByteForByteAndTheLogTrimmed) {
  // White space on both ends shows the difference between the two outputs: the page has to get it
  // unchanged, the log without it.
  const std::string padded = "  \n{\"code\":404,\"msg\":\"not found\"}\n\t ";
  const std::string longText = std::string(510, 'a') + "中文";  // the cut falls inside 中
  TestHttpServer up([&](const ReceivedRequest& r) {
    if (r.target == "/api/long") return Answer::of(500, longText);
    if (r.target.starts_with("/api/v1/auth/")) return Answer::of(401, "{\"challengeId\":\"s3cret\"}");
    return Answer::of(404, padded, "Content-Type: application/json\r\n");
  });
  Rig rig(up.base());
  HttpResponse r = rig.handler(get("/api/missing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(bodyOf(r), padded);
  EXPECT_EQ(shell::headerValue(r.headers, "Content-Type"), "application/json");
  EXPECT_EQ(shell::headerValue(r.headers, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(shell::headerValue(r.headers, "Content-Security-Policy"),
            shell::kEndpointContentSecurityPolicy);

  HttpResponse l = rig.handler(get("/api/long"));
  EXPECT_EQ(bodyOf(l), longText);
  // Both directions carry a value that has to stay out of the log: the password in the request and
  // the challenge id in the 401 answer.
  HttpResponse a = rig.handler(HttpRequest{"POST", "/api/v1/auth/login", {}, "{\"password\":\"pw\"}"});
  EXPECT_EQ(bodyOf(a), "{\"challengeId\":\"s3cret\"}");

  std::string log = rig.log();
  EXPECT_NE(log.find("proxy response method=GET path=/api/missing status=404"), std::string::npos);
  // The body is logged as a quoted string, so its own quotes appear with a backslash before them.
  EXPECT_NE(log.find(R"(proxy response body path=/api/missing body="{\"code\":404,\"msg\":\"not found\"}")"),
            std::string::npos)
      << log;
  // The character 中 takes three bytes, at offsets 510 to 512. A cut inside them has to go back to
  // 510, so the closing quote follows the last "a" directly and no partial character is logged.
  EXPECT_NE(log.find("proxy response body path=/api/long body=\"" + std::string(510, 'a') + "\"\n"),
            std::string::npos);
  // An auth exchange still gets its response line with the status; only its body is kept out.
  EXPECT_NE(log.find("proxy response method=POST path=/api/v1/auth/login status=401"),
            std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  // This searches the whole log, so no path, tag or host that a test here logs may contain these
  // two letters.
  EXPECT_EQ(log.find("pw"), std::string::npos);
  // A body of nothing but white space trims to an empty string.
  EXPECT_EQ(bodyForLog(" \t\n "), "");
}

TEST(Forwarder, TransportFailuresAnswerTheEnvelope) {
  const std::string envelope =
      "{\"code\":1,\"data\":null,\"msg\":\"桌面代理連線失敗，請稍後再試\"}\n";
  EXPECT_EQ(proxyErrorBody(), envelope);

  TestHttpServer hung([](const ReceivedRequest& r) {
    if (r.target == "/api/close") return Answer{.close = true};
    return Answer{.hang = true};
  });
  // Short limits keep the hanging case quick: the wait for response headers ends after 400 ms, far
  // below the five seconds allowed further down.
  ForwarderLimits quick{.dial = std::chrono::milliseconds(1000),
                        .responseHeader = std::chrono::milliseconds(400),
                        .lowSpeedTime = std::chrono::seconds(2)};
  struct Case {
    std::string name, base, target;
  } cases[] = {{"upstream down", "http://127.0.0.1:" + std::to_string(closedTcpPort()), "/api/x"},
               {"upstream hangs", hung.base(), "/api/hang"},
               {"upstream closes", hung.base(), "/api/close"}};
  for (const auto& c : cases) {
    Rig rig(c.base, quick);
    auto start = std::chrono::steady_clock::now();
    HttpResponse r = rig.handler(get(c.target));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(shell::headerValue(r.headers, "Content-Type"), "application/json; charset=utf-8");
    // The envelope is read from the body directly, as it is held in memory and not streamed.
    EXPECT_EQ(r.body, envelope);
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    std::string log = rig.log();
    // The text after "err=" differs with the kind of failure, so the match stops there.
    EXPECT_NE(log.find("proxy error method=GET path=" + c.target + " err="), std::string::npos)
        << c.name << "\n" << log;
    // A failed exchange has an error line in place of a response line, not in addition to one.
    EXPECT_EQ(log.find("proxy response"), std::string::npos) << c.name;
  }
}

TEST(Forwarder, LargeBodiesStreamAndStalledBodiesEnd) {
  std::string big(6 << 20, '\0');
  // The pattern repeats after 26 bytes, which divides no power of two, so a block of such a size
  // that is lost, doubled or swapped shifts the letters and shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestHttpServer up([&](const ReceivedRequest& r) {
    // One hundred bytes are announced and three are sent, so the end of the data cannot pass for
    // the end of the body.
    if (r.target == "/api/stall") {
      // Headers and part of the body, then nothing.
      return Answer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", .hang = false};
    }
    Answer a = Answer::of(200, big, "Content-Type: application/octet-stream\r\n");
    a.chunk = 256 << 10;
    return a;
  });
  Rig rig(up.base(), {.dial = std::chrono::milliseconds(1000),
                      .responseHeader = std::chrono::milliseconds(2000),
                      .lowSpeedTime = std::chrono::seconds(1)});
  HttpResponse r = rig.handler(get("/api/big"));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.stream) << "a success body is streamed, not buffered";
  EXPECT_EQ(r.streamLength, static_cast<std::int64_t>(big.size()));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 6 MiB strings on a mismatch.
  EXPECT_TRUE(bodyOf(r) == big);

  HttpResponse s = rig.handler(get("/api/stall"));
  ASSERT_EQ(s.status, 200);
  ASSERT_TRUE(s.stream);
  std::string got;
  char buf[64];
  Error last;
  // Read by hand because bodyOf would fail the test on the very error expected here.
  for (;;) {
    auto [n, err] = s.stream->read(buf, sizeof buf);
    if (err) last = err;
    if (n == 0 || err) break;
    got.append(buf, n);
  }
  s.stream->close();
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(last) << "a stalled body ends with an error, not a short success";
  // The 200 and its headers were already handed over when the body broke off, so a 502 is no
  // longer possible; the read error and this log line are what reports it.
  EXPECT_NE(rig.log().find("proxy body copy failed path=/api/stall"), std::string::npos);
}

// An error answer is held in memory for the log only within bounds: a huge one is handed on as
// a stream after its first MiB, one that trickles ends with the 502 envelope at its deadline; a
// success body is never held and still streams however slowly it comes.
TEST(Forwarder, ErrorBodiesAreHeldWithinBounds) {
  std::string huge(64 << 20, '\0');
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>('A' + i % 26);
  TestHttpServer up([&](const ReceivedRequest& r) {
    if (r.target == "/api/huge") {
      Answer a = Answer::of(500, huge, "Content-Type: text/plain\r\n");
      a.chunk = 1 << 20;
      return a;
    }
    // The 20 error bytes, two a second, need about nine seconds against a limit of one. The six
    // success bytes need about two, also over that limit, which shows that it does not apply to
    // them.
    const int status = r.target == "/api/slow-error" ? 500 : 200;
    const std::string body = status == 500 ? std::string(20, 'e') : "abcdef";
    Answer a = Answer::of(status, body, "Content-Type: text/plain\r\n");
    // The headers at once, then the body at 2 bytes a second.
    a.head = a.raw.size() - body.size();
    // Ahead of this, head was set to the size of the raw answer less its body, which is the length
    // of the header block; the slow pace therefore starts with the first body byte.
    a.chunk = 2;
    a.pause = std::chrono::milliseconds(1000);
    return a;
  });
  ForwarderLimits limits;
  // The cap is 1 MiB against a 64 MiB body, so the forwarder has to give up holding it long before
  // the end.
  limits.errorBodyCap = 1 << 20;
  limits.errorBody = std::chrono::milliseconds(1000);
  Rig rig(up.base(), limits);

  HttpResponse h = rig.handler(get("/api/huge"));
  EXPECT_EQ(h.status, 500);
  ASSERT_TRUE(h.stream) << "held whole: " << h.body.size() << " bytes";
  // The part read before the cap was reached must come back through the stream, not be left here,
  // or the page would lose the start or get it twice.
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(h.streamLength, static_cast<std::int64_t>(huge.size()));
  EXPECT_TRUE(bodyOf(h) == huge) << "the page still gets every byte, in order";
  // The excerpt is taken from the part that was held, so the body line is written even though the
  // rest is streamed.
  EXPECT_NE(rig.log().find("proxy response body path=/api/huge body=\"ABCDEFGHIJ"), std::string::npos);

  HttpResponse e = rig.handler(get("/api/slow-error"));
  // The upstream's own 500 is replaced, because its body never arrived whole and a part of it must
  // not pass for the answer.
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(e.body, proxyErrorBody());
  EXPECT_NE(rig.log().find("proxy error method=GET path=/api/slow-error err=error body incomplete"),
            std::string::npos)
      << rig.log();

  HttpResponse ok = rig.handler(get("/api/slow-ok"));
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(ok.stream);
  EXPECT_EQ(bodyOf(ok), "abcdef");
}

TEST(Forwarder, CompressedAnswersReachThePageDecoded) {
  static const char gz[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xce\x4f\x49\x55\xb2\x32\xd0\x51\xca"
      "\x2d\x4e\x57\xb2\x02\x72\x73\x0b\x8a\x52\x8b\x8b\x53\x53\x14\x32\x52\x73\x72\xf2\x95\x6a"
      "\xb9\x00\xa8\x76\xd0\x28\x24\x00\x00\x00";
  // The length is given explicitly because the data contains zero bytes, at which a plain C string
  // would end; the subtraction drops the terminator the compiler adds to the literal.
  const std::string gzBody(gz, sizeof gz - 1);
  const std::string plain = "{\"code\":0,\"msg\":\"compressed hello\"}\n";
  // Compresses whenever the request admits gzip, and always on /api/always.
  TestHttpServer up([&](const ReceivedRequest& r) {
    // The two targets cover two ways to a readable body. On /api/negotiated the request must not
    // admit gzip, so plain text comes back; on /api/always gzip comes regardless and the forwarder
    // has to decode it.
    bool gzip = r.header("Accept-Encoding").find("gzip") != std::string::npos ||
                r.target == "/api/always";
    if (!gzip) return Answer::of(200, plain, "Content-Type: application/json\r\n");
    return Answer::of(200, gzBody, "Content-Type: application/json\r\nContent-Encoding: gzip\r\n");
  });
  Rig rig(up.base());
  for (std::string t : {"/api/negotiated", "/api/always"}) {
    HttpResponse r = rig.handler(
        get(t, {{"Accept-Encoding", "gzip, deflate, br"}, {"Accept", "application/json"}}));
    EXPECT_EQ(bodyOf(r), plain) << t;
    // The header must go together with the encoding, or the page would try to decode plain text.
    EXPECT_EQ(shell::headerValue(r.headers, "Content-Encoding"), "") << t;
  }
}

TEST(Forwarder, TraceShowsConnectionReuse) {
  TestHttpServer up(echoOk);
  Rig rig(up.base());
  // Each body is read to its end before the next request, which leaves the connection free to be
  // used again.
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = rig.handler(get("/api/reuse"));
    bodyOf(r);
  }
  std::string log = rig.log();
  EXPECT_NE(log.find("[fwd] vpn278-fwd host=127.0.0.1:" + std::to_string(up.port()) +
                     " path=/api/reuse reused=false local=127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("path=/api/reuse reused=true local=127.0.0.1:"), std::string::npos) << log;
  // The server's own count confirms what the log claims about reuse.
  EXPECT_EQ(up.connections(), 1);
  // Each request's trace line comes before its response line, in request order.
  const std::regex order(
      R"(\[fwd\] vpn278-fwd [^\n]* reused=false [^\n]*\n[^\n]*proxy response method=GET path=/api/reuse status=200\n)"
      R"([^\n]*\[fwd\] vpn278-fwd [^\n]* reused=true [^\n]*\n[^\n]*proxy response method=GET path=/api/reuse status=200\n)");
  // Each [^\n]* stays within one line, so the pattern matches only when the four records follow
  // one another directly.
  EXPECT_TRUE(std::regex_search(log, order)) << log;
}

// Paths the page sends are decoded for the log: an encoded line break must not start a record
// of its own (a forged stamp), whichever line of the exchange carries the path.
TEST(Forwarder, EveryProxyLogRecordStaysOneLine) {
  // Targets containing "missing" get a 404, which adds the body record to the two that the other
  // cases produce.
  TestHttpServer up([](const ReceivedRequest& r) {
    if (r.target.find("missing") != std::string::npos) return Answer::of(404, "{\"code\":404}");
    return Answer::of(200, "{}");
  });
  Rig rig(up.base());
  struct Case {
    std::string target, logged;
    int records;  // trace, response and (for an error) the body
  } cases[] = {
      {"/api/a%0A%5Bdesktop-proxy%5D%202020/01/01%2000:00:00.000000%20forged",
       "/api/a\\n[desktop-proxy] 2020/01/01 00:00:00.000000 forged", 2},
      {"/api/b%0D%0Aforged", "/api/b\\r\\nforged", 2},
      {"/api/c%00hidden%0Aforged", "/api/c", 2},
      {"/api/%E4%B8%AD%E6%96%87", "/api/中文", 2},
      {"/api/missing%0Aforged", "/api/missing\\nforged", 3},
  };
  // Length of the log already looked at. The cases share one rig, so each checks only the text
  // after this point.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = rig.handler(get(c.target));
    bodyOf(r);
    const std::string log = rig.log();
    const std::string added = log.substr(seen);
    seen = log.size();
    int lines = 0;
    // Steps from one line start to the next and compares the 16 characters of the record prefix.
    // It relies on the text ending in a line break: the last step then lands on size() and ends
    // the loop.
    for (std::size_t at = 0; at < added.size(); at = added.find('\n', at) + 1) {
      EXPECT_EQ(added.compare(at, 16, "[desktop-proxy] "), 0) << added;
      ++lines;
    }
    EXPECT_EQ(lines, c.records) << added;
    // The logged form is the decoded path with line breaks written as a backslash and a letter; a
    // zero byte ends it, and the Chinese characters stay readable.
    EXPECT_NE(added.find("path=" + c.logged), std::string::npos) << added;
  }
}

TEST(Forwarder, Http2OverTlsWithReuse) {
  // The site answers with the protocol the request came in on.
  CaddySites caddy(std::vector<std::pair<std::string, std::string>>{
      {"127.0.0.1", "respond \"{http.request.proto}\" 200"}});
  if (!caddy.ready()) GTEST_SKIP() << "caddy did not start";
  // The CA file of the test server is handed over so that its certificate verifies.
  Rig rig("https://127.0.0.1:" + std::to_string(caddy.port()) + "/", {}, caddy.caFile());
  for (int i = 0; i < 2; ++i) {
    HttpResponse ok = rig.handler(get("/api/x"));
    EXPECT_EQ(ok.status, 200);
    // The body is the protocol as the server saw it, so it proves that HTTP/2 was really used on
    // both requests.
    EXPECT_EQ(bodyOf(ok), "HTTP/2.0");
  }
  std::string log = rig.log();
  EXPECT_NE(log.find("path=/api/x reused=false local=127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("path=/api/x reused=true local=127.0.0.1:"), std::string::npos) << log;
}

TEST(Forwarder, UntrustedCertificateIsATransportFailure) {
  CaddyPeer caddy({"127.0.0.1"});
  if (!caddy.ready()) GTEST_SKIP() << "caddy did not start";
  Rig rig("https://127.0.0.1:" + std::to_string(caddy.port()) + "/");  // system store only
  // The handshake fails before any HTTP is exchanged, so this has to end in the same 502 as an
  // upstream that is down.
  HttpResponse r = rig.handler(get("/api/x"));
  EXPECT_EQ(r.status, 502);
}

}  // namespace
}  // namespace qm::net
