/*
 * Measures what the machine can reach, using libcurl: its public address, the connect time to a
 * node, whether a website answers, the text of a listed mirror, and the timed fetches behind
 * /local/net-probe. Entry points such as GetPublicIP load the active ProbeConfig and pass it to a
 * function that takes it as an argument. That config also lists the mirrors and net-probe targets
 * that may be fetched. Apart from the latency check, transfers are set up by Common::apply and
 * collect into a Body with a byte limit; reaching the limit ends the transfer, so callers read
 * overLimit together with curl's result.
 */
#include "net/probes.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/text.h"
#include "net/curl_util.h"
#include "net/url.h"

namespace qm::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bounds of each probe.
constexpr milliseconds kPublicIpTimeout{5000};  // dial, and each request
// Like the other time-outs here, this is set both for connecting and for the whole transfer, so a
// slow connect leaves less time for the answer.
constexpr milliseconds kLatencyTimeout{1500};
constexpr milliseconds kWebsiteTimeout{3000};
constexpr milliseconds kMirrorTimeout{7000};
constexpr milliseconds kNetProbeTimeout{8000};
constexpr std::size_t kPublicIpBodyLimit = 1024;   // an address is far shorter
constexpr std::size_t kMirrorLimit = 65536;        // one more byte tells "too_large"
// Equal to the size of the range "bytes=0-65535" that some targets ask for, so a server that
// honours the range stays just within the limit.
constexpr std::size_t kNetProbeBodyLimit = 65536;

constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

// The clients that keep connections between calls.
EasyPool& mirrorPool() {
  static auto* p = new EasyPool(4);  // kept for the life of the process
  return *p;
}
// Never deleted, like mirrorPool, so a probe still running while the process exits does not find
// its pool destroyed.
EasyPool& netProbePool() {
  static auto* p = new EasyPool(8);
  return *p;
}

// What one transfer leaves behind. Curl's callbacks write to it through a raw pointer, so it has
// to outlive curl_easy_perform.
struct Body {
  std::string bytes;
  std::size_t limit = 0;  // stop after this many bytes
  bool overLimit = false;
  // The default value means that no header block has ended yet.
  Clock::time_point headersAt{};
};

// Curl's write callback. With a limit of 65536 and 65000 bytes held, a block of 1000 has room for
// 536: those are kept, the rest is dropped and the transfer ends with CURLE_WRITE_ERROR. A body of
// exactly the limit is not over it.
size_t collect(char* data, size_t size, size_t n, void* self) {
  auto* b = static_cast<Body*>(self);
  std::size_t len = size * n;
  // Cannot wrap below zero, because bytes is never filled beyond limit.
  std::size_t room = b->limit - b->bytes.size();
  if (len > room) {
    b->bytes.append(data, room);
    b->overLimit = true;
    return 0;  // enough read: ends the transfer
  }
  b->bytes.append(data, len);
  return len;
}

size_t noteHeaders(char* data, size_t size, size_t n, void* self) {
  // The blank line after a header block: the last one seen is the final response's.
  if (size * n <= 2 && (data[0] == '\r' || data[0] == '\n'))
    static_cast<Body*>(self)->headersAt = Clock::now();
  // Curl treats any other count than the one it passed in as a failure and would abort the
  // transfer.
  return size * n;
}

// The curl options every probe shares: the test hooks, signals off, http(s) only.
struct Common {
  // Both lists are owned here, while curl only keeps pointers to them, so a Common has to live
  // until the transfer is over.
  curl_slist* connectTo = nullptr;
  curl_slist* headers = nullptr;
  ~Common() {
    curl_slist_free_all(connectTo);
    curl_slist_free_all(headers);
  }
  void apply(CURL* c, const std::string& url, const ProbeConfig& cfg, milliseconds timeout) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its time-outs, which does not work well in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);  // a lookup past the time-out is not waited for
    // Without these two limits a URL or a redirect could lead curl to its other protocols, such as
    // local files.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (!cfg.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cfg.caFile.c_str());
    for (const auto& [name, ip] : cfg.hosts) {
      // "ip" alone keeps the port; "ip:port" moves it too.
      std::string entry = name + "::" + ip + (ip.find(':') == std::string::npos ? ":" : "");
      // On failure the append returns null and leaves the old list as it was, so the list is
      // replaced only on success and is still freed in the end.
      if (curl_slist* n = curl_slist_append(connectTo, entry.c_str())) connectTo = n;
    }
    if (connectTo != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);
  }
  // Call it once per header line. The whole list is set again each time, which also covers the
  // first call, when the list comes into being.
  void header(CURL* c, const std::string& line) {
    if (curl_slist* n = curl_slist_append(headers, line.c_str())) headers = n;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  }
};

// Callers see just two causes: lookup, connect and TLS failures all come out as "network".
std::string netErrReason(CURLcode rc) {
  return rc == CURLE_OPERATION_TIMEDOUT ? "timeout" : "network";
}

// Works on a copy because inet_pton needs a terminated string. Sixteen bytes hold either kind of
// address. A zone such as "%en0" is cut off first, since inet_pton does not accept it.
bool isIpAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  auto pct = s.find('%');  // an IPv6 zone
  return ::inet_pton(AF_INET6, s.substr(0, pct).c_str(), buf) == 1;
}

// Gives 0 when no response arrived, and the last response's code after redirects.
long responseCode(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a form-encoded name or value: "+" becomes a space and "%2F" becomes 2 * 16 + 15 = 47, a
// slash. A percent sign without two hex digits after it is kept as written, so "100%" and "%2G"
// come out unchanged.
std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// ---- Configuration ----

#ifndef QM_MIRROR_KEY_PROD
#define QM_MIRROR_KEY_PROD ""
// A build that sets these has to define all six: only the first is tested, so defining that one
// alone would leave the others unknown.
#define QM_MIRROR_IV_PROD ""
#define QM_MIRROR_PUBKEY_PROD ""
#define QM_MIRROR_KEY_UAT ""
#define QM_MIRROR_IV_UAT ""
#define QM_MIRROR_PUBKEY_UAT ""
#endif

// Built on first use and then shared, so callers that want changes work on a copy.
const ProbeConfig& defaultProbeConfig() {
  static const ProbeConfig config = [] {
    ProbeConfig c;
    c.publicIpServices = {"https://checkip.amazonaws.com/", "https://api.ipify.org/",
                          "https://ifconfig.me/ip"};
    c.mirrorEnvs["uat"] = {
        {
            "https://qiramorvik-uat.oss-cn-beijing.aliyuncs.com/VABCP",
            "https://qiramorvik-uat.s3.ap-east-1.amazonaws.com/VABCP",
            "https://gitlab.com/api/v4/projects/48213377/repository/files/VABCP/raw?ref=uat",
        },
        QM_MIRROR_KEY_UAT, QM_MIRROR_IV_UAT, QM_MIRROR_PUBKEY_UAT};
    c.mirrorEnvs["prod"] = {
        {
            "https://qiramorvik-prod.oss-cn-beijing.aliyuncs.com/VABCP",
            "https://qiramorvik-prod.s3.ap-east-1.amazonaws.com/VABCP",
            "https://gitlab.com/api/v4/projects/48213377/repository/files/VABCP/raw?ref=master",
        },
        QM_MIRROR_KEY_PROD, QM_MIRROR_IV_PROD, QM_MIRROR_PUBKEY_PROD};
    // The flat list is what the mirror fetch checks against, so each environment's URLs have to be
    // in it as well.
    for (const char* env : {"uat", "prod"})
      for (const auto& url : c.mirrorEnvs[env].urls) c.mirrors.push_back(url);
    // The keys are the names a page may pass as target. The flag asks for only the first part of
    // the resource and is set for the last entry alone.
    c.netProbeTargets = {
        {"google", {"https://www.google.com/", false}},
        {"youtube", {"https://www.youtube.com/", false}},
        {"x", {"https://x.com/", false}},
        {"github", {"https://github.com/", false}},
        {"reddit", {"https://www.reddit.com/", false}},
        {"googlevideo", {"https://redirector.googlevideo.com/generate_204", false}},
        {"gvt1", {"https://redirector.gvt1.com/edgedl/", false}},
        {"iytimg", {"https://i.ytimg.com/vi/dQw4w9WgXcQ/default.jpg", false}},
        {"youtubeiapi", {"https://youtubei.googleapis.com/youtubei/v1/", false}},
        {"video_playable", {"https://i.ytimg.com/vi/dQw4w9WgXcQ/maxresdefault.jpg", true}},
    };
    return c;
  }();
  return config;
}

// Lays a JSON text over a config. Text that does not parse gives a value that is not an object, so
// the config comes back unchanged; a key that is absent or of another type leaves its field as it
// was.
ProbeConfig probeConfigOver(ProbeConfig c, std::string_view jsonText) {
  auto j = nlohmann::json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return c;
  // Replaces the whole list rather than adding to it and skips elements that are not strings. It
  // returns true even for an empty array, which is how a list can be emptied.
  auto list = [](const nlohmann::json& from, const char* key, std::vector<std::string>& out) {
    if (!from.contains(key) || !from[key].is_array()) return false;
    out.clear();
    for (const auto& v : from[key])
      if (v.is_string()) out.push_back(v.get<std::string>());
    return true;
  };
  auto text = [](const nlohmann::json& from, const char* key, std::string& out) {
    if (from.contains(key) && from[key].is_string()) out = from[key].get<std::string>();
  };
  list(j, "publicIpServices", c.publicIpServices);
  bool urlsGiven = false;
  if (j.contains("mirrorEnvs") && j["mirrorEnvs"].is_object()) {
    for (const auto& [env, m] : j["mirrorEnvs"].items()) {
      if (!m.is_object()) continue;
      // Creates the environment when the name is new, so the text can add some as well as change
      // the known ones.
      MirrorEnv& e = c.mirrorEnvs[env];
      // The call stands before the "or" so that it runs for each environment; the other way round
      // it would be skipped after the first hit.
      urlsGiven = list(m, "urls", e.urls) || urlsGiven;
      text(m, "key", e.key);
      text(m, "iv", e.iv);
      text(m, "publicKey", e.publicKey);
    }
  }
  // A given mirrors list is used as it stands. Without one, it is rebuilt when some environment
  // got new URLs, as those would otherwise be refused by the fetch.
  if (!list(j, "mirrors", c.mirrors) && urlsGiven) {
    c.mirrors.clear();
    for (const auto& [env, e] : c.mirrorEnvs)
      for (const auto& url : e.urls) c.mirrors.push_back(url);
  }
  // With mirrors [A] and an environment listing [A, B], B is removed here, so the page is not
  // offered a URL that the fetch would turn down.
  for (auto& [env, e] : c.mirrorEnvs) {
    std::erase_if(e.urls, [&](const std::string& url) {
      return std::find(c.mirrors.begin(), c.mirrors.end(), url) == c.mirrors.end();
    });
  }
  if (j.contains("netProbeTargets") && j["netProbeTargets"].is_object()) {
    // Targets are merged by name: the same name replaces the built-in entry, and the others stay.
    for (const auto& [key, t] : j["netProbeTargets"].items()) {
      if (!t.is_object() || !t.contains("url") || !t["url"].is_string()) continue;
      c.netProbeTargets[key] = {t["url"].get<std::string>(), t.value("rangeReq", false)};
    }
  }
  if (j.contains("hosts") && j["hosts"].is_object()) {
    for (const auto& [name, addr] : j["hosts"].items())
      if (addr.is_string()) c.hosts[name] = addr.get<std::string>();
  }
  text(j, "caFile", c.caFile);
  return c;
}

ProbeConfig activeProbeConfig() {
#if QM_DEVELOPMENT
  // Looked up on each call, so an edited file takes effect at the next probe. A file that cannot
  // be read gives empty text, which leaves the defaults.
  const char* path = std::getenv("QM_PROBE_CONFIG");
  if (path != nullptr && *path != '\0') {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return probeConfigOver(defaultProbeConfig(), ss.str());
  }
#endif
  return defaultProbeConfig();
}

// ---- Official-site mirrors ----

nlohmann::json mirrorUrlsOf(const ProbeConfig& config) {
  // Starting from an object makes a config without environments come out as {} and not as null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [env, e] : config.mirrorEnvs) out[env] = e.urls;
  return out;
}

nlohmann::json GetMirrorUrls() { return mirrorUrlsOf(activeProbeConfig()); }

nlohmann::json mirrorKeysOf(const ProbeConfig& config) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [env, e] : config.mirrorEnvs)
    out[env] = {{"key", e.key}, {"iv", e.iv}, {"publicKey", e.publicKey}};
  return out;
}

nlohmann::json GetMirrorKeys() { return mirrorKeysOf(activeProbeConfig()); }

// ---- Public address ----

std::string getPublicIP(const ProbeConfig& config) {
  curlGlobalInit();
  // Services are tried in order and the first usable answer wins. With three services that all
  // time out, the call takes up to 15 seconds.
  for (const std::string& service : config.publicIpServices) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
    if (!c) continue;
    Common common;
    common.apply(c.get(), service, config, kPublicIpTimeout);
    // A new Body for each service, so bytes from a failed attempt do not mix with the next answer.
    Body body{.limit = kPublicIpBodyLimit};
    curl_easy_setopt(c.get(), CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(c.get(), CURLOPT_FORBID_REUSE, 1L);  // keep-alive off
    curl_easy_setopt(c.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(c.get());
    // A reply over the limit also ends here, because cutting it off makes curl report a write
    // error.
    if (rc != CURLE_OK || responseCode(c.get()) != 200) continue;
    std::string_view text = trimSpace(body.bytes);
    // A 200 is not enough: a sign-in page or other text in place of an address is passed over.
    if (!text.empty() && isIpAddress(text)) return std::string(text);
  }
  return "unknown";
}

std::string GetPublicIP() { return getPublicIP(activeProbeConfig()); }

// ---- Node latency ----

std::int64_t MeasureNodeLatency(std::string hostIn, std::int64_t port) {
  std::string host(trimSpace(hostIn));
  // Bad input and failed connects both give -1, so the caller cannot tell them apart by the
  // result.
  if (host.empty() || port < 1 || port > 65535) return -1;
  // The host becomes part of a URL: only the characters of names and address literals.
  for (char ch : host) {
    // Leaves out characters such as "/", "@", "?" and "#", which could change which host or port
    // the URL names.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && std::string_view(".-_:%").find(ch) ==
                                                             std::string_view::npos)
      return -1;
  }
  std::string authority;
  // A colon can only belong to an IPv6 literal here, as the port is passed separately. It goes
  // into brackets, and the percent sign before a zone has to be written as %25 inside a URL.
  if (host.find(':') != std::string::npos) {
    std::string h;
    for (char ch : host) h += ch == '%' ? std::string("%25") : std::string(1, ch);
    authority = "[" + h + "]";
  } else if (host.find('%') != std::string::npos) {
    // Outside an IPv6 literal a percent sign would be read as the start of an escape and change
    // the name.
    return -1;
  } else {
    authority = host;
  }
  curlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
  if (!c) return -1;
  const std::string url = "http://" + authority + ":" + std::to_string(port) + "/";
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // Connects and stops there: no HTTP request is sent, so the node need not speak HTTP. The time
  // measured includes the name lookup when host is a name.
  curl_easy_setopt(c.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "");  // the node itself, never a proxy
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kLatencyTimeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(kLatencyTimeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c.get(), CURLOPT_FORBID_REUSE, 1L);
  const auto start = Clock::now();
  CURLcode rc = curl_easy_perform(c.get());
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  if (rc != CURLE_OK) return -1;
  // Whole milliseconds are cut down, so a connect of 0.4 ms gives 0; it is raised to 1 to keep
  // successes positive.
  return std::max<std::int64_t>(took, 1);
}

// ---- Website probe ----

bool websiteHostOK(std::string_view host) {
  // Accepts names of two or more labels only. The checks below also catch addresses in short or
  // hex notation, which isIpAddress does not recognise.
  if (host.empty() || isIpAddress(host)) return false;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the name.
    labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Refuses single names such as "localhost"; the loop after it refuses doubled, leading and
  // trailing dots, which give an empty label.
  if (labels.size() < 2) return false;
  for (auto l : labels)
    if (l.empty()) return false;
  std::string last;
  for (char ch : labels.back()) last += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A last label of digits or with a leading "0x" marks a number form of an address: "10.1" has
  // two labels but is refused for its final "1".
  if (last.starts_with("0x")) return false;
  return !std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

nlohmann::json probeWebsite(const std::string& url, const ProbeConfig& config) {
  const nlohmann::json notAllowed = {{"ok", false}, {"error", "not_allowed"}};
  auto [u, err] = parseAbsoluteUrl(url);
  // Lets through only https, a host name and the path "/". The bare "?" and "#" need checks of
  // their own, as the query or fragment after them is empty.
  if (err || u.scheme != "https" || u.user || !u.rawUserinfo.empty() || !u.port().empty() ||
      u.path != "/" || !u.rawQuery.empty() || u.forceQuery || !u.rawFragment.empty() ||
      url.find('#') != std::string::npos || !u.opaque.empty() || !websiteHostOK(u.hostname()))
    return notAllowed;

  auto lease = mirrorPool().take();
  if (!lease) return {{"ok", false}, {"error", "network"}};
  CURL* c = lease->easy;
  Common common;
  common.apply(c, url, config, kWebsiteTimeout);
  // With a limit of 0 the first body byte ends the transfer, so the resulting write error counts
  // as an answer below.
  Body body{.limit = 0};  // the body stays unread
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = responseCode(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.overLimit))
    return {{"ok", false}, {"error", netErrReason(rc)}};
  // Anything under 500 shows that the site is reachable: a 404 gives ok true, a 503 gives ok false
  // with its status. Redirects are not followed, so a 301 is reported as such.
  return {{"ok", status < 500}, {"status", status}};
}

nlohmann::json ProbeWebsite(std::string url) { return probeWebsite(url, activeProbeConfig()); }

// ---- Mirror fetch ----

nlohmann::json fetchDynamicConfigMirror(const std::string& url, const ProbeConfig& config) {
  // Compared as whole strings, so another spelling of a listed URL is refused.
  if (std::find(config.mirrors.begin(), config.mirrors.end(), url) == config.mirrors.end())
    return {{"error", "not_allowed"}};
  auto lease = mirrorPool().take();
  if (!lease) return {{"error", "network"}};
  CURL* c = lease->easy;
  Common common;
  common.apply(c, url, config, kMirrorTimeout);
  Body body{.limit = kMirrorLimit};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  // Has to come before the test of rc: going over the limit also makes curl fail, and the result
  // would otherwise read "network". A body of 65536 bytes passes, one more byte does not.
  if (body.overLimit) return {{"error", "too_large"}};
  if (rc != CURLE_OK) return {{"error", netErrReason(rc)}};
  // The page shows the text; keep it valid UTF-8.
  return {{"status", responseCode(c)}, {"body", utf8Sanitize(body.bytes)}};
}

nlohmann::json FetchDynamicConfigMirror(std::string url) {
  return fetchDynamicConfigMirror(url, activeProbeConfig());
}

// ---- Net-probe endpoint ----

std::string NetProbeResult::toJson() const {
  // The ordered type writes the fields in the order they are added; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j;
  j["target"] = target;
  j["code"] = code;
  j["sizeBytes"] = sizeBytes;
  j["latencyMs"] = latencyMs;
  // The target may hold any bytes from the query. Invalid UTF-8 is replaced, where the default
  // setting would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

NetProbeResult probeOnce(const ProbeTarget& target, const ProbeConfig& config) {
  NetProbeResult r;
  auto [u, err] = parseAbsoluteUrl(target.url);
  // Returns the default result without taking a handle from the pool.
  if (err || (u.scheme != "http" && u.scheme != "https") || u.hostname().empty()) return r;
  auto lease = netProbePool().take();
  if (!lease) return r;
  CURL* c = lease->easy;
  Common common;
  common.apply(c, target.url, config, kNetProbeTimeout);
  // Follows up to ten redirects, all within the one time-out, so code and latency belong to the
  // final response.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, kBrowserAgent);
  common.header(c, "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8");
  if (target.rangeReq) common.header(c, "Range: bytes=0-65535");
  Body body{.limit = kNetProbeBodyLimit};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, noteHeaders);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &body);
  const auto start = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  const long status = responseCode(c);
  // Both are needed: a status can be known from the first line although the header block never
  // ended.
  bool gotResponse = status > 0 && body.headersAt != Clock::time_point{};
  // A redirect that could not be followed is a failure, not the redirect's answer.
  char* redirect = nullptr;
  // The string belongs to curl and must not be freed.
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
  if (rc != CURLE_OK && !body.overLimit && redirect != nullptr) gotResponse = false;
  // With a response, the clock stops at the end of its headers, so a slow body does not add to the
  // latency.
  const auto end = gotResponse ? body.headersAt : Clock::now();
  r.latencyMs = std::chrono::duration_cast<milliseconds>(end - start).count();
  if (!gotResponse) return r;  // transport failure: code and size 0, the time spent
  (void)rc;  // a failed body read ends the read; the outcome stands
  r.code = status;
  // Counts the bytes kept, at most 65536, and not the full size of the resource.
  r.sizeBytes = static_cast<std::int64_t>(body.bytes.size());
  return r;
}

// Returns the first match, decoded: "target=a%2Bb&target=c" gives "a+b". Only the first "="
// separates, so a value may contain more of them. An absent name and an empty value both give an
// empty string.
std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::size_t start = 0;
  // Equality is allowed because after a trailing "&" start equals the size, where substr still
  // returns an empty piece.
  while (start <= rawQuery.size()) {
    auto amp = rawQuery.find('&', start);
    std::string_view pair =
        rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return "";
}

shell::HttpResponse handleNetProbe(const shell::HttpRequest& req, const ProbeConfig& config) {
  shell::HttpResponse resp;
  resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  resp.headers.emplace_back("Cache-Control", "no-store");
  const std::string target = queryValue(req.query(), "target");
  // The page passes a name and not a URL, so it can only reach the configured targets.
  auto it = config.netProbeTargets.find(target);
  NetProbeResult r;
  if (it == config.netProbeTargets.end()) {
    resp.status = 403;
    r.target = target;
  } else {
    r = probeOnce(it->second, config);
    // Set after the probe, whose result replaces r and carries no name. The status is 200 even
    // when the probe failed; the page has to read the code in the body.
    r.target = it->first;
    resp.status = 200;
  }
  resp.body = r.toJson();
  return resp;
}

shell::Middleware netProbeRouter(ProbeConfig config) {
  // One constant copy is shared by the handlers made from this router. It is fixed at this point,
  // unlike the entry points above that load the config on each call.
  auto cfg = std::make_shared<const ProbeConfig>(std::move(config));
  return [cfg](shell::Handler next) -> shell::Handler {
    return [cfg, next = std::move(next)](const shell::HttpRequest& req) {
      // The path has to match exactly; other requests go on to the next handler untouched.
      if (req.path() != "/local/net-probe") return next(req);
      return handleNetProbe(req, *cfg);
    };
  };
}

}  // namespace qm::net
