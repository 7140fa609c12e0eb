// The lifecycle hooks the shell calls: start-up, before-close, shutdown and second launch.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app_exit.h"
#include "app/bound_operations.h"
#include "app/single_instance.h"
#include "bridge/ui_context.h"
#include "platform/sleep_watch.h"
#include "session/vpn_helper.h"

namespace qm::app {

// Writes one line to the bridge log.
using BridgeLogWriter = std::function<void(const std::string& line)>;

// The second-instance hook: with the UI context set it logs "[vpn555-second-instance] ...
// focus=requested" and shows the window; before the start-up hook it logs the "nofocus" line and
// does nothing else.
std::function<void(const SecondLaunch&)> makeSecondInstanceHandler(
    std::function<bridge::UiContext*()> appCtxGetter, BridgeLogWriter bridgeLog,
    std::function<void()> focus);

// "[vpn555-startup-elevated]" when the process runs with root rights, else "[vpn555-startup-user]".
void logStartupElevation(const BridgeLogWriter& bridgeLog, bool elevated);

// Writes the bridge-log line through the log module.
BridgeLogWriter processBridgeLog();

// The event the page hears once the tray's "断开连接" has closed the tunnel.
inline constexpr const char* kTrayDisconnectEvent = "tray-disconnect";
// The event that asks the page to connect (the tray's "连接", a notification's "重新连接"); its
// one argument is where the request came from: "tray" or "notification".
inline constexpr const char* kTrayConnectEvent = "tray-connect";

class Lifecycle {
 public:
  Lifecycle(App& app, session::VPNHelper& helper, AppExit& exit)
      : app_(app), helper_(helper), exit_(exit) {}

  // Stores the context and writes the elevation line at once; creating the core helper's
  // manager, the resume observation and the rule-set preparation run on a task of their own so
  // that they never hold up the window or the page. Bound calls wait for them (waitForSetUp).
  void onStartup(bridge::UiContext* ctx);
  // Returns once the set-up begun by onStartup is done; at once when onStartup has not run.
  void waitForSetUp();
  // With a tray host and "minimize to tray" on (read now, so a change applies to the next
  // close), the window is hidden and stays open (true); otherwise the exit path begins and the
  // close goes ahead (false).
  bool onBeforeClose();
  // The tray menu's "退出": the exit path as for a close.
  void onTrayQuit() { exit_.noteAppExitRequested("tray-quit"); }
  // The tray menu's "断开连接": closes the tunnel off the main thread, then tells the page with
  // kTrayDisconnectEvent (no arguments) so it follows as after its own disconnect.
  void onTrayDisconnect();
  // The tray menu's "连接" and a notification's "重新连接" (main thread): the entry turns busy at
  // once and the page runs the connect (kTrayConnectEvent).
  void onTrayConnect(const char* via);
  void onShutdown() {
    waitForSetUp();
    exit_.handleAppExit("shutdown");
  }
  std::function<void(const SecondLaunch&)> secondInstanceHandler();

 private:
  App& app_;
  session::VPNHelper& helper_;
  AppExit& exit_;
  // Wake-ups of the machine, handed to the resume observation.
  std::unique_ptr<platform::SleepWatch> sleepWatch_;  // written by the set-up task

  std::mutex setUpMu_;  // guards the two flags
  std::condition_variable setUpCv_;
  bool setUpStarted_ = false;
  bool setUpDone_ = false;
  std::jthread setUpTask_;  // last: joined before the members it uses go away
};

}  // namespace qm::app
