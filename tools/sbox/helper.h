// The stand-in helper: serves the session's pipe with the JSON-RPC methods of the core helper,
// keeps the tunnel state (profile, open/closed) and runs the command server while open.
#pragma once
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "command_server.h"
#include "core/pipe_identity.h"
#include "faults.h"
#include "platform/local_socket.h"

namespace sbox {

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Strict standard base64 (padding required, no white space); false on anything else.

class Helper {
 public:
  Helper(Faults faults, qm::core::PipeIdentity identity, int commandPort);
  ~Helper();

  // Listens on the pipe and serves clients until requestStop(); returns the exit code.
  int run();
  void requestStop() { stop_.store(true); }

 private:
  struct Conn;
  struct Reply {
    bool ok = true;
    nlohmann::json result;
    int code = 0;
    std::string message;
  };

  void serve(const std::shared_ptr<Conn>& conn, std::stop_token st);
  void handleLine(Conn& conn, const std::string& line, std::stop_token st);
  Reply call(Conn& conn, const std::string& method, const nlohmann::json& params);
  Reply decodeProfile(const nlohmann::json& params, std::string& profile);
  void openTunnel(std::string& err);
  void closeTunnel();

  const Faults faults_;
  const qm::core::PipeIdentity identity_;
  const int commandPort_;
  std::atomic<bool> stop_{false};
  CallCounter calls_;
  std::atomic<int> connections_{0};

  std::mutex tunnelMu_;  // guards the fields below
  std::string profile_;
  bool opened_ = false;
  std::unique_ptr<CommandServer> command_;
  std::jthread delayedStart_;
};

}  // namespace sbox
