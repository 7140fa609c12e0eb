// Cancellation with deadlines and parent/child propagation. Cancelling a context cancels every
// context derived from it; a deadline cancels it when the time comes. Waiters block on `wait`
// or register callbacks.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm {

extern const ErrorKind kCanceled;          // "context canceled"
extern const ErrorKind kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled by itself.
  static Context background();
  // A child that can be cancelled on its own, and that ends with its parent.
  static Context withCancel(const Context& parent);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  Context();  // same as background()

  void cancel() const;
  bool done() const;
  // Empty while live; kCanceled or kDeadlineExceeded once done.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until done or until `timeout` passed; returns done().
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs `fn` once when the context ends (at once if it already has). Returns a token; destroying
  // the token does nothing, call `removeCallback` to unregister.
  std::size_t onDone(std::function<void()> fn) const;
  void removeCallback(std::size_t id) const;

  bool operator==(const Context& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qm
