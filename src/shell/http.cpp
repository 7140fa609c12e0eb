/*
 * Handles header lists, splits a request target at "?", and builds the handler that asset requests
 * run through. Header names are compared without case. The chain holds two fixed stages that
 * plug() fills by name; build() then wraps the given file handler in those that are filled, so a
 * stage plugged in after build() is not in the handler already made.
 */
#include "shell/http.h"

#include "base/text.h"

namespace qm::shell {

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}
}  // namespace

std::string headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

void setHeader(HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string HttpRequest::path() const {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

std::string HttpRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

HttpResponse HttpResponse::text(int status, std::string body, std::string contentType) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(contentType)},
               {"Content-Length", std::to_string(body.size())}};
  r.body = std::move(body);
  return r;
}

MiddlewareChain::MiddlewareChain() {
  stages_.emplace_back(std::string(kStageNetProbe), nullptr);
  stages_.emplace_back(std::string(kStageApiForwarder), nullptr);
}

bool MiddlewareChain::plug(std::string_view name, Middleware mw) {
  for (auto& [n, m] : stages_) {
    if (n == name) {
      m = std::move(mw);
      return true;
    }
  }
  return false;
}

Handler MiddlewareChain::build(Handler files) const {
  Handler h = std::move(files);
  // Wrapping runs from last to first so that the first stage ends up outermost: with both plugged,
  // h becomes net-probe(api-forwarder(files)), and net-probe sees the request first.
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
    if (it->second) h = it->second(std::move(h));
  }
  return h;
}

std::vector<std::string> MiddlewareChain::stageNames() const {
  std::vector<std::string> out;
  for (const auto& s : stages_) out.push_back(s.first);
  return out;
}

}  // namespace qm::shell
