#include "shell/web_policy.h"

#include "base/text.h"
#include "shell/assets.h"
#include "shell/shell.h"

namespace qm::shell {

namespace {

// The path of an address below its origin ("/" when it has none), without query or fragment.
std::string_view pathAfter(std::string_view uri, std::string_view origin) {
  std::string_view rest = uri.substr(origin.size());
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest.empty() ? std::string_view("/") : rest;
}

// /api/ and /local/ answer requests of the page; as a document they would run someone else's
// answer in our origin.
bool endpointPath(std::string_view path) {
  const std::string p = toLower(path);
  for (std::string_view prefix : {"/api", "/local"}) {
    if (p.starts_with(prefix) && (p.size() == prefix.size() || p[prefix.size()] == '/'))
      return true;
  }
  return false;
}

// `uri` is `origin` or below it.
bool under(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

}  // namespace

WebPolicy::WebPolicy(std::string devOrigin) {
  origins_.emplace_back(kAppOrigin);
  if (!devOrigin.empty() && devOrigin != kAppOrigin) origins_.push_back(std::move(devOrigin));
}

bool WebPolicy::ourPage(std::string_view uri) const {
  for (const auto& o : origins_) {
    if (under(uri, o)) return !endpointPath(pathAfter(uri, o));
  }
  return false;
}

bool WebPolicy::navigationAllowed(std::string_view uri) const {
  if (uri == "about:blank") return true;
  if (uri.starts_with("qira:")) return ourPage(uri);
  // Other addresses: only an http(s) page of an allowed origin.
  const std::string o = originOf(uri);
  return !o.empty() && ourPage(uri);
}

bool WebPolicy::documentAllowed(std::string_view uri, bool mainFrame) const {
  return mainFrame && navigationAllowed(uri);
}

bool WebPolicy::bridgeAllowed(std::string_view pageUri, bool topFrame) const {
  return topFrame && ourPage(pageUri);
}

void applyAppResponseHeaders(HeaderList& headers, std::string_view path) {
  setHeader(headers, "Content-Security-Policy",
            std::string(endpointPath(path) ? kEndpointContentSecurityPolicy
                                           : kContentSecurityPolicy));
  setHeader(headers, "X-Content-Type-Options", "nosniff");
}

void finishResponseHeaders(HttpResponse& r, std::string_view path) {
  if (!r.stream && headerValue(r.headers, "Content-Length").empty() && r.status != 204 &&
      r.status != 304)
    setHeader(r.headers, "Content-Length", std::to_string(r.body.size()));
  applyAppResponseHeaders(r.headers, path);
}

}  // namespace qm::shell
