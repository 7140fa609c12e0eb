/*
 * Checks the web policy with tables of addresses and expected answers. The first two tests run
 * each row against two policies, one knowing just the app's origin and one that also accepts a
 * development server on port 5173, so a row shows where they differ. The last test needs no policy
 * object: it passes header lists through applyAppResponseHeaders and reads them back. SCOPED_TRACE
 * names the failing row in each loop.
 */
#include "shell/web_policy.h"

#include <gtest/gtest.h>

#include "shell/assets.h"

namespace qm::shell {
namespace {

TEST(WebPolicy, NavigationsAndDocuments) {
  const WebPolicy prod;
  const WebPolicy dev("http://127.0.0.1:5173");
  struct Case {
    const char* uri;
    bool prod, dev;
  };
  const Case cases[] = {
      {"qira://app/", true, true},
      {"qira://app", true, true},
      {"qira://app/#/settings", true, true},
      {"qira://app/index.html?x=1", true, true},
      {"about:blank", true, true},
      {"qira://app/api/v1/nodes", false, false},
      {"qira://app/api", false, false},
      {"qira://app/API/v1/nodes", false, false},
      {"qira://app/api?x", false, false},
      {"qira://app/local/net-probe", false, false},
      {"qira://app/local", false, false},
      {"qira://app/apiary", true, true},  // only the endpoints' own folders
      {"qira://app.evil/", false, false},
      {"qira://other/", false, false},
      {"qira:app", false, false},
      {"https://example.test/", false, false},
      {"http://127.0.0.1:5173/", false, true},
      {"http://127.0.0.1:5173/api/v1/x", false, false},
      {"http://127.0.0.1:51730/", false, false},
      {"http://127.0.0.1:5174/", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"about:srcdoc", false, false},
      {"data:text/html,<b>x</b>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(prod.navigationAllowed(c.uri), c.prod);
    EXPECT_EQ(dev.navigationAllowed(c.uri), c.dev);
    // For the main frame, the document rule must give the same answer as the navigation rule.
    EXPECT_EQ(prod.documentAllowed(c.uri, true), c.prod);
    // No document ever loads into a frame inside our pages.
    EXPECT_FALSE(prod.documentAllowed(c.uri, false));
    EXPECT_FALSE(dev.documentAllowed(c.uri, false));
  }
}

TEST(WebPolicy, BridgeAnswersOnlyOurTopFrame) {
  const WebPolicy prod;
  const WebPolicy dev("http://127.0.0.1:5173");
  struct Case {
    const char* page;
    bool top;
    bool prod, dev;
  };
  // The bridge is stricter than navigation: "about:blank" may be shown, yet its page gets no
  // answer, since it belongs to neither origin. Rows that repeat an address with top set to false
  // show that the frame alone is enough to refuse. An empty page address is refused too.
  const Case cases[] = {
      {"qira://app/", true, true, true},
      {"qira://app/#/login", true, true, true},
      {"qira://app/", false, false, false},
      {"qira://app/api/v1/user", true, false, false},
      {"qira://app/local/net-probe", true, false, false},
      {"about:blank", true, false, false},
      {"http://127.0.0.1:5173/", true, false, true},
      {"http://127.0.0.1:5173/", false, false, false},
      {"https://example.test/", true, false, false},
      {"", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + (c.top ? " top" : " subframe"));
    EXPECT_EQ(prod.bridgeAllowed(c.page, c.top), c.prod);
    EXPECT_EQ(dev.bridgeAllowed(c.page, c.top), c.dev);
  }
}

TEST(WebPolicy, EveryResponseCarriesThePolicyHeaders) {
  struct Case {
    const char* path;
    std::string_view policy;
  } cases[] = {{"/", kContentSecurityPolicy},
               {"/index.html", kContentSecurityPolicy},
               {"/api/v1/nodes", kEndpointContentSecurityPolicy},
               {"/API/x", kEndpointContentSecurityPolicy},
               {"/local/net-probe", kEndpointContentSecurityPolicy},
               {"/apix", kContentSecurityPolicy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The upstream answer arrives with its own loose policy under a lower-case name, so the test
    // also covers matching header names without regard to case.
    HeaderList upstream = {{"Content-Type", "text/html"},
                           {"content-security-policy", "script-src *"},
                           {"X-Content-Type-Options", "sniff"}};
    applyAppResponseHeaders(upstream, c.path);
    EXPECT_EQ(headerValue(upstream, "Content-Security-Policy"), c.policy);
    EXPECT_EQ(headerValue(upstream, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(headerValue(upstream, "Content-Type"), "text/html");
    // Still three headers: the two policy values replaced the upstream ones. A second policy
    // header beside the old one would make this four.
    EXPECT_EQ(upstream.size(), 3u);
    // Starting from an empty list covers the other path, where the headers have to be added rather
    // than replaced.
    HeaderList none;
    applyAppResponseHeaders(none, c.path);
    EXPECT_EQ(headerValue(none, "Content-Security-Policy"), c.policy);
    EXPECT_EQ(headerValue(none, "X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace qm::shell
