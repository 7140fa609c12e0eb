// VPNHelper: the process-wide object the UI drives for the tunnel, and the emitter of every UI
// event of the backend. This holds what the application shell needs: the UI context set by the
// start-up hook, Emit with its two gates, the exit flag, the session lock and the tunnel state
// read by the exit path. The tunnel operations join it as they are built.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bridge/event_emitter.h"
#include "bridge/ui_context.h"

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
  Error SetProfile(const std::string& profile);
  // Without a backend: "rebuild profile failed: helper not initialized".
  Error RebuildProfile(const std::string& profile);
  std::pair<std::string, Error> GetStatus();

  std::int32_t tunnelState() const { return tunnelState_.load(std::memory_order_acquire); }

  // The session lock (sessionMu): open, close and exit serialise on it. `holder` names the
  // taker for diagnostics.
  std::unique_lock<std::mutex> lockSession(std::string_view holder);
  std::string sessionHolder() const;

  // Closes the tunnel; the caller holds the session lock. Without a backend the answer is
  // "helper not initialized".
  Error closeVpn();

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
};

}  // namespace qm::session
