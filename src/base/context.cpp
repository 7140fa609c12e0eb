/*
 * Implements contexts as handles to a shared, mutex-guarded state that ends once, by cancel or by
 * deadline. Children hook into their parent through its callback list, so an ending travels down
 * the tree as ordinary callbacks, and a child that ends first takes its hook out again.
 */
#include "base/context.h"

#include <algorithm>

#include "base/timer.h"

namespace qm {

const ErrorKind kCanceled{"context canceled"};
const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool isDone = false;
  Error error;
  std::optional<Clock::time_point> deadline;
  std::size_t nextId = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> callbacks;
  Timer timer;

  void finish(const ErrorKind& kind) {
    // A waiter may drop the last reference as soon as it sees isDone; keep the state alive until
    // the notification and the callbacks are through.
    const auto self = shared_from_this();
    // Callbacks are moved out and run without the lock, because a child's callback calls
    // removeCallback on this same state and would otherwise deadlock on the mutex.
    std::vector<std::pair<std::size_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      // The first ending wins: a cancel after the deadline, or the reverse, leaves the error as it
      // was.
      if (isDone) return;
      isDone = true;
      error = Error(kind.name, &kind);
      cbs.swap(callbacks);
      timer.stop();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::background() { return Context(); }

Context Context::withCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lk(parent.state_->mu);
    child->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = child;
  const std::size_t token =
      parent.onDone([weak, parentState = std::weak_ptr<State>(parent.state_)] {
        auto c = weak.lock();
        auto p = parentState.lock();
        if (!c) return;
        const ErrorKind* kind = &kCanceled;
        if (p && p->error.is(kDeadlineExceeded)) kind = &kDeadlineExceeded;
        c->finish(*kind);
      });
  // When the child ends first, unregister from the parent so long-lived parents do not
  // accumulate callbacks.
  Context c(child);
  std::weak_ptr<State> parentWeak = parent.state_;
  // If the parent was already done, its hook ran at once and the token is 0, which removeCallback
  // ignores.
  c.onDone([parentWeak, token] {
    if (auto p = parentWeak.lock()) Context(p).removeCallback(token);
  });
  return c;
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = withCancel(parent);
  std::lock_guard lk(c.state_->mu);
  // The parent may have ended already, and then no timer is needed.
  if (c.state_->isDone) return c;
  // A child can shorten the inherited deadline but not extend it: with 5 s inherited, asking for
  // 10 s keeps 5 s.
  if (!c.state_->deadline || deadline < *c.state_->deadline) {
    c.state_->deadline = deadline;
  }
  std::weak_ptr<State> weak = c.state_;
  c.state_->timer = atTime(*c.state_->deadline, [weak] {
    if (auto s = weak.lock()) s->finish(kDeadlineExceeded);
  });
  return c;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const { state_->finish(kCanceled); }

bool Context::done() const {
  std::lock_guard lk(state_->mu);
  return state_->isDone;
}

Error Context::err() const {
  std::lock_guard lk(state_->mu);
  return state_->error;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  // The predicate absorbs spurious wake-ups and gives the result at the time-out.
  return state_->cv.wait_for(lk, timeout, [&] { return state_->isDone; });
}

void Context::wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->isDone; });
}

std::size_t Context::onDone(std::function<void()> fn) const {
  std::size_t id = 0;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->isDone) {
      id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Called after the lock is released, so `fn` may use this context. The id stays 0, which no
  // stored callback has, as numbering starts at 1.
  fn();
  return id;
}

void Context::removeCallback(std::size_t id) const {
  if (id == 0) return;
  std::lock_guard lk(state_->mu);
  auto& cbs = state_->callbacks;
  cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [id](const auto& p) { return p.first == id; }),
            cbs.end());
}

}  // namespace qm
