// What the backend may ask of the shell once the window is up: the "UI context" handed to the
// start-up hook. Every operation may be called from any thread; the shell marshals to its main
// thread and delivers events to the page in the order they were emitted.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qm::bridge {

class UiContext {
 public:
  virtual ~UiContext() = default;
  // Delivers the event `name` to the page's listeners; `args` is the JSON array of the listener's
  // arguments (VPNHelper.Emit passes one: the list of texts).
  virtual void emitEvent(std::string_view name, const nlohmann::json& args) = 0;
  // Shows the main window and brings it forward.
  virtual void showWindow() = 0;
  // Hides the main window; the page keeps running. Only called while a tray host is present.
  virtual void hideWindow() {}
  // Whether a tray host (StatusNotifierWatcher) is on the session bus now.
  virtual bool trayAvailable() const { return false; }
  // The main window as the member sees it now: "hidden" (not shown, or minimized), "unfocused"
  // (shown, another window has the focus) or "focused".
  virtual std::string windowState() const { return "focused"; }
  // Shows a desktop notification (title and body as plain text); with `reconnectAction` it
  // offers "重新连接". `kind` names it in the bridge log. Without a notification service nothing
  // shows (one bridge-log line), never an error.
  virtual void notify(std::string_view /*kind*/, std::string_view /*title*/,
                      std::string_view /*body*/, bool /*reconnectAction*/) {}
  // Whether the desktop's network monitor reports a network now.
  virtual bool networkAvailable() const { return true; }
};

}  // namespace qm::bridge
