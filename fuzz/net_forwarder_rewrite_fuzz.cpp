// The forwarder's request rewrite fed arbitrary targets and headers: it must never crash, never
// produce a URL with a control character or space, and never let CR, LF or NUL into a header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/forwarder.h"
#include "net/upstream.h"

namespace {

bool clean(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  // Layout: base path \x01 target \x01 name \x02 value \x01 name \x02 value ...
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto next = [&](char sep) {
    auto p = in.find(sep);
    std::string_view part = in.substr(0, p);
    in = p == std::string_view::npos ? std::string_view{} : in.substr(p + 1);
    return std::string(part);
  };
  std::string basePath = next('\x01');
  shell::HttpRequest req;
  req.method = "GET";
  req.target = "/api/" + next('\x01');
  while (!in.empty()) {
    std::string field = next('\x01');
    auto eq = field.find('\x02');
    req.headers.emplace_back(field.substr(0, eq),
                             eq == std::string::npos ? "" : field.substr(eq + 1));
  }
  auto [base, berr] = net::newUpstreamFrom("https://api.example.test/" + basePath);
  if (berr) return 0;
  auto [out, err] = net::rewriteRequest(base, req);
  if (err) return 0;
  for (unsigned char c : out.url)
    if (c <= ' ' || c == 0x7f) std::abort();
  if (!out.url.starts_with("https://api.example.test/")) std::abort();
  if (!clean(out.host)) std::abort();
  for (const auto& [k, v] : out.headers) {
    if (!clean(k) || !clean(v) || k.empty() || k.find(':') != std::string::npos) std::abort();
  }
  return 0;
}
