#include "shell/dev_chain_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace qm::shell {

namespace {

// 65536 bytes for the head and 16777216 for the body. The head limit is tested before each read,
// so the buffer can pass it by up to one read.
constexpr std::size_t kMaxHead = 64 << 10;
constexpr std::size_t kMaxBody = 16 << 20;

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it the write could raise
    // SIGPIPE and end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool parseDevRequestHead(std::string_view head, HttpRequest& req) {
  auto lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  auto s1 = first.find(' ');
  auto s2 = first.rfind(' ');
  // Equal positions mean a single space, so the method, target or version is missing. Splitting at
  // the first and last space leaves any space between them in the target.
  if (s1 == std::string_view::npos || s2 == s1) return false;
  req.method = std::string(first.substr(0, s1));
  req.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
  if (!req.target.starts_with('/')) return false;
  // The caller cuts the head before the blank line, so the last header has no CRLF of its own; the
  // end of the text closes it instead.
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimSpace(line.substr(colon + 1))));
    pos = e + 2;
  }
  return true;
}

std::pair<std::unique_ptr<DevChainServer>, Error> DevChainServer::start(int port, Handler handler) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Error(std::string("socket: ") + std::strerror(errno))};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 32) != 0) {
    // The error text is built before close, which could overwrite errno.
    Error e(std::string("listen 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno));
    ::close(fd);
    return {nullptr, e};
  }
  // Reads back the bound address, because with port 0 the system picks the port. The Host check
  // relies on the real number.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::unique_ptr<DevChainServer> server(new DevChainServer(fd, ntohs(sa.sin_port), std::move(handler)));
  return {std::move(server), Error()};
}

DevChainServer::DevChainServer(int fd, int port, Handler handler)
    : fd_(fd), port_(port), handler_(std::move(handler)) {
  // The thread starts in the constructor body, after all members it uses are initialized.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DevChainServer::~DevChainServer() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // Once the acceptor has ended, no new connection or worker can appear, so the lists below can no
  // longer grow.
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Shutdown wakes workers blocked on a socket. The lock is released before the joins because
    // each worker needs it to remove its descriptor; holding it would deadlock.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

void DevChainServer::acceptLoop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms timeout makes the loop look at stop_ again even when no client connects.
    if (::poll(&p, 1, 200) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Held until the worker is listed too, so a worker that finishes at once waits in serve until
    // both lists are up to date.
    std::lock_guard lk(mu_);
    conns_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void DevChainServer::serve(int c) {
  serveOne(c);
  ::shutdown(c, SHUT_RDWR);
  // Removal and close happen under one lock. Otherwise the destructor could shut down a number
  // already closed and reused for something else.
  std::lock_guard lk(mu_);
  std::erase(conns_, c);
  ::close(c);
}

// One request per connection (answered with "Connection: close").
void DevChainServer::serveOne(int c) {
  std::string buf;
  char tmp[16384];
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return;
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  bool ok = parseDevRequestHead(std::string_view(buf).substr(0, end), req);
  // What remains after the head and its 4-byte blank line is the start of the body.
  buf.erase(0, end + 4);
  std::size_t want = 0;
  if (ok) {
    std::string cl = req.header("Content-Length");
    if (!cl.empty()) {
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), want);
      // The whole value must be a number: "4x" stops early and "-1" does not parse as unsigned.
      ok = ec == std::errc() && p == cl.data() + cl.size() && want <= kMaxBody;
    }
    ok = ok && req.header("Transfer-Encoding").empty();
    // Only requests addressed to this loopback port (a page that rebinds a name of its own to
    // 127.0.0.1 names that host instead).
    const std::string host = req.header("Host");
    const std::string p = ":" + std::to_string(port_);
    ok = ok && (host == "127.0.0.1" + p || host == "localhost" + p);
  }
  if (!ok) {
    sendAll(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  while (buf.size() < want) {
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  req.body = buf.substr(0, want);

  HttpResponse r = handler_(req);
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " \r\n";
  for (const auto& [k, v] : r.headers) {
    // Both headers are written by this function, so the handler's own are dropped to avoid sending
    // them twice.
    if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Connection") == 0)
      continue;
    head += k + ": " + v + "\r\n";
  }
  head += "Connection: close\r\n";
  if (!r.stream) {
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    sendAll(c, head) && sendAll(c, r.body);
  } else {
    // The length may be unknown: the end of the connection ends the body.
    if (r.streamLength >= 0) head += "Content-Length: " + std::to_string(r.streamLength) + "\r\n";
    head += "\r\n";
    bool alive = sendAll(c, head);
    while (alive) {
      // Ends on zero bytes, on a read error or when the client is gone; the stream is closed in
      // each case, even if the head could not be sent.
      auto [n, err] = r.stream->read(tmp, sizeof tmp);
      if (n == 0 || err) break;
      alive = sendAll(c, std::string_view(tmp, n));
    }
    r.stream->close();
  }
}

}  // namespace qm::shell
