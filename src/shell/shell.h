// The desktop shell: one GTK window with one WebKit view showing the UI from qira://app/, the
// native bridge (window.go.main.<Object>.<Op>, window.runtime) and the lifecycle hooks.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "bridge/registry.h"
#include "bridge/ui_context.h"
#include "shell/http.h"

namespace qm::shell {

// No display could be opened (the shell cannot run at all).
extern const ErrorKind kNoDisplay;

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0;
  double alpha = 1.0;
};

struct Hooks {
  // After the window and the view exist, on the main thread, before the shell serves any
  // request or bound call of the page (the load may already be under way in WebKit's processes).
  std::function<void(bridge::UiContext*)> onStartup;
  // The user asks to close the window; true keeps it open.
  std::function<bool()> onBeforeClose;
  // Once, after the window is gone (or a termination signal arrived), before run() returns.
  std::function<void()> onShutdown;
};

inline constexpr int kConnectHidden = 0;
inline constexpr int kConnectReady = 1;
inline constexpr int kConnectBusy = 2;

// The tray icon (StatusNotifierItem) and what its menu does. Every callback runs on the main
// thread and must not block.
struct TrayOptions {
  bool enabled = false;
  std::string id;    // the item's id
  std::string icon;  // icon name from the icon theme
  // Polled about once a second: whether the tunnel is up, and the state line of the menu.
  std::function<bool()> connected;
  std::function<std::string()> statusLine;
  // What the "连接" entry shows, polled with the state line: kConnectHidden (nobody is signed
  // in), kConnectReady, kConnectBusy (a connect is under way: disabled, the line reads
  // "连接中…"). Never shown while connected.
  std::function<int()> connectItem;
  // "连接" (via "tray") and a notification's "重新连接" (via "notification").
  std::function<void(const char* via)> onConnect;
  std::function<void()> onDisconnect;  // "断开连接"
  std::function<void()> onQuit;        // "退出", before the window goes away
  // Written once when the session bus has no tray host.
  std::function<void()> onNoTrayHost;
};

struct Options {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  Rgba background;
  const EmbeddedFs* assets = nullptr;
  MiddlewareChain chain;
  const bridge::Registry* registry = nullptr;
  Hooks hooks;
  // Called once the display is known to work and before any window exists: false ends run()
  // at once without error (another instance took over).
  std::function<bool()> beforeWindow;
  // Development builds only (ignored otherwise): WebDriver sessions on the app's view, and a
  // development server's page in place of the embedded UI.
  bool automation = false;
  std::string devUrl;
  // With devUrl: the chain's stages (net-probe, /api/) also served on 127.0.0.1:<port> for the
  // development server's proxy (0: not served).
  int devChainPort = 0;
  // Started with --minimized: the window stays hidden when a tray host can bring it back.
  bool startHidden = false;
  TrayOptions tray;
};

// Whether the command line asks to start hidden ("--minimized").
bool startMinimizedRequested(const std::vector<std::string>& args);

// Runs the shell until the window is gone and the shutdown hook has returned.
Error run(Options& options);

// Parses the development switches from the command line (argv without the program name).
// A release build returns them unset.
void parseDevelopmentSwitches(const std::vector<std::string>& args, Options& options);

// The origin ("scheme://host[:port]") of an absolute http(s) address, or "" when it has none.
std::string originOf(std::string_view url);

// Whether BrowserOpenURL may hand `url` to the system browser: https, and in development
// builds http on loopback.
bool browserUrlAllowed(std::string_view url);

}  // namespace qm::shell
