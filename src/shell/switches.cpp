/*
 * Parses the shell's command line and classifies addresses by origin. originOf is the base:
 * browserUrlAllowed reduces an address to its origin before judging it, and the --dev-url switch
 * does the same before storing one. Both use the same loopback test, which has an effect only when
 * QM_DEVELOPMENT is set. Nothing here keeps state between calls.
 */
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace qm::shell {

std::string originOf(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("https://")) {
    scheme = "https";
  } else if (url.starts_with("http://")) {
    scheme = "http";
  } else {
    return "";
  }
  std::string_view rest = url.substr(scheme.size() + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return "";
  for (char c : authority) {
    if (c <= ' ' || c == '\\' || static_cast<unsigned char>(c) >= 0x7f) return "";
  }
  return std::string(scheme) + "://" + std::string(authority);
}

namespace {
bool isLoopbackOrigin(std::string_view origin) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin == host) return true;
    if (origin.starts_with(host) && origin.size() > host.size() && origin[host.size()] == ':')
      return true;
  }
  return false;
}
}  // namespace

bool browserUrlAllowed(std::string_view url) {
  std::string origin = originOf(url);
  if (origin.empty()) return false;
  if (origin.starts_with("https://")) return true;
#if QM_DEVELOPMENT
  return isLoopbackOrigin(origin);
#else
  (void)isLoopbackOrigin;
  return false;
#endif
}

void parseDevelopmentSwitches(const std::vector<std::string>& args, Options& options) {
#if QM_DEVELOPMENT
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--automation") {
      options.automation = true;
    } else if (a == "--dev-url" || a.starts_with("--dev-url=")) {
      // "--dev-url=" is 10 characters long. The two-word form consumes the next argument; without
      // one, url is empty, has no origin and leaves devUrl unchanged.
      std::string url = a == "--dev-url" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(10);
      // Only a development server on this machine gets the bridge.
      if (isLoopbackOrigin(originOf(url))) options.devUrl = url;
    } else if (a == "--dev-chain-port" && i + 1 < args.size()) {
      // atoi gives 0 for text without a leading number, which the range check drops, so
      // devChainPort keeps its earlier value.
      int port = std::atoi(args[++i].c_str());
      if (port > 0 && port < 65536) options.devChainPort = port;
    }
  }
#else
  (void)args;
  (void)options;
#endif
}

bool startMinimizedRequested(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--minimized") return true;
  }
  return false;
}

}  // namespace qm::shell
