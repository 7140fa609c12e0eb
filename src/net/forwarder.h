// The /api/ forwarder: the page's service calls, addressed to our own origin, relayed to the
// upstream base URL over pooled libcurl connections (HTTP/2 over TLS where the upstream offers
// it), with the identification headers, the proxy log and the 502 envelope on transport failure.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "logs/logs.h"
#include "net/url.h"
#include "shell/http.h"

namespace qm::net {

// Bounds of a forwarded exchange, in one place. The web view cannot dependably cancel a
// custom-scheme request, so a hung upstream must not hold a request task for ever.
struct ForwarderLimits {
  std::chrono::milliseconds dial{15000};           // TCP (and TLS) connect
  std::chrono::milliseconds responseHeader{60000};  // request sent → response headers complete
  std::chrono::seconds lowSpeedTime{60};            // body below 1 byte/s for this long ends it
  // An error answer (status 400 or above) is read whole before it is handed on, so that the log
  // can show it: at most this many bytes (a longer body is handed on as a stream) ...
  std::size_t errorBodyCap = 1 << 20;
  // ... within this time after its headers (a body still incomplete then is a 502).
  std::chrono::milliseconds errorBody{30000};
};

struct ForwarderOptions {
  ForwarderLimits limits;
  logs::ProxyLogger* logger = nullptr;  // null: the process's proxy logger
  std::string caFile;                   // tests: a CA bundle trusted instead of the system store
};

// Builds the forwarder over `upstream` (from newUpstream): the middleware of the chain's
// "api-forwarder" stage. Targets beginning with "/api/" go upstream; everything else goes to
// the next handler unchanged. Safe for concurrent requests.
shell::Middleware newForwarder(Url upstream, ForwarderOptions options = {});

// ---- Pieces of the exchange (tests and the fuzz target use them) ----

// Whether a request target is forwarded: it begins with "/api/", case-sensitively.
bool isForwardedTarget(std::string_view target);

struct OutgoingRequest {
  std::string url;      // absolute, escaped
  std::string host;     // Host header value
  std::string path;     // decoded path, for the log
  shell::HeaderList headers;
};

// The request rewrite: path and query joined onto the base, Host, the browser headers removed,
// User-Agent defaulted, X-Brand and X-Desktop-Proxy set, hop-by-hop headers removed,
// X-Forwarded-For appended. Headers whose name is not a token or whose value holds CR, LF or NUL
// are dropped, so nothing the page sends can add a header line. An error when the target does
// not parse.
std::pair<OutgoingRequest, Error> rewriteRequest(const Url& upstream, const shell::HttpRequest& req);

// The body of the 502 answer to a transport failure (JSON, keys in order, trailing newline).
std::string proxyErrorBody();

// A response body as the log shows it: trimmed of white space, cut to at most 512 bytes on a
// character boundary.
std::string bodyForLog(std::string_view body);

}  // namespace qm::net
