// The tray icon through the desktop's StatusNotifierItem protocol, and whether a tray host
// (the StatusNotifierWatcher on the session bus) is there to show it. Main thread only, except
// available().
#pragma once
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <string>

#include "shell/shell.h"

namespace qm::shell {

class Tray {
 public:
  Tray(const TrayOptions& opts, std::function<void()> showWindow);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Looks for the watcher (bounded wait), follows it from then on and creates the item.
  void start();
  bool available() const { return available_.load(std::memory_order_acquire); }

 private:
  static void onAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void onVanished(GDBusConnection*, const gchar*, gpointer self);
  static gboolean onTick(gpointer self);
  void refresh();

  const TrayOptions& opts_;
  std::function<void()> showWindow_;
  std::atomic<bool> available_{false};
  bool noHostLogged_ = false;
  guint watch_ = 0;
  guint tick_ = 0;
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* statusItem_ = nullptr;
  GtkWidget* connectItem_ = nullptr;
  GtkWidget* disconnectItem_ = nullptr;
  std::string lastLine_;
  int lastConnected_ = -1;
  int lastConnectItem_ = -1;
};

}  // namespace qm::shell
