// Test support: Caddy serving the given sites (name → one directive) over HTTPS on one free port
// of 127.0.0.1, certificates from its internal CA. Ready once the first site answers
// "/" with 200.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_temp_dir.h"
#include "net/reach_test_peers.h"

namespace qm::net::testing {

class CaddySites {
 public:
  explicit CaddySites(std::vector<std::pair<std::string, std::string>> sites)
      : dir_("qm-caddy-sites") {
    port_ = freeTcpUdpPort();
    auto root = std::filesystem::path(dir_.path());
    std::ofstream cf(root / "Caddyfile");
    cf << "{\n\tadmin off\n\tskip_install_trust\n\tstorage file_system " << (root / "data").string()
       << "\n}\n";
    std::map<std::string, std::string> hosts;
    for (const auto& [name, directive] : sites) {
      cf << "https://" << name << ":" << port_ << " {\n\tbind 127.0.0.1\n\ttls internal\n\t"
         << directive << "\n}\n";
      hosts[name] = "127.0.0.1";
    }
    cf.close();
    std::string home = "HOME=" + root.string();
    std::string xdg = "XDG_DATA_HOME=" + (root / "xdg").string();
    std::string xdgc = "XDG_CONFIG_HOME=" + (root / "xdg").string();
    std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    std::vector<char*> env{home.data(), xdg.data(), xdgc.data(), path.data(), nullptr};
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
    if (posix_spawnp(&pid_, "caddy", &fa, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0 || sites.empty()) return;
    caFile_ = (root / "data" / "pki" / "authorities" / "local" / "root.crt").string();
    ProbeOptions opts{.hosts = &hosts, .caFile = caFile_};
    const std::string first = "https://" + sites.front().first + ":" + std::to_string(port_) + "/";
    for (int i = 0; i < 150 && !ready_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ready_ = std::filesystem::exists(caFile_) && probeIntlTarget(first, false, opts).ok;
    }
  }
  ~CaddySites() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  CaddySites(const CaddySites&) = delete;
  CaddySites& operator=(const CaddySites&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }

 private:
  qm::testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string caFile_;
};

}  // namespace qm::net::testing
