// Test support: a small HTTP/1.1 server on 127.0.0.1 (keep-alive, Content-Length bodies) whose
// answers come from a function. It records every request it receives.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::testing {

struct ReceivedRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  int peerPort = 0;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        same &= std::tolower(static_cast<unsigned char>(k[i])) ==
                std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// What the server does with a request: write `raw` (a whole response), or hang without
// answering, or close the connection.
struct Answer {
  std::string raw;
  bool hang = false;
  bool close = false;
  // Sent in slices of this size (0: at once), with this pause after each slice; the first
  // `head` bytes (say, the status line and headers) go as one slice of their own.
  std::size_t chunk = 0;
  std::chrono::milliseconds pause{0};
  std::size_t head = 0;

  static Answer of(int status, const std::string& body,
                   const std::string& extraHeaders = "Content-Type: text/plain\r\n") {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders +
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  }
};

class TestHttpServer {
 public:
  using Fn = std::function<Answer(const ReceivedRequest&)>;
  explicit TestHttpServer(Fn fn) : fn_(std::move(fn)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int connections() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c, port = ntohs(peer.sin_port)] { serve(c, port); });
    }
  }

  void serve(int c, int peerPort) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(c);
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      ReceivedRequest r;
      r.peerPort = peerPort;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      auto s1 = first.find(' '), s2 = first.rfind(' ');
      r.method = first.substr(0, s1);
      r.target = first.substr(s1 + 1, s2 - s1 - 1);
      std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
        pos = e + 2;
      }
      std::size_t want = 0;
      if (std::string cl = r.header("Content-Length"); !cl.empty()) want = std::stoul(cl);
      while (buf.size() < want) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return finish(c);
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      r.body = buf.substr(0, want);
      buf.erase(0, want);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(r);
      }
      Answer a = fn_(r);
      if (a.close) return finish(c);
      if (a.hang) {
        while (!stop_) {
          pollfd p{c, POLLIN, 0};
          if (::poll(&p, 1, 50) > 0 && ::recv(c, tmp, sizeof tmp, 0) <= 0) break;
        }
        return finish(c);
      }
      std::size_t off = 0;
      while (off < a.raw.size()) {
        std::size_t n = off < a.head ? a.head - off
                        : a.chunk == 0 ? a.raw.size() - off
                                       : std::min(a.chunk, a.raw.size() - off);
        ssize_t w = ::send(c, a.raw.data() + off, n, MSG_NOSIGNAL);
        if (w <= 0) return finish(c);
        off += static_cast<std::size_t>(w);
        if (a.pause.count() > 0 && off < a.raw.size()) {
          // A peer that went away ends the answer early.
          pollfd p{c, POLLIN, 0};
          if (stop_ || (::poll(&p, 1, static_cast<int>(a.pause.count())) > 0 &&
                        ::recv(c, tmp, sizeof tmp, MSG_PEEK | MSG_DONTWAIT) == 0))
            return finish(c);
        }
      }
    }
  }
  void finish(int c) { ::shutdown(c, SHUT_RDWR); }

  Fn fn_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards requests_, conns_, workers_
  std::vector<ReceivedRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace qm::testing
