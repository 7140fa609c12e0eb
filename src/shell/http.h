// The transport-neutral request/response of the qira://app/ asset server and its middleware
// chain. A request meets, in this fixed order: the net-probe endpoint, the /api/ forwarder, then
// the embedded files. Modules plug their stage in by name; a stage not plugged passes through.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive), or "".
std::string headerValue(const HeaderList& headers, std::string_view name);
// Replaces every header named `name` by one with `value`.
void setHeader(HeaderList& headers, std::string_view name, std::string value);

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, e.g. "/api/v1/nodes?x=1"
  HeaderList headers;
  std::string body;  // fully buffered

  std::string path() const;   // target up to "?"
  std::string query() const;  // after "?", without it
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

// A streamed body: read() fills up to `len` bytes and returns the count, 0 at the end, or an
// error. Called from a thread of the transport, one call at a time.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::pair<std::size_t, Error> read(char* buf, std::size_t len) = 0;
  // Called once when the transport stops reading (finished or abandoned).
  virtual void close() {}
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;  // Content-Type and Content-Length belong here
  std::string body;    // the whole body, unless `stream` is set
  std::shared_ptr<BodyReader> stream;
  std::int64_t streamLength = -1;  // -1 when unknown

  static HttpResponse text(int status, std::string body,
                           std::string contentType = "text/plain; charset=utf-8");
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;
using Middleware = std::function<Handler(Handler next)>;

// Stage names, in chain order.
inline constexpr std::string_view kStageNetProbe = "net-probe";
inline constexpr std::string_view kStageApiForwarder = "api-forwarder";

class MiddlewareChain {
 public:
  // The fixed stages, each passing through until plugged.
  MiddlewareChain();
  // Plugs `mw` in as stage `name`; false when there is no such stage.
  bool plug(std::string_view name, Middleware mw);
  // The handler a request meets: the stages in order, ending in `files`.
  Handler build(Handler files) const;
  std::vector<std::string> stageNames() const;

 private:
  std::vector<std::pair<std::string, Middleware>> stages_;
};

}  // namespace qm::shell
