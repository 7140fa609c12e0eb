/*
 * Checks whether a set of international services can be reached and condenses the outcome into one
 * line of text. The two entry points pick a mode and fetch the active targets;
 * checkInternetReachable then builds one task per probe, runs the tasks in parallel and lets them
 * append to mutex-guarded lists. Once the threads are joined, the lists are sorted, graded and
 * assembled into a verdict, a "|" and the details. The classification functions turn a probe error
 * and its stage into the short reason codes.
 */
#include "net/reachability.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "logs/logs.h"
#include "net/url.h"

namespace qm::net {

// ---- Targets ----

const ReachTargets& defaultReachTargets() {
  // Built once on first use, with thread-safe initialisation, and shared by reference from then
  // on.
  static const ReachTargets targets{
      .pages = {"https://www.google.com/", "https://www.youtube.com/favicon.ico",
                "https://www.instagram.com/favicon.ico"},
      .noSniHosts = {"www.instagram.com", "static.whatsapp.net"},
      .light = {"https://cp.cloudflare.com/generate_204", "https://www.gstatic.com/generate_204",
                "https://www.google.com/generate_204"},
      .tlsObservation = "g.whatsapp.net:443",
      .quicHost = "www.google.com",
  };
  return targets;
}

namespace {

// A list of any other length than N is ignored as a whole, while a non-string element only leaves
// its own slot at the default. The contains test must come first, because indexing a const json
// object with an absent key is undefined.
template <std::size_t N>
void readList(const nlohmann::json& j, const char* key, std::array<std::string, N>& out) {
  if (!j.contains(key) || !j[key].is_array() || j[key].size() != N) return;
  for (std::size_t i = 0; i < N; ++i) {
    if (j[key][i].is_string()) out[i] = j[key][i].get<std::string>();
  }
}

void readText(const nlohmann::json& j, const char* key, std::string& out) {
  if (j.contains(key) && j[key].is_string()) out = j[key].get<std::string>();
}

void readPort(const nlohmann::json& j, const char* key, int& out) {
  if (j.contains(key) && j[key].is_number_integer()) {
    int v = j[key].get<int>();
    // Ports 1 to 65535 are taken; 0, negatives and 65536 leave the default in place.
    if (v > 0 && v < 65536) out = v;
  }
}

}  // namespace

ReachTargets activeReachTargets() {
  // A copy, so the overrides below never touch the shared defaults.
  ReachTargets t = defaultReachTargets();
#if QM_DEVELOPMENT
  const char* path = std::getenv("QM_REACH_TARGETS");
  if (path == nullptr || *path == '\0') return t;
  std::ifstream in(path);
  // With exceptions off, malformed input gives a discarded value, which fails the object test
  // below and leaves the defaults standing.
  auto j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return t;
  readList(j, "pages", t.pages);
  readList(j, "noSniHosts", t.noSniHosts);
  readList(j, "light", t.light);
  readText(j, "tlsObservation", t.tlsObservation);
  readText(j, "quicHost", t.quicHost);
  readPort(j, "noSniPort", t.noSniPort);
  readPort(j, "quicPort", t.quicPort);
  readText(j, "caFile", t.caFile);
  if (j.contains("hosts") && j["hosts"].is_object()) {
    // Entries are merged by name: an address for a name already in the map replaces the old one.
    for (const auto& [name, addr] : j["hosts"].items()) {
      if (addr.is_string()) t.hosts[name] = addr.get<std::string>();
    }
  }
#endif
  return t;
}

// ---- Reason codes ----

namespace {

// One cause per error, picked in the order of the rules below; each cause has its code per stage.
enum class Cause { resolve, timeout, eof, reset, cert, tls, other };

struct CauseCodes {
  Cause cause;
  const char* connect;
  const char* tlsHandshake;
  const char* request;
  const char* body;
};

// The whole mapping from cause and stage to reason code. At the connect stage everything but a
// resolution failure is "dial"; in the body a time-out or reset is "tob" and an end of stream
// "nobody".
constexpr CauseCodes kReasonTable[] = {
    {Cause::resolve, "dns", "dns", "dns", "dns"},  {Cause::timeout, "dial", "to", "to", "tob"},
    {Cause::eof, "dial", "eof", "eof", "nobody"},  {Cause::reset, "dial", "rst", "rst", "tob"},
    {Cause::cert, "dial", "cert", "cert", "cert"}, {Cause::tls, "dial", "tls", "tls", "tls"},
    {Cause::other, "dial", "err", "err", "err"},
};

// Rule order: resolution, time-out, end of stream in the body, reset, end of stream,
// certificate, TLS protocol, anything else.
Cause causeOf(const ProbeError& e, ProbeStage stage) {
  if (e.nameResolution) return Cause::resolve;
  if (e.timeout) return Cause::timeout;
  // Tested before the reset rule, so an error in the body that carries both signs becomes
  // "nobody"; at the request stage the same error becomes "rst".
  if (stage == ProbeStage::body && e.eof) return Cause::eof;
  if (isConnResetErr(e)) return Cause::reset;
  if (e.eof) return Cause::eof;
  if (e.certVerify) return Cause::cert;
  if (isTLSProtocolErr(e)) return Cause::tls;
  return Cause::other;
}

}  // namespace

// The errno decides when it is ECONNRESET; otherwise the text is searched in lower case, so
// "Connection reset by peer" matches too.
bool isConnResetErr(const ProbeError& e) {
  if (e.sysErrno == ECONNRESET) return true;
  std::string lower = e.text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("connection reset") != std::string::npos ||
         lower.find("forcibly closed") != std::string::npos;
}

// Unlike the reset test, the text search here is case-sensitive.
bool isTLSProtocolErr(const ProbeError& e) {
  return e.tlsProtocol || e.text.find("tls:") != std::string::npos ||
         e.text.find("remote error:") != std::string::npos;
}

// No error gives an empty string. Otherwise the cause selects the row and the stage the column: a
// time-out is "dial" while connecting, "to" in the handshake or request, and "tob" in the body.
std::string classifyProbeErr(const std::optional<ProbeError>& e, ProbeStage stage) {
  if (!e) return "";
  Cause c = causeOf(*e, stage);
  for (const auto& row : kReasonTable) {
    if (row.cause != c) continue;
    switch (stage) {
      case ProbeStage::connect:
        return row.connect;
      case ProbeStage::tlsHandshake:
        return row.tlsHandshake;
      case ProbeStage::request:
        return row.request;
      case ProbeStage::body:
        return row.body;
    }
  }
  return "err";
}

// ---- Result text ----

std::string shortHost(std::string_view url) {
  auto [u, err] = parseUrl(url);
  if (err || u.host.empty()) return std::string(url);
  return u.host;
}

namespace {

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

// The host part of host:port (the whole text when it does not split).
std::string hostOfHostPort(const std::string& hostPort) {
  // The leading "//" marks the text as an authority without a scheme, so "g.whatsapp.net:443"
  // yields "g.whatsapp.net".
  auto [u, err] = parseUrl("//" + hostPort);
  if (err || u.host.empty()) return hostPort;
  return u.hostname();
}

}  // namespace

// "ok" needs at least one service reached and none failed. "blocked" needs no service reached and
// no light endpoint answering; everything else is "partial". With a(to) failed, nothing reached
// and b answering, the text is "partial|", a(to) as the failure, then b as the only light endpoint
// that works.
std::string gradeIntlReach(const std::vector<std::string>& reached,
                           const std::vector<std::string>& failed,
                           const std::vector<std::string>& lightOk) {
  if (!(reached.empty() && failed.empty()) && failed.empty()) {
    return "ok|實際服務全可達：" + joinComma(reached);
  }
  if (reached.empty() && lightOk.empty()) return "blocked|實際服務+連通端點全滅";
  std::string out = "partial|部分國際服務打不開（" + joinComma(failed) + "）";
  if (!reached.empty()) {
    out += "；可達：" + joinComma(reached);
  } else if (!lightOk.empty()) {
    out += "；僅輕量連通端點通（" + joinComma(lightOk) + "）";
  }
  return out;
}

std::string assembleIntlReachResult(const std::vector<std::string>& reached,
                                    const std::vector<std::string>& failed,
                                    const std::vector<std::string>& lightOk,
                                    const std::vector<std::string>& lightFailed,
                                    const std::vector<std::string>& observations) {
  std::string out = gradeIntlReach(reached, failed, lightOk);
  // Only the blocked verdict lacks the failed names; the partial text already holds them.
  if (out.starts_with("blocked|") && !failed.empty()) out += "｜全滅:" + joinComma(failed);
  if (lightOk.empty() && !lightFailed.empty()) out += "｜輕量:" + joinComma(lightFailed);
  if (!observations.empty()) out += "｜觀測:" + joinComma(observations);
  return out;
}

// ---- The check ----

namespace {

struct ResultLists {
  std::mutex mu;  // guards every append to the five lists
  std::vector<std::string> reached, failed, lightOk, lightFailed, observations;

  void add(std::vector<std::string>& list, std::string entry) {
    std::lock_guard lock(mu);
    list.push_back(std::move(entry));
  }
};

std::string withReason(const std::string& entry, const ProbeOutcome& o) {
  return o.ok ? entry : entry + "(" + o.reason + ")";
}

}  // namespace

// Blocks until every probe has ended. The tasks hold references to the targets, options and lists,
// which is sound only because the threads are joined before this function returns.
std::string checkInternetReachable(ReachMode mode, const ReachTargets& targets) {
  ResultLists lists;
  ProbeOptions http{.hosts = &targets.hosts, .caFile = targets.caFile};
  ProbeOptions noSni{.hosts = &targets.hosts, .port = targets.noSniPort};
  ProbeOptions quic{.hosts = &targets.hosts, .port = targets.quicPort};

  std::vector<std::function<void()>> tasks;
  // Real-service pages need a body byte; light endpoints only a status.
  auto httpTask = [&](const std::string& url, bool bodyRequired, std::vector<std::string>& okList,
                      std::vector<std::string>& failList) {
    // The lists are captured as pointers because okList and failList are parameters that end with
    // this call, while the task runs later.
    tasks.emplace_back([&, url, bodyRequired, ok = &okList, fail = &failList] {
      auto o = probeIntlTarget(url, bodyRequired, http);
      lists.add(o.ok ? *ok : *fail, withReason(shortHost(url), o));
    });
  };
  for (const auto& url : targets.pages) httpTask(url, true, lists.reached, lists.failed);
  for (const auto& host : targets.noSniHosts) {
    tasks.emplace_back([&, host] {
      auto o = probeMetaNoSNI(host, noSni);
      std::string entry = shortHost(host) + "(no-sni)";
      // An unresolved name goes to the observations, so it counts neither as reached nor as failed
      // in the grade.
      if (!o.resolved) {
        lists.add(lists.observations, entry + ":dns");
      } else if (o.ok) {
        lists.add(lists.reached, entry);
      } else {
        lists.add(lists.failed, withReason(entry, o));
      }
    });
  }
  for (const auto& url : targets.light) httpTask(url, false, lists.lightOk, lists.lightFailed);
  // Both extra probes write only to the observations, so the verdict follows the same rules in
  // either mode.
  if (mode == ReachMode::full) {
    tasks.emplace_back([&] {
      ProbeOptions opts{.hosts = &targets.hosts};
      auto o = probeTLSReachable(targets.tlsObservation, opts);
      std::string host = hostOfHostPort(targets.tlsObservation);
      // A completed handshake is the outcome marked as unexpected; a failure is noted as n/a with
      // its reason.
      lists.add(lists.observations,
                o.ok ? host + ":tls=handshake-unexpected" : host + ":tls=n/a(" + o.reason + ")");
    });
    tasks.emplace_back([&] {
      auto o = probeQUICUDP443(targets.quicHost, quic);
      lists.add(lists.observations,
                shortHost(targets.quicHost) + ":udp443=" + (o.ok ? std::string("resp") : o.reason));
    });
  }

  {
    std::vector<std::jthread> running;
    // Reserving up front keeps the vector from reallocating while threads start.
    running.reserve(tasks.size());
    for (auto& t : tasks) {
      // Refers to the element in tasks, which must not grow from here on.
      auto guarded = [&t] { logs::runGuarded("reach-probe", t); };
      try {
        running.emplace_back(guarded);
      } catch (const std::system_error&) {
        guarded();  // no task to spare: this probe runs here, still within its own bounds
      }
    }
  }  // every task joined here

  // Threads finish in varying order; sorting makes equal outcomes give equal text. No lock is
  // needed, as no task is running any more.
  for (auto* list :
       {&lists.reached, &lists.failed, &lists.lightOk, &lists.lightFailed, &lists.observations}) {
    std::sort(list->begin(), list->end());
  }
  return assembleIntlReachResult(lists.reached, lists.failed, lists.lightOk, lists.lightFailed,
                                 lists.observations);
}

std::string CheckInternetReachable() {
  return checkInternetReachable(ReachMode::full, activeReachTargets());
}

std::string CheckInternetReachableResume() {
  return checkInternetReachable(ReachMode::resume, activeReachTargets());
}

}  // namespace qm::net
