/*
 * Runs callbacks at steady-clock times on a single thread, started by the first add. atTime and
 * afterFunc queue an entry, and run takes the earliest one when it is due. mu_ guards the queue
 * and the id counter, but is not held during a callback.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qm {
namespace {

class TimerThread {
 public:
  static TimerThread& instance() {
    static TimerThread t;
    return t;
  }

  std::uint64_t add(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    const std::uint64_t id = ++next_;
    // The id makes keys unique, so timers due at the same instant run in the order they were
    // added. Ids start at 1, leaving 0 for an inactive Timer.
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    cv_.notify_all();
    return id;
  }

  bool remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    // The map is sorted by time, so finding an id takes a linear scan.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }

  ~TimerThread() {
    {
      // Pending callbacks are dropped, not run. The lock must end before join, because run needs
      // mu_ to leave its wait.
      std::lock_guard lk(mu_);
      queue_.clear();
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void run(const std::stop_token& st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      const auto when = it->first.first;
      if (std::chrono::steady_clock::now() < when) {
        // Wakes early if the queue empties or an earlier timer arrives; the loop then looks at the
        // front again.
        cv_.wait_until(lk, st, when,
                       [&] { return queue_.empty() || queue_.begin()->first.first < when; });
        continue;
      }
      auto fn = std::move(it->second);
      // Once erased, the entry can't be found by remove, so stop returns false even while the
      // callback is still running. Unlocking next lets a callback add or stop timers without
      // deadlock.
      queue_.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>>
      queue_;
  std::uint64_t next_ = 0;
  std::jthread thread_;
};

}  // namespace

bool Timer::stop() {
  if (id_ == 0) return false;
  const bool removed = TimerThread::instance().remove(id_);
  id_ = 0;
  return removed;
}

Timer afterFunc(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  return atTime(std::chrono::steady_clock::now() + delay, std::move(fn));
}

Timer atTime(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  return Timer(TimerThread::instance().add(when, std::move(fn)));
}

}  // namespace qm
