// The machine's wake-ups: logind's PrepareForSleep(false) on the system bus. The watcher runs on
// a thread of its own; starting and stopping it never waits for the bus.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace qm::platform {

class SleepWatch {
 public:
  // Starts watching and returns at once. `onResume` runs on the watcher's thread after each
  // wake-up; `onUnavailable` runs there once (with the reason) when there is no system bus or
  // no logind on it, and the watcher then ends. `busAddress` empty: the system bus
  // (DBUS_SYSTEM_BUS_ADDRESS when set, else the standard socket).
  static std::unique_ptr<SleepWatch> start(std::function<void()> onResume,
                                           std::function<void(const std::string&)> onUnavailable,
                                           const std::string& busAddress = "");
  // Stops the watcher and waits for its thread.
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // True once the watcher listens for the signal (tests).
  bool listening() const;

 private:
  SleepWatch();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
