/*
 * Uses ownership of a listening local socket as the lock. `acquire` first tries to listen on the
 * scoped name; success makes this process the first instance, and a thread of its own then runs
 * `serve` until the lock is destroyed. If listening fails, it connects to the holder instead,
 * sends its launch as one line of JSON and waits for the line "ok". Both ends check the peer's uid
 * before exchanging data and read through `readLine` with the same time limit.
 */
#include "app/single_instance.h"

#include <poll.h>

#include <nlohmann/json.hpp>

#include "base/console_log.h"
#include "logs/logs.h"
#include "platform/instance_scope.h"
#include "platform/local_socket.h"

namespace qm::app {

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr auto kIoTimeout = 2s;

// Reads one line (without its "\n") within the deadline.
std::pair<std::string, Error> readLine(const platform::LocalSocket& s,
                                       std::chrono::milliseconds timeout) {
  std::string buf;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    auto pos = buf.find('\n');
    if (pos != std::string::npos) return {buf.substr(0, pos), {}};
    // Checked before each further read, so the buffer can pass the limit by one chunk: at exactly
    // 65536 bytes another 4096 may still arrive, and a newline among them completes the line.
    if (buf.size() > kMaxMessage) return {"", Error("message too long")};
    // Recomputed from the fixed deadline every round, so a peer that trickles bytes cannot stretch
    // the wait. The cast truncates: 0.9 ms left counts as 0 and ends as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {"", Error("timeout")};
    pollfd p{s.fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {"", Error("timeout")};
    auto [n, err] = s.read(chunk, sizeof chunk);
    if (err) return {"", err};
    if (n == 0) return {"", Error("connection closed")};
    buf.append(chunk, n);
  }
}

bool peerIsSelfUser(const platform::LocalSocket& s) {
  auto [cred, err] = s.peerCredentials();
  // Credentials that cannot be read count as a foreign peer.
  return !err && cred.uid == platform::currentUid();
}

}  // namespace

std::string singleInstanceUniqueId() { return std::string("qmvpn-desktop-") + QM_BRAND; }

std::string singleInstanceName(std::string_view uniqueId) {
  return std::string(uniqueId) + "." + platform::instanceScope();
}

struct SingleInstanceLock::Impl {
  platform::LocalListener listener;
  Handler onSecond;
  // Declared last so that it is destroyed first: the thread uses the listener and the handler
  // through a raw pointer.
  std::jthread task;

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The short wait lets the loop notice a stop request while no launch arrives.
      auto [conn, err] = listener.accept(200ms);
      if (err) {
        console::warn("single-instance accept failed", {{"err", err.message()}});
        std::this_thread::sleep_for(200ms);
        continue;
      }
      if (!conn.valid()) continue;
      if (!peerIsSelfUser(conn)) continue;  // another user's process: not ours to answer
      auto [line, rerr] = readLine(conn, kIoTimeout);
      if (rerr) continue;
      SecondLaunch launch;
      // Parsing without exceptions: malformed text gives a non-object, and the handler still runs,
      // with an empty launch.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) {
        if (j.contains("args") && j["args"].is_array()) {
          for (const auto& a : j["args"]) {
            // Other element types are skipped, so ["a", 3, "b"] yields "a" and "b".
            if (a.is_string()) launch.args.push_back(a.get<std::string>());
          }
        }
        if (j.contains("cwd") && j["cwd"].is_string()) launch.cwd = j["cwd"].get<std::string>();
      }
      // The hook runs before the answer, so its log line is written when the second launch ends.
      if (onSecond) onSecond(launch);
      (void)conn.writeAll("ok\n");
    }
  }
};

SingleInstanceLock::SingleInstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstanceLock::~SingleInstanceLock() {
  if (impl_ && impl_->task.joinable()) {
    impl_->task.request_stop();
    impl_->task.join();
  }
}

std::pair<std::unique_ptr<SingleInstanceLock>, SingleInstanceLock::Outcome>
SingleInstanceLock::acquire(std::string_view uniqueId, const SecondLaunch& self, Handler onSecond,
                            Error* why) {
  const std::string name = singleInstanceName(uniqueId);
  Error last;
  // Two rounds: the holder may end between our failed listen and our connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [listener, lerr] = platform::LocalListener::listen(name);
    if (!lerr) {
      auto impl = std::make_unique<Impl>();
      impl->listener = std::move(listener);
      // Moved only on the path that returns, so a second round still has the handler.
      impl->onSecond = std::move(onSecond);
      Impl* raw = impl.get();
      impl->task = std::jthread([raw](std::stop_token st) {
        logs::runGuarded("single-instance", [&] { raw->serve(st); });
      });
      return {std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(std::move(impl))),
              Outcome::First};
    }
    last = lerr;
    auto [conn, cerr] = platform::connectLocal(name, kIoTimeout);
    if (cerr) {
      last = cerr;
      if (cerr.is(platform::kLocalSocketNotFound)) continue;
      break;
    }
    if (!peerIsSelfUser(conn)) {
      last = Error("the single-instance name is held by another user's process");
      break;
    }
    // A holder of this user answers for the session from here on: even when it does not reply
    // in time, a second backend must not start.
    nlohmann::json msg = {{"args", self.args}, {"cwd", self.cwd}};
    // Without the replacing error handler, an argument that is not valid UTF-8 would make `dump`
    // throw. Newlines inside strings are escaped, so the appended one is the only terminator.
    Error ioErr =
        conn.writeAll(msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (!ioErr) {
      auto [reply, rerr] = readLine(conn, kIoTimeout);
      ioErr = rerr ? rerr : (reply == "ok" ? Error() : Error("unexpected reply"));
    }
    if (why) *why = ioErr;
    return {nullptr, Outcome::Notified};
  }
  if (why) *why = last;
  return {nullptr, Outcome::Unavailable};
}

}  // namespace qm::app
