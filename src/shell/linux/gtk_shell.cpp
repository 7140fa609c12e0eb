// The shell on GTK 3 + WebKitGTK 4.1. Every GTK/WebKit call happens on the main thread; bound
// calls and asset requests run on tasks of their own and hand their answers back through the
// default main context.
#include <glib-unix.h>
#include <sys/stat.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/console_log.h"
#include "base/task_pool.h"
#include "base/text.h"
#include "bridge/call_runner.h"
#include "logs/logs.h"
#include "shell/assets.h"
#include "shell/bridge_message.h"
#include "shell/linux/main_thread.h"
#include "shell/linux/notifier.h"
#include "shell/dev_chain_server.h"
#include "shell/linux/reader_stream.h"
#include "shell/linux/render_env.h"
#include "shell/linux/tray.h"
#include "shell/runtime_script.h"
#include "shell/shell.h"
#include "shell/web_policy.h"

namespace qm::shell {

// run() puts the address of this kind into its error when GTK cannot open a display.
const ErrorKind kNoDisplay{"no display"};

namespace {

constexpr const char* kScheme = "qira";
constexpr const char* kAppUrl = "qira://app/";

// The development server's origin, in development builds that were given one.
std::string devOriginOf([[maybe_unused]] const Options& o) {
#if QM_DEVELOPMENT
  if (!o.devUrl.empty()) return originOf(o.devUrl);
#endif
  // An empty string stands for "no development origin" and reaches WebPolicy through the
  // constructor.
  return "";
}

// Workers for asset requests (the chain may block on the network, an upstream answer for up to
// its time-outs): bounded, so that a burst of requests never makes a thread per request.
constexpr std::size_t kAssetWorkers = 32;
// With 32 requests running and 256 waiting, 288 are in hand; handleScheme() answers the next one
// with 503.
constexpr std::size_t kAssetQueued = 256;

// Makes the folder for one kind of WebKit data and returns its path; a kind other than "cache"
// gets the "/webview" folder. With LOCALAPPDATA=/tmp/t, "cache" gives
// /tmp/t/qiramorvik-vpn/webview-cache. An empty LOCALAPPDATA counts as unset.
std::string dataFolder(const char* kind) {
  // LOCALAPPDATA (tests set it) or the XDG data / cache folders.
  std::string base;
  if (const char* l = std::getenv("LOCALAPPDATA"); l != nullptr && *l != '\0') {
    base = std::string(l) + "/qiramorvik-vpn";
  } else {
    base = std::string(std::string_view(kind) == "cache" ? g_get_user_cache_dir()
                                                         : g_get_user_data_dir()) +
           "/qiramorvik-vpn";
  }
  std::string dir = base + (std::string_view(kind) == "cache" ? "/webview-cache" : "/webview");
  // The mode given here applies only to folders this call creates, which is why the loop below
  // looks at the modes again.
  g_mkdir_with_parents(dir.c_str(), 0700);
  // Local storage keeps the member's session tokens here: only the user may enter, also when
  // the folder existed before with a wider mode.
  for (const std::string& d : {base, dir}) {
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link fails S_ISDIR and keeps its mode. The
    // mask 077 picks the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0 and
    // stays.
    if (lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
      chmod(d.c_str(), 0700);
    }
  }
  return dir;
}

// Ties the window, the web view, the bridge and the asset chain together. Widgets belong to the
// main thread; methods called from elsewhere post a closure to it or, like windowState() and
// networkAvailable(), read atomics. The closures capture `this`, so the shell must outlive every
// task still queued.
class GtkShell final : public bridge::UiContext {
 public:
  // Keeps a reference to the options, so they must outlive the shell. Modules have to plug their
  // stages in before this runs, because files_ is built here once and does not see later changes
  // to the chain. Without a registry runner_ stays null and bound calls are answered with an
  // error.
  explicit GtkShell(Options& o) : opts_(o), policy_(devOriginOf(o)) {
    if (opts_.registry != nullptr) runner_ = std::make_unique<bridge::CallRunner>(*opts_.registry);
    // With no embedded assets the stages still run; only what they pass on ends in an empty 404.
    files_ = opts_.chain.build(opts_.assets != nullptr ? embeddedFilesHandler(*opts_.assets)
                                                       : Handler([](const HttpRequest&) {
                                                           return HttpResponse::text(404, "");
                                                         }));
#if QM_DEVELOPMENT
    if (!opts_.devUrl.empty() && opts_.devChainPort > 0) {
      // The development endpoint gets a second build of the same chain, ending in a 404 instead of
      // the files. A failed start is only logged, and the shell goes on without it.
      auto [server, err] = DevChainServer::start(
          opts_.devChainPort,
          opts_.chain.build([](const HttpRequest&) { return HttpResponse::text(404, "not found\n"); }));
      if (err) {
        console::warn("development chain endpoint unavailable", {{"err", err.message()}});
      } else {
        devChain_ = std::move(server);
      }
    }
#endif
  }

  Error run();

  // ---- UiContext (any thread) ----
  void emitEvent(std::string_view name, const nlohmann::json& args) override {
    // Events are queued as JSON text and delivered in batches. Only the call that turns
    // drainScheduled_ on posts a task: three events emitted before the main loop gets to it cost
    // one drainEvents(), which delivers them in order.
    bool schedule = false;
    {
      std::lock_guard lock(eventsMu_);
      // The dump escapes all non-ASCII characters and replaces invalid UTF-8 instead of throwing,
      // so the text can be pasted into a script as it is.
      events_.emplace_back(std::string(name),
                           args.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
      if (!drainScheduled_) drainScheduled_ = schedule = true;
    }
    // Posted after the lock is released, since drainEvents() takes the same mutex.
    if (schedule) onMainThread([this] { drainEvents(); });
  }
  void showWindow() override {
    onMainThread([this] {
      // Tested inside the task, not before posting: the window may be destroyed between the two.
      if (window_ == nullptr) return;
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void hideWindow() override {
    onMainThread([this] {
      if (window_ != nullptr) gtk_widget_hide(window_);
    });
  }
  bool trayAvailable() const override { return tray_ != nullptr && tray_->available(); }
  std::string windowState() const override {
    // A minimised window also answers "hidden", because noteWindowState() counts it as not shown.
    if (!windowShown_.load(std::memory_order_acquire)) return "hidden";
    return windowActive_.load(std::memory_order_acquire) ? "focused" : "unfocused";
  }
  void notify(std::string_view kind, std::string_view title, std::string_view body,
              bool reconnectAction) override {
    // The views are copied into strings because the caller's buffers may be gone when the task
    // runs.
    onMainThread([this, kind = std::string(kind), title = std::string(title),
                  body = std::string(body), reconnectAction] {
      if (notifier_ != nullptr) notifier_->send(kind, title, body, reconnectAction);
    });
  }
  bool networkAvailable() const override {
    return networkAvailable_.load(std::memory_order_acquire);
  }

 private:
  // The view shows one of our pages (not an /api/ or /local/ answer): the bridge may answer
  // and events may go to it. Only the top frame ever holds a document (subframe documents are
  // refused by the navigation policy).
  bool pageTrusted() const {
    // False after the window is destroyed (onDestroy() clears view_) and while the view has no
    // address yet.
    if (view_ == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && policy_.bridgeAllowed(uri, true);
  }

  void drainEvents() {
    // The queue is swapped out and the flag cleared under one lock, so an event emitted during the
    // loop below finds the flag off and schedules a drain of its own. The scripts are then sent
    // without holding up emitters.
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lock(eventsMu_);
      batch.swap(events_);
      drainScheduled_ = false;
    }
    // The batch has already left the queue here, so events that meet no page of ours are dropped,
    // not kept for the next page.
    if (view_ == nullptr || !pageTrusted()) return;
    for (auto& [name, args] : batch) {
      // Dumping the name as JSON yields a quoted and escaped JavaScript literal. The name "state"
      // with arguments [1] becomes window.__qmDispatch && window.__qmDispatch("state", [1]); and
      // does nothing on a page that has not defined the function.
      nlohmann::json n = name;
      std::string js = "window.__qmDispatch && window.__qmDispatch(" +
                       n.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ", " +
                       args + ");";
      webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // ---- Bridge messages (main thread) ----
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<GtkShell*>(self)->handleMessage(value, reply);
    // TRUE tells WebKit that the message is handled here, even when the answer is given later.
    return TRUE;
  }

  // Answers in the JavaScript context the message came from.
  static void replyJsonIn(WebKitScriptMessageReply* reply, JSCContext* ctx,
                          const nlohmann::json& j) {
    // The page receives a JavaScript string holding JSON text, not an object, so it has to parse
    // it.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  // Decodes one message from the page and answers it. A refused page or a value that is not a
  // string gets an error reply, which rejects the page's promise; failures after that arrive as a
  // normal answer with "ok" false and the reason in "e". Bound calls are answered later from their
  // callback, the other kinds before this returns.
  void handleMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!pageTrusted() || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "bridge refused");
      return;
    }
    JSCContext* jsc = jsc_value_get_context(value);
    auto replyJson = [jsc](WebKitScriptMessageReply* r, const nlohmann::json& j) {
      GtkShell::replyJsonIn(r, jsc, j);
    };
    char* raw = jsc_value_to_string(value);
    // A null string is decoded as an empty one, so the decoder's own error path covers it. The
    // buffer belongs to us and is released with g_free().
    auto decoded = decodeBridgeMessage(raw != nullptr ? raw : "");
    g_free(raw);
    if (!decoded.ok) {
      replyJson(reply, {{"ok", false}, {"e", decoded.error}});
      return;
    }
    BridgeMessage& msg = decoded.message;
    switch (msg.kind) {
      case BridgeMessage::Kind::Call: {
        if (runner_ == nullptr) {
          replyJson(reply, {{"ok", false}, {"e", "malformed bridge call"}});
          return;
        }
        // The answer comes after this handler has returned, so the reply and its context each get
        // a reference that the closure on the main thread gives back. This balances only if the
        // callback runs exactly once: a second run would release too much, a missing one would
        // leak both.
        webkit_script_message_reply_ref(reply);
        g_object_ref(jsc);
        runner_->start(msg.object, msg.method, std::move(msg.args),
                       [reply, jsc](bridge::CallResult r) {
                         nlohmann::ordered_json j;  // keeps the result's key order
                         // A failure gives {"ok":false,"e":...}. A result of 7 gives
                         // {"ok":true,"v":7}, while a null result leaves "v" out and gives just
                         // {"ok":true}.
                         if (r.failed) {
                           j = {{"ok", false}, {"e", r.error}};
                         } else {
                           j = {{"ok", true}};
                           if (!r.value.is_null()) j["v"] = std::move(r.value);
                         }
                         std::string text =
                             j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
                         // The text is made before posting; what is left for the main thread are
                         // the JavaScriptCore and WebKit calls, which must run there.
                         onMainThread([reply, jsc, text = std::move(text)] {
                           JSCValue* v = jsc_value_new_string(jsc, text.c_str());
                           webkit_script_message_reply_return_value(reply, v);
                           g_object_unref(v);
                           webkit_script_message_reply_unref(reply);
                           g_object_unref(jsc);
                         });
                       });
        return;
      }
      case BridgeMessage::Kind::Open:
        if (!browserUrlAllowed(msg.url)) {
          replyJson(reply, {{"ok", false}, {"e", "address refused"}});
          return;
        }
        // The "ok" answer below means that the launch was started. Whether a browser opened is
        // known later and only goes to the log.
        openExternally(msg.url);
        replyJson(reply, {{"ok", true}});
        return;
      case BridgeMessage::Kind::FirstAnswer:
        noteFirstAnswer();
        replyJson(reply, {{"ok", true}});
        return;
      case BridgeMessage::Kind::Clip:
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), msg.text.c_str(),
                               static_cast<gint>(msg.text.size()));
        replyJson(reply, {{"ok", true}});
        return;
    }
  }

  // The start-up stamps line, once per process: CLOCK_MONOTONIC nanoseconds of the window's
  // first map and of the page receiving its first bound-call answer (0: not shown yet).
  void noteFirstAnswer() {
    // Zero doubles as "not stamped yet", which makes later messages of this kind harmless repeats
    // that are still answered with "ok".
    if (firstAnswerNs_ != 0) return;
    firstAnswerNs_ = monotonicNs();
    console::info("start-up stamps", {{"shown_ns", std::to_string(shownNs_)},
                                      {"first_answer_ns", std::to_string(firstAnswerNs_)}});
  }
  static gboolean onMapEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Only the first map is stamped; hiding the window and showing it again leaves the value
    // alone.
    if (shell->shownNs_ == 0) shell->shownNs_ = monotonicNs();
    return FALSE;
  }
  // What windowState() answers from any thread, kept on the main thread.
  void noteWindowState() {
    // Being active counts only while shown, so a minimised window cannot report "focused": mapped
    // and iconified gives shown false and active false. The release stores pair with the acquire
    // loads in windowState().
    bool shown = window_ != nullptr && gtk_widget_get_mapped(window_) && !iconified_;
    windowShown_.store(shown, std::memory_order_release);
    windowActive_.store(shown && gtk_window_is_active(GTK_WINDOW(window_)),
                        std::memory_order_release);
  }
  static void onWindowNotify(GObject*, GParamSpec*, gpointer self) {
    static_cast<GtkShell*>(self)->noteWindowState();
  }
  static gboolean onWindowStateEvent(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The event carries the complete new state, so this one line both sets and clears the flag. It
    // must come before noteWindowState(), which reads it.
    shell->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    shell->noteWindowState();
    return FALSE;
  }
  static void onNetworkChanged(GNetworkMonitor* monitor, gboolean available, gpointer self) {
    static_cast<GtkShell*>(self)->noteNetwork(monitor, available != FALSE);
  }
  // Both the first query in run() and the later change signals come through here, so the test
  // override below applies to both.
  void noteNetwork([[maybe_unused]] GNetworkMonitor* monitor, bool available) {
#if QM_DEVELOPMENT
    // Tests: a network monitor that never reports a network.
    if (const char* v = std::getenv("QM_TEST_NO_NETWORK"); v != nullptr && *v == '1') {
      available = false;
    }
#endif
    networkAvailable_.store(available, std::memory_order_release);
  }

  // Asynchronous: the default handler is looked up over D-Bus, which may take until its
  // time-out.
  static void openExternally(const std::string& url) {
    // The browser gets the user's environment, without the rendering settings made for this
    // window.
    GAppLaunchContext* launch = g_app_launch_context_new();
    for (const auto& name : softwareRenderingSettings()) g_app_launch_context_unsetenv(launch, name.c_str());
    // The launch keeps its own reference to the context, so ours is dropped right after the call.
    // The callback captures nothing and needs no shell object, so it may run at any time later.
    g_app_info_launch_default_for_uri_async(
        url.c_str(), launch, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
          GError* err = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(result, &err)) {
            console::warn("opening the system browser failed",
                          {{"err", err != nullptr ? err->message : "unknown"}});
            if (err) g_error_free(err);
          }
        },
        nullptr);
    g_object_unref(launch);
  }

  // ---- Navigation policy (main thread) ----
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    // Called for navigations, for new windows, and again for each response. Every branch decides
    // and returns TRUE, which keeps WebKit's default handling out.
    auto* shell = static_cast<GtkShell*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Documents only in the main frame and only from our pages (after any redirect).
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* ruri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      const bool mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response);
      // Checked in addition to the navigation because a redirect may have led to another address
      // than the one allowed there. A missing address is refused.
      if (ruri != nullptr && shell->policy_.documentAllowed(ruri, mainFrame)) {
        webkit_policy_decision_use(decision);
      } else {
        console::warn("document refused",
                      {{"uri", std::string(utf8Prefix(ruri != nullptr ? ruri : "", 200))},
                       {"frame", mainFrame ? "main" : "sub"}});
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string u = uri != nullptr ? uri : "";
    // Only plain navigations can pass here. A new-window request falls through to the ignore at
    // the end, even for one of our own pages, so no second view is ever created.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && shell->policy_.navigationAllowed(u)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Outside links go to the system browser (https only); the view itself stays on our pages.
    const bool userAsked =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // Takes an address outside the policy that the user clicked: https and allowed by
    // browserUrlAllowed() goes to the system browser. The same address reached by a script
    // navigating the view is not userAsked and ends in the warning below. In both cases the view
    // stays where it is.
    if (userAsked && !shell->policy_.navigationAllowed(u) && u.starts_with("https://") && browserUrlAllowed(u)) {
      openExternally(u);
    } else if (!shell->policy_.navigationAllowed(u)) {
      console::warn("navigation refused", {{"uri", std::string(utf8Prefix(u, 200))}});
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // ---- qira://app/ (main thread in, a task for the chain, main thread out) ----
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->handleScheme(request);
  }

  // Turns a WebKit request into an HttpRequest on the main thread, runs files_ on a worker and
  // finishes the request back on the main thread. The worker only carries the WebKit pointer along
  // and does not call into it.
  void handleScheme(WebKitURISchemeRequest* request) {
    const char* uriRaw = webkit_uri_scheme_request_get_uri(request);
    std::string uri = uriRaw != nullptr ? uriRaw : "";
    const std::string prefix(kAppOrigin);
    // The character after the origin must be a slash, so a longer host that merely begins with the
    // same text is refused.
    if (!uri.starts_with(prefix) || (uri.size() > prefix.size() && uri[prefix.size()] != '/')) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    HttpRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method != nullptr ? method : "GET";
    req.target = uri.size() > prefix.size() ? uri.substr(prefix.size()) : "/";
    auto fragment = req.target.find('#');
    if (fragment != std::string::npos) req.target.resize(fragment);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer data) {
            // Repeated headers are kept as separate entries; headerValue() later returns the first
            // of them.
            static_cast<HeaderList*>(data)->emplace_back(name, value);
          },
          &req.headers);
    }
    // HttpRequest carries a fully buffered body, so it is read to the end here, before the request
    // is handed to a worker.
    if (req.method != "GET" && req.method != "HEAD") {
      if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        char buf[16384];
        for (;;) {
          gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
          if (n <= 0) break;
          req.body.append(buf, static_cast<std::size_t>(n));
        }
        g_object_unref(body);
      }
    }
    // Taken before `req` moves into the task, because the refusal branch below still needs it.
    std::string path = req.path();
    // Keeps the request alive while the worker runs. The reference is released once, either in the
    // closure that finishes the request or in the refusal branch.
    g_object_ref(request);
    const bool taken = assetTasks_.submit([this, request, req = std::move(req)] {
      std::shared_ptr<HttpResponse> resp;
      logs::runGuarded("asset-request", [&] {
        try {
          // Several workers call files_ at the same time, so the handlers of the chain must stand
          // concurrent calls.
          resp = std::make_shared<HttpResponse>(files_(req));
        } catch (const std::exception& e) {
          // A failing stage answers this request with 500 instead of leaving the page waiting.
          console::error("asset request failed", {{"path", req.path()}, {"err", e.what()}});
          resp = std::make_shared<HttpResponse>(HttpResponse::text(500, "internal error\n"));
        }
      });
      // The shared pointer keeps the response alive until the main thread has used it; the path is
      // copied because `req` belongs to the worker's task.
      onMainThread([request, resp, path = req.path()] {
        finishScheme(request, *resp, path);
        g_object_unref(request);
      });
    });
    if (!taken) {
      // Every worker busy and the queue full: answered at once, on this thread.
      console::warn("asset request refused: busy", {{"path", std::string(utf8Prefix(path, 200))}});
      // Finished directly, without posting, since handleScheme() already runs on the main thread.
      // Retry-After asks the client to wait one second.
      HttpResponse busy = HttpResponse::text(503, "busy\n");
      busy.headers.emplace_back("Retry-After", "1");
      finishScheme(request, busy, path);
      g_object_unref(request);
    }
  }

  // Hands a response to WebKit and must run on the main thread. A stream takes precedence over
  // `body`, and its length may be -1, which WebKit reads as unknown.
  static void finishScheme(WebKitURISchemeRequest* request, HttpResponse& r,
                           const std::string& path) {
    GInputStream* stream;
    gint64 length;
    if (r.stream) {
      stream = newReaderStream(r.stream);
      length = r.streamLength;
    } else {
      // g_bytes_new() copies the body, so the input stream stays valid after the HttpResponse is
      // gone. The stream holds its own reference to the bytes, hence the unref.
      GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      length = static_cast<gint64>(r.body.size());
    }
    // Has to come before Content-Type is read and the headers are copied below, so that its
    // changes to the response reach the page.
    finishResponseHeaders(r, path);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status),
                                          soup_status_get_phrase(static_cast<guint>(r.status)));
    std::string type = headerValue(r.headers, "Content-Type");
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // The response and the request hold references of their own by now; these two drop ours.
    g_object_unref(resp);
    g_object_unref(stream);
  }

  // ---- Automation (development builds) ----
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "qira-morvik-vpn");
    webkit_application_info_set_version(info, 2, 0, 153);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for a view through this signal, and onAutomationCreateView() hands it the
    // existing one instead of making another.
    g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), self);
  }
  static WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkShell*>(self)->view_;
  }

  // ---- Window ----
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // TRUE from the hook keeps the window open. Without a hook, or when it returns false, GTK goes
    // on to destroy the window, which leads to onDestroy() and ends the main loop.
    if (shell->opts_.hooks.onBeforeClose && shell->opts_.hooks.onBeforeClose()) return TRUE;
    return FALSE;
  }
  static void onDestroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // GTK is disposing of both widgets. Clearing the pointers is what makes tasks still queued,
    // such as showWindow() or drainEvents(), do nothing.
    shell->view_ = nullptr;
    shell->window_ = nullptr;
    gtk_main_quit();
  }
  // The page (window.close()) or an automation session asks to close the view: the same as the
  // user closing the window.
  static void onViewClose(WebKitWebView*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // gtk_window_close() raises delete-event, so onBeforeClose can still keep the window open.
    if (shell->window_ != nullptr) gtk_window_close(GTK_WINDOW(shell->window_));
  }
  static gboolean onTerminate(gpointer) {
    // Ends the main loop without closing the window, so onBeforeClose is not asked and run() goes
    // straight to the shutdown hook. Returning G_SOURCE_CONTINUE keeps the signal handler
    // installed.
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  }

  Options& opts_;
  WebPolicy policy_;
  Handler files_;
  std::unique_ptr<bridge::CallRunner> runner_;
  TaskPool assetTasks_{kAssetWorkers, kAssetQueued};
  std::unique_ptr<DevChainServer> devChain_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  TrayOptions trayOpts_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Notifier> notifier_;
  bool iconified_ = false;  // main thread
  std::atomic<bool> windowShown_{false};
  std::atomic<bool> windowActive_{false};
  std::atomic<bool> networkAvailable_{true};

  std::int64_t shownNs_ = 0;        // main thread
  std::int64_t firstAnswerNs_ = 0;  // main thread

  std::mutex eventsMu_;  // guards events_ and drainScheduled_
  std::deque<std::pair<std::string, std::string>> events_;
  bool drainScheduled_ = false;
};

// Sets up GTK, the web context, the view, the window and the tray in that order, then blocks in
// the main loop until a quit. Returns an error only when there is no display; a normal end and a
// refusal by beforeWindow both return an empty one.
Error GtkShell::run() {
  // The name the desktop matches against the .desktop entry (StartupWMClass) and the icon's.
  g_set_prgname("qira-morvik-vpn");
  g_set_application_name(opts_.title.c_str());
  // Unlike gtk_init(), this form returns on failure instead of ending the process, so the caller
  // gets an error to report.
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error(
        "cannot open a display: the window needs a graphical session (set DISPLAY or "
        "WAYLAND_DISPLAY, or run under Xvfb)",
        &kNoDisplay);
  }
  gdk_set_program_class("qira-morvik-vpn");
  // False from the hook ends the run before any folder, view or window exists; the start-up and
  // shutdown hooks are not called then.
  if (opts_.beforeWindow && !opts_.beforeWindow()) return {};

  bool automation = false;
  std::string startUrl = kAppUrl;
#if QM_DEVELOPMENT
  automation = opts_.automation;
  // A development address from which no origin can be read is passed over, and the app's own page
  // is loaded.
  if (!opts_.devUrl.empty() && !originOf(opts_.devUrl).empty()) startUrl = opts_.devUrl;
#endif

  const std::string dataDir = dataFolder("data");
  const std::string cacheDir = dataFolder("cache");
  WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(dataManager);
  g_object_unref(dataManager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure, pages of the scheme are not treated as insecure content; the next line lets
  // cross-origin requests to it follow the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  nlohmann::json manifest = opts_.registry != nullptr ? bridge::runtimeManifest(*opts_.registry)
                                                      : nlohmann::json::object();
  std::string script = runtimeScript(manifest, policy_.origins());
  std::vector<std::string> patterns;
  patterns.push_back(std::string(kAppOrigin) + "/*");
  // URL patterns match on scheme, host and path only (no port); the runtime itself checks the
  // exact origin, port included.
  for (std::size_t i = 1; i < policy_.origins().size(); ++i) {
    std::string o = policy_.origins()[i];
    auto colon = o.rfind(':');
    // Cuts off a port. With http and the host dev:5173, "://" is at 4 and the last colon at 10,
    // above 4 + 2, so the port goes. Without a port the last colon is the scheme's own at 4 and
    // nothing is cut. A closing bracket marks an IPv6 host without a port, whose last colon is
    // part of the address.
    if (colon != std::string::npos && colon > o.find("://") + 2 && o.back() != ']') o.resize(colon);
    patterns.push_back(o + "/*");
  }
  // Holds pointers into the strings of `patterns`, which must not change until the script is made.
  // WebKit expects the list to end with a null pointer.
  std::vector<const char*> allow;
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  // Injected at document start, so the runtime is in place before the page's own scripts run, and
  // in the top frame only.
  WebKitUserScript* userScript =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, userScript);
  webkit_user_script_unref(userScript);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(
      content, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
      G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kMessageHandlerName, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, QM_DEVELOPMENT ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // Built with g_object_new() because the context, the content manager and the automation flag can
  // only be given at construction. The view then holds its own references, and ours are dropped.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  // Colour channels are scaled from 0..255 to the 0..1 that GDK uses, so 51 becomes 0.2. Alpha is
  // passed on unscaled and must already be in 0..1.
  GdkRGBA bg{opts_.background.red / 255.0, opts_.background.green / 255.0,
             opts_.background.blue / 255.0, opts_.background.alpha};
  webkit_web_view_set_background_color(view_, &bg);
  // The policy handler is connected before the load starts, so the very first navigation passes
  // through it too.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "close", G_CALLBACK(onViewClose), this);
  // The load begins now: WebKit starts its web and network processes, which take far longer
  // than the window, the tray and the start-up hook below. The page's own requests are served
  // by the main loop, so nothing of the page runs against the native side before the hook.
  webkit_web_view_load_uri(view_, startUrl.c_str());

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  GdkGeometry hints{};
  hints.min_width = opts_.minWidth;
  hints.min_height = opts_.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "qira-morvik-vpn");
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(onMapEvent), this);
  // This signal, map, unmap and window-state-event together keep the atomics behind windowState()
  // current; each ends in noteWindowState().
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onWindowNotify), this);
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkShell*>(self)->noteWindowState();
                   }),
                   this);
  g_signal_connect(window_, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkShell*>(self)->noteWindowState();
                   }),
                   this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowStateEvent), this);
  // The network as the desktop's monitor sees it, followed from now on.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  // Read once by hand because the signal only reports later changes.
  noteNetwork(monitor, g_network_monitor_get_network_available(monitor) != FALSE);
  g_signal_connect(monitor, "network-changed", G_CALLBACK(onNetworkChanged), this);
  // Log lines are passed as an argument to "%s", so a percent sign in them is not taken as a
  // format. The notification's action calls the tray's onConnect even when the tray itself is
  // disabled.
  notifier_ = std::make_unique<Notifier>(
      [](const std::string& line) { logs::appendWindowsBridgeLog("%s", line.c_str()); },
      [this] {
        if (opts_.tray.onConnect) opts_.tray.onConnect("notification");
      });
  // GLib runs these handlers from the main loop, not inside the signal, so calling GTK from
  // onTerminate() is allowed.
  g_unix_signal_add(SIGTERM, onTerminate, nullptr);
  g_unix_signal_add(SIGINT, onTerminate, nullptr);
  g_unix_signal_add(SIGHUP, onTerminate, nullptr);

  if (opts_.tray.enabled) {
    // A copy is needed because its onQuit calls the one in opts_.tray; written back there, it
    // would call itself without end.
    trayOpts_ = opts_.tray;
    // "退出" runs the exit path as closing the window without a tray does.
    trayOpts_.onQuit = [this] {
      if (opts_.tray.onQuit) opts_.tray.onQuit();
      // Destroying skips delete-event, so onBeforeClose cannot keep the window open; onDestroy()
      // then ends the main loop.
      if (window_ != nullptr) gtk_widget_destroy(window_);
    };
    tray_ = std::make_unique<Tray>(trayOpts_, [this] { showWindow(); });
    tray_->start();
  }

  // Runs after the tray and the notifier are made, so the hook can use the UiContext it receives.
  // Window calls it makes from here are posted to the main context.
  if (opts_.hooks.onStartup) opts_.hooks.onStartup(this);
  // Hidden only when the tray can bring the window back.
  if (opts_.startHidden && trayAvailable()) {
    // Shows the view inside the window that is still hidden, so that the gtk_widget_show() in
    // showWindow() later reveals both. Realizing creates the native window without mapping it, and
    // shownNs_ stays 0 until the first real showing.
    gtk_widget_show_all(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
  } else {
    gtk_widget_show_all(window_);
  }
  gtk_main();
  // Reached after a closed window as well as after a signal, so the hook must not count on the
  // window still being there.
  if (opts_.hooks.onShutdown) opts_.hooks.onShutdown();
  return {};
}

}  // namespace

// The shell refers to `options` for its whole life, so the caller must keep them until the process
// ends, not just until this returns.
Error run(Options& options) {
  // The shell object lives until the process ends: bound calls still running may answer into
  // it, and the UI context handed to the start-up hook must stay valid.
  auto* shell = new GtkShell(options);
  return shell->run();
}

}  // namespace qm::shell
