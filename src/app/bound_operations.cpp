/*
 * Implements the tray state kept in App and fills the table through which the page calls native
 * code. A node name from the page is filtered by setTrayNode, stored under trayMu_ and read back
 * by trayStatusLine, while the state of the connect entry travels through an atomic.
 * bindOperations registers one std::function per operation, whose signature gives the argument and
 * result types. Many of those lambdas hold app or helper by reference, so both objects must stay
 * alive as long as the registry can be called.
 */
#include "app/bound_operations.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sbox_version.h"
#include "logs/logs.h"
#include "net/probes.h"
#include "net/client_info.h"
#include "net/reachability.h"
#include "net/upstream.h"
#include "state/srs_cache.h"

namespace qm::app {

using bridge::Registry;

namespace {
// Counts bytes, not characters: 96 ASCII letters fit, but only 32 Chinese characters of three
// bytes each.
constexpr std::size_t kTrayNodeMaxBytes = 96;

// Unicode's format characters (general category Cf: bidirectional controls, zero-width
// characters, the byte-order mark, tags...) and the line and paragraph separators (Zl, Zp):
// invisible in a name, yet able to reorder or break the tray's line.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}};

// Both ends of a range are included: U+200F is inside {0x200B, 0x200F}, U+2010 is not.
bool invisible(char32_t c) {
  for (const auto& [lo, hi] : kInvisible) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// The length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when there is none.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Needs i < s.size(), because the view is indexed without a check.
  const unsigned char c = b(0);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // The length is tested before the continuation bytes are read, so a sequence broken off at the
  // end of the string gives 0 and nothing past the end is touched.
  if (n == 0 || i + n > s.size()) return 0;
  cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 80 8B the lead leaves 0x2, the next byte makes
    // it 0x80 and the last one 0x200B, the zero-width space listed in kInvisible.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // A three-byte form below 0x800 or a four-byte form below 0x10000 has a shorter encoding and is
  // malformed. Two-byte forms need no test, since a lead of at least 0xC2 already means 0x80 or
  // more.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  // Surrogates and values past the last code point can be spelled in these bit patterns but are
  // not valid UTF-8.
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

// Works in three steps whose order matters: filter up to the byte limit, repair a sequence broken
// by the limit, then trim the outer spaces. Bytes that do not decode are copied as they are, not
// rejected. A name made only of spaces, control or invisible characters ends up empty, which
// trayStatusLine shows as no node.
void App::setTrayNode(const std::string& node) {
  std::string clean;
  clean.reserve(std::min(node.size(), kTrayNodeMaxBytes));
  bool cut = false;
  for (std::size_t i = 0; i < node.size();) {
    // Tested before the next byte is taken, so a name of exactly 96 bytes ends the loop normally
    // and is not marked as cut.
    if (clean.size() >= kTrayNodeMaxBytes) {
      cut = true;
      break;
    }
    const unsigned char c = static_cast<unsigned char>(node[i]);
    char32_t cp = 0;
    // ASCII skips the decoder; its control characters are dealt with below. A result of 0 means
    // nothing to drop here, and the byte falls through to be copied.
    const std::size_t n = c >= 0x80 ? decodeAt(node, i, cp) : 0;
    if (n > 0 && invisible(cp)) {
      // Skips the whole sequence, since leaving its continuation bytes behind would produce
      // malformed text.
      i += n;
      continue;
    }
    // Copies one byte per turn, even for a visible multi-byte character, whose continuation bytes
    // come round again, decode to 0 and are pushed singly. This is why the limit can fall in the
    // middle of a character.
    clean.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
    ++i;
  }
  // Never end inside a UTF-8 sequence: drop a cut lead byte and its continuation bytes.
  if (cut) {
    // After the loop below, i is one past the last byte that is not a continuation byte, or 0 if
    // there is none.
    std::size_t i = clean.size();
    while (i > 0 && (static_cast<unsigned char>(clean[i - 1]) & 0xC0) == 0x80) --i;
    // Only a lead byte can have an unfinished sequence; after ASCII there is nothing to repair.
    if (i > 0 && (static_cast<unsigned char>(clean[i - 1]) & 0xC0) == 0xC0) {
      const unsigned char lead = static_cast<unsigned char>(clean[i - 1]);
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      // Compares the bytes present with those the lead calls for. With 95 ASCII letters and then a
      // three-byte character, only its lead fits: 1 < 3, so the text shrinks back to 95. After 93
      // letters all three bytes fit and the character stays.
      if (clean.size() - (i - 1) < need) clean.resize(i - 1);
    }
  }
  // Trimming follows the cut so that a space left at the new end goes too. If nothing but spaces
  // remains, both searches give npos, and the check below avoids calling substr with it.
  const auto b = clean.find_first_not_of(' ');
  const auto e = clean.find_last_not_of(' ');
  clean = b == std::string::npos ? std::string() : clean.substr(b, e - b + 1);
  // The lock is taken only for the finished string, so a reader gets either the old name or the
  // new one.
  std::lock_guard g(trayMu_);
  trayNode_ = std::move(clean);
}

std::string App::trayNode() const {
  // The lock covers the copying of the return value, so the caller's string is independent of
  // later updates.
  std::lock_guard g(trayMu_);
  return trayNode_;
}

std::string App::trayStatusLine(bool connected) const {
  // The connect entry is looked at only while disconnected, so a busy state still set once the
  // tunnel is up does not hide the connected text.
  if (!connected) return trayConnectItem() == kTrayConnectBusy ? "连接中…" : "未连接";
  std::string node = trayNode();
  return node.empty() ? std::string("已连接") : "已连接 · " + node;
}

void App::setTrayConnect(const std::string& state) {
  const int v = state == "ready"        ? kTrayConnectReady
                : state == "connecting" ? kTrayConnectBusy
                                        : kTrayConnectHidden;
  // Pairs with the acquire load in trayConnectItem, and also replaces a busy value set by
  // markTrayConnecting.
  trayConnect_.store(v, std::memory_order_release);
}

int App::networkWaitSeconds() const {
#if QM_DEVELOPMENT
  // Tests: a shorter bound, so the run need not wait the full minute.
  if (const char* v = std::getenv("QM_TEST_NETWORK_WAIT_SECONDS"); v != nullptr) {
    // atoi gives 0 for text that is not a number, so "abc", "0", "-5" and "61" all fall back to
    // 60, while "5" gives 5.
    const int n = std::atoi(v);
    if (n > 0 && n <= 60) return n;
  }
#endif
  return 60;
}

void to_json(nlohmann::ordered_json& j, const StartInfo& s) {
  // The keys must stay equal to those in StartInfo::tsFields, which describes this object to the
  // page.
  j = nlohmann::ordered_json{{"minimized", s.Minimized},
                             {"networkWaitSeconds", s.NetworkWaitSeconds}};
}

// Renaming or adding an entry changes the text qm-ts-bindings generates, so its --check fails
// until the wrappers are written again.
void bindOperations(Registry& r, App& app, session::VPNHelper& helper) {
  r.declareObject("App");
  r.declareObject("VPNHelper");

  // ---- App ----
  r.bind("App", "GetUpstreamHost",
         std::function<std::string()>([] { return net::GetUpstreamHost(); }));
  r.bind("App", "GetServiceEnv", std::function<std::string()>([] { return net::GetServiceEnv(); }));
  r.bind("App", "CheckInternetReachable",
         std::function<std::string()>([] { return net::CheckInternetReachable(); }));
  r.bind("App", "CheckInternetReachableResume",
         std::function<std::string()>([] { return net::CheckInternetReachableResume(); }));
  r.bind("App", "GetPublicIP", std::function<std::string()>([] { return net::GetPublicIP(); }));
  r.bind("App", "MeasureNodeLatency",
         std::function<std::int64_t(std::string, std::int64_t)>(
             [](std::string host, std::int64_t port) {
               return net::MeasureNodeLatency(std::move(host), port);
             }));
  r.bind("App", "ProbeWebsite", std::function<nlohmann::json(std::string)>([](std::string url) {
           return net::ProbeWebsite(std::move(url));
         }));
  r.bind("App", "FetchDynamicConfigMirror",
         std::function<nlohmann::json(std::string)>(
             [](std::string url) { return net::FetchDynamicConfigMirror(std::move(url)); }));
  // The official-site mirrors per environment: their URLs (the same allow-list the fetch checks)
  // and what opens their objects.
  r.bind("App", "GetMirrorUrls", std::function<nlohmann::json()>([] { return net::GetMirrorUrls(); }));
  r.bind("App", "GetMirrorKeys", std::function<nlohmann::json()>([] { return net::GetMirrorKeys(); }));
  // Version, client information and device identity.
  r.bind("App", "GetVersion", std::function<std::string()>([] { return net::GetVersion(); }));
  r.bind("App", "GetClientInfo", std::function<net::ClientInfo()>([&app] {
           // The version and the address are passed as functions, not values, so app.publicIp()
           // uses the source in place when the page asks, not the one at binding time.
           return net::assembleClientInfo([] { return core::getSboxVersion(); },
                                          [&app] { return app.publicIp(); });
         }));
  r.bind("App", "GetDeviceID", std::function<std::string()>([] { return net::GetDeviceID(); }));
  r.bind("App", "CheckVersion",
         std::function<bridge::OrderedJson()>([] { return net::CheckVersion(); }));
  // Settings and auto-start; without a manager the defaults, and changes are no-ops.
  r.bind("App", "GetSettings", std::function<state::Settings()>([&app] {
           return app.settings() ? app.settings()->GetSettings() : state::Settings{};
         }));
  r.bind("App", "IsAutoStartEnabled", std::function<bool()>([&app] {
           return app.settings() ? app.settings()->IsAutoStartEnabled() : false;
         }));
  r.bind("App", "IsMinimizeToTrayEnabled", std::function<bool()>([&app] {
           // Must give the same default as App::minimizeToTray, or the switch shown and the
           // window's behaviour would disagree.
           return app.settings() ? app.settings()->IsMinimizeToTrayEnabled() : true;
         }));
  r.bind("App", "SetAutoStart", std::function<Error(bool)>([&app](bool on) {
           // Without a manager the answer is an empty Error, so the page is told of no failure
           // while the setting stays as it was.
           return app.settings() ? app.settings()->SetAutoStart(on) : Error();
         }));
  r.bind("App", "SetMinimizeToTray", std::function<Error(bool)>([&app](bool on) {
           return app.settings() ? app.settings()->SetMinimizeToTray(on) : Error();
         }));
  r.bind("App", "SetAutoConnect", std::function<Error(bool)>([&app](bool on) {
           return app.settings() ? app.settings()->SetAutoConnect(on) : Error();
         }));
  // Whether closing the window can leave the client in the tray (the settings screen explains
  // the switch when not).
  r.bind("App", "IsTrayAvailable", std::function<bool()>([&app] { return app.trayAvailable(); }));
  // The node the connection runs through, for the tray's state line ("" when none).
  r.bind("App", "SetTrayStatus", std::function<void(std::string)>([&app](std::string node) {
           app.setTrayNode(node);
         }));
  // The tray's "连接" entry: "none", "ready" or "connecting".
  r.bind("App", "SetTrayConnect", std::function<void(std::string)>([&app](std::string state) {
           app.setTrayConnect(state);
         }));
  // Shows and raises the main window (a connect from the tray that failed shows its error).
  r.bind("App", "ShowWindow", std::function<void()>([&app] {
           // The context is null until the start-up hook sets it. It is loaded once into c, so the
           // test and the call use the same pointer.
           if (auto* c = app.ctx()) c->showWindow();
         }));
  // "hidden", "unfocused" or "focused": whether a notification is wanted.
  r.bind("App", "GetWindowState", std::function<std::string()>([&app] {
           auto* c = app.ctx();
           return c != nullptr ? c->windowState() : std::string("hidden");
         }));
  // A desktop notification (plain text); with `reconnect` it offers "重新连接".
  r.bind("App", "Notify",
         std::function<void(std::string, std::string, std::string, bool)>(
             [&app](std::string kind, std::string title, std::string body, bool reconnect) {
               // Before the context exists the notification is dropped, not queued.
               if (auto* c = app.ctx()) c->notify(kind, title, body, reconnect);
             }));
  r.bind("App", "IsNetworkAvailable", std::function<bool()>([&app] {
           auto* c = app.ctx();
           // A missing context counts as available, the opposite of the default in trayAvailable,
           // so the page is not told it is offline before the shell is up.
           return c == nullptr || c->networkAvailable();
         }));
  r.bind("App", "GetStartInfo", std::function<StartInfo()>([&app] {
           // Filled by position, so the order must follow the members of StartInfo.
           return StartInfo{app.startedMinimized(), app.networkWaitSeconds()};
         }));
  // The rule-set folder for the profile.
  r.bind("App", "GetSrsCacheDir",
         std::function<std::pair<std::string, Error>()>([] { return state::GetSrsCacheDir(); }));

  // ---- VPNHelper ----
  r.bind(
      "VPNHelper", "Emit",
      std::function<void(std::string, std::vector<std::string>)>(
          [&helper](std::string name, std::vector<std::string> args) { helper.Emit(name, args); }));
  // Placed under VPNHelper for the page, but it goes straight to the log module and needs no
  // helper, as do LogExplicitStop and the two log readers.
  r.bind("VPNHelper", "FlushAppLogTail", std::function<Error(std::string)>([](std::string text) {
           return logs::FlushAppLogTail(text);
         }));
  r.bind("VPNHelper", "GetStatus",
         std::function<std::pair<std::string, Error>()>([&helper] { return helper.GetStatus(); }));
  // Whether the core helper already serves this session (a connect then raises no
  // authorisation prompt).
  r.bind("VPNHelper", "IsHelperRunning",
         std::function<bool()>([&helper] { return helper.IsHelperRunning(); }));
  r.bind("VPNHelper", "InitLibrary",
         std::function<Error()>([&helper] { return helper.InitLibrary(); }));
  r.bind("VPNHelper", "LogExplicitStop",
         std::function<void(std::string, std::int64_t)>(
             [](std::string intent, std::int64_t epoch) { logs::LogExplicitStop(intent, epoch); }));
  r.bind("VPNHelper", "ReadBridgeLogFile",
         std::function<std::pair<std::string, Error>()>([] { return logs::ReadBridgeLogFile(); }));
  r.bind("VPNHelper", "ReadLogFile",
         std::function<std::pair<std::string, Error>()>([] { return logs::ReadLogFile(); }));
  r.bind("VPNHelper", "RebuildProfile", std::function<Error(std::string)>([&helper](std::string p) {
           return helper.RebuildProfile(p);
         }));
  r.bind("VPNHelper", "RequirePermission",
         std::function<Error()>([&helper] { return helper.RequirePermission(); }));
  r.bind("VPNHelper", "SetProfile", std::function<Error(std::string)>([&helper](std::string p) {
           return helper.SetProfile(p);
         }));
  // The table imposes no order of calls; it only forwards. The session test runs InitLibrary,
  // RequirePermission and SetProfile before opening the tunnel.
  r.bind("VPNHelper", "OpenVpn", std::function<Error()>([&helper] { return helper.OpenVpn(); }));
  r.bind("VPNHelper", "CloseVpn", std::function<Error()>([&helper] { return helper.CloseVpn(); }));
  // Platform, DeviceModel and SetObserver are static, so these lambdas capture nothing.
  r.bind("VPNHelper", "Platform", std::function<std::pair<std::string, Error>()>([] {
           return session::VPNHelper::Platform();
         }));
  r.bind("VPNHelper", "DeviceModel", std::function<std::pair<std::string, Error>()>([] {
           return session::VPNHelper::DeviceModel();
         }));
  r.bind("VPNHelper", "SetObserver",
         std::function<Error()>([] { return session::VPNHelper::SetObserver(); }));
}

}  // namespace qm::app
