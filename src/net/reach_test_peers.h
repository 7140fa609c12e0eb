// Test support: loopback peers for the reachability probes. A Caddy server (internal CA, HTTP/3
// on, admin off) answering every target name on one free port, and small TCP and UDP servers
// that misbehave in one way each.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_temp_dir.h"
#include "net/reachability.h"

extern char** environ;

namespace qm::net::testing {

inline sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

inline int boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A port free for both TCP and UDP on 127.0.0.1 at the time of the call (nothing listens when
// it returns).
inline int freeTcpUdpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int port = boundPort(t);
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in su = loopback(port);
    bool udpFree = ::bind(u, reinterpret_cast<sockaddr*>(&su), sizeof su) == 0;
    ::close(u);
    ::close(t);
    if (udpFree) return port;
  }
  return 0;
}

// A port of the given socket type (SOCK_STREAM, SOCK_DGRAM) nobody holds: TCP connections there
// are refused, datagrams draw an ICMP port-unreachable.
inline int unusedPort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int port = boundPort(fd);
  ::close(fd);
  return port;
}
inline int closedTcpPort() { return unusedPort(SOCK_STREAM); }
inline int closedUdpPort() { return unusedPort(SOCK_DGRAM); }

// A UDP socket that receives and never answers.
class SilentUdp {
 public:
  SilentUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    port_ = boundPort(fd_);
  }
  ~SilentUdp() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP server on 127.0.0.1 that treats every connection the same way.
class TcpPeer {
 public:
  enum class Mode {
    resetAfterRequest,  // reads what the client sends first, then resets
    closeAfterRequest,  // reads what the client sends first, then closes cleanly
    stall,              // accepts and never answers
    headersThenStall,   // a 200 with Content-Length, then no body
    headersThenReset,   // a 200 with Content-Length, then a reset
    reply,              // sends `reply` after the request, then closes
  };

  explicit TcpPeer(Mode mode, std::string reply = {}) : mode_(mode), reply_(std::move(reply)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback(0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 64);
    port_ = boundPort(listen_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpPeer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    std::lock_guard lock(mu_);
    for (int fd : held_) ::close(fd);
  }
  int port() const { return port_; }

  static constexpr const char* kHeaders200 =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n";

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      handle(c);
    }
  }

  static void readSome(int c) {
    char buf[4096];
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::recv(c, buf, sizeof buf, 0);
  }

  static void reset(int c) {
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c);
  }

  void hold(int c) {
    std::lock_guard lock(mu_);
    held_.push_back(c);
  }

  void handle(int c) {
    switch (mode_) {
      case Mode::resetAfterRequest:
        readSome(c);
        reset(c);
        return;
      case Mode::closeAfterRequest:
        readSome(c);
        ::close(c);
        return;
      case Mode::stall:
        hold(c);
        return;
      case Mode::headersThenStall:
        readSome(c);
        (void)::send(c, kHeaders200, std::strlen(kHeaders200), MSG_NOSIGNAL);
        hold(c);
        return;
      case Mode::headersThenReset:
        readSome(c);
        (void)::send(c, kHeaders200, std::strlen(kHeaders200), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reset(c);
        return;
      case Mode::reply:
        readSome(c);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(c);
        return;
    }
  }

  Mode mode_;
  std::string reply_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

// Starts `caddy run` on root/Caddyfile with its home, data and configuration inside root and
// its output in root/caddy.log; the child's pid, or -1.
inline pid_t spawnCaddy(const std::filesystem::path& root) {
  std::string home = "HOME=" + root.string();
  std::string xdgData = "XDG_DATA_HOME=" + (root / "xdg").string();
  std::string xdgConfig = "XDG_CONFIG_HOME=" + (root / "xdg").string();
  std::string path =
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  std::vector<char*> env{home.data(), xdgData.data(), xdgConfig.data(), path.data(), nullptr};
  std::string config = (root / "Caddyfile").string();
  std::vector<std::string> args{"caddy", "run", "--config", config, "--adapter", "caddyfile"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = (root / "caddy.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "caddy", &fa, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The names CaddyPeer::targets uses; the first answers handshakes without server name.
inline const std::vector<std::string> kReachTestNames = {
    "www.google.test",    "www.youtube.test", "www.instagram.test", "static.whatsapp.test",
    "cp.cloudflare.test", "www.gstatic.test", "g.whatsapp.test"};

// Caddy serving every given name over HTTPS (HTTP/1.1, HTTP/2) and HTTP/3 on one free port of
// 127.0.0.1, with certificates from its internal CA: "/" and "/favicon.ico" answer 200 with a
// body, "/generate_204" answers 204, "/empty" 200 with no body, "/forbidden" 403. A handshake
// without server name gets the first name's certificate.
class CaddyPeer {
 public:
  explicit CaddyPeer(std::vector<std::string> names) : names_(std::move(names)), dir_("qm-caddy") {
    port_ = freeTcpUdpPort();
    auto root = std::filesystem::path(dir_.path());
    std::ofstream cf(root / "Caddyfile");
    cf << "{\n\tadmin off\n\tskip_install_trust\n\tdefault_sni " << names_.front()
       << "\n\tstorage file_system " << (root / "data").string()
       << "\n\tservers {\n\t\tprotocols h1 h2 h3\n\t}\n}\n";
    for (std::size_t i = 0; i < names_.size(); ++i) {
      cf << (i ? ", " : "") << "https://" << names_[i] << ":" << port_;
    }
    cf << " {\n\tbind 127.0.0.1\n\ttls internal\n"
          "\trespond /generate_204 204\n"
          "\trespond /empty 200\n"
          "\trespond /forbidden 403\n"
          "\trespond \"hello from loopback\" 200\n}\n";
    cf.close();

    pid_ = spawnCaddy(root);
    if (pid_ < 0) return;

    caFile_ = (root / "data" / "pki" / "authorities" / "local" / "root.crt").string();
    hosts_ = hostsFor(names_);
    // Ready once a verified HTTPS request to the first name answers.
    ProbeOptions opts{.hosts = &hosts_, .caFile = caFile_};
    for (int i = 0; i < 150 && !ready_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ready_ = std::filesystem::exists(caFile_) &&
               probeIntlTarget(url(names_.front(), "/generate_204"), false, opts).ok;
    }
  }
  ~CaddyPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  const std::map<std::string, std::string>& hosts() const { return hosts_; }
  std::string url(const std::string& name, const std::string& path) const {
    return "https://" + name + ":" + std::to_string(port_) + path;
  }
  std::string log() const {
    std::ifstream in(std::filesystem::path(dir_.path()) / "caddy.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The ten targets on this server with the names of kReachTestNames: every probe succeeds.
  ReachTargets targets() const {
    ReachTargets t;
    t.pages = {url("www.google.test", "/"), url("www.youtube.test", "/favicon.ico"),
               url("www.instagram.test", "/favicon.ico")};
    t.noSniHosts = {"www.instagram.test", "static.whatsapp.test"};
    t.light = {url("cp.cloudflare.test", "/generate_204"), url("www.gstatic.test", "/generate_204"),
               url("www.google.test", "/generate_204")};
    t.tlsObservation = "g.whatsapp.test:" + std::to_string(port_);
    t.quicHost = "www.google.test";
    t.noSniPort = t.quicPort = port_;
    t.hosts = hosts_;
    t.caFile = caFile_;
    return t;
  }

  static std::map<std::string, std::string> hostsFor(const std::vector<std::string>& names) {
    std::map<std::string, std::string> m;
    for (const auto& n : names) m[n] = "127.0.0.1";
    return m;
  }

 private:
  std::vector<std::string> names_;
  qm::testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string caFile_;
  std::map<std::string, std::string> hosts_;
};

}  // namespace qm::net::testing
