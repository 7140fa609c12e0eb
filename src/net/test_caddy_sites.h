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
    pid_ = spawnCaddy(root);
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
