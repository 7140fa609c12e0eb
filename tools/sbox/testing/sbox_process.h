// Test support: runs the `sbox` stand-in as a real process on a pipe and a command port of its
// own (so suites may run side by side), and talks JSON-RPC to it over the real socket.
// Link `sbox_testing`; the binary is found through QM_BIN_DIR (set by qm_add_gtest).
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/local_socket.h"

namespace qm::testing {

struct SboxOptions {
  std::string faults;             // SBOX_FAULTS (JSON text); empty: none
  int cmdPort = 0;                // SBOX_CMD_PORT; 0: a free port is chosen
  std::string scope;              // SBOX_PIPE_SCOPE; empty: a unique one is made
  std::vector<std::string> args;  // e.g. {"version"}
  bool waitForPipe = true;
  bool sessionPipe = false;  // serve the session's own pipe instead of the test pipe        //
                             // start() returns once the pipe accepts clients
  std::vector<std::pair<std::string, std::string>> env;  // further variables
};

class SboxProcess {
 public:
  // Starts the stand-in; nullptr (with a gtest failure message in `err`) when it cannot.
  static std::unique_ptr<SboxProcess> start(const SboxOptions& opts, std::string* err = nullptr);
  ~SboxProcess();

  // SIGTERM, then waits up to `wait` (SIGKILL after that). Returns the wait status.
  int terminate(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Waits for the process to end by itself; the wait status, or nullopt after `wait`.
  std::optional<int> waitExit(std::chrono::milliseconds wait);
  bool running();
  // What the process wrote to standard error (and output) so far.
  std::string output() const;

  int pid() const { return pid_; }
  int cmdPort() const { return cmdPort_; }
  const std::string& scope() const { return scope_; }
  static std::string pipeName();   // the test pipe name (\\.\pipe\betoriq-vpn-sbox-e2e)
  std::string socketName() const;  // the local socket it serves
  const std::string& servedPipe() const { return servedPipe_; }  // the pipe path it serves
  static std::string authKey();                                  // the key for the test pipe

  // Sets SBOX_PIPE_NAME (unsets it for a session pipe), SBOX_PIPE_SCOPE and SBOX_CMD_PORT in
  // this process so client code finds this stand-in.
  void exportEnvironment() const;

 private:
  SboxProcess() = default;
  int pid_ = -1;
  int cmdPort_ = 0;
  std::string scope_;
  std::string servedPipe_;
  std::string outPath_;
  bool reaped_ = false;
  int status_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();
// Base64 of `text` (standard alphabet, padded).
std::string base64(std::string_view text);

// A bare JSON-RPC client on the pipe, line by line.
class PipeClient {
 public:
  static std::pair<PipeClient, std::string> connect(const std::string& socketName);
  // Sends one request with the given id and waits for one line.
  nlohmann::json call(const std::string& id, const std::string& method,
                      const nlohmann::json& params,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void send(const std::string& line);
  // The next line, or nullopt at end of stream or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed the pipe within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout);
  platform::LocalSocket& socket() { return sock_; }

 private:
  platform::LocalSocket sock_;
  std::string buf_;
};

}  // namespace qm::testing
