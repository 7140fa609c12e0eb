/*
 * Serves line-based JSON-RPC on a local socket, with one thread per client. run accepts and reaps
 * clients, serve cuts their bytes into lines, handleLine applies the matching fault rule and
 * writes the answer, and call carries out the method. Authentication belongs to one connection,
 * while the profile and the tunnel are shared by all clients under tunnelMu_. A client has to
 * authenticate, set a profile and then open, in that order. On the way out the client threads are
 * joined before the tunnel is closed.
 */
#include "helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "profile_check.h"

namespace sbox {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Counts the bytes before the line feed: a line of 65535 is accepted, one of 65536 closes the
// connection.
constexpr std::size_t kMaxLine = 65535;

std::mutex logMu;

// Sleeps for `ms` or until the stop token fires; false when stopped.
bool sleepFor(std::stop_token st, int ms) {
  // The mutex and the condition are local, so nobody can notify them; only the time-out or the
  // token ends the wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // wait_for answers the predicate (always false here) both on time-out and on a stop, so the
  // token itself tells which one it was.
  cv.wait_for(lock, st, std::chrono::milliseconds(ms), [] { return false; });
  return !st.stop_requested();
}

// An absent and a null id both give "", a string loses its quotes, and anything else becomes its
// JSON text. A request with id 7 is therefore normally answered with the string "7".
std::string idText(const json& req) {
  if (!req.contains("id")) return "";
  const auto& id = req.at("id");
  if (id.is_string()) return id.get<std::string>();
  if (id.is_null()) return "";
  return id.dump();
}

// Development builds: SBOX_PROFILE_DUMP names a file that gets each accepted profile as one
// line of compact JSON (created 0600, never through a symbolic link), so tests can read what the
// tunnel runs.
void dumpProfile(const std::string& raw) {
#if QM_DEVELOPMENT
  const char* path = std::getenv("SBOX_PROFILE_DUMP");
  if (path == nullptr || *path == '\0') return;
  // Dumping the parsed value without indentation puts a pretty-printed profile on one line; text
  // that does not parse is written as one JSON string instead.
  const json cfg = json::parse(raw, nullptr, false);
  const std::string line = (cfg.is_discarded() ? json(raw) : cfg).dump() + "\n";
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("profile dump: cannot open %s", path);
    return;
  }
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from the bytes already written. An
  // error ends it and leaves the line incomplete.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
#else
  (void)raw;
#endif
}

}  // namespace

// The text is formatted in a buffer on the stack before the lock is taken, so threads only queue
// for the output itself. Messages longer than 2047 bytes are cut.
void logf(const char* fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::lock_guard lock(logMu);
  std::fprintf(stderr, "%s.%03ld sbox[%d]: %s\n", stamp, ts.tv_nsec / 1000000,
               static_cast<int>(::getpid()), msg);
}

// One client, held by both the accept loop and the client's thread. The late threads use it by
// reference, so they have to be joined before it goes away; serve does that.
struct Helper::Conn {
  explicit Conn(qm::platform::LocalSocket s, int n) : sock(std::move(s)), number(n) {}
  qm::platform::LocalSocket sock;
  const int number;
  std::mutex writeMu;
  bool authed = false;  // read and written on the connection's own thread only
  bool hung = false;
  std::list<std::jthread> late;  // answers sent after a delay
  std::atomic<bool> done{false};

  // The client's thread and its late threads may answer at the same moment; the lock keeps their
  // lines from mixing. A failed write is only logged.
  void writeLine(const std::string& line) {
    std::lock_guard lock(writeMu);
    if (auto err = sock.writeAll(line + "\n"))
      logf("client %d: write failed: %s", number, err.message().c_str());
  }
};

Helper::Helper(Faults faults, qm::core::PipeIdentity identity, int commandPort)
    : faults_(std::move(faults)), identity_(std::move(identity)), commandPort_(commandPort) {}

// Also covers a Helper whose run() returned early; after a normal run the tunnel is already closed
// and this finds nothing to do.
Helper::~Helper() { closeTunnel(); }

int Helper::run() {
  const std::string socketName = qm::core::localSocketName(identity_.pipeName);
  auto [listener, err] = qm::platform::LocalListener::listen(socketName);
  if (err) {
    logf("cannot serve the pipe %s: %s", identity_.pipeName.c_str(), err.message().c_str());
    return 1;
  }
  logf("serving pipe %s (uid %u), command server port %d", identity_.pipeName.c_str(),
       identity_.uid, commandPort_);

  std::list<std::pair<std::shared_ptr<Conn>, std::jthread>> conns;
  while (!stop_.load()) {
    // The time-out bounds how long a stop request goes unnoticed and how long finished clients
    // stay in the list.
    auto [sock, aerr] = listener.accept(200ms);
    // Reap finished clients.
    conns.remove_if([](const auto& c) { return c.first->done.load(); });
    if (aerr) {
      logf("accept failed: %s", aerr.message().c_str());
      // The pause keeps a lasting accept error from spinning the loop and flooding the log.
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (!sock.valid()) continue;
    auto [peer, perr] = sock.peerCredentials();
    // Only root and the session's own user are served. A peer whose credentials cannot be read is
    // refused as well.
    if (perr || !(peer.uid == 0 || peer.uid == identity_.uid)) {
      logf("refused client pid=%d uid=%u: not the session's user", peer.pid, peer.uid);
      continue;  // closes the socket
    }
    const int n = ++connections_;
    logf("client %d connected pid=%d uid=%u", n, peer.pid, peer.uid);
    auto conn = std::make_shared<Conn>(std::move(sock), n);
    std::jthread t([this, conn](std::stop_token st) { serve(conn, st); });
    conns.emplace_back(conn, std::move(t));
  }
  logf("stopping");
  // Every client is signalled before the first one is joined, so they wind down side by side. The
  // token ends sleeps, and the shutdown is there for a thread blocked in read.
  for (auto& [conn, t] : conns) {
    t.request_stop();
    conn->sock.shutdown();
  }
  conns.clear();  // joins every client thread
  closeTunnel();
  logf("stopped");
  return 0;
}

// buf carries an unfinished line from one read to the next. If a chunk ends in the middle of a
// second request, the first is handled at once and the rest waits for more bytes.
void Helper::serve(const std::shared_ptr<Conn>& conn, std::stop_token st) {
  std::string buf;
  char chunk[16384];
  while (!st.stop_requested()) {
    auto [n, err] = conn->sock.read(chunk, sizeof chunk);
    if (err || n == 0) break;
    buf.append(chunk, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) {
        logf("client %d: line of %zu bytes over the limit; closing", conn->number, nl - start);
        goto out;
      }
      std::string line = buf.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) handleLine(*conn, line, st);
      // Handling a line can shut the socket down or outlast a stop request, so both are checked
      // before the next buffered line.
      if (conn->sock.fd() < 0 || st.stop_requested()) goto out;
    }
    // After this only an unfinished line is left, so the check below bounds the memory a client
    // can take by never sending a line feed.
    buf.erase(0, start);
    if (buf.size() > kMaxLine) {
      logf("client %d: line over the limit; closing", conn->number);
      break;
    }
  }
out:
  logf("client %d disconnected", conn->number);
  conn->sock.shutdown();
  // All late threads are told to stop before clear() joins them, so none sleeps out its delay;
  // answers not yet due are lost. done comes last because the accept loop may then join this
  // thread.
  for (auto& t : conn->late) t.request_stop();
  conn->late.clear();
  conn->done.store(true);
}

// Runs on the client's own thread, so a delay holds up this client's next lines but no other
// client.
void Helper::handleLine(Conn& conn, const std::string& line, std::stop_token st) {
  if (conn.hung) return;  // a hung helper reads but never answers again
  const json req = json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    logf("client %d: ignored a line that is not a JSON object (%zu bytes)", conn.number,
         line.size());
    return;
  }
  const std::string id = idText(req);
  const std::string method = req.value("method", std::string());
  const json params = req.contains("params") ? req.at("params") : json();
  // Counted before authentication is checked and before any fault acts, so refused and unanswered
  // requests use up numbers too.
  const int callNo = calls_.next(method);
  const MethodFault* fault = faults_.methodFault(method, callNo);
  logf("client %d: request id=%s method=%s call=%d%s%s", conn.number, id.c_str(), method.c_str(),
       callNo, fault ? " fault=" : "",
       fault ? (fault->action.empty() ? "delay" : fault->action.c_str()) : "");

  // A stop during the delay abandons the request before it has had any effect.
  if (fault && fault->delayMs > 0 && !sleepFor(st, fault->delayMs)) return;
  const std::string action = fault ? fault->action : "";
  if (action == "hang") {
    conn.hung = true;
    return;
  }
  // Like hang, drop and exit, this returns before call(): an sbox.open that is never answered has
  // not opened anything either.
  if (action == "never") return;
  if (action == "drop") {
    logf("client %d: dropping the pipe (fault)", conn.number);
    conn.sock.shutdown();
    return;
  }
  if (action == "exit") {
    logf("exiting at once (fault)");
    // _exit runs no destructors and flushes no streams, so the log is flushed by hand.
    std::fflush(stderr);
    ::_exit(0);
  }

  Reply reply;
  // A failed call is not carried out at all, whereas the actions further down run the method for
  // real and only tamper with its answer.
  if (action == "fail") {
    reply.ok = false;
    reply.code = fault->code;
    reply.message = fault->message;
  } else {
    reply = call(conn, method, params);
    if (reply.ok && fault && fault->result) reply.result = *fault->result;
  }

  auto render = [&](const ordered_json& idValue) {
    ordered_json resp;
    resp["jsonrpc"] = "2.0";
    resp["id"] = idValue;
    if (reply.ok) {
      resp["result"] = reply.result;
    } else {
      resp["error"] = ordered_json{{"code", reply.code}, {"message", reply.message}};
    }
    // The replace handler substitutes invalid UTF-8, where the default handler would throw.
    return resp.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  const std::string answer = render(id);
  logf("client %d: response id=%s %s", conn.number, id.c_str(),
       reply.ok ? "ok" : reply.message.c_str());

  if (action == "late") {
    const int ms = fault->lateMs;
    // conn may be captured by reference because serve joins these threads before it gives up the
    // connection. The answer is already rendered, so it shows the state at request time and not at
    // sending time.
    conn.late.emplace_back([&conn, answer, ms](std::stop_token lst) {
      if (sleepFor(lst, ms)) conn.writeLine(answer);
    });
    return;
  }
  bool sendReal = true;
  if (action == "wrongId") {
    conn.writeLine(render(fault->wrongId));
    sendReal = fault->alsoAnswer;
  } else if (action == "numericId") {
    ordered_json num;
    try {
      // Leading digits are enough: "42" gives 42 and "12ab" gives 12. Text without a number, or
      // one out of range, ends in the catch and gives 0.
      num = std::stoll(id);
    } catch (...) {
      num = 0;
    }
    conn.writeLine(render(num));
    sendReal = fault->alsoAnswer;
  } else if (action == "oversized") {
    // The filler alone has `size` bytes, so the wrapped text is longer and is cut to exactly
    // `size`, leaving broken JSON. At the minimum of 16 the line is just {"jsonrpc":"2.0".
    ordered_json big;
    big["jsonrpc"] = "2.0";
    big["id"] = id;
    big["result"] = std::string(static_cast<std::size_t>(fault->size), 'x');
    std::string text = big.dump();
    if (text.size() > static_cast<std::size_t>(fault->size)) {
      text = text.substr(0, static_cast<std::size_t>(fault->size));  // still one line, no LF inside
    }
    conn.writeLine(text);
    sendReal = fault->alsoAnswer;
  } else if (action == "garbage") {
    conn.writeLine("this is not json {");
    sendReal = fault->alsoAnswer;
  }
  if (sendReal) conn.writeLine(answer);
}

// Writes `profile` only on success, so a refused one leaves the caller's text untouched. A
// successful reply carries the rule-set tags in message for the caller's log line; they are not
// sent to the client.
Helper::Reply Helper::decodeProfile(const json& params, std::string& profile) {
  Reply r;
  if (!params.is_string()) {
    return Reply{false, {}, -32602, "invalid profile: params must be a base64 text"};
  }
  std::string raw;
  if (!qm::decodeBase64(params.get<std::string>(), raw)) {
    return Reply{false, {}, -32602, "invalid profile: illegal base64 data"};
  }
  const json cfg = json::parse(raw, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) {
    return Reply{false, {}, -32602, "invalid profile: decode config: not a JSON object"};
  }
  std::string reason;
  try {
    reason = checkProfile(cfg, ruleSetCacheDir());
  } catch (const std::exception& e) {  // a shape the check did not foresee must not end the helper
    reason = std::string("cannot check: ") + e.what();
  }
  if (!reason.empty()) {
    logf("profile refused (%zu bytes): %s", raw.size(), reason.c_str());
    return Reply{false, {}, -32602, "invalid profile: " + reason};
  }
  profile = std::move(raw);
  // The rule-set tags say which routing the profile carries; they are no secret.
  std::string tags;
  const auto route = cfg.find("route");
  if (route != cfg.end() && route->is_object()) {
    const auto sets = route->find("rule_set");
    if (sets != route->end() && sets->is_array()) {
      for (const auto& rs : *sets) {
        // contains() has to come first, because operator[] on a const object requires the key to
        // exist.
        if (!rs.is_object() || !rs.contains("tag") || !rs["tag"].is_string()) continue;
        if (!tags.empty()) tags += ',';
        tags += rs["tag"].get<std::string>();
      }
    }
  }
  r.message = tags;
  return r;
}

Helper::Reply Helper::call(Conn& conn, const std::string& method, const json& params) {
  if (method == "sbox.auth") {
    if (params.is_string() && params.get<std::string>() == identity_.authKey) {
      conn.authed = true;
      return Reply{true, "ok", 0, {}};
    }
    logf("client %d: auth refused", conn.number);
    return Reply{false, {}, -32001, "authentication failed"};
  }
  if (!conn.authed) return Reply{false, {}, -32001, "unauthorized: call sbox.auth first"};
  if (method == "sbox.ping") return Reply{true, "pong", 0, {}};
  if (method == "sbox.initialize") return Reply{true, "initialized", 0, {}};
  if (method == "sbox.setProfile") {
    std::string profile;
    // Decoding and checking happen before the lock is taken, so a large profile does not hold up
    // other clients' tunnel calls.
    Reply r = decodeProfile(params, profile);
    if (!r.ok) return r;
    std::lock_guard lock(tunnelMu_);
    logf("profile set (%zu bytes) rule_sets=%s", profile.size(), r.message.c_str());
    dumpProfile(profile);
    // Only stores the text. A running command server is not told; that is left to
    // sbox.rebuildProfile.
    profile_ = std::move(profile);
    return Reply{true, "ok", 0, {}};
  }
  if (method == "sbox.open") {
    std::string err;
    // openTunnel takes tunnelMu_ itself; holding it here would deadlock, since the mutex is not
    // recursive.
    openTunnel(err);
    if (!err.empty()) return Reply{false, {}, -32000, err};
    return Reply{true, "opened", 0, {}};
  }
  if (method == "sbox.close") {
    std::lock_guard lock(tunnelMu_);
    if (!opened_) return Reply{false, {}, -32000, "box service not initialize"};
    opened_ = false;
    // Assigning an empty jthread stops and joins the old one. This must come before the reset
    // below, because that thread holds a bare pointer to the server.
    delayedStart_ = std::jthread();
    if (command_) command_->stop();
    command_.reset();
    logf("tunnel closed");
    return Reply{true, "closed", 0, {}};
  }
  if (method == "sbox.rebuildProfile") {
    std::string profile;
    Reply r = decodeProfile(params, profile);
    if (!r.ok) return r;
    std::lock_guard lock(tunnelMu_);
    if (!opened_) return Reply{false, {}, -32000, "box service not initialize"};
    dumpProfile(profile);
    profile_ = std::move(profile);
    // With a delayed start the server object exists before it listens, so these calls can come
    // ahead of its start().
    if (command_) {
      command_->noteRebuild();
      command_->pushLogLines({"@reload-finished"});
    }
    logf("profile rebuilt (%zu bytes) rule_sets=%s", profile_.size(), r.message.c_str());
    return Reply{true, "rebuilt", 0, {}};
  }
  return Reply{false, {}, -32601, "method not found: " + method};
}

// An empty err on return means success. Closing keeps profile_, so the tunnel can be opened again
// without setting a profile anew.
void Helper::openTunnel(std::string& err) {
  std::lock_guard lock(tunnelMu_);
  if (profile_.empty()) {
    err = "no profile: call sbox.setProfile first";
    return;
  }
  if (opened_) {
    err = "sbox connection is active";
    return;
  }
  command_ = std::make_unique<CommandServer>(faults_, commandPort_);
  if (faults_.commandStartDelayMs > 0) {
    const int ms = faults_.commandStartDelayMs;
    CommandServer* server = command_.get();
    delayedStart_ = std::jthread([this, server, ms](std::stop_token st) {
      if (!sleepFor(st, ms)) return;
      // The server's fields are read under tunnelMu_ (sbox.rebuildProfile); whoever stops this
      // thread holds that lock while joining it, so wait for it without blocking the stop.
      std::unique_lock lock(tunnelMu_, std::defer_lock);
      while (!lock.try_lock()) {
        if (!sleepFor(st, 1)) return;
      }
      // openTunnel does not wait for this thread, so a failure here can reach only the log, and
      // the tunnel still counts as open.
      std::string e;
      if (!server->start(e)) logf("%s", e.c_str());
    });
  } else if (!command_->start(err)) {
    // opened_ is still false here, so the client may simply try sbox.open again.
    command_.reset();
    return;
  }
  opened_ = true;
  logf("tunnel opened");
}

// Unlike sbox.close, this accepts a tunnel that is not open, so it can be called repeatedly.
void Helper::closeTunnel() {
  std::lock_guard lock(tunnelMu_);
  delayedStart_ = std::jthread();
  if (command_) command_->stop();
  command_.reset();
  opened_ = false;
}

}  // namespace sbox
