// Process entry of the desktop client.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app_exit.h"
#include "app/bound_operations.h"
#include "app/lifecycle.h"
#include "app/single_instance.h"
#include "base/console_log.h"
#include "base/embedded.h"
#include "bridge/registry.h"
#include "logs/logs.h"
#include "net/forwarder.h"
#include "net/probes.h"
#include "net/upstream.h"
#include "platform/local_socket.h"
#include "session/vpn_helper.h"
#include "shell/linux/render_env.h"
#include "shell/shell.h"
#include "state/settings.h"

namespace {

std::string currentDirectory() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  return buf.data();
}

// Leaves without static destruction, once standard streams and queued bridge-log lines are out.
[[noreturn]] void leaveProcess(int code) {
  std::fflush(nullptr);
  qm::logs::stopBridgeLogQueue();
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm;
  // Before any thread starts: the window paints in software, so GTK and WebKit are kept off
  // the GL stack (set only where the user has not chosen).
  shell::preferSoftwareRendering();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (platform::effectiveUid() == 0) {
    std::fputs(
        "warning: Qira Morvik VPN is running as root; the desktop client is meant to run as the "
        "signed-in user (it asks for elevation itself when it needs it)\n",
        stderr);
    logs::appendWindowsBridgeLog("%s euid=0 desktop client started as root",
                                 "[startup-root-warning]");
  }

  // 1: the settings manager; without one the client runs with the defaults.
  static std::unique_ptr<state::SettingsManager> settings = [] {
    auto [m, err] = state::SettingsManager::NewSettingsManager();
    if (err) console::warn("settings unavailable, running with the defaults", {{"err", err.message()}});
    return std::move(m);
  }();
  // 2-3: App; the process-wide VPNHelper.
  static app::App application(settings.get());
  application.setPublicIpSource([] { return net::GetPublicIP(); });
  session::VPNHelper& helper = session::VPNHelper::instance();

  // 4: the upstream base URL, before GTK is initialised: a bad value stops the process without
  // a window (and without needing a display).
  auto [upstream, upstreamErr] = net::newUpstream();
  if (upstreamErr) {
    console::error("upstream configuration error", {{"err", upstreamErr.message()}});
    std::fputs("upstream configuration error\n", stderr);
    leaveProcess(1);
  }

  // 5: the single-instance lock, the lifecycle hooks and the shell options.
  static app::AppExit appExit(app::processExitTarget());
  static app::Lifecycle lifecycle(application, helper, appExit);
  static bridge::Registry registry;
  app::bindOperations(registry, application, helper);
  // The start-up hook's set-up runs beside the page's loading: a call that comes first waits.
  registry.setCallGate([] { lifecycle.waitForSetUp(); });

  shell::Options options;
  options.title = "Qira Morvik VPN";
  options.width = 520;
  options.height = 700;
  options.minWidth = 480;
  options.minHeight = 600;
  options.background = {248, 250, 252, 1.0};
  options.assets = &embedded::ui();
  options.registry = &registry;
  options.chain.plug(shell::kStageNetProbe, net::netProbeRouter(net::activeProbeConfig()));
  options.chain.plug(shell::kStageApiForwarder, net::newForwarder(upstream));
  options.hooks.onStartup = [](bridge::UiContext* ctx) { lifecycle.onStartup(ctx); };
  options.hooks.onBeforeClose = [] { return lifecycle.onBeforeClose(); };
  options.hooks.onShutdown = [] { lifecycle.onShutdown(); };
  shell::parseDevelopmentSwitches(args, options);
  // The tray: close to tray, start hidden with --minimized (the auto-start entry), and a menu.
  options.startHidden = shell::startMinimizedRequested(args);
  application.setStartedMinimized(options.startHidden);
  options.tray.enabled = true;
  options.tray.id = "qira-morvik-vpn";
  options.tray.icon = "qira-morvik-vpn";
  options.tray.connected = [&helper] { return helper.tunnelState() == session::kTunnelUp; };
  options.tray.statusLine = [&helper] {
    return application.trayStatusLine(helper.tunnelState() == session::kTunnelUp);
  };
  static_assert(app::App::kTrayConnectHidden == shell::kConnectHidden &&
                app::App::kTrayConnectReady == shell::kConnectReady &&
                app::App::kTrayConnectBusy == shell::kConnectBusy);
  options.tray.connectItem = [] { return application.trayConnectItem(); };
  options.tray.onConnect = [](const char* via) { lifecycle.onTrayConnect(via); };
  options.tray.onDisconnect = [] { lifecycle.onTrayDisconnect(); };
  options.tray.onQuit = [] { lifecycle.onTrayQuit(); };
  options.tray.onNoTrayHost = [] {
    logs::appendWindowsBridgeLog("%s", "[tray] no-host: no StatusNotifierWatcher on the session "
                                       "bus; closing the window exits");
  };

  std::unique_ptr<app::SingleInstanceLock> lock;
  std::string instanceId = app::singleInstanceUniqueId();
#if QM_DEVELOPMENT
  // Test runs keep their instances apart from a developer's running client.
  if (const char* suffix = std::getenv("QM_INSTANCE_SUFFIX"); suffix != nullptr && *suffix != '\0')
    instanceId += std::string("-") + suffix;
#endif
  options.beforeWindow = [&] {
    Error why;
    auto [l, outcome] = app::SingleInstanceLock::acquire(instanceId, {args, currentDirectory()},
                                                         lifecycle.secondInstanceHandler(), &why);
    switch (outcome) {
      case app::SingleInstanceLock::Outcome::First:
        lock = std::move(l);
        return true;
      case app::SingleInstanceLock::Outcome::Notified:
        std::fputs("Qira Morvik VPN is already running: its window was brought forward\n", stderr);
        return false;
      case app::SingleInstanceLock::Outcome::Unavailable:
        console::warn("single-instance lock unavailable, running without it",
                      {{"err", why.message()}});
        return true;
    }
    return true;
  };

  // 6: run the shell.
  Error err = shell::run(options);
  if (err.is(shell::kNoDisplay)) {
    std::fprintf(stderr, "Qira Morvik VPN: %s\n", err.message().c_str());
    leaveProcess(1);
  }
  if (err) std::fprintf(stderr, "Error: %s\n", err.message().c_str());
  // Leave without static destruction: a teardown task that outlived its time-out, bound calls
  // still running and the web view's helpers end with the process.
  leaveProcess(0);
}
