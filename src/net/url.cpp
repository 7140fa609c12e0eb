#include "net/url.h"

#include <cstddef>

#include "base/text.h"

namespace qm::net {

const ErrorKind kUrlParseError{"url parse"};

namespace {

enum class Mode { Path, Host, Zone, Userinfo, Fragment };

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Letters, digits, the unreserved marks and the sub-delimiters: what both a host and user
// information may carry unescaped.
bool unreservedOrSubDelim(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
  return kMarks.find(c) != std::string_view::npos;
}

// Characters a host name may carry unescaped.
bool hostCharAllowed(char c) {
  return unreservedOrSubDelim(c) || std::string_view(":[]<>\"").find(c) != std::string_view::npos;
}

Error reason(std::string msg) { return Error(std::move(msg), &kUrlParseError); }

// Decodes percent escapes. A bad escape is an error; in a host only non-ASCII bytes and "%25"
// (the zone separator) may be escaped, and characters outside the host set are refused.
Error unescape(std::string_view s, Mode mode, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return reason("invalid URL escape " + quote(s.substr(i, 3)));
      }
      const int hi = unhex(s[i + 1]);
      const int lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return reason("invalid URL escape " + quote(s.substr(i, 3)));
      if (mode == Mode::Host && hi < 8 && s.substr(i, 3) != "%25") {
        return reason("invalid URL escape " + quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
        !hostCharAllowed(c)) {
      return reason("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(c);
  }
  return {};
}

// "" or ":" followed by a decimal port of at most 65535 ("host:" is allowed, as in the RFC).
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  port.remove_prefix(1);
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (!unreservedOrSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

// Text inside the brackets of an IP literal: hex digits, ":" and "." (an IPv4 tail), at least
// one ":".
bool plausibleIpv6(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  for (char c : s) {
    if (!(unhex(c) >= 0 || c == ':' || c == '.')) return false;
  }
  return true;
}

Error parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return reason("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return reason("invalid port " + quote(colonPort) + " after host");
    }
    // An IPv6 zone is introduced by "%25" and may carry escapes of its own.
    const std::string_view inner = host.substr(0, close);
    const std::size_t zone = inner.find("%25");
    const std::string_view address =
        inner.substr(1, zone == std::string_view::npos ? std::string_view::npos : zone - 1);
    if (!plausibleIpv6(address)) {
      return reason("invalid IPv6 host " + quote(host.substr(0, close + 1)));
    }
    std::string a, z, p;
    if (zone != std::string_view::npos) {
      if (Error e = unescape(inner.substr(0, zone), Mode::Host, a)) return e;
      if (Error e = unescape(inner.substr(zone), Mode::Zone, z)) return e;
    } else {
      if (Error e = unescape(inner, Mode::Host, a)) return e;
    }
    if (Error e = unescape(host.substr(close), Mode::Host, p)) return e;
    out = a + z + p;
    return {};
  }
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return reason("invalid port " + quote(colonPort) + " after host");
    }
    // "::1" or "::1:8080": the last colon cannot be told from the port's.
    if (host.find(':') != colon) return reason("IPv6 host " + quote(host) + " not in brackets");
  }
  return unescape(host, Mode::Host, out);
}

Error parseAuthority(std::string_view authority, Url& u) {
  const std::size_t at = authority.rfind('@');
  std::string_view hostPart = authority;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostPart = authority.substr(at + 1);
    if (!validUserinfo(userinfo)) return reason("invalid userinfo");
    Userinfo info;
    const std::size_t colon = userinfo.find(':');
    if (Error e = unescape(userinfo.substr(0, colon), Mode::Userinfo, info.username)) return e;
    if (colon != std::string_view::npos) {
      info.passwordSet = true;
      if (Error e = unescape(userinfo.substr(colon + 1), Mode::Userinfo, info.password)) return e;
    }
    u.user = std::move(info);
    u.rawUserinfo = std::string(userinfo);
  }
  return parseHost(hostPart, u.host);
}

// Splits "scheme:" off the front; `rest` is the text after it. An invalid character before any
// ":" means there is no scheme at all.
Error getScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return reason("missing protocol scheme");
      scheme = toLower(text.substr(0, i));
      rest = text.substr(i + 1);
      return {};
    }
    break;
  }
  scheme.clear();
  rest = text;
  return {};
}

enum class Kind { Reference, Absolute, RequestTarget };

Error parseInto(std::string_view text, Kind kind, Url& u) {
  if (hasControlByte(text)) return reason("invalid control character in URL");
  if (text.empty() && kind == Kind::RequestTarget) return reason("empty url");

  std::string_view rest;
  if (Error e = getScheme(text, u.scheme, rest)) return e;
  if (u.scheme.empty() && kind == Kind::Absolute) return reason("missing protocol scheme");

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    if (kind == Kind::RequestTarget) return reason("invalid URI for request");
    // "host:port" without a scheme would read as a scheme; a colon in the first segment of a
    // relative path is refused instead.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return reason("first path segment in URL cannot contain colon");
    }
  }

  const bool authorityAllowed =
      !u.scheme.empty() || (kind != Kind::RequestTarget && rest.substr(0, 3) != "///");
  if (authorityAllowed && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Error e = parseAuthority(authority, u)) return e;
  }

  if (Error e = unescape(rest, Mode::Path, u.path)) return e;
  u.rawPath = std::string(rest);
  return {};
}

std::pair<Url, Error> finish(std::string_view text, Kind kind) {
  Url u;
  std::string_view main = text;
  std::string_view frag;
  bool hasFragment = false;
  if (kind != Kind::RequestTarget) {
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
      main = text.substr(0, hash);
      frag = text.substr(hash + 1);
      hasFragment = true;
    }
  }
  Error err = parseInto(main, kind, u);
  if (!err && hasFragment) {
    if (hasControlByte(frag)) {
      err = reason("invalid control character in URL");
    } else {
      err = unescape(frag, Mode::Fragment, u.fragment);
      u.rawFragment = std::string(frag);
    }
  }
  if (err) return {Url{}, Error::wrap("parse " + quote(text) + ": ", err)};
  return {std::move(u), {}};
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  if (const std::size_t colon = h.rfind(':'); colon != std::string_view::npos &&
                                              validOptionalPort(h.substr(colon)) &&
                                              (h[0] != '[' || h.rfind(']') < colon)) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  const std::size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return "";
  if (!h.empty() && h[0] == '[' && h.rfind(']') > colon) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::requestUri() const {
  std::string out;
  if (!opaque.empty()) {
    out = opaque;
  } else {
    out = rawPath.empty() ? "/" : rawPath;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !rawPath.empty() || user) out += "//";
      if (user) out += rawUserinfo + "@";
      out += host;
    }
    if (!rawPath.empty() && rawPath[0] != '/' && !host.empty()) out += "/";
    out += rawPath;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!rawFragment.empty() || !fragment.empty()) out += "#" + rawFragment;
  return out;
}

std::pair<Url, Error> parseUrl(std::string_view text) { return finish(text, Kind::Reference); }
std::pair<Url, Error> parseAbsoluteUrl(std::string_view text) {
  return finish(text, Kind::Absolute);
}
std::pair<Url, Error> parseRequestTarget(std::string_view text) {
  return finish(text, Kind::RequestTarget);
}

}  // namespace qm::net
