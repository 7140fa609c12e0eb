// The international reachability check: probes a fixed set of foreign services and light
// connectivity endpoints in parallel, gives every failure a short reason code, grades the outcome
// ok / partial / blocked and answers one line ("<grade>|<text>[｜<section>:<entries>]...").
// No state between calls, no connection reuse, IPv4 only, and no log.
#pragma once
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

// ---- Targets ----

// The ten targets. Kinds, paths and order are fixed; hosts and URLs are build configuration
// (`defaultReachTargets`). Ports default to 443; tests move them to free loopback ports.
struct ReachTargets {
  std::array<std::string, 3> pages;       // HTTP GET, status 200 and a body byte required
  std::array<std::string, 2> noSniHosts;  // TLS handshake without server name
  std::array<std::string, 3> light;       // HTTP GET, status 204 or 200
  std::string tlsObservation;             // host:port, handshake with server name
  std::string quicHost;                   // reserved-version QUIC datagram on UDP
  int noSniPort = 443;
  int quicPort = 443;
  // Test hooks: names answered ahead of the system resolver (name → IPv4 literal), and a CA
  // bundle trusted by the HTTP probes instead of the system store. Empty in the build table.
  std::map<std::string, std::string> hosts;
  std::string caFile;
};

// The build's table.
const ReachTargets& defaultReachTargets();

// The targets the bound operations use: the build's table, or in development builds the JSON
// file named by QM_REACH_TARGETS (same fields as ReachTargets; missing fields keep the build's
// values). A file that cannot be read or parsed falls back to the build's table.
ReachTargets activeReachTargets();

// ---- The check ----

enum class ReachMode { full, resume };

// Runs every probe of the mode at once (10 tasks in full mode, 8 in resume mode) and returns
// assembleIntlReachResult of the five sorted lists. Each probe bounds itself, so the call ends
// within about 14 s.
std::string checkInternetReachable(ReachMode mode, const ReachTargets& targets);

// Bound on App.
std::string CheckInternetReachable();
std::string CheckInternetReachableResume();

// ---- Probes ----

// Why a probe step failed, by cause. The socket, resolver, libcurl and OpenSSL layers each fill
// the fields they know; classifyProbeErr picks the reason code from them.
struct ProbeError {
  std::string text;             // readable message (also consulted by the text rules)
  bool nameResolution = false;  // the name did not resolve (or resolving timed out)
  bool timeout = false;         // a time-out or deadline
  bool eof = false;             // end of stream (clean or unexpected)
  int sysErrno = 0;             // errno of the socket layer, 0 when none
  bool certVerify = false;      // certificate verification failed
  bool tlsProtocol = false;     // a TLS record or alert error
};

enum class ProbeStage { connect, tlsHandshake, request, body };

// The reason code of an error at a stage ("dns", "dial", "to", "tob", "nobody", "rst", "eof",
// "cert", "tls", "err"); "" when there is no error.
std::string classifyProbeErr(const std::optional<ProbeError>& e, ProbeStage stage);
bool isConnResetErr(const ProbeError& e);
bool isTLSProtocolErr(const ProbeError& e);

struct ProbeOutcome {
  bool resolved = true;
  bool ok = false;
  std::string reason;  // "" on success
};

struct ProbeOptions {
  const std::map<std::string, std::string>* hosts = nullptr;  // see ReachTargets::hosts
  std::string caFile;
  int port = 443;  // no-SNI and QUIC probes
};

// HTTP GET of `url`: success is status 200 plus one body byte (bodyRequired) or status 204/200.
// Reasons: "err" (no request), classifyProbeErr at request or body stage, "h<status>".
ProbeOutcome probeIntlTarget(const std::string& url, bool bodyRequired,
                             const ProbeOptions& opts = {});
// TLS handshake with host:port, server name set, certificate not verified.
ProbeOutcome probeTLSReachable(const std::string& hostPort, const ProbeOptions& opts = {});
// TLS handshake with port 443 (opts.port) of the host's first IPv4 address, no server name.
ProbeOutcome probeMetaNoSNI(const std::string& host, const ProbeOptions& opts = {});
// One 1200-byte QUIC Initial with a reserved version to UDP 443 (opts.port); any reply counts.
ProbeOutcome probeQUICUDP443(const std::string& host, const ProbeOptions& opts = {});

// The datagram probeQUICUDP443 sends, for the given 8-byte destination connection id.
std::array<unsigned char, 1200> quicVersionProbeDatagram(const std::array<unsigned char, 8>& dcid);

// Resolves `host` to IPv4 addresses (dotted text) within `timeout`; an IPv4 literal and names in
// `hosts` answer at once. Empty and the error when nothing resolved.
std::pair<std::vector<std::string>, std::optional<ProbeError>> resolveIPv4(
    const std::string& host, std::chrono::milliseconds timeout,
    const std::map<std::string, std::string>* hosts = nullptr);

// ---- Result text ----

// The host of a URL (with its port when it has one); the input itself when it does not parse
// or has no host.
std::string shortHost(std::string_view url);

std::string gradeIntlReach(const std::vector<std::string>& reached,
                           const std::vector<std::string>& failed,
                           const std::vector<std::string>& lightOk);

std::string assembleIntlReachResult(const std::vector<std::string>& reached,
                                    const std::vector<std::string>& failed,
                                    const std::vector<std::string>& lightOk,
                                    const std::vector<std::string>& lightFailed,
                                    const std::vector<std::string>& observations);

}  // namespace qm::net
