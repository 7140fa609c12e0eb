#include "base/task_pool.h"

#include <exception>
#include <utility>

namespace qm {

TaskPool::TaskPool(std::size_t maxWorkers, std::size_t maxQueued, Spawn spawn)
    : maxWorkers_(maxWorkers), maxQueued_(maxQueued), spawn_(std::move(spawn)) {
  if (!spawn_) spawn_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

bool TaskPool::submit(std::function<void()> task) noexcept {
  try {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    // An idle worker not yet claimed by a queued task takes it.
    if (queue_.size() < idle_) {
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return true;
    }
    if (threads_.size() < maxWorkers_) {
      try {
        threads_.reserve(threads_.size() + 1);
        threads_.push_back(spawn_([this] { work(); }));
        ++idle_;  // the new worker, idle until it takes this task
        queue_.push_back(std::move(task));
        return true;
      } catch (const std::exception&) {
        // No new thread now: the ones there are take it, if there is room to wait.
      }
    }
    if (threads_.empty() || queue_.size() - idle_ >= maxQueued_) return false;
    queue_.push_back(std::move(task));
    return true;
  } catch (...) {
    return false;
  }
}

// A worker counts as idle from its start (submit counted it) until it takes a task.
void TaskPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // ending, and nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    task();
    task = nullptr;  // what it holds goes before the next wait
    lk.lock();
    --running_;
    ++idle_;
  }
}

std::size_t TaskPool::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::size_t TaskPool::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::size_t TaskPool::workers() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

}  // namespace qm
