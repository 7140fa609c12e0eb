// A bounded pool of worker threads. Threads start as work comes, up to a maximum, and stay; a
// task finding every worker busy waits in a bounded queue; a task finding the queue full too is
// refused, so that a burst of work (bound calls, asset requests) never makes a thread per task.
// A thread that cannot be started is no failure of the caller: the task waits for the threads
// there are, or is refused when there are none.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

class TaskPool {
 public:
  // Starts a thread running the given body; throws std::system_error when it cannot (tests
  // replace it).
  using Spawn = std::function<std::thread(std::function<void()>)>;

  TaskPool(std::size_t maxWorkers, std::size_t maxQueued, Spawn spawn = {});
  // Refuses new tasks, lets the workers run every task accepted so far, and joins them.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker; false (the task is dropped, nothing else happens) when the pool is
  // full or ending. Never throws.
  bool submit(std::function<void()> task) noexcept;

  std::size_t running() const;  // tasks being run now
  std::size_t queued() const;   // tasks waiting for a worker
  std::size_t workers() const;  // threads started

 private:
  void work();

  const std::size_t maxWorkers_;
  const std::size_t maxQueued_;
  Spawn spawn_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace qm
