#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

#include "net/upstream.h"

namespace qm::net {
namespace {

struct Good {
  const char* text;
  const char* scheme;
  const char* host;
  const char* hostname;
  const char* port;
  const char* path;
  const char* rawPath;
  const char* rawQuery;
  const char* fragment;
};

TEST(UrlParse, SplitsEveryPart) {
  const Good cases[] = {
      {"https://api.example.com", "https", "api.example.com", "api.example.com", "", "", "", "",
       ""},
      {"HTTP://Example.com:8443/v2/api?x=1&y=2#top", "http", "Example.com:8443", "Example.com",
       "8443", "/v2/api", "/v2/api", "x=1&y=2", "top"},
      {"http://[::1]:8080/a", "http", "[::1]:8080", "::1", "8080", "/a", "/a", "", ""},
      {"http://[2001:db8::7]/", "http", "[2001:db8::7]", "2001:db8::7", "", "/", "/", "", ""},
      {"http://[fe80::1%25en0]:99/", "http", "[fe80::1%en0]:99", "fe80::1%en0", "99", "/", "/", "",
       ""},
      // The raw path keeps its escapes; the decoded one has "/" where "%2F" stood.
      {"https://h/a%2Fb/c%20d?q=%zz", "https", "h", "h", "", "/a/b/c d", "/a%2Fb/c%20d", "q=%zz",
       ""},
      {"https://h//", "https", "h", "h", "", "//", "//", "", ""},
      {"/api/x?y=1", "", "", "", "", "/api/x", "/api/x", "y=1", ""},
      {"//cdn.example.com/lib", "", "cdn.example.com", "cdn.example.com", "", "/lib", "/lib", "",
       ""},
      {"https://h:/p", "https", "h:", "h", "", "/p", "/p", "", ""},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    auto [u, err] = parseUrl(c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.hostname(), c.hostname);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawPath, c.rawPath);
    EXPECT_EQ(u.rawQuery, c.rawQuery);
    EXPECT_EQ(u.fragment, c.fragment);
  }
}

TEST(UrlParse, UserinfoOpaqueAndRoundTrip) {
  auto [u, err] = parseUrl("https://us%40er:p%3Ass@h.example:8443/a%2Fb?x=1#f%20g");
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(u.user.has_value());
  EXPECT_EQ(u.user->username, "us@er");
  EXPECT_EQ(u.user->password, "p:ss");
  EXPECT_TRUE(u.user->passwordSet);
  EXPECT_EQ(u.fragment, "f g");
  EXPECT_EQ(u.toString(), "https://us%40er:p%3Ass@h.example:8443/a%2Fb?x=1#f%20g");
  EXPECT_EQ(u.requestUri(), "/a%2Fb?x=1");

  auto [m, merr] = parseUrl("mailto:someone@example.com");
  ASSERT_FALSE(merr);
  EXPECT_EQ(m.scheme, "mailto");
  EXPECT_EQ(m.opaque, "someone@example.com");
  EXPECT_EQ(m.host, "");

  auto [q, qerr] = parseUrl("https://h/p?");
  ASSERT_FALSE(qerr);
  EXPECT_TRUE(q.forceQuery);
  EXPECT_EQ(q.toString(), "https://h/p?");
}

TEST(UrlParse, RefusesMalformedText) {
  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad cases[] = {
      {"https://h/a%zzb", R"(parse "https://h/a%zzb": invalid URL escape "%zz")"},
      {"https://h/a%4", R"(parse "https://h/a%4": invalid URL escape "%4")"},
      {"https://h/#%g1", R"(parse "https://h/#%g1": invalid URL escape "%g1")"},
      {"https://h/a\nb", R"(parse "https://h/a\nb": invalid control character in URL)"},
      {"https://h/\x7f", R"(parse "https://h/\x7f": invalid control character in URL)"},
      {"http://[::1:8080/", R"(parse "http://[::1:8080/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://h:65536/", R"(parse "http://h:65536/": invalid port ":65536" after host)"},
      {"http://::1:8080/", R"(parse "http://::1:8080/": IPv6 host "::1:8080" not in brackets)"},
      {"http://[example.com]/",
       R"(parse "http://[example.com]/": invalid IPv6 host "[example.com]")"},
      {"http://ex ample.com/",
       R"(parse "http://ex ample.com/": invalid character " " in host name)"},
      {"http://h%41st/", R"(parse "http://h%41st/": invalid URL escape "%41")"},
      {"http://u{s}@h/", R"(parse "http://u{s}@h/": invalid userinfo)"},
      {"://h/", R"(parse "://h/": missing protocol scheme)"},
      {"a:b/c:d", nullptr},  // a scheme with an opaque part: parses
      {"1a:b/", R"(parse "1a:b/": first path segment in URL cannot contain colon)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    auto [u, err] = parseUrl(c.text);
    if (c.message == nullptr) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_TRUE(err.is(kUrlParseError));
  }
}

TEST(UrlParse, SchemeRequiredAndRequestTargets) {
  EXPECT_EQ(parseAbsoluteUrl("api.example.com/v1").second.message(),
            R"(parse "api.example.com/v1": missing protocol scheme)");
  EXPECT_FALSE(parseAbsoluteUrl("https://api.example.com").second);

  // A request target keeps "#" and never reads "//x" as an authority.
  auto [t, err] = parseRequestTarget("//api/x?y=1#z");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(t.host, "");
  EXPECT_EQ(t.rawPath, "//api/x");
  EXPECT_EQ(t.rawQuery, "y=1#z");
  EXPECT_EQ(parseRequestTarget("api/x").second.message(),
            R"(parse "api/x": invalid URI for request)");
  EXPECT_EQ(parseRequestTarget("").second.message(), R"(parse "": empty url)");
}

TEST(Upstream, BaseUrlFromText) {
  struct Case {
    const char* text;
    const char* host;
    const char* path;
    const char* rawQuery;
  };
  const Case cases[] = {
      {"https://api.example.com/", "api.example.com", "", ""},  // one trailing slash removed
      {"https://api.example.com", "api.example.com", "", ""},
      {"https://api.example.com//", "api.example.com", "/", ""},  // two slashes keep one
      {"https://api.example.com/v2/", "api.example.com", "/v2", ""},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080", "", ""},
      {"http://[::1]:9443/base?k=v", "[::1]:9443", "/base", "k=v"},
      {"http://localhost:3000/", "localhost:3000", "", ""},
      {"http://127.8.0.1/", "127.8.0.1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [u, err] = newUpstreamFrom(c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.rawPath, c.path);
    EXPECT_EQ(u.rawQuery, c.rawQuery);
  }

  // The built-in default stands in for an empty value and is itself valid.
  auto [d, derr] = newUpstreamFrom("");
  ASSERT_FALSE(derr) << derr.message();
  EXPECT_EQ(d.toString() + "/", defaultUpstreamText());
}

TEST(Upstream, RefusesWhatCannotServeAsBase) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      // The raw text, before the slash was removed, stands in the outer message.
      {"https://h:x/",
       R"(parse https://h:x/ for upstream failed, reason: parse "https://h:x": invalid port ":x" after host)"},
      {"http://[::1/",
       R"(parse http://[::1/ for upstream failed, reason: parse "http://[::1": missing ']' in host)"},
      {"https://h/%zz/",
       R"(parse https://h/%zz/ for upstream failed, reason: parse "https://h/%zz": invalid URL escape "%zz")"},
      {"api.example.com/",
       R"(parse api.example.com/ for upstream failed, reason: parse "api.example.com": missing protocol scheme)"},
      {"localhost:8080",
       R"(parse localhost:8080 for upstream failed, reason: parse "localhost:8080": unsupported protocol scheme "localhost")"},
      {"https:///v2/",
       R"(parse https:///v2/ for upstream failed, reason: parse "https:///v2": missing host)"},
      {"http://api.example.com/",
       R"(parse http://api.example.com/ for upstream failed, reason: parse "http://api.example.com": plain http is allowed for loopback hosts only)"},
      {"http://10.0.0.1:8080",
       R"(parse http://10.0.0.1:8080 for upstream failed, reason: parse "http://10.0.0.1:8080": plain http is allowed for loopback hosts only)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [u, err] = newUpstreamFrom(c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_TRUE(err.is(kUrlParseError));
  }
}

TEST(Upstream, HostOf) {
  struct Case {
    const char* text;
    const char* host;
    bool fails;
  };
  const Case cases[] = {
      {"https://api.example.com/", "api.example.com", false},
      {"  https://api.example.com:8443/v2 \n", "api.example.com", false},  // trimmed, no port
      {"http://[2001:db8::1]:8080/", "2001:db8::1", false},                // no brackets
      {"http://[::1]/", "::1", false},
      {"http://[::1/", "", true},
      {"https://h:x/", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [host, err] = upstreamHostOf(c.text);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
  }
}

TEST(Upstream, ReadsTheEnvironment) {
  ::setenv("UPSTREAM_URL", "http://[::1]:9000/", 1);
  EXPECT_EQ(GetUpstreamHost(), "::1");
  EXPECT_EQ(newUpstream().first.host, "[::1]:9000");

  // A value that stops start-up gives the UI an empty host.
  ::setenv("UPSTREAM_URL", "http://[::1:9000/", 1);
  EXPECT_TRUE(newUpstream().second);
  EXPECT_EQ(GetUpstreamHost(), "");

  ::setenv("UPSTREAM_URL", "", 1);
  EXPECT_EQ(GetUpstreamHost(), upstreamHostOf(defaultUpstreamText()).first);
  EXPECT_FALSE(newUpstream().second);
  ::unsetenv("UPSTREAM_URL");
  EXPECT_EQ(upstreamText(), defaultUpstreamText());
}

TEST(Upstream, ServiceEnvironmentOnlyInDevelopmentBuilds) {
  struct Case {
    const char* value;
    const char* dev;
  };
  const Case cases[] = {
      {nullptr, ""}, {"", ""}, {"prod", "prod"}, {" uat\n", "uat"},
      {"UAT", ""},   {"staging", ""}, {"produat", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(serviceEnvOf(c.value), QM_DEVELOPMENT ? c.dev : "");
  }
  ::setenv("QM_SERVICE_ENV", "uat", 1);
  EXPECT_EQ(GetServiceEnv(), QM_DEVELOPMENT ? "uat" : "");
  ::unsetenv("QM_SERVICE_ENV");
  EXPECT_EQ(GetServiceEnv(), "");
}

}  // namespace
}  // namespace qm::net
