// The four probes of the reachability check: HTTP through libcurl, TLS handshakes through
// OpenSSL on a socket of our own, and the QUIC version-negotiation datagram on a UDP socket.
// Every network step has its own time-out, so no probe can hang.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "net/reachability.h"
#include "net/url.h"

namespace qm::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bounds of each step.
constexpr milliseconds kHttpTimeout{5000};     // dial, and the whole exchange
constexpr milliseconds kResolveTimeout{4000};  // no-SNI and QUIC probes
constexpr milliseconds kDialTimeout{5000};
constexpr milliseconds kHandshakeDeadline{5000};
constexpr milliseconds kQuicDeadline{3000};

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

ProbeError sysError(std::string what, int err) {
  ProbeError e;
  e.sysErrno = err;
  e.timeout = err == ETIMEDOUT;
  e.text = std::move(what) + ": " + std::generic_category().message(err);
  return e;
}

ProbeError timeoutError(std::string what) {
  ProbeError e;
  e.timeout = true;
  e.text = std::move(what) + ": i/o timeout";
  return e;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is ready for `events` or the deadline passes. 0 on readiness, ETIMEDOUT, or
// the errno of poll.
int waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

sockaddr_in ipv4Addr(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// A non-blocking TCP connection to ip:port within `timeout`.
std::pair<std::unique_ptr<Fd>, std::optional<ProbeError>> dialTcp(const std::string& ip, int port,
                                                                  milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd->fd < 0) return {nullptr, sysError("socket", errno)};
  sockaddr_in sa = ipv4Addr(ip, port);
  std::string what = "dial tcp " + ip + ":" + std::to_string(port);
  if (::connect(fd->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
    return {std::move(fd), std::nullopt};
  if (errno != EINPROGRESS) return {nullptr, sysError(what, errno)};
  int w = waitReady(fd->fd, POLLOUT, deadline);
  if (w == ETIMEDOUT) return {nullptr, timeoutError(what)};
  if (w != 0) return {nullptr, sysError(what, w)};
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(fd->fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) return {nullptr, sysError(what, soErr)};
  return {std::move(fd), std::nullopt};
}

// Fills a ProbeError from an OpenSSL error code (the packed value of the error queue).
void applySslError(ProbeError& e, unsigned long code) {
  if (code == 0) return;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  if (!e.text.empty()) e.text += ": ";
  e.text += buf;
  int lib = ERR_GET_LIB(code);
  int reason = ERR_GET_REASON(code);
  if (lib == ERR_LIB_SYS) {
    e.sysErrno = reason;
    e.timeout = e.timeout || reason == ETIMEDOUT;
  } else if (lib == ERR_LIB_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    e.eof = true;
  } else if (lib == ERR_LIB_SSL && reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    e.certVerify = true;
  } else {
    e.tlsProtocol = true;
  }
}

// A TLS client handshake on a connected socket, certificate not verified, within the deadline.
// `serverName` empty: no server name is sent.
std::optional<ProbeError> tlsHandshake(int fd, const std::string& serverName,
                                       Clock::time_point deadline) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx) return ProbeError{.text = "tls: cannot create context"};
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
    return ProbeError{.text = "tls: cannot create session"};
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  ERR_clear_error();
  for (;;) {
    errno = 0;
    int r = SSL_connect(ssl.get());
    if (r == 1) return std::nullopt;
    int sslErr = SSL_get_error(ssl.get(), r);
    int sysErr = errno;
    if (sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE) {
      int w = waitReady(fd, sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (w == ETIMEDOUT) return timeoutError("tls handshake");
      if (w != 0) return sysError("tls handshake", w);
      continue;
    }
    ProbeError e;
    e.text = "tls handshake";
    unsigned long code = ERR_peek_last_error();
    if (code != 0) {
      applySslError(e, code);
    } else if (sslErr == SSL_ERROR_SYSCALL && sysErr != 0) {
      e = sysError("tls handshake", sysErr);
    } else if (sslErr == SSL_ERROR_SYSCALL || sslErr == SSL_ERROR_ZERO_RETURN) {
      e.eof = true;
      e.text += ": EOF";
    } else {
      e.tlsProtocol = true;
    }
    ERR_clear_error();
    return e;
  }
}

}  // namespace

// ---- Name resolution ----

std::pair<std::vector<std::string>, std::optional<ProbeError>> resolveIPv4(
    const std::string& host, milliseconds timeout,
    const std::map<std::string, std::string>* hosts) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return {{host}, std::nullopt};
  if (hosts != nullptr) {
    auto it = hosts->find(host);
    if (it != hosts->end() && ::inet_pton(AF_INET, it->second.c_str(), &literal) == 1) {
      return {{it->second}, std::nullopt};
    }
  }
  ProbeError fail{.text = "lookup " + host + ": no such host", .nameResolution = true};
  if (host.empty()) return {{}, fail};

  // getaddrinfo has no time-out of its own: it runs on a task of its own that this call waits
  // for until the deadline. A task that outlives the deadline finishes by itself later; the
  // shared state keeps what it writes alive.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> addrs;
  };
  auto st = std::make_shared<Lookup>();
  std::thread task;
  try {
    task = std::thread([st, host] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      std::vector<std::string> addrs;
      for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr)
          addrs.emplace_back(buf);
      }
      if (res != nullptr) ::freeaddrinfo(res);
      std::lock_guard lock(st->mu);
      st->rc = rc;
      st->addrs = std::move(addrs);
      st->done = true;
      st->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    fail.text = "lookup " + host + ": " + e.what();
    return {{}, fail};
  }
  task.detach();

  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, timeout, [&] { return st->done; })) {
    fail.timeout = true;
    fail.text = "lookup " + host + ": i/o timeout";
    return {{}, fail};
  }
  if (st->rc != 0) {
    fail.text = "lookup " + host + ": " + ::gai_strerror(st->rc);
    return {{}, fail};
  }
  if (st->addrs.empty()) return {{}, fail};
  return {st->addrs, std::nullopt};
}

// ---- TLS probes ----

ProbeOutcome probeTLSReachable(const std::string& hostPort, const ProbeOptions& opts) {
  auto [u, perr] = parseUrl("//" + hostPort);
  std::string host = perr || u.host.empty() ? hostPort : u.hostname();
  int port = 443;
  if (!perr && !u.port().empty()) port = std::stoi(u.port());

  // The 5 s dial covers resolution and connection; the addresses are tried in order.
  auto dialDeadline = Clock::now() + kDialTimeout;
  auto [addrs, rerr] = resolveIPv4(host, kDialTimeout, opts.hosts);
  if (rerr) return {.ok = false, .reason = classifyProbeErr(rerr, ProbeStage::connect)};
  std::unique_ptr<Fd> fd;
  std::optional<ProbeError> derr;
  for (const auto& addr : addrs) {
    std::tie(fd, derr) = dialTcp(addr, port, milliseconds(remainingMs(dialDeadline)));
    if (!derr || derr->timeout) break;
  }
  if (derr) return {.ok = false, .reason = classifyProbeErr(derr, ProbeStage::connect)};

  in_addr literal{};
  std::string sni = ::inet_pton(AF_INET, host.c_str(), &literal) == 1 ? "" : host;
  auto herr = tlsHandshake(fd->fd, sni, Clock::now() + kHandshakeDeadline);
  if (herr) return {.ok = false, .reason = classifyProbeErr(herr, ProbeStage::tlsHandshake)};
  return {.ok = true};
}

ProbeOutcome probeMetaNoSNI(const std::string& host, const ProbeOptions& opts) {
  auto [addrs, rerr] = resolveIPv4(host, kResolveTimeout, opts.hosts);
  if (rerr) return {.resolved = false, .ok = false, .reason = "dns"};
  auto [fd, derr] = dialTcp(addrs.front(), opts.port, kDialTimeout);
  if (derr) return {.ok = false, .reason = classifyProbeErr(derr, ProbeStage::connect)};
  auto herr = tlsHandshake(fd->fd, "", Clock::now() + kHandshakeDeadline);
  if (herr) return {.ok = false, .reason = classifyProbeErr(herr, ProbeStage::tlsHandshake)};
  return {.ok = true};
}

// ---- QUIC probe ----

std::array<unsigned char, 1200> quicVersionProbeDatagram(const std::array<unsigned char, 8>& dcid) {
  std::array<unsigned char, 1200> d{};
  d[0] = 0xC0;                       // long header, fixed bit, Initial
  d[1] = d[2] = d[3] = d[4] = 0x0A;  // reserved version 0x0a0a0a0a: the server must answer
                                     // with Version Negotiation
  d[5] = 0x08;                       // destination connection id length
  std::copy(dcid.begin(), dcid.end(), d.begin() + 6);
  d[14] = 0x00;  // source connection id length; the rest is padding
  return d;
}

ProbeOutcome probeQUICUDP443(const std::string& host, const ProbeOptions& opts) {
  auto [addrs, rerr] = resolveIPv4(host, kResolveTimeout, opts.hosts);
  if (rerr) return {.resolved = false, .ok = false, .reason = "dns"};
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in sa = ipv4Addr(addrs.front(), opts.port);
  if (fd.fd < 0 || ::connect(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return {.ok = false, .reason = "dial"};
  }
  auto deadline = Clock::now() + kQuicDeadline;
  std::array<unsigned char, 8> dcid{};
  if (RAND_bytes(dcid.data(), static_cast<int>(dcid.size())) != 1) {
    return {.ok = false, .reason = "err"};
  }
  auto datagram = quicVersionProbeDatagram(dcid);
  if (waitReady(fd.fd, POLLOUT, deadline) != 0 ||
      ::send(fd.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(datagram.size())) {
    return {.ok = false, .reason = "err"};
  }
  // Any datagram back is a reply; a longer one is cut to the one-byte buffer without error. An
  // ICMP port-unreachable reads as ECONNREFUSED, which is no reply.
  unsigned char one = 0;
  for (;;) {
    if (waitReady(fd.fd, POLLIN, deadline) != 0) return {.ok = false, .reason = "noresp"};
    ssize_t n = ::recv(fd.fd, &one, 1, 0);
    if (n >= 0) return {.ok = true};
    if (errno != EAGAIN && errno != EINTR) return {.ok = false, .reason = "noresp"};
  }
}

// ---- HTTP probe ----

namespace {

// What the HTTP probe learns during one transfer.
struct HttpState {
  CURL* curl = nullptr;
  bool bodyRequired = false;
  bool sawLocation = false;
  bool final = false;  // the final response's headers have arrived
  long status = 0;
  bool gotBody = false;
  unsigned long sslError = 0;  // the first OpenSSL error of the handshake
  bool alertReceived = false;  // an alert other than close_notify
  bool peerClosed = false;     // the stream ended during the handshake
};

int sslStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records why a handshake inside libcurl failed, before libcurl turns it into text: the first
// OpenSSL error on the queue, an alert from the peer, or a failure of the transport below
// (SSL_ERROR_SYSCALL with nothing on the queue: libcurl's own BIO reports the end of the stream
// that way, and a reset too, whose text libcurl keeps).
void sslInfo(const SSL* ssl, int where, int ret) {
  auto* st = static_cast<HttpState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslStateIndex()));
  if (st == nullptr) return;
  if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ) && (ret & 0xff) != SSL_AD_CLOSE_NOTIFY) {
    st->alertReceived = true;
  }
  if ((where & SSL_CB_EXIT) && ret <= 0) {
    if (st->sslError == 0) st->sslError = ERR_peek_last_error();
    st->peerClosed = SSL_get_error(ssl, ret) == SSL_ERROR_SYSCALL && ERR_peek_error() == 0;
  }
}

CURLcode sslCtxSetup(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_ex_data(ctx, sslStateIndex(), user);
  SSL_CTX_set_info_callback(ctx, sslInfo);
  return CURLE_OK;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HttpState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    st->sawLocation = false;
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    st->sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return size * n;                     // informational
    if (code >= 300 && code < 400 && st->sawLocation) return size * n;  // followed
    st->final = true;
    st->status = code;
    // Only a required body is read; stopping here closes the response.
    if (!st->bodyRequired || code != 200) return 0;
  }
  return size * n;
}

size_t onBody(char*, size_t size, size_t n, void* user) {
  auto* st = static_cast<HttpState*>(user);
  if (size * n == 0) return 0;
  st->gotBody = true;
  return 0;  // one byte is all the probe needs
}

// How libcurl's result codes read as causes. Codes not listed are "other" unless the socket
// error or the OpenSSL error says more.
struct CurlCause {
  CURLcode code;
  bool nameResolution, timeout, eof, certVerify, tlsProtocol;
};
constexpr CurlCause kCurlCauses[] = {
    {CURLE_COULDNT_RESOLVE_HOST, true, false, false, false, false},
    {CURLE_COULDNT_RESOLVE_PROXY, true, false, false, false, false},
    {CURLE_OPERATION_TIMEDOUT, false, true, false, false, false},
    {CURLE_GOT_NOTHING, false, false, true, false, false},
    {CURLE_PARTIAL_FILE, false, false, true, false, false},
    {CURLE_PEER_FAILED_VERIFICATION, false, false, false, true, false},
    {CURLE_SSL_CIPHER, false, false, false, false, true},
    {CURLE_SSL_CONNECT_ERROR, false, false, false, false, true},
};

ProbeError curlError(CURLcode rc, const HttpState& st, const char* errbuf) {
  ProbeError e;
  e.text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  for (const auto& c : kCurlCauses) {
    if (c.code != rc) continue;
    e.nameResolution = c.nameResolution;
    e.timeout = c.timeout;
    e.eof = c.eof;
    e.certVerify = c.certVerify;
    e.tlsProtocol = c.tlsProtocol;
  }
  long osErrno = 0;
  curl_easy_getinfo(st.curl, CURLINFO_OS_ERRNO, &osErrno);
  if (osErrno != 0) {
    e.sysErrno = static_cast<int>(osErrno);
    e.timeout = e.timeout || osErrno == ETIMEDOUT;
  }
  if (rc == CURLE_SSL_CONNECT_ERROR && st.sslError != 0) {
    // The handshake's own error decides between end of stream, reset and protocol error.
    e.tlsProtocol = false;
    applySslError(e, st.sslError);
  }
  if (rc == CURLE_SSL_CONNECT_ERROR && st.sslError == 0 && !st.alertReceived && st.peerClosed) {
    // The end of the stream, unless the text names a reset (which the rules check first).
    e.tlsProtocol = false;
    e.eof = true;
  }
  if (rc == CURLE_SSL_CONNECT_ERROR && st.alertReceived) e.tlsProtocol = true;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // A time-out before any address was chosen is a resolution that did not finish.
    curl_off_t lookup = 0;
    char* ip = nullptr;
    curl_easy_getinfo(st.curl, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(st.curl, CURLINFO_PRIMARY_IP, &ip);
    if (lookup == 0 && (ip == nullptr || *ip == '\0')) e.nameResolution = true;
  }
  return e;
}

}  // namespace

ProbeOutcome probeIntlTarget(const std::string& url, bool bodyRequired, const ProbeOptions& opts) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {.ok = false, .reason = "err"};
  auto [u, perr] = parseAbsoluteUrl(url);
  if (perr || (u.scheme != "http" && u.scheme != "https") || u.hostname().empty()) {
    return {.ok = false, .reason = "err"};
  }

  HttpState st{.curl = curl.get(), .bodyRequired = bodyRequired};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A lookup still running at the time-out is left to finish on its own; without this libcurl
  // waits for its resolver task, which can take the system resolver's full time.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kHttpTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kHttpTimeout.count()));
  // No connection or TLS session outlives this probe.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, sslCtxSetup);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &st);
  if (!opts.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.caFile.c_str());

  // Test names go to their address on any port, redirects included; TLS still checks the name.
  curl_slist* list = nullptr;
  if (opts.hosts != nullptr) {
    for (const auto& [name, addr] : *opts.hosts) {
      std::string entry = name + "::" + addr + ":";
      if (curl_slist* next = curl_slist_append(list, entry.c_str())) list = next;
    }
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectTo(list, &curl_slist_free_all);
  if (list != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, list);

  CURLcode rc = curl_easy_perform(c);
  if (st.gotBody) return {.ok = true};
  if (st.final) {
    if (!bodyRequired && (st.status == 204 || st.status == 200)) return {.ok = true};
    if (st.status != 200 || !bodyRequired)
      return {.ok = false, .reason = "h" + std::to_string(st.status)};
    // Status 200 and no body byte: the stream ended or failed while the body was awaited.
    if (rc == CURLE_OK) return {.ok = false, .reason = "nobody"};
    return {.ok = false, .reason = classifyProbeErr(curlError(rc, st, errbuf), ProbeStage::body)};
  }
  if (rc == CURLE_OK) return {.ok = false, .reason = "err"};
  return {.ok = false, .reason = classifyProbeErr(curlError(rc, st, errbuf), ProbeStage::request)};
}

}  // namespace qm::net
