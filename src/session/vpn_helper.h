// VPNHelper: the process-wide object the UI drives for the tunnel, and the emitter of every UI
// event of the backend: the UI context set by the start-up hook, Emit with its two gates, the
// exit flag, the session (open and close wrapped in the session lock, the log session, the status
// stream, the core log file) and the tunnel state read by the exit path.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bridge/event_emitter.h"
#include "bridge/ui_context.h"
#include "session/log_session.h"
#include "session/resume.h"

namespace qm::core {
class SboxManager;
}  // namespace qm::core

namespace qm::session {

// The exit flag: 0 until exit handling begins, then 1 for the rest of the process. While it is
// set no UI event leaves the process.
bool appExiting();
void setAppExiting();

// Tunnel states (tunnelState): 0 down, 1 up.
inline constexpr std::int32_t kTunnelDown = 0;
inline constexpr std::int32_t kTunnelUp = 1;

class VPNHelper final : public EventEmitter {
 public:
  // The one process-wide instance; it exists before the shell starts.
  static VPNHelper& instance();

  VPNHelper();
  ~VPNHelper();
  VPNHelper(const VPNHelper&) = delete;
  VPNHelper& operator=(const VPNHelper&) = delete;

  // Sends the event to the UI with exactly one payload value, the list of texts. Dropped while
  // the UI context is empty (before the start-up hook) and once exit handling has begun.
  void Emit(std::string_view name, const std::vector<std::string>& args) override;
  // For the resume observation, which sends one text (not a list) under the same two gates.
  void emitRaw(std::string_view name, const nlohmann::json& payload);

  // Start-up: stores the UI context. The context must outlive the process's event traffic (the
  // shell keeps it until the process ends).
  void startup(bridge::UiContext* ctx);
  bridge::UiContext* uiContext() const { return ctx_.load(std::memory_order_acquire); }

  // Whether start-up created the backend that talks to the core helper. False until that
  // controller exists.
  bool hasBackend() const { return hasBackend_.load(std::memory_order_acquire); }
  // The backend (helperImpl): the controller of the core helper, created by start-up; null
  // before, and when its creation failed.
  core::SboxManager* backend() const { return backend_.load(std::memory_order_acquire); }

  // Bound operations handed to the backend; without one they answer "helper not initialized".
  Error InitLibrary();
  Error RequirePermission();
  // Whether the core helper already serves this session (false without a backend).
  bool IsHelperRunning() const;
  Error SetProfile(const std::string& profile);
  // Without a backend: "rebuild profile failed: helper not initialized".
  Error RebuildProfile(const std::string& profile);
  std::pair<std::string, Error> GetStatus();

  // Opens the tunnel inside a session: the core log file, a new log session armed before the
  // core is asked, the backend's open, then the status stream. Errors: "open vpn failed %w".
  Error OpenVpn();
  // Takes the session lock and closes (closeVpn).
  Error CloseVpn();
  // The one platform value of this build: "linux".
  static std::pair<std::string, Error> Platform();
  // "Linux Desktop (<architecture>)", e.g. "Linux Desktop (amd64)".
  static std::pair<std::string, Error> DeviceModel();
  // Nothing to do; kept for the UI.
  static Error SetObserver() { return {}; }

  std::int32_t tunnelState() const { return tunnelState_.load(std::memory_order_acquire); }

  // The session lock (sessionMu): open, close and exit serialise on it. `holder` names the
  // taker; the wait is measured only when the lock was contended (0 otherwise), and `previous`
  // is the holder before this one.
  struct SessionLock {
    std::unique_lock<std::mutex> lock;
    std::chrono::nanoseconds wait{0};
    std::string previous;
  };
  SessionLock lockSession(std::string_view holder);
  std::string sessionHolder() const;

  // The teardown; the caller holds the session lock. Three "[close]" events, a 400 ms drain,
  // the log session stopped, the core log file closed. Errors: "close vpn failed %w".
  Error closeVpn();

  // Called by the platform's resume notification; returns at once. Tells the UI a resume
  // happened, then watches for up to 2.5 s whether the core is alive with a fresh sample.
  void handleSystemResume();
  std::uint64_t resumeObservationGeneration() const { return resumeGen_.load(); }
  // Waits for every resume observer started so far (tests; the destructor does it too).
  void joinResumeObservers();

  // Tests only: shorter waits of the log session.
  void setLogSessionTimingsForTest(const LogSessionTimings& t) { logTimings_ = t; }
  // Tests only: the observation window after a resume.
  void setResumeWindowForTest(std::chrono::milliseconds w) { resumeWindow_ = w; }

 private:
  std::atomic<bridge::UiContext*> ctx_{nullptr};
  std::atomic<bool> hasBackend_{false};
  // Parent context of every pipe transport of the backend.
  Context backendCtx_;
  std::mutex backendMu_;  // leaf: held while start-up creates the backend
  std::unique_ptr<core::SboxManager> backendOwner_;
  std::atomic<core::SboxManager*> backend_{nullptr};
  std::atomic<std::int32_t> tunnelState_{kTunnelDown};
  std::mutex sessionMu_;
  mutable std::mutex holderMu_;  // leaf: guards holder_ only
  std::string holder_;
  // Under sessionMu: the current log session, and stopped ones whose tasks may still be ending
  // (joined once they have, so no stop ever waits for a task).
  std::shared_ptr<CmdLogSession> sess_;
  std::vector<std::shared_ptr<CmdLogSession>> retired_;
  LogSessionTimings logTimings_;
  void retireSessionLocked();

  std::atomic<std::uint64_t> resumeGen_{0};
  std::chrono::milliseconds resumeWindow_{2500};
  struct ResumeTask {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };
  std::mutex resumeMu_;  // leaf: guards resumeTasks_
  std::vector<std::unique_ptr<ResumeTask>> resumeTasks_;
  void observeResume(std::uint64_t gen, std::stop_token st);
  void emitWindowsNetworkResetObservation(const ResumeObservation& o);
};

}  // namespace qm::session
