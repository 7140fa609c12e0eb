// A small URL parser: scheme, user info, host (IPv6 literals in brackets, optional zone), port,
// path with its raw escaped form, query and fragment. The raw forms stay available so a request
// can be rewritten onto another base without re-escaping.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qm::net {

// Kind of every error returned by the parsers below.
extern const ErrorKind kUrlParseError;

struct Userinfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool passwordSet = false;
};

struct Url {
  std::string scheme;  // lower-cased; empty for a relative reference
  std::string opaque;  // the part after "scheme:" when it does not start with "/" ("mailto:x")
  std::optional<Userinfo> user;
  std::string rawUserinfo;  // as written, without the "@"
  std::string host;         // decoded host or host:port; an IPv6 literal keeps its brackets
  std::string path;         // decoded
  std::string rawPath;      // as written (escaped)
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // as written, without the "?"
  std::string fragment;     // decoded
  std::string rawFragment;  // as written, without the "#"

  bool isAbs() const { return !scheme.empty(); }
  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port without ":"; empty when none is given.
  std::string port() const;
  // The escaped path and query as sent on a request line ("/" when the path is empty).
  std::string requestUri() const;
  // The URL written out again from its raw parts.
  std::string toString() const;
};

// Parses an absolute URL or a relative reference; the fragment follows the first "#".
std::pair<Url, Error> parseUrl(std::string_view text);
// As parseUrl, but a scheme is required ("missing protocol scheme" otherwise).
std::pair<Url, Error> parseAbsoluteUrl(std::string_view text);
// Parses a request target as a server receives it: an absolute URL or an absolute path, with
// no fragment ("#" stays part of the path or query).
std::pair<Url, Error> parseRequestTarget(std::string_view text);

}  // namespace qm::net
