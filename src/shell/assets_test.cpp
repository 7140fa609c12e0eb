/*
 * Checks the embedded file handler, the middleware chain and the URL and switch rules of the shell
 * without opening a socket. Requests are built in memory and passed straight to a handler, and the
 * answers are compared by status, headers and body. The chain test records which stages ran in a
 * shared list, so that both their order and an early answer can be seen. Expectations that depend
 * on the build type are written in terms of QM_DEVELOPMENT, so the same tests hold in both.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include "shell/shell.h"

namespace qm::shell {
namespace {

// The two HTML pages have different bodies, so a test can tell a directory's own index from the
// fallback to the root page.
const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>Qira Morvik VPN</title>"},
    {"assets/index-abc.js", "export const x = 1;\n"},
    {"assets/index-abc.css", "body{}"},
    {"assets/logo.svg", "<svg/>"},
    {"dir/index.html", "<p>dir</p>"},
};
// Lives at namespace scope because the handlers under test refer to it instead of copying it.
const EmbeddedFs kFs{kFiles, std::size(kFiles)};

// The target is passed raw, with query and escapes, so that splitting and decoding are part of
// what is tested.
HttpRequest get(std::string target, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

TEST(EmbeddedFiles, ServesFilesWithTypesHeadersAndFallbacks) {
  Handler h = embeddedFilesHandler(kFs);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8",
       "<!doctype html><title>Qira Morvik VPN</title>"},
      {"GET", "/assets/index-abc.js?v=1", 200, "text/javascript; charset=utf-8",
       "export const x = 1;\n"},
      {"GET", "/assets/index-abc.css", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/assets/logo%2Esvg", 200, "image/svg+xml", "<svg/>"},
      {"GET", "/dir/", 200, "text/html; charset=utf-8", "<p>dir</p>"},
      // Routes of the single-page app fall back to the page; missing assets do not.
      {"GET", "/qira-store/deep", 200, "text/html; charset=utf-8",
       "<!doctype html><title>Qira Morvik VPN</title>"},
      {"GET", "/assets/missing.js", 404, "text/plain; charset=utf-8", "not found\n"},
      // What the chain's own stages did not answer is a 404, never the page.
      {"GET", "/api/v1/nodes", 404, "text/plain; charset=utf-8", "not found\n"},
      {"GET", "/local/net-probe", 404, "text/plain; charset=utf-8", "not found\n"},
      // No way out of the embedded root, no malformed escapes.
      {"GET", "/../../etc/passwd", 400, "text/plain; charset=utf-8", "bad request\n"},
      {"GET", "/assets/%2e%2e/%2e%2e/x", 400, "text/plain; charset=utf-8", "bad request\n"},
      {"GET", "/a%00b", 400, "text/plain; charset=utf-8", "bad request\n"},
      {"GET", "/a%4", 400, "text/plain; charset=utf-8", "bad request\n"},
      {"HEAD", "/assets/index-abc.js", 200, "text/javascript; charset=utf-8", ""},
      {"POST", "/", 405, "text/plain; charset=utf-8", "method not allowed\n"},
  };
  for (const auto& c : cases) {
    HttpResponse r = h(get(c.target, c.method));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The lower-case name also checks that header lookup ignores case, since the handler writes
    // "Content-Type".
    EXPECT_EQ(headerValue(r.headers, "content-type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  HttpResponse head = h(get("/assets/index-abc.js", "HEAD"));
  // The script is 20 bytes long counting its newline; HEAD must report that size although its body
  // is empty.
  EXPECT_EQ(headerValue(head.headers, "Content-Length"), "20");
  HttpResponse page = h(get("/"));
  EXPECT_EQ(headerValue(page.headers, "Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(headerValue(page.headers, "X-Content-Type-Options"), "nosniff");
  // The policy is sent with HTML only, and a header that is absent reads as "".
  EXPECT_EQ(headerValue(h(get("/assets/index-abc.js")).headers, "Content-Security-Policy"), "");
}

TEST(MiddlewareChain, StagesRunInTheirFixedOrderAndPassThroughUntilPlugged) {
  MiddlewareChain chain;
  EXPECT_EQ(chain.stageNames(), (std::vector<std::string>{"net-probe", "api-forwarder"}));
  std::vector<std::string> trail;
  Handler files = [&](const HttpRequest&) {
    trail.push_back("files");
    return HttpResponse::text(200, "file");
  };
  // With nothing plugged in, the named stages hand the request on, and only the final handler
  // leaves a mark.
  chain.build(files)(get("/x"));
  EXPECT_EQ(trail, (std::vector<std::string>{"files"}));

  trail.clear();
  // Plugged in reverse order: the chain order holds anyway.
  chain.plug("api-forwarder", [&](Handler next) -> Handler {
    // `next` is captured by value because the parameter is gone once this outer function returns,
    // while the inner handler runs later. The trail is captured by reference so that all stages
    // write to one list.
    return [&, next](const HttpRequest& r) {
      trail.push_back("api");
      if (r.path().starts_with("/api/")) return HttpResponse::text(502, "upstream");
      return next(r);
    };
  });
  chain.plug("net-probe", [&](Handler next) -> Handler {
    return [&, next](const HttpRequest& r) {
      trail.push_back("probe");
      return next(r);
    };
  });
  EXPECT_FALSE(chain.plug("unknown", nullptr));
  // The chain is built again after plugging; the handler built earlier was a temporary and is not
  // reused.
  Handler h = chain.build(files);
  EXPECT_EQ(h(get("/api/v1/x?y=1")).status, 502);
  EXPECT_EQ(h(get("/index.html")).body, "file");
  // The first request ends in the api stage with 502 and leaves "probe", "api". The second passes
  // both stages and adds "probe", "api", "files".
  EXPECT_EQ(trail, (std::vector<std::string>{"probe", "api", "probe", "api", "files"}));
}

TEST(Switches, OnlySafeAddressesLeaveTheApp) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/x", true},
      {"https://example.com", true},
      {"http://example.com/", false},
      {"http://127.0.0.1:5173/", QM_DEVELOPMENT != 0},
      {"http://localhost/", QM_DEVELOPMENT != 0},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://user@evil.example/", false},
      {"https:///nohost", false},
      {"qira://app/", false},
  };
  // Plain http passes only for this machine and only in development builds. An https URL with a
  // user part or an empty host is refused in both.
  for (const auto& c : cases) EXPECT_EQ(browserUrlAllowed(c.url), c.allowed) << c.url;
  EXPECT_EQ(originOf("http://127.0.0.1:5173/src/main.ts"), "http://127.0.0.1:5173");

  Options o;
  // Here the switch and its value are two separate arguments; the remote case below uses the
  // "--dev-url=value" form.
  parseDevelopmentSwitches({"--automation", "--dev-url", "http://127.0.0.1:5173/"}, o);
  EXPECT_EQ(o.automation, QM_DEVELOPMENT != 0);
  EXPECT_EQ(o.devUrl, QM_DEVELOPMENT ? "http://127.0.0.1:5173/" : "");
  Options remote;
  parseDevelopmentSwitches({"--dev-url=https://example.com/"}, remote);
  EXPECT_EQ(remote.devUrl, "");  // only a development server on this machine
}

}  // namespace
}  // namespace qm::shell
