#include "bridge/call_runner.h"

#include "logs/logs.h"

namespace qm::bridge {

CallRunner::~CallRunner() {
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // jthread joins
}

void CallRunner::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->finished.load(std::memory_order_acquire)) {
      it = tasks_.erase(it);  // the body has returned; the join is immediate
    } else {
      ++it;
    }
  }
}

void CallRunner::start(std::string object, std::string name, nlohmann::json args,
                       std::function<void(CallResult)> done) {
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  std::lock_guard lock(tasksMu_);
  reapLocked();
  raw->thread = std::jthread([this, raw, object = std::move(object), name = std::move(name),
                              args = std::move(args), done = std::move(done)] {
    logs::runGuarded("bound-call " + object + "." + name, [&] {
      CallResult r = registry_.call(object, name, args);
      done(std::move(r));
    });
    raw->finished.store(true, std::memory_order_release);
  });
  tasks_.push_back(std::move(task));
}

std::size_t CallRunner::running() const {
  std::lock_guard lock(tasksMu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t->finished.load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

}  // namespace qm::bridge
