// Runs each bound call on a worker of a bounded pool, so calls overlap (the UI polls GetStatus
// while a long OpenVpn runs) without a thread per call: when every worker is busy and the
// waiting calls fill their queue, a call is answered at once with the error "busy".
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/task_pool.h"
#include "bridge/registry.h"

namespace qm::bridge {

// The answer of a call the runner could not take.
inline constexpr const char* kCallsBusy = "busy";

class CallRunner {
 public:
  // At most `maxWorkers` calls run at once and `maxQueued` wait.
  explicit CallRunner(const Registry& registry, std::size_t maxWorkers = 16,
                      std::size_t maxQueued = 64, TaskPool::Spawn spawn = {})
      : registry_(registry), pool_(maxWorkers, maxQueued, std::move(spawn)) {}
  // Waits for the calls taken (running or waiting).
  ~CallRunner() = default;
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Starts the call; `done` receives the answer on the call's worker, or at once on the caller's
  // thread with kCallsBusy when the runner is full.
  void start(std::string object, std::string name, nlohmann::json args,
             std::function<void(CallResult)> done);

  std::size_t running() const { return pool_.running(); }

 private:
  const Registry& registry_;
  TaskPool pool_;  // last: its workers end before the fields they use
};

}  // namespace qm::bridge
