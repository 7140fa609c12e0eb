// The exit path: the first exit reason, the bounded tunnel teardown that runs once per process,
// and its one "[LOGSESS] app-exit" line in the core log.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qm::app {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kAppExitTeardownTimeout = 15s;

// errAlreadyDown: the tunnel was not up when the exit took the session lock.
extern const ErrorKind kAlreadyDown;
Error errAlreadyDown();

// What the exit path needs of the session front and of the core log.
struct ExitTarget {
  std::function<std::int32_t()> tunnelState;  // 1 = up
  std::function<bool()> hasBackend;
  // Closes the tunnel under the session lock; errAlreadyDown when it was no longer up.
  std::function<Error()> closeVpnForAppExit;
  // Writes the panic line of the teardown task (waiting at most 500 ms for the log lock).
  std::function<void(std::string_view faultText)> writePanicLine;
  // Writes the app-exit line whether or not the core log is open.
  std::function<void(std::string_view line)> writeExitLine;
  // Raised when exit handling begins (the process-wide appExiting flag).
  std::function<void()> markExiting;
  std::chrono::milliseconds timeout = kAppExitTeardownTimeout;
};

// The wiring to the process-wide VPNHelper and the log module.
ExitTarget processExitTarget();

class AppExit {
 public:
  explicit AppExit(ExitTarget target);
  // Joins a teardown task still running (only tests get here: the process leaves with _exit).
  ~AppExit();
  AppExit(const AppExit&) = delete;
  AppExit& operator=(const AppExit&) = delete;

  // Records the first exit reason; later reasons change nothing. Always false (the close goes
  // ahead).
  bool noteAppExitRequested(std::string_view reason);
  // The bounded teardown and its log line, at most once per object.
  void handleAppExit(std::string_view reason);
  // Performs the teardown and returns the "[LOGSESS] app-exit" line.
  std::string appExitTeardown(std::string_view reason);

  // True while a teardown task outlived its time-out (the process must then end with _exit).
  bool teardownStillRunning() const;
  std::string exitReason() const;

 private:
  ExitTarget target_;
  std::once_flag appExitOnce_;
  mutable std::mutex exitReasonMu_;  // guards exitReason_ only
  std::string exitReason_;

  struct Slot;  // the one-error result channel
  mutable std::mutex tasksMu_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<std::jthread> tasks_;
};

}  // namespace qm::app
