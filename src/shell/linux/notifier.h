// Desktop notifications through org.freedesktop.Notifications on the session bus, and the
// "重新连接" action on the ones that offer it. Main thread only.
#pragma once
#include <gio/gio.h>

#include <functional>
#include <set>
#include <string>

namespace qm::shell {

// The body as the server shows it: servers that announce "body-markup" read a small markup
// language, so the text (node names, the service's words) goes out escaped there and as is
// elsewhere. Always valid UTF-8 (D-Bus refuses anything else): bad bytes become U+FFFD.
std::string notificationBody(const std::string& text, bool serverReadsMarkup);

class Notifier {
 public:
  // `log` writes one bridge-log line; `onReconnect` runs when the member chooses "重新连接".
  Notifier(std::function<void(const std::string&)> log, std::function<void()> onReconnect);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void send(const std::string& kind, const std::string& title, const std::string& body,
            bool reconnectAction);

 private:
  struct Pending;
  static void onCapabilities(GObject* bus, GAsyncResult* res, gpointer pending);
  static void onSent(GObject* bus, GAsyncResult* res, gpointer pending);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* params, gpointer self);
  void deliver(Pending* p);
  void unavailable(const char* step, const GError* err);

  std::function<void(const std::string&)> log_;
  std::function<void()> onReconnect_;
  GDBusConnection* bus_ = nullptr;
  guint signalSub_ = 0;
  int markup_ = -1;               // -1: not asked yet
  bool noServiceLogged_ = false;  // one line until a notification gets through again
  std::set<guint32> withReconnect_;
};

}  // namespace qm::shell
