// Point probes the page cannot make itself: the public address, a node's TCP connect time, a
// website's reachability, reads of the dynamic-configuration mirrors, and the /local/net-probe
// endpoint of the qira://app/ chain. Every probe is stateless, bounded by a time-out, and reports
// failure as a value.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/http.h"

namespace qm::net {

struct ProbeTarget {
  std::string url;
  bool rangeReq = false;  // send "Range: bytes=0-65535"
};

// The official-site mirrors of one service environment: their URLs in order (object storage,
// S3, repository) and what opens their objects. The key and IV are build settings (empty in a
// release build until its deployment sets them); the public key checks the publisher's
// signatures, and while it is empty unsigned objects are read as before.
struct MirrorEnv {
  std::vector<std::string> urls;
  std::string key;        // AES-128 key, 16 characters
  std::string iv;         // CBC initialisation vector, 16 characters
  std::string publicKey;  // base64 of the signing key's SubjectPublicKeyInfo, or ""
};

// Hosts and URLs of the probes: build configuration, in one table.
struct ProbeConfig {
  std::vector<std::string> publicIpServices;  // tried in order
  std::vector<std::string> mirrors;           // the allow-list, compared whole
  // Per environment ("prod", "uat"); its URLs are always on the allow-list.
  std::map<std::string, MirrorEnv> mirrorEnvs;
  std::map<std::string, ProbeTarget> netProbeTargets;
  // Test hooks: names answered ahead of the system resolver (name → IPv4 literal, or
  // "ip:port" to move the port as well), and a CA
  // bundle trusted instead of the system store. Empty in the build table.
  std::map<std::string, std::string> hosts;
  std::string caFile;
};

// The build's table.
const ProbeConfig& defaultProbeConfig();
// The build's table, or in development builds the JSON file named by QM_PROBE_CONFIG over it
// (same field names; `netProbeTargets` maps a key to {url, rangeReq}; `mirrorEnvs` maps an
// environment to {urls, key, iv, publicKey}, each field given replacing the build's. The
// allow-list is `mirrors` when given, else every environment's URLs; an environment's URLs that
// are not on it are left out).
ProbeConfig activeProbeConfig();
// The same over a JSON text.
ProbeConfig probeConfigOver(ProbeConfig base, std::string_view jsonText);

// ---- Official-site mirrors (bound on App) ----
// {"prod": [urls...], "uat": [urls...]}: each environment's mirror URLs, in order.
nlohmann::json mirrorUrlsOf(const ProbeConfig& config);
nlohmann::json GetMirrorUrls();
// {"prod": {key, iv, publicKey}, "uat": {...}}.
nlohmann::json mirrorKeysOf(const ProbeConfig& config);
nlohmann::json GetMirrorKeys();

// ---- Public address ----
std::string getPublicIP(const ProbeConfig& config);
std::string GetPublicIP();  // bound on App: the address, or "unknown"

// ---- Node latency ----
// TCP connect time to host:port in whole milliseconds (at least 1), or -1 (bad input, failure,
// or 1.5 s passed, name resolution included).
std::int64_t MeasureNodeLatency(std::string host, std::int64_t port);

// ---- Website probe ----
// Whether a website probe may go to `host`: at least two non-empty labels, not an IP address,
// and a last label that is neither all digits nor begins with "0x".
bool websiteHostOK(std::string_view host);
// {ok, status} after a request; {ok: false, error: "not_allowed" | "timeout" | "network"}.
nlohmann::json probeWebsite(const std::string& url, const ProbeConfig& config);
nlohmann::json ProbeWebsite(std::string url);

// ---- Mirror fetch ----
// {status, body} (any status); {error: "not_allowed" | "timeout" | "network" | "too_large"}.
nlohmann::json fetchDynamicConfigMirror(const std::string& url, const ProbeConfig& config);
nlohmann::json FetchDynamicConfigMirror(std::string url);

// ---- Net-probe endpoint ----
struct NetProbeResult {
  std::string target;
  std::int64_t code = 0;
  std::int64_t sizeBytes = 0;
  std::int64_t latencyMs = 0;
  // One JSON object, keys in the order target, code, sizeBytes, latencyMs, and a newline.
  std::string toJson() const;
};

// One GET of the target through the shared net-probe client.
NetProbeResult probeOnce(const ProbeTarget& target, const ProbeConfig& config);
// The response to one /local/net-probe request.
shell::HttpResponse handleNetProbe(const shell::HttpRequest& req, const ProbeConfig& config);
// The chain's "net-probe" stage: requests whose path is exactly "/local/net-probe" are answered
// here; everything else goes on.
shell::Middleware netProbeRouter(ProbeConfig config);

// The first value of query parameter `name` in a raw query, decoded ("" when absent).
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace qm::net
