// The stand-in's command server: status samples and core-style log batches over gRPC on
// 127.0.0.1:<port>, served while the tunnel is open.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faults.h"

namespace grpc {
class Server;
}

namespace sbox {

class CommandService;

class CommandServer {
 public:
  CommandServer(const Faults& faults, int port);
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Listens and serves; false (with a message) when the port cannot be had.
  bool start(std::string& err);
  // Ends every stream and stops listening. Safe to call more than once.
  void stop();
  // Lines every current log subscriber sends with its next batch.
  void pushLogLines(const std::vector<std::string>& lines);
  // A profile was rebuilt: status stalls marked "untilRebuild" that began before it end.
  void noteRebuild();

 private:
  const Faults& faults_;
  int port_;
  std::unique_ptr<CommandService> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace sbox
