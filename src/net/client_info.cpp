/*
 * Derives the client's identity and asks the upstream service whether this version is still good.
 * The device id is an HMAC keyed by the machine id, or an MD5 of host name and hardware address
 * when that id cannot be read. The version check runs one blocking curl transfer, unwraps the JSON
 * envelope and returns its data object. Its failures all go through failure() and reasonText(),
 * which scrub and shorten the reason, so callers get an object back in either case.
 */
#include "net/client_info.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "base/text.h"
#include "base/version.h"
#include "net/curl_util.h"
#include "net/upstream.h"
#include "net/url.h"
#include "platform/machine_identity.h"

namespace qm::net {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0F]);
  }
  return out;
}

// An MD5 digest has 16 bytes, 32 hex characters; the first half, eight bytes, is kept.
std::string md5Hex16(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  return hex(md, len).substr(0, 16);
}

// Accepts lower-case digits only; on false, `out` holds the bytes decoded before the bad pair.
bool fromHex(std::string_view h, std::string& out) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 at the end of the text, so callers may pass i == s.size().
std::size_t digitRun(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && isDigit(s[i + n])) ++n;
  return n;
}

// Length of a match of \d{1,3}(\.\d{1,3}){3}(:\d+)? starting at i, 0 when none.
std::size_t ipv4MatchAt(std::string_view s, std::size_t i) {
  std::size_t p = i;
  for (int group = 0; group < 3; ++group) {
    std::size_t n = digitRun(s, p);
    if (n < 1 || n > 3 || p + n >= s.size() || s[p + n] != '.') return 0;
    p += n + 1;
  }
  std::size_t n = digitRun(s, p);
  if (n < 1) return 0;
  // The last group takes at most three digits of a longer run: "1.2.3.4567" matches up to the 6
  // and leaves the 7.
  p += n > 3 ? 3 : n;
  if (n <= 3 && p + 1 < s.size() && s[p] == ':' && isDigit(s[p + 1])) p += 1 + digitRun(s, p + 1);
  return p - i;
}

// Scrubbing comes before the cut: an address cut in half would no longer match and would stay in
// the text.
std::string reasonText(std::string reason) {
  return std::string(utf8Prefix(scrubIpv4(reason), 160));
}

// The status is "ok" here too, so only the checkError key tells a failed check from a good answer.
nlohmann::ordered_json failure(std::string reason) {
  return nlohmann::ordered_json{{"status", "ok"}, {"checkError", reasonText(std::move(reason))}};
}

// curl may deliver the body in several pieces, hence the append; returning any other count would
// make it abort the transfer.
std::size_t onBody(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

}  // namespace

std::string GetVersion() { return kClientVersion; }

std::string clientPlatform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__i386__)
  return "linux/386";
#elif defined(__arm__)
  return "linux/arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux/riscv64";
#else
  return "linux/unknown";
#endif
}

std::string_view versionCheckPlatform() { return "linux"; }

std::string appSpecificDeviceId(std::string_view machineIdBytes) {
  std::string app;
  fromHex(kDeviceAppId, app);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), machineIdBytes.data(), static_cast<int>(machineIdBytes.size()),
       reinterpret_cast<const unsigned char*>(app.data()), app.size(), md, &len);
  // Sets the UUID version 4 and variant bits. Byte 6 is among the eight returned, so the 13th
  // character of the id is always 4, as in a691508707244173.
  md[6] = static_cast<unsigned char>((md[6] & 0x0F) | 0x40);
  md[8] = static_cast<unsigned char>((md[8] & 0x3F) | 0x80);
  return hex(md, 8);
}

std::string fallbackDeviceId(const std::string& hostName,
                             const std::vector<std::string>* hardwareAddresses) {
  // Only the front address enters the hash, so a change in the list's order changes the id.
  if (hardwareAddresses == nullptr || hardwareAddresses->empty()) return md5Hex16(hostName);
  return md5Hex16(hostName + hardwareAddresses->front());
}

std::string deviceIdFromMachineIdFile(const std::string& path) {
  auto [id, err] = platform::readMachineId(path);
  if (!err) return appSpecificDeviceId(id);
  auto [addrs, lerr] = platform::hardwareAddresses();
  // A failed listing is passed as null, which hashes the host name alone, just like an empty list.
  return fallbackDeviceId(platform::hostName(), lerr ? nullptr : &addrs);
}

std::string GetDeviceID() { return deviceIdFromMachineIdFile(platform::kMachineIdPath); }

void to_json(nlohmann::ordered_json& j, const ClientInfo& c) {
  j = nlohmann::ordered_json{{"version", c.version},
                             {"sboxVersion", c.sboxVersion},
                             {"platform", c.platform},
                             {"deviceId", c.deviceId},
                             {"publicIP", c.publicIP}};
}

ClientInfo assembleClientInfo(const std::function<std::string()>& sboxVersion,
                              const std::function<std::string()>& publicIp) {
  ClientInfo c;
  c.version = kClientVersion;
  c.platform = clientPlatform();
  c.sboxVersion = sboxVersion();
  c.deviceId = GetDeviceID();
  c.publicIP = publicIp();
  return c;
}

std::string scrubIpv4(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A match starts only where a digit run starts its earliest viable position: the regular
    // expression is unanchored, so try every position from the left.
    std::size_t n = isDigit(text[i]) ? ipv4MatchAt(text, i) : 0;
    // A match is skipped as a whole, otherwise the scan moves one character. "2.0.153" has three
    // groups only and stays.
    if (n > 0) {
      out += "<ip>";
      i += n;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

nlohmann::ordered_json checkVersionAt(std::string_view baseUrl, std::chrono::milliseconds timeout) {
  std::string base(baseUrl);
  // Drops one trailing slash, so the path does not start with two.
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = sprintf("%s/api/client/version-check?platform=%s&version=%s&brand=%s",
                            base.c_str(), std::string(versionCheckPlatform()).c_str(),
                            kClientVersion, QM_BRAND);
  // Parsed only to report a bad URL as "request: " before any network use; curl gets the original
  // text.
  auto [parsed, perr] = parseAbsoluteUrl(url);
  if (perr) return failure("request: " + perr.message());
  if (parsed.host.empty()) return failure("request: no host in URL " + url);

  curlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return failure("request: cannot create an HTTP client");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  struct curl_slist* headers = curl_slist_append(nullptr, "X-Brand: " QM_BRAND);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for timeouts, which matters in a process with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Limits the whole transfer, redirects included; curl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, (std::string("QiraMorvikVPN/") + kClientVersion).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The list must live until the transfer is over, since curl does not copy it.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return failure("network: " + why);
  }

  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::ordered_json::exception& e) {
    return failure(sprintf("decode: http=%ld %s", status, e.what()));
  }
  if (!doc.is_object()) {
    return failure(sprintf("decode: http=%ld cannot decode %s into the version response", status,
                           doc.type_name()));
  }
  long long code = 0;
  // A missing or null code counts as 0, so success then depends on data alone.
  if (auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return failure(sprintf("decode: http=%ld code is %s, not an integer", status,
                             it->type_name()));
    }
    code = it->get<long long>();
  }
  auto data = doc.find("data");
  bool hasData = data != doc.end() && !data->is_null();
  if (hasData && !data->is_object()) {
    return failure(sprintf("decode: http=%ld data is %s, not an object", status,
                           data->type_name()));
  }
  // The HTTP status only appears in the reason: a 502 whose envelope has code 502 ends here as
  // "bo: http=502 code=502".
  if (code != 0 || !hasData) return failure(sprintf("bo: http=%ld code=%lld", status, code));
  return *data;
}

nlohmann::ordered_json CheckVersion() {
  return checkVersionAt(upstreamText(), std::chrono::seconds(10));
}

}  // namespace qm::net
