#include "net/upstream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

#ifndef QM_UPSTREAM_DEFAULT
#define QM_UPSTREAM_DEFAULT "https://api.qiramorvik.com/"
#endif

namespace qm::net {

namespace {

// 127.0.0.0/8, ::1 and "localhost": the machine itself (the local service stand-in).
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoop);
  }
  return false;
}

}  // namespace

std::string_view defaultUpstreamText() { return QM_UPSTREAM_DEFAULT; }

std::string upstreamText() {
  const char* env = std::getenv("UPSTREAM_URL");
  if (env == nullptr || *env == '\0') return std::string(defaultUpstreamText());
  return env;
}

std::pair<Url, Error> newUpstream() { return newUpstreamFrom(upstreamText()); }

std::pair<Url, Error> newUpstreamFrom(std::string_view text) {
  const std::string raw = text.empty() ? std::string(defaultUpstreamText()) : std::string(text);
  std::string_view trimmed = raw;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string prefix = "parse " + raw + " for upstream failed, reason: ";

  auto [url, err] = parseAbsoluteUrl(trimmed);
  if (err) return {Url{}, Error::wrap(prefix, err)};
  // Every API call is relayed to this origin: anything but an http(s) URL naming a host would
  // only fail later, one request at a time.
  Error bad;
  if (url.scheme != "http" && url.scheme != "https") {
    bad = Error("unsupported protocol scheme " + quote(url.scheme), &kUrlParseError);
  } else if (url.hostname().empty()) {
    bad = Error("missing host", &kUrlParseError);
  } else if (url.scheme == "http" && !isLoopbackHost(url.hostname())) {
    // Sign-in secrets and tokens travel in these requests: plain http only to this machine.
    bad = Error("plain http is allowed for loopback hosts only", &kUrlParseError);
  }
  if (bad) return {Url{}, Error::wrap(prefix + "parse " + quote(trimmed) + ": ", bad)};
  return {std::move(url), {}};
}

std::pair<std::string, Error> upstreamHostOf(std::string_view text) {
  auto [url, err] = parseUrl(trimSpace(text));
  if (err) return {"", err};
  return {url.hostname(), {}};
}

std::string GetUpstreamHost() { return upstreamHostOf(upstreamText()).first; }

std::string serviceEnvOf(const char* value) {
#if QM_DEVELOPMENT
  if (value == nullptr) return "";
  const std::string v(trimSpace(value));
  if (v == "prod" || v == "uat") return v;
#else
  (void)value;
#endif
  return "";
}

std::string GetServiceEnv() { return serviceEnvOf(std::getenv("QM_SERVICE_ENV")); }

}  // namespace qm::net
