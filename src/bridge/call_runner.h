// Runs each bound call on a task of its own, so calls overlap (the UI polls GetStatus while a long
// OpenVpn runs). Finished tasks are joined when the next call starts and when the runner ends.
#pragma once
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bridge/registry.h"

namespace qm::bridge {

class CallRunner {
 public:
  explicit CallRunner(const Registry& registry) : registry_(registry) {}
  ~CallRunner();  // joins every task (a call still running is waited for)
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Starts the call; `done` receives the answer on the call's own task.
  void start(std::string object, std::string name, nlohmann::json args,
             std::function<void(CallResult)> done);

  std::size_t running() const;

 private:
  struct Task {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };
  void reapLocked();

  const Registry& registry_;
  mutable std::mutex tasksMu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace qm::bridge
