#include "app/lifecycle.h"

#include <thread>

#include "base/text.h"
#include "logs/logs.h"
#include "platform/local_socket.h"
#include "state/srs_cache.h"

namespace qm::app {

std::function<void(const SecondLaunch&)> makeSecondInstanceHandler(
    std::function<bridge::UiContext*()> appCtxGetter, BridgeLogWriter bridgeLog,
    std::function<void()> focus) {
  return [appCtxGetter = std::move(appCtxGetter), bridgeLog = std::move(bridgeLog),
          focus = std::move(focus)](const SecondLaunch& launch) {
    const int argc = static_cast<int>(launch.args.size());
    if (appCtxGetter() != nullptr) {
      bridgeLog(sprintf("%s blocked second launch argc=%d focus=requested",
                        "[vpn555-second-instance]", argc));
      focus();
    } else {
      bridgeLog(sprintf("%s blocked second launch argc=%d focus=skipped reason=ctx-nil",
                        "[vpn555-second-instance-nofocus]", argc));
    }
  };
}

void logStartupElevation(const BridgeLogWriter& bridgeLog, bool elevated) {
  bridgeLog(elevated ? "[vpn555-startup-elevated]" : "[vpn555-startup-user]");
}

BridgeLogWriter processBridgeLog() {
  return [](const std::string& line) { logs::appendWindowsBridgeLog("%s", line.c_str()); };
}

void Lifecycle::onStartup(bridge::UiContext* ctx) {
  app_.setCtx(ctx);
  logStartupElevation(processBridgeLog(), platform::effectiveUid() == 0);
  {
    std::lock_guard lock(setUpMu_);
    if (setUpStarted_) return;
    setUpStarted_ = true;
  }
  setUpTask_ = std::jthread([this, ctx] {
    logs::runGuarded("startup-set-up", [&] {
      // Stores the context; the controller of the core helper joins here as it is built.
      helper_.startup(ctx);
      session::VPNHelper* helper = &helper_;
      sleepWatch_ = platform::SleepWatch::start(
          [helper] { helper->handleSystemResume(); },
          [](const std::string& why) {
            logs::appendWindowsBridgeLog("[resume-watch] resume observation unavailable reason=%s",
                                         why.c_str());
          });
      // The rule sets the profile refers to; a failure only reaches standard error and the
      // UI's next GetSrsCacheDir tries again.
      state::initSrsCacheOnLaunch();
    });
    {
      std::lock_guard lock(setUpMu_);
      setUpDone_ = true;
    }
    setUpCv_.notify_all();
  });
}

void Lifecycle::waitForSetUp() {
  std::unique_lock lock(setUpMu_);
  setUpCv_.wait(lock, [this] { return !setUpStarted_ || setUpDone_; });
}

bool Lifecycle::onBeforeClose() {
  bridge::UiContext* ctx = app_.ctx();
  if (ctx != nullptr && ctx->trayAvailable() && app_.minimizeToTray()) {
    processBridgeLog()("[tray] window-hidden reason=close minimizeToTray=true");
    ctx->hideWindow();
    return true;
  }
  return exit_.noteAppExitRequested("close");
}

void Lifecycle::onTrayDisconnect() {
  session::VPNHelper* helper = &helper_;
  App* app = &app_;
  // The close may wait for the session lock and the helper: never on the main thread. The
  // process leaves with _exit, so the task need not be joined.
  std::thread([this, helper, app] {
    waitForSetUp();
    Error err;
    {
      auto lock = helper->lockSession("tray-disconnect");
      err = helper->closeVpn();
    }
    processBridgeLog()(err ? "[tray] disconnect failed err=" + err.message()
                           : std::string("[tray] disconnect ok"));
    // The page runs its own disconnect follow-up (state, home screen, disconnect notice) with
    // the tunnel already closed.
    if (err) return;
    app->setTrayNode("");
    if (auto* c = app->ctx()) c->emitEvent(kTrayDisconnectEvent, nlohmann::json::array());
  }).detach();
}

void Lifecycle::onTrayConnect(const char* via) {
  bridge::UiContext* ctx = app_.ctx();
  if (ctx == nullptr || app_.trayConnectItem() == App::kTrayConnectHidden) {
    processBridgeLog()(std::string("[tray] connect ignored via=") + via + " reason=not-ready");
    return;
  }
  if (app_.trayConnectItem() == App::kTrayConnectBusy) {
    processBridgeLog()(std::string("[tray] connect ignored via=") + via + " reason=busy");
    return;
  }
  app_.markTrayConnecting();
  processBridgeLog()(std::string("[tray] connect requested via=") + via);
  ctx->emitEvent(kTrayConnectEvent, nlohmann::json::array({via}));
}

std::function<void(const SecondLaunch&)> Lifecycle::secondInstanceHandler() {
  App* app = &app_;
  return makeSecondInstanceHandler([app] { return app->ctx(); }, processBridgeLog(),
                                   [app] {
                                     if (auto* c = app->ctx()) c->showWindow();
                                   });
}

}  // namespace qm::app
