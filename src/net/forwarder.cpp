#include "net/forwarder.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/version.h"
#include "base/text.h"
#include "net/curl_util.h"
#include "shell/web_policy.h"

namespace qm::net {

using shell::HeaderList;
using shell::HttpRequest;
using shell::HttpResponse;

namespace {

// The client version comes from the one constant (base/version.h).
const std::string kUserAgent = std::string("gantry-vpn/") + kClientVersion;
constexpr std::string_view kBrand = "qira_morvik";
constexpr std::string_view kProjectToken = "gantry-vpn";
// The asset server reports every web-view request as coming from this address.
constexpr std::string_view kClientAddress = "192.0.2.1";
constexpr std::size_t kIdleConnections = 10;  // kept per host (the only host)
constexpr std::size_t kLogBodyBytes = 512;

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The characters of an HTTP token, as a table (every header name of every request is checked).
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool validHeaderName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), isTokenChar);
}

bool validHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Headers that belong to one connection and are never relayed.
constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive",
                                          "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                          "Trailer", "Transfer-Encoding", "Upgrade"};

bool isHopByHop(std::string_view name) {
  return std::any_of(std::begin(kHopByHop), std::end(kHopByHop),
                     [&](std::string_view h) { return equalsNoCase(h, name); });
}

void removeHeader(HeaderList& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return equalsNoCase(kv.first, name); });
}

// Appends to `out` the header names the Connection headers of `h` list.
template <class Name>
void appendConnectionNamed(const HeaderList& h, std::vector<Name>& out) {
  for (const auto& [k, v] : h) {
    if (!equalsNoCase(k, "Connection")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = trimSpace(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
}

// Removes the hop-by-hop headers, including those the Connection header names.
void removeHopByHop(HeaderList& h) {
  std::vector<std::string> named;
  appendConnectionNamed(h, named);
  std::erase_if(h, [&](const auto& kv) {
    if (isHopByHop(kv.first)) return true;
    return std::any_of(named.begin(), named.end(),
                       [&](const std::string& n) { return equalsNoCase(n, kv.first); });
  });
}

// The upstream response headers the page gets: what describes the body and its caching. Anything
// else (cookies, Refresh, Clear-Site-Data, Link, policies of the upstream's own) stays here.
constexpr std::string_view kRelayedResponseHeaders[] = {
    "Content-Type",  "Content-Length", "Content-Encoding", "Content-Language",
    "Content-Disposition", "Cache-Control", "Expires", "Pragma", "Last-Modified", "ETag",
    "Date", "Age", "Vary", "Retry-After"};

void keepRelayedHeaders(HeaderList& h) {
  std::erase_if(h, [](const auto& kv) {
    return std::none_of(std::begin(kRelayedResponseHeaders), std::end(kRelayedResponseHeaders),
                        [&](std::string_view n) { return equalsNoCase(n, kv.first); });
  });
}

// Joins a base path and a request path with exactly one "/" between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  const bool aslash = a.ends_with('/');
  const bool bslash = b.starts_with('/');
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// Escapes the bytes a request line may not carry as they are (controls, space, '#', non-ASCII),
// so the URL handed to the transport means exactly the target the page sent.
std::string escapeUnsafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '#') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string hostPortText(const char* ip, long port) {
  if (ip == nullptr || *ip == '\0') return "unknown";
  std::string s(ip);
  if (s.find(':') != std::string::npos) s = "[" + s + "]";
  return s + ":" + std::to_string(port);
}

// ---- The shared transport ----

// One pooled connection slot: a multi handle owns the connection cache, so the connection a
// transfer leaves behind is reused by the next transfer that takes this slot.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Core {
  Url upstream;
  ForwarderOptions options;
  logs::ProxyLogger* logger;
  SharedCache share;  // resolver results and TLS sessions, shared by every slot
  std::mutex poolMu;  // guards idle
  std::vector<std::unique_ptr<Slot>> idle;

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lk(poolMu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void giveBack(std::unique_ptr<Slot> s) {
    std::lock_guard lk(poolMu);
    if (idle.size() < kIdleConnections) idle.push_back(std::move(s));
  }
};

// One forwarded exchange. Driven first by the request task until the response headers are in,
// then (for a streamed body) by the reader of the page's body, one call at a time.
class Transfer {
 public:
  Transfer(std::shared_ptr<Core> core, OutgoingRequest out, const HttpRequest& in)
      : core_(std::move(core)), out_(std::move(out)), method_(in.method), body_(in.body) {}
  ~Transfer() { finish(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts the exchange and waits for the response headers. False on a transport failure
  // (error() tells it).
  bool start() {
    slot_ = core_->take();
    if (slot_->multi == nullptr || slot_->easy == nullptr) {
      err_ = "out of memory";
      return false;
    }
    configure();
    if (curl_multi_add_handle(slot_->multi, slot_->easy) != CURLM_OK) {
      err_ = "cannot start transfer";
      return false;
    }
    added_ = true;
    const auto deadline = std::chrono::steady_clock::now() + core_->options.limits.dial +
                          core_->options.limits.responseHeader;
    drive([&] { return headersDone_; }, deadline);
    if (headersDone_) return true;
    if (err_.empty()) err_ = "timeout awaiting response headers";
    return false;
  }

  int status() const { return status_; }
  const HeaderList& headers() const { return respHeaders_; }
  const std::string& error() const { return err_; }
  // The exchange's proxy-log lines not written yet (the trace line of the connection waits
  // here for the response line, so the two cost one write). Used by the request task only.
  logs::ProxyRecords& records() { return records_; }

  // Reads the body into memory until it ends, holds more than `cap` bytes, or the deadline
  // passes. What was read stays buffered: takeBody() hands it over, or read() serves it first.
  enum class Buffered { Complete, Failed, OverCap, TimedOut };
  Buffered bufferBody(std::size_t cap, std::chrono::steady_clock::time_point deadline) {
    drive([&] { return pending_.size() > cap; }, deadline);
    if (done_) return err_.empty() ? Buffered::Complete : Buffered::Failed;
    return pending_.size() > cap ? Buffered::OverCap : Buffered::TimedOut;
  }
  const std::string& buffered() const { return pending_; }
  std::string takeBody() {
    std::string out = std::move(pending_);
    pending_.clear();
    pendingOff_ = 0;
    return out;
  }

  // The next bytes of the body: a count, 0 at the end, or an error.
  std::pair<std::size_t, Error> read(char* buf, std::size_t len) {
    std::lock_guard lk(mu_);
    if (pendingOff_ >= pending_.size()) {
      pending_.clear();
      pendingOff_ = 0;
      drive([&] { return !pending_.empty(); }, std::nullopt);
    }
    if (pendingOff_ < pending_.size()) {
      std::size_t n = std::min(len, pending_.size() - pendingOff_);
      std::memcpy(buf, pending_.data() + pendingOff_, n);
      pendingOff_ += n;
      return {n, {}};
    }
    if (!err_.empty()) {
      if (!copyErrorLogged_) {
        copyErrorLogged_ = true;
        core_->logger->printf("proxy body copy failed path=%s err=%s", out_.path.c_str(),
                              err_.c_str());
      }
      return {0, Error(err_)};
    }
    return {0, {}};
  }

  // Ends the exchange (an unfinished one is abandoned) and returns the slot to the pool.
  void finish() {
    std::lock_guard lk(mu_);
    if (slot_ == nullptr) return;
    core_->logger->write(records_);
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
    curl_easy_reset(slot_->easy);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
    headerList_ = nullptr;
    core_->giveBack(std::move(slot_));
  }

 private:
  void configure() {
    CURL* c = slot_->easy;
    const auto& lim = core_->options.limits;
    curl_easy_setopt(c, CURLOPT_URL, out_.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A lookup still running when the exchange is given up is left to finish on its own.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the target goes as the page wrote it
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.dial.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lim.lowSpeedTime.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 50L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 50L);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 55L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // straight to the upstream, whatever the environment
    // The web view does not decode a body it gets from a custom scheme: ask the upstream for
    // an identity body, and decode one that comes compressed anyway.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(c, CURLOPT_SHARE, core_->share.handle());
    if (!core_->options.caFile.empty())
      curl_easy_setopt(c, CURLOPT_CAINFO, core_->options.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnection);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, this);

    // Method and body.
    if (method_ == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method_ == "GET" && body_.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      if (!body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_.data());
      }
      if (method_ != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    // Headers exactly as rewritten; curl adds none of its own.
    bool hasAccept = false, hasType = false;
    auto append = [&](const std::string& line) {
      if (curl_slist* n = curl_slist_append(headerList_, line.c_str())) headerList_ = n;
    };
    append("Host: " + out_.host);
    for (const auto& [k, v] : out_.headers) {
      if (equalsNoCase(k, "Accept")) hasAccept = true;
      if (equalsNoCase(k, "Content-Type")) hasType = true;
      append(v.empty() ? k + ";" : k + ": " + v);
    }
    if (!hasAccept) append("Accept:");
    if (!hasType) append("Content-Type:");
    append("Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList_);
  }

  // Runs the transfer until `enough()` or its end, or until the deadline (the transfer stays
  // unfinished then).
  template <typename Pred>
  void drive(Pred enough, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (slot_ == nullptr || !added_) return;  // finished: nothing more will come
    while (!done_ && !enough()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot_->multi, &running);
      if (mc != CURLM_OK) {
        done_ = true;
        err_ = curl_multi_strerror(mc);
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        done_ = true;
        if (msg->data.result != CURLE_OK) {
          err_ = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(msg->data.result);
        }
      }
      if (done_ || enough()) break;
      int waitMs = 1000;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return;
        waitMs = static_cast<int>(std::min<long long>(left, waitMs));
      }
      curl_multi_poll(slot_->multi, nullptr, 0, waitMs, nullptr);
    }
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->respHeaders_.clear();
      t->status_ = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t->status_);
      }
    } else if (line.empty()) {
      // The end of a header block: an interim (1xx) answer is followed by the real one.
      if (t->status_ >= 200 || t->status_ == 101) t->headersDone_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->respHeaders_.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    static_cast<Transfer*>(self)->pending_.append(data, size * n);
    return size * n;
  }

  static int onSocket(void* self, curl_socket_t, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(self)->newConnection_ = true;
    return CURL_SOCKOPT_OK;
  }

  static int onConnection(void* self, char*, char* localIp, int, int localPort) {
    auto* t = static_cast<Transfer*>(self);
    t->records_.printf("[fwd] vpn278-fwd host=%s path=%s reused=%s local=%s", t->out_.host.c_str(),
                       t->out_.path.c_str(), t->newConnection_ ? "false" : "true",
                       hostPortText(localIp, localPort).c_str());
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<Core> core_;
  OutgoingRequest out_;
  std::string method_;
  std::string body_;
  std::recursive_mutex mu_;  // read and finish may come from different threads
  std::unique_ptr<Slot> slot_;
  curl_slist* headerList_ = nullptr;
  bool added_ = false;
  bool done_ = false;
  bool headersDone_ = false;
  bool newConnection_ = false;
  bool copyErrorLogged_ = false;
  logs::ProxyRecords records_;
  int status_ = 0;
  HeaderList respHeaders_;
  std::string pending_;
  std::size_t pendingOff_ = 0;
  std::string err_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

class StreamedBody final : public shell::BodyReader {
 public:
  explicit StreamedBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  std::pair<std::size_t, Error> read(char* buf, std::size_t len) override {
    return t_->read(buf, len);
  }
  void close() override { t_->finish(); }

 private:
  std::shared_ptr<Transfer> t_;
};

HttpResponse proxyError(logs::ProxyLogger& log, logs::ProxyRecords& records,
                        const std::string& method, const std::string& path,
                        const std::string& err) {
  records.printf("proxy error method=%s path=%s err=%s", method.c_str(), path.c_str(),
                 err.c_str());
  log.write(records);
  HttpResponse r;
  r.status = 502;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = proxyErrorBody();
  return r;
}

std::int64_t contentLength(const HeaderList& h) {
  std::string v = shell::headerValue(h, "Content-Length");
  std::int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

HttpResponse forward(const std::shared_ptr<Core>& core, const HttpRequest& req) {
  logs::ProxyLogger& log = *core->logger;
  auto [out, err] = rewriteRequest(core->upstream, req);
  if (err) return HttpResponse::text(400, "400 Bad Request\n");
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string path = out.path;
  // Answers of the sign-in family carry challenge ids and tokens: their bodies stay out of the
  // log.
  const bool secretBodies = req.path().starts_with("/api/v1/auth/");

  auto t = std::make_shared<Transfer>(core, std::move(out), req);
  if (!t->start()) {
    std::string why = t->error();
    HttpResponse r = proxyError(log, t->records(), method, path, why);
    t->finish();
    return r;
  }

  HttpResponse r;
  r.status = t->status();
  r.headers = t->headers();
  removeHopByHop(r.headers);
  keepRelayedHeaders(r.headers);
  if (!shell::headerValue(r.headers, "Content-Encoding").empty()) {
    // libcurl decoded it: the page gets the plain bytes.
    removeHeader(r.headers, "Content-Encoding");
    removeHeader(r.headers, "Content-Length");
  }
  // An upstream answer never runs as a page of our origin, next to the bridge.
  r.headers.emplace_back("Content-Security-Policy", std::string(shell::kEndpointContentSecurityPolicy));
  shell::setHeader(r.headers, "X-Content-Type-Options", "nosniff");

  logs::ProxyRecords& records = t->records();
  records.printf("proxy response method=%s path=%s status=%d", method.c_str(), path.c_str(),
                 r.status);
  if (r.status >= 400) {
    // Held in memory for the log, within bounds: a hostile or broken upstream can neither fill
    // the memory nor hold the request task by trickling.
    const auto& lim = core->options.limits;
    const auto state =
        t->bufferBody(lim.errorBodyCap, std::chrono::steady_clock::now() + lim.errorBody);
    if (state == Transfer::Buffered::TimedOut) {
      HttpResponse e = proxyError(
          log, records, method, path,
          "error body incomplete after " + std::to_string(lim.errorBody.count()) + "ms");
      t->finish();
      return e;
    }
    if (state == Transfer::Buffered::Failed) {
      records.printf("proxy response body read failed path=%s err=%s", path.c_str(),
                     t->error().c_str());
    } else if (!secretBodies) {
      records.printf("proxy response body path=%s body=%s", path.c_str(),
                     quote(bodyForLog(t->buffered())).c_str());
    }
    log.write(records);
    if (state == Transfer::Buffered::OverCap) {
      // The rest follows as it comes, after what is buffered.
      r.streamLength = contentLength(r.headers);
      r.stream = std::make_shared<StreamedBody>(std::move(t));
      return r;
    }
    r.body = t->takeBody();
    t->finish();
    removeHeader(r.headers, "Content-Length");
    return r;
  }
  log.write(records);
  if (method == "HEAD" || r.status == 204 || r.status == 304) {
    t->finish();
    return r;
  }
  r.streamLength = contentLength(r.headers);
  r.stream = std::make_shared<StreamedBody>(std::move(t));
  return r;
}

}  // namespace

bool isForwardedTarget(std::string_view target) { return target.starts_with("/api/"); }

std::pair<OutgoingRequest, Error> rewriteRequest(const Url& upstream, const HttpRequest& req) {
  auto [target, err] = parseRequestTarget(req.target);
  if (err) return {{}, err};
  if (!target.host.empty() || !target.scheme.empty())
    return {{}, Error("request target is not a path")};

  OutgoingRequest out;
  // 1. Path and query onto the base.
  std::string rawPath = singleJoiningSlash(upstream.rawPath, target.rawPath);
  out.path = singleJoiningSlash(upstream.path, target.path);
  std::string query = upstream.rawQuery;
  if (!query.empty() && !target.rawQuery.empty()) query += "&";
  query += target.rawQuery;
  out.url = upstream.scheme + "://" + upstream.host + escapeUnsafe(rawPath);
  if (!query.empty()) out.url += "?" + escapeUnsafe(query);
  // 2. Host.
  out.host = upstream.host;

  // One pass over the page's headers: what the transport sets itself (Host, Content-Length,
  // Expect), the browser-origin headers, the hop-by-hop headers (and those Connection names),
  // Accept-Encoding (the page must get a body it can read) and the headers set below all go;
  // headers that could break the request framing are dropped.
  std::vector<std::string_view> connectionNamed;
  appendConnectionNamed(req.headers, connectionNamed);
  static constexpr std::string_view kDropped[] = {
      "Host",           "Content-Length", "Expect",          "Origin",
      "Referer",        "Sec-Fetch-Dest", "Sec-Fetch-Mode",  "Sec-Fetch-Site",
      "Sec-Fetch-User", "X-Brand",        "X-Desktop-Proxy", "Accept-Encoding"};
  HeaderList h;
  h.reserve(req.headers.size() + 4);
  std::string forwarded;
  bool haveAgent = false;
  for (const auto& header : req.headers) {
    // Plain references, not structured bindings: the lambdas below capture the name, and
    // clang 14 (the fuzz build) cannot capture a binding.
    const std::string& k = header.first;
    const std::string& v = header.second;
    if (!validHeaderName(k) || !validHeaderValue(v)) continue;
    if (isHopByHop(k)) continue;
    if (std::any_of(std::begin(kDropped), std::end(kDropped),
                    [&](std::string_view d) { return equalsNoCase(d, k); }))
      continue;
    if (std::any_of(connectionNamed.begin(), connectionNamed.end(),
                    [&](std::string_view n) { return equalsNoCase(n, k); }))
      continue;
    if (equalsNoCase(k, "X-Forwarded-For")) {
      if (!forwarded.empty()) forwarded += ", ";
      forwarded += v;
      continue;
    }
    if (equalsNoCase(k, "User-Agent")) {
      if (v.empty() || haveAgent) continue;
      haveAgent = true;
    }
    h.emplace_back(k, v);
  }
  if (!haveAgent) h.emplace_back("User-Agent", std::string(kUserAgent));
  h.emplace_back("X-Brand", std::string(kBrand));
  h.emplace_back("X-Desktop-Proxy", std::string(kProjectToken));
  forwarded += forwarded.empty() ? std::string(kClientAddress) : ", " + std::string(kClientAddress);
  h.emplace_back("X-Forwarded-For", std::move(forwarded));
  out.headers = std::move(h);
  return {std::move(out), {}};
}

std::string proxyErrorBody() {
  nlohmann::ordered_json j;
  j["code"] = 1;
  j["data"] = nullptr;
  j["msg"] = "桌面代理連線失敗，請稍後再試";
  return j.dump() + "\n";
}

std::string bodyForLog(std::string_view body) {
  std::string_view t = trimSpace(body);
  if (t.size() > kLogBodyBytes) t = t.substr(0, utf8CutBack(t, kLogBodyBytes));
  return std::string(t);
}

shell::Middleware newForwarder(Url upstream, ForwarderOptions options) {
  curlGlobalInit();
  auto core = std::make_shared<Core>();
  core->upstream = std::move(upstream);
  core->logger = options.logger != nullptr ? options.logger : &logs::getProxyLogger();
  core->options = std::move(options);
  return [core](shell::Handler next) -> shell::Handler {
    return [core, next = std::move(next)](const HttpRequest& req) -> HttpResponse {
      if (!isForwardedTarget(req.target)) return next(req);
      return forward(core, req);
    };
  };
}

}  // namespace qm::net
