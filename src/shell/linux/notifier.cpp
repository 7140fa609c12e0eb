/*
 * Shows desktop notifications over D-Bus and runs a callback when the user picks the reconnect
 * action on one of them. A send travels through asynchronous calls: GetCapabilities while the
 * markup answer is unknown, then Notify, whose reply brings the id that later signals refer to.
 * One heap-allocated request passes along that chain and is freed by the callback that ends it.
 * The set of ids offering the action links the two halves: replies fill it and signals empty it.
 * Failures share one path that logs once and forgets the markup answer.
 */
#include "shell/linux/notifier.h"

#include <cstring>
#include <memory>

#include "base/text.h"

namespace qm::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Qira Morvik VPN";
constexpr const char* kIcon = "qira-morvik-vpn";
constexpr const char* kReconnectKey = "reconnect";
constexpr const char* kReconnectLabel = "重新连接";
constexpr int kCallTimeoutMs = 5000;

// The kind as written to the log: a short word of letters, digits and dashes.
std::string logWord(const std::string& kind) {
  std::string out;
  // Other characters are dropped, not replaced, and uppercase counts as other: "Link_Down-2"
  // becomes "inkown-2". The cap counts kept characters, and an empty result turns into "-" so the
  // log field is never blank.
  for (char c : kind) {
    if (out.size() >= 32) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out.empty() ? std::string("-") : out;
}

// D-Bus strings must be valid UTF-8; what the page hands over is made so (U+FFFD).
std::string validUtf8(const std::string& text) {
  char* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

}  // namespace

std::string notificationBody(const std::string& raw, bool serverReadsMarkup) {
  const std::string text = validUtf8(raw);
  if (!serverReadsMarkup) return text;
  char* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// Context of one send, passed as user data from call to call. One pending call owns it at a time.
struct Notifier::Pending {
  Notifier* self;
  std::string kind, title, body;
  bool reconnect;
};

Notifier::Notifier(std::function<void(const std::string&)> log, std::function<void()> onReconnect)
    : log_(std::move(log)), onReconnect_(std::move(onReconnect)) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ != nullptr) {
    // Interface and member are left open, so whatever signal the service emits from this path
    // reaches onSignal, which sorts them by name.
    signalSub_ =
        g_dbus_connection_signal_subscribe(bus_, nullptr, kService, nullptr, kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
  }
}

Notifier::~Notifier() {
  if (bus_ != nullptr) {
    if (signalSub_ != 0) g_dbus_connection_signal_unsubscribe(bus_, signalSub_);
    g_object_unref(bus_);
  }
}

void Notifier::send(const std::string& kind, const std::string& title, const std::string& body,
                    bool reconnectAction) {
  if (bus_ == nullptr) {
    unavailable("bus", nullptr);
    return;
  }
  auto* p = new Pending{this, kind, title, body, reconnectAction};
  // Sends made before the first reply each ask for themselves; the answer is then kept until a
  // failure resets it.
  if (markup_ >= 0) {
    deliver(p);
    return;
  }
  // Whether the server reads markup in the body, asked once.
  g_dbus_connection_call(bus_, kService, kPath, kService, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                         onCapabilities, p);
}

void Notifier::onCapabilities(GObject* bus, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
  if (r == nullptr) {
    p->self->unavailable("capabilities", err);
    g_error_free(err);
    return;
  }
  GVariantIter* it = nullptr;
  const gchar* cap = nullptr;
  bool markup = false;
  g_variant_get(r, "(as)", &it);
  // The "&s" strings point into `r`, so `r` is released only after the loop.
  while (g_variant_iter_next(it, "&s", &cap)) {
    if (std::strcmp(cap, "body-markup") == 0) markup = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(r);
  p->self->markup_ = markup ? 1 : 0;
  // deliver reads markup_, so it is set first; release() passes the request on to the Notify call,
  // and onSent frees it.
  p->self->deliver(p.release());
}

void Notifier::deliver(Pending* p) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (p->reconnect) {
    g_variant_builder_add(&actions, "s", kReconnectKey);
    g_variant_builder_add(&actions, "s", kReconnectLabel);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kIcon));
  const std::string title = validUtf8(p->title);
  const std::string body = notificationBody(p->body, markup_ == 1);
  // g_variant_new consumes both builders, and the call takes the floating `args`, so nothing is
  // released here. The 0 asks for a new notification rather than replacing one, and -1 leaves the
  // expiry to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", kAppName, 0u, kIcon, title.c_str(),
                                 body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(bus_, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, onSent, p);
}

void Notifier::onSent(GObject* bus, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  Notifier* self = p->self;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
  if (r == nullptr) {
    self->unavailable("notify", err);
    g_error_free(err);
    return;
  }
  guint32 id = 0;
  g_variant_get(r, "(u)", &id);
  g_variant_unref(r);
  // Getting through re-arms the failure line, so a later outage is logged again.
  self->noServiceLogged_ = false;
  if (p->reconnect) self->withReconnect_.insert(id);
  self->log_(sprintf("[notify] sent id=%u kind=%s action=%s", id, logWord(p->kind).c_str(),
                     p->reconnect ? kReconnectKey : "none"));
}

void Notifier::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* params, gpointer data) {
  auto* self = static_cast<Notifier*>(data);
  if (std::strcmp(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    // Only our own notifications' action: the signal goes to every listener on the bus.
    if (std::strcmp(key, kReconnectKey) != 0 || self->withReconnect_.count(id) == 0) return;
    // Forgotten before the callback, so a repeated signal for this id reconnects only once.
    self->withReconnect_.erase(id);
    self->log_(sprintf("[notify] action id=%u action=%s", id, kReconnectKey));
    if (self->onReconnect_) self->onReconnect_();
  } else if (std::strcmp(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    self->withReconnect_.erase(id);
  }
}

void Notifier::unavailable(const char* step, const GError* err) {
  // Reset even when the line is suppressed: the next send asks again, because another server with
  // other capabilities may have taken the name. Three failed sends in a row log one line.
  markup_ = -1;
  if (noServiceLogged_) return;
  noServiceLogged_ = true;
  log_(sprintf("[notify] no-service step=%s err=%s", step,
               err != nullptr ? err->message : "no session bus"));
}

}  // namespace qm::shell
