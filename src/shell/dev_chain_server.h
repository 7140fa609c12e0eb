// Development builds: the qira://app/ middleware chain (net-probe endpoint and /api/ forwarder)
// served over plain HTTP on a loopback port, so a page served by Vite's dev server reaches the
// same native stages through Vite's proxy. Never part of a release build.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "shell/http.h"

namespace qm::shell {

class DevChainServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and answers every request with `handler`.
  static std::pair<std::unique_ptr<DevChainServer>, Error> start(int port, Handler handler);
  ~DevChainServer();
  DevChainServer(const DevChainServer&) = delete;
  DevChainServer& operator=(const DevChainServer&) = delete;

  int port() const { return port_; }

 private:
  DevChainServer(int fd, int port, Handler handler);
  void acceptLoop();
  void serve(int fd);
  void serveOne(int fd);

  int fd_;
  int port_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Reads one HTTP/1.1 request (Content-Length bodies only) from `head` + `body` bytes: parses the
// request line and headers of `head` (without the blank line). False when malformed.
bool parseDevRequestHead(std::string_view head, HttpRequest& req);

}  // namespace qm::shell
