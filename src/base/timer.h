// One process-wide timer thread. Callbacks run on that thread and must be short: hand longer work
// to a task of its own. Stopping a timer never waits for its callback.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qm {

class Timer {
 public:
  Timer() = default;
  // Stops the timer; true when this prevented the callback from running.
  bool stop();
  bool active() const { return id_ != 0; }

 private:
  friend Timer afterFunc(std::chrono::steady_clock::duration, std::function<void()>);
  friend Timer atTime(std::chrono::steady_clock::time_point, std::function<void()>);
  explicit Timer(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

Timer afterFunc(std::chrono::steady_clock::duration delay, std::function<void()> fn);
Timer atTime(std::chrono::steady_clock::time_point when, std::function<void()> fn);

}  // namespace qm
