#include "app/app_exit.h"

#include <condition_variable>
#include <exception>
#include <optional>

#include "base/text.h"
#include "logs/logs.h"
#include "platform/crash.h"
#include "session/vpn_helper.h"

namespace qm::app {

const ErrorKind kAlreadyDown{"already down"};

Error errAlreadyDown() { return Error("already down", &kAlreadyDown); }

ExitTarget processExitTarget() {
  ExitTarget t;
  t.tunnelState = [] { return session::VPNHelper::instance().tunnelState(); };
  t.hasBackend = [] { return session::VPNHelper::instance().hasBackend(); };
  t.closeVpnForAppExit = []() -> Error {
    auto& helper = session::VPNHelper::instance();
    auto lock = helper.lockSession("app-exit");
    if (helper.tunnelState() == session::kTunnelUp) return helper.closeVpn();
    return errAlreadyDown();
  };
  t.writePanicLine = [](std::string_view fault) {
    // Written from the teardown task itself: the stack shows where it ran.
    logs::writeSingboxLogMetaWithin(
        logs::formatPanicLine("app-exit-teardown", fault, platform::crash::captureStack(0)),
        std::chrono::milliseconds(500));
  };
  t.writeExitLine = [](std::string_view line) { logs::writeSingboxLogMetaAnyState(line); };
  t.markExiting = [] { session::setAppExiting(); };
  return t;
}

struct AppExit::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;

  void put(Error e) {  // the late result of a timed-out task lands here without blocking
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(e);
    }
    cv.notify_all();
  }
};

AppExit::AppExit(ExitTarget target) : target_(std::move(target)) {}

AppExit::~AppExit() {
  std::lock_guard lock(tasksMu_);
  tasks_.clear();
}

bool AppExit::noteAppExitRequested(std::string_view reason) {
  std::lock_guard lock(exitReasonMu_);
  if (exitReason_.empty()) exitReason_ = std::string(reason);
  return false;
}

std::string AppExit::exitReason() const {
  std::lock_guard lock(exitReasonMu_);
  return exitReason_;
}

void AppExit::handleAppExit(std::string_view reason) {
  std::call_once(appExitOnce_, [&] {
    if (target_.markExiting) target_.markExiting();
    std::string effective = exitReason();
    if (effective.empty()) effective = std::string(reason);
    std::string line = appExitTeardown(effective);
    target_.writeExitLine(line);
  });
}

std::string AppExit::appExitTeardown(std::string_view reason) {
  using Clock = std::chrono::steady_clock;
  const std::int32_t state = target_.tunnelState();
  const char* tunnel = state == 1 ? "up" : "down";
  std::string teardown;
  std::string errText = "none";
  std::int64_t elapsedMs = 0;

  if (state != 1) {
    teardown = "skipped";
  } else if (!target_.hasBackend()) {
    teardown = "err";
    errText = "helper not initialized";
  } else {
    const auto start = Clock::now();
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard lock(tasksMu_);
      slots_.push_back(slot);
      tasks_.emplace_back(
          [slot, close = target_.closeVpnForAppExit, writePanic = target_.writePanicLine] {
            // Guarded like every task: a fatal signal in the close leaves its panic line. An
            // exception is recorded and reported as this teardown's error.
            logs::runGuarded("app-exit-teardown", [&] {
              std::string fault;
              try {
                slot->put(close());
                return;
              } catch (const std::exception& e) {
                fault = e.what();
              } catch (...) {
                fault = "unknown exception";
              }
              if (writePanic) writePanic(fault);
              slot->put(Error("panic: " + fault));
            });
          });
    }
    std::unique_lock lock(slot->mu);
    bool got = slot->cv.wait_for(lock, target_.timeout, [&] { return slot->result.has_value(); });
    elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!got) {
      teardown = "timeout";
    } else if (slot->result->is(kAlreadyDown)) {
      teardown = "skipped-already-down";
    } else if (!*slot->result) {
      teardown = "ok";
    } else {
      teardown = "err";
      errText = slot->result->message();
    }
  }
  return sprintf(
      "[LOGSESS] app-exit reason=%s tunnel=%s teardown=%s teardownMs=%lld timeoutMs=%lld err=%s",
      logs::sanitizeLogField(reason, 32).c_str(), tunnel, teardown.c_str(),
      static_cast<long long>(elapsedMs), static_cast<long long>(target_.timeout.count()),
      logs::sanitizeLogField(errText, 200).c_str());
}

bool AppExit::teardownStillRunning() const {
  std::lock_guard lock(tasksMu_);
  for (const auto& s : slots_) {
    std::lock_guard l(s->mu);
    if (!s->result) return true;
  }
  return false;
}

}  // namespace qm::app
