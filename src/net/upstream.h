// The upstream base URL of the service API, chosen once at start-up.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/url.h"

namespace qm::net {

// The built-in base URL (the QM_UPSTREAM_DEFAULT build setting), used when UPSTREAM_URL is
// empty or unset.
std::string_view defaultUpstreamText();

// UPSTREAM_URL, or the built-in base URL when it is empty.
std::string upstreamText();

// Parses the upstream base URL from UPSTREAM_URL (or the built-in default). One trailing "/" is
// removed before parsing. Errors read "parse <text> for upstream failed, reason: <cause>".
std::pair<Url, Error> newUpstream();
// The same for a given text (empty: the built-in default).
std::pair<Url, Error> newUpstreamFrom(std::string_view text);

// The host name of a URL text (trimmed first), without port and without the brackets of an
// IPv6 literal; "" and the parse error when it does not parse.
std::pair<std::string, Error> upstreamHostOf(std::string_view text);

// upstreamHostOf(upstreamText()), or "" when that fails. Bound on App for the UI.
std::string GetUpstreamHost();

// The service environment a development build is pointed at by QM_SERVICE_ENV: "prod" or "uat"
// (any other value, or a release build: ""). Bound on App; the UI asks it before it derives the
// environment from the upstream host.
std::string GetServiceEnv();
// The same over a given value (nullptr when unset).
std::string serviceEnvOf(const char* value);

}  // namespace qm::net
