/*
 * Keeps a tray icon and its menu in step with the connection. start() builds both, and from then
 * on a one-second timer and the connect click run refresh(), which asks the callbacks in opts_ for
 * the current state and touches widgets only where the answer changed. Separately, a bus watch
 * tracks whether a tray host exists and stores it in an atomic flag that other threads may read.
 * opts_ is a reference, so the caller's options must outlive the tray.
 */
#include "shell/linux/tray.h"

#include <libayatana-appindicator/app-indicator.h>

namespace qm::shell {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether the watcher's name has an owner on the session bus, asking for at most a second.
bool watcherPresent(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  // A timeout or bus error counts as no watcher.
  if (r == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has != FALSE;
}

GtkWidget* addItem(GtkWidget* menu, const char* label, GCallback onActivate, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  // Without a handler the item is a plain line; the menu owns it and the returned pointer is
  // borrowed.
  if (onActivate != nullptr) g_signal_connect(item, "activate", onActivate, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

}  // namespace

Tray::Tray(const TrayOptions& opts, std::function<void()> showWindow)
    : opts_(opts), showWindow_(std::move(showWindow)) {}

Tray::~Tray() {
  // The timer and the watch call back with a bare `this`, so both end before the members go.
  if (tick_ != 0) g_source_remove(tick_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

void Tray::start() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    // Asked synchronously so that available() already has an answer when start() returns; the
    // watch reports only once the main loop runs.
    available_.store(watcherPresent(bus), std::memory_order_release);
    watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            onAppeared, onVanished, this, nullptr);
    g_object_unref(bus);
  }
  if (!available() && opts_.onNoTrayHost) {
    // Marks the missing host as told, because the watch also calls onVanished at the start when
    // the name has no owner.
    noHostLogged_ = true;
    opts_.onNoTrayHost();
  }

  menu_ = gtk_menu_new();
  addItem(menu_, "显示主窗口", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
            static_cast<Tray*>(self)->showWindow_();
          }),
          this);
  statusItem_ = addItem(menu_, "未连接", nullptr, nullptr);
  gtk_widget_set_sensitive(statusItem_, FALSE);
  // The line may carry a node name: its underscores are escaped below, never access keys.
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(statusItem_), TRUE);
  connectItem_ = addItem(menu_, "连接", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                           auto* t = static_cast<Tray*>(self);
                           if (t->opts_.onConnect) t->opts_.onConnect("tray");
                           // Disabled at once: a second click must not start a second connect.
                           t->refresh();
                         }),
                         this);
  gtk_widget_hide(connectItem_);
  disconnectItem_ = addItem(menu_, "断开连接", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                              auto* t = static_cast<Tray*>(self);
                              if (t->opts_.onDisconnect) t->opts_.onDisconnect();
                            }),
                            this);
  gtk_widget_hide(disconnectItem_);
  GtkWidget* sep = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
  gtk_widget_show(sep);
  addItem(menu_, "退出", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
            auto* t = static_cast<Tray*>(self);
            if (t->opts_.onQuit) t->opts_.onQuit();
          }),
          this);

  AppIndicator* ind = app_indicator_new(opts_.id.c_str(), opts_.icon.c_str(),
                                        APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  indicator_ = G_OBJECT(ind);
  app_indicator_set_menu(ind, GTK_MENU(menu_));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  // Runs after the items and indicator_ exist, since it writes to them; the state is then filled
  // in at once instead of a second later.
  refresh();
  tick_ = g_timeout_add_seconds(1, onTick, this);
}

void Tray::onAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<Tray*>(self)->available_.store(true, std::memory_order_release);
}

void Tray::onVanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* t = static_cast<Tray*>(self);
  t->available_.store(false, std::memory_order_release);
  // The flag is not cleared when a host appears, so only the first loss is reported.
  if (!t->noHostLogged_ && t->opts_.onNoTrayHost) {
    t->noHostLogged_ = true;
    t->opts_.onNoTrayHost();
  }
}

gboolean Tray::onTick(gpointer self) {
  static_cast<Tray*>(self)->refresh();
  return G_SOURCE_CONTINUE;
}

void Tray::refresh() {
  bool connected = opts_.connected && opts_.connected();
  std::string line = opts_.statusLine ? opts_.statusLine() : (connected ? "已连接" : "未连接");
  if (line != lastLine_) {
    lastLine_ = line;
    // Menu labels (GTK's and the exported menu's alike) read "_" as an access-key mark and "__"
    // as an underscore.
    std::string label;
    // "hk_01" becomes the label "hk__01", which shows as "hk_01"; the title below takes the
    // unescaped line.
    for (char c : line) {
      if (c == '_') label += '_';
      label += c;
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(statusItem_), label.c_str());
    // The host shows the title as the icon's tooltip.
    std::string title = "Qira Morvik VPN · " + line;
    app_indicator_set_title(APP_INDICATOR(indicator_), title.c_str());
  }
  // lastConnected_ starts at -1, which matches neither 0 nor 1, so the first refresh applies the
  // state.
  if (static_cast<int>(connected) != lastConnected_) {
    lastConnected_ = connected;
    gtk_widget_set_visible(disconnectItem_, connected);
  }
  // While connected, the connect item is hidden whatever opts_ says, so the two items do not show
  // together. Otherwise kConnectReady makes it clickable, and a value that is neither that nor
  // kConnectHidden shows it greyed out.
  const int item =
      connected ? kConnectHidden : (opts_.connectItem ? opts_.connectItem() : kConnectHidden);
  if (item != lastConnectItem_) {
    lastConnectItem_ = item;
    gtk_widget_set_visible(connectItem_, item != kConnectHidden);
    gtk_widget_set_sensitive(connectItem_, item == kConnectReady);
  }
}

}  // namespace qm::shell
