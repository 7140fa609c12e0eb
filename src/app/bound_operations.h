// The one table of operations the UI may call on the two bound objects, App and VPNHelper, with
// their C++ types. The injected runtime and the UI's TypeScript wrappers are both built from it.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "bridge/registry.h"
#include "bridge/ui_context.h"
#include "session/vpn_helper.h"
#include "state/settings.h"

namespace qm::app {

// The bound object for settings, probes, version and identity. Its operations join the table as
// they are built.
class App {
 public:
  App() = default;
  // `settings` may be null (its creation failed at start): the settings operations then answer
  // with the defaults and change nothing.
  explicit App(state::SettingsManager* settings) : settings_(settings) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set by the start-up hook; empty before. The second-instance hook reads it.
  bridge::UiContext* ctx() const { return ctx_.load(std::memory_order_acquire); }
  void setCtx(bridge::UiContext* c) { ctx_.store(c, std::memory_order_release); }

  state::SettingsManager* settings() const { return settings_; }
  // The live "minimize to tray" choice (true without a manager, as GetSettings answers).
  bool minimizeToTray() const { return settings_ ? settings_->IsMinimizeToTrayEnabled() : true; }
  // Whether a tray host is present (false before the window exists).
  bool trayAvailable() const {
    auto* c = ctx();
    return c != nullptr && c->trayAvailable();
  }

  // The public address for the client information (the entry point sets the point probe's
  // GetPublicIP; without a source the probe's failure word "unknown"). Set before the shell runs.
  void setPublicIpSource(std::function<std::string()> source) { publicIp_ = std::move(source); }
  std::string publicIp() const { return publicIp_ ? publicIp_() : "unknown"; }

  // The node the UI says the tunnel runs through, for the tray's state line; empty when it has
  // said none. Kept as plain text: control characters become spaces and it is cut to a bound.
  void setTrayNode(const std::string& node);
  std::string trayNode() const;
  // The tray's state line: "已连接 · <node>" (or "已连接" without a node) while connected,
  // "连接中…" while a connect is under way, else "未连接".
  std::string trayStatusLine(bool connected) const;

  // The tray's "连接" entry as the page reports it: "none" (nobody signed in: no entry),
  // "ready", "connecting"; anything else counts as "none". shell::kConnectHidden/Ready/Busy.
  void setTrayConnect(const std::string& state);
  int trayConnectItem() const { return trayConnect_.load(std::memory_order_acquire); }
  // The entry was chosen: busy until the page reports again.
  void markTrayConnecting() { trayConnect_.store(kTrayConnectBusy, std::memory_order_release); }

  // Whether this process was started with --minimized (the auto-start entry).
  void setStartedMinimized(bool v) { startedMinimized_ = v; }
  bool startedMinimized() const { return startedMinimized_; }
  // How long a connect at login waits for the network, in seconds.
  int networkWaitSeconds() const;

  static constexpr int kTrayConnectHidden = 0;
  static constexpr int kTrayConnectReady = 1;
  static constexpr int kTrayConnectBusy = 2;

 private:
  std::atomic<bridge::UiContext*> ctx_{nullptr};
  state::SettingsManager* const settings_ = nullptr;
  std::function<std::string()> publicIp_;
  mutable std::mutex trayMu_;
  std::string trayNode_;
  std::atomic<int> trayConnect_{kTrayConnectHidden};
  bool startedMinimized_ = false;  // set before the shell runs
};

// What the page learns about this start: whether it began hidden (--minimized) and how long a
// connect at login waits for the network.
struct StartInfo {
  bool Minimized = false;
  int NetworkWaitSeconds = 60;

  static constexpr const char* tsName = "StartInfo";
  static constexpr const char* tsFields = "minimized: boolean; networkWaitSeconds: number";
};
void to_json(nlohmann::ordered_json& j, const StartInfo& s);

// Binds every operation of App and VPNHelper, in this order of objects.
void bindOperations(bridge::Registry& registry, App& app, session::VPNHelper& helper);

}  // namespace qm::app
