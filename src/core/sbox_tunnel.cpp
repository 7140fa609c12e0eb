// Tunnel operations: profile, open with retry and recovery, close, rebuild, status.
#include "core/sbox_tunnel.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/console_log.h"
#include "base/text.h"
#include "base/timer.h"
#include "bridge/event_emitter.h"
#include "corefile/corefile.h"
#include "logs/logs.h"
#include "tundiag/tundiag.h"

namespace qm::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rounds towards zero: 1999.9 ms gives 1999.
std::int64_t wholeMs(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

const char* cstr(const Error& err) { return err.message().c_str(); }

// Completion of one probe, and whether its caller stopped waiting before it ended.
struct ProbeSync {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Atomic because the waiting caller sets it while the probe thread may read it, and neither
  // holds `mu` for that.
  std::atomic<bool> overlap{false};

  // `done` changes under `mu`, so a waiter cannot miss the wake-up between testing the predicate
  // and going to sleep.
  void complete() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  // Returns true when the probe has ended, even if it ended before the call, and false when the
  // wait ran out first.
  bool waitFor(milliseconds wait) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, wait, [&] { return done; });
  }
};

// Writes one line for a result, an error or an exception, then signals completion. The signal
// comes after the guarded block, so a caller in waitFor() is also released when the probe throws,
// and by then the line has been handed to the log.
void runProbe(const std::string& phase, const std::string& adapter, std::uint64_t openSeq,
              ProbeSync& sync) {
  logs::runGuarded("tun-probe", [&] {
    try {
      auto [result, probeErr] = tundiag::Probe(adapter);
      if (probeErr) {
        logs::emitVpn447(tundiag::FormatProbeErr(phase, adapter, probeErr));
      } else {
        // Read only after Probe() returns, so a caller that gave up during the probe is still
        // noted.
        result.overlap = sync.overlap.load();
        result.openSeq = openSeq;
        logs::emitVpn447(tundiag::FormatProbe(phase, result));
      }
    } catch (const std::exception& e) {
      logs::emitVpn447(
          tundiag::FormatProbeErr(phase, adapter, Error(qm::sprintf("panic: %s", e.what()))));
    } catch (...) {
      logs::emitVpn447(tundiag::FormatProbeErr(phase, adapter, Error("panic: unknown")));
    }
  });
  sync.complete();
}

}  // namespace

// The probe tasks of one manager. Each probe runs on a thread of its own; finished threads are
// joined when the next probe starts, and the last owner of the pool joins the rest. The threads
// never own the pool, so it is never destroyed by one of its own threads.
struct TunnelOps::ProbePool {
  struct Task {
    // Shared by the list entry and the thread: the thread sets it as it ends, and spawn() reads it
    // to find threads it can join without a real wait.
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex mu;  // leaf
  std::condition_variable idle;
  std::list<Task> tasks;
  // Counts bodies that have not ended. It can be smaller than `tasks`, which keeps finished
  // threads until they are joined.
  int running = 0;

  // The list is moved out and the joins run without `mu`, because each thread takes `mu` at its
  // end; joining under the lock would deadlock.
  ~ProbePool() {
    std::list<Task> all;
    {
      std::lock_guard lk(mu);
      all.swap(tasks);
    }
    for (auto& t : all) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

  void spawn(std::function<void()> body) {
    // Declared before the lock so that it is destroyed after it: the finished threads are joined
    // only once `mu` is free.
    std::list<Task> done;
    std::lock_guard lk(mu);
    for (auto it = tasks.begin(); it != tasks.end();) {
      // Taken before the splice, which moves the node into `done`; stepping on from `it`
      // afterwards would walk the wrong list.
      auto next = std::next(it);
      if (it->finished->load()) done.splice(done.end(), tasks, it);
      it = next;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    ++running;
    // The thread starts while `mu` is held. Even a very short body must wait for the lock before
    // it reports its end, so its entry is in the list by then. The raw `this` stays valid because
    // the destructor joins the threads.
    tasks.push_back(Task{finished, std::jthread([this, finished, body = std::move(body)] {
                           body();
                           std::lock_guard lk(mu);
                           --running;
                           finished->store(true);
                           idle.notify_all();
                         })});
    // `done` holds threads that have left their last critical section: joining them is quick.
  }

  // Returns once no body is running; finished threads may still be waiting to be joined.
  void waitIdle() {
    std::unique_lock lk(mu);
    idle.wait(lk, [&] { return running == 0; });
  }
};

namespace {

// Starts one probe; waits up to `wait` for it (no wait when zero). A probe still running when the
// wait ends is marked as overlapping: its line says so.
void startProbe(const std::shared_ptr<TunnelOps::ProbePool>& pool, std::string phase,
                std::string adapter, std::uint64_t openSeq, milliseconds wait) {
  // Shared because the probe can outlive the caller's wait and still needs the state afterwards.
  auto sync = std::make_shared<ProbeSync>();
  pool->spawn([phase = std::move(phase), adapter = std::move(adapter), openSeq, sync] {
    runProbe(phase, adapter, openSeq, *sync);
  });
  // The mark is set only when a wait was asked for and ran out, so a probe started with a zero
  // wait never counts as overlapping.
  if (wait.count() > 0 && !sync->waitFor(wait)) sync->overlap.store(true);
}

// The probes while one "sbox.open" is still running.
class MidOpenProbes {
 public:
  MidOpenProbes(const std::shared_ptr<TunnelOps::ProbePool>& pool, const std::string& adapter,
                std::uint64_t openSeq, const std::array<milliseconds, 2>& delays) {
    for (std::size_t i = 0; i < delays.size(); ++i) {
      // The label uses whole seconds: a delay of 12000 ms gives "mid-open@12s", and 1500 ms would
      // give "mid-open@1s".
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(delays[i]).count();
      std::string phase = qm::sprintf("mid-open@%llds", static_cast<long long>(secs));
      // The callback holds its own reference to the pool and copies of the names, so it does not
      // depend on this object still existing. It starts the probe with a zero wait, so as not to
      // hold up the timer thread.
      timers_[i] = afterFunc(delays[i], [pool, phase, adapter, openSeq] {
        startProbe(pool, phase, adapter, openSeq, milliseconds(0));
      });
    }
  }
  ~MidOpenProbes() { stop(); }
  // A timer that already fired is left alone; its probe runs to its end.
  void stop() {
    for (auto& t : timers_) t.stop();
  }

 private:
  std::array<Timer, 2> timers_;
};

void sleepFor(milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace

TunnelOps::TunnelOps(TunnelHost& host) : host_(host), probes_(std::make_shared<ProbePool>()) {}

// Releases the pool, whose destructor joins the probes still running once no timer callback holds
// it as well.
TunnelOps::~TunnelOps() = default;

// Each operation copies the timings when it starts, so a change applies from the next operation on
// and never halfway through one.
void TunnelOps::setTimings(const TunnelTimings& timings) {
  std::lock_guard lk(timingsMu_);
  timings_ = timings;
}

TunnelTimings TunnelOps::timings() const {
  std::lock_guard lk(timingsMu_);
  return timings_;
}

void TunnelOps::waitForProbes() { probes_->waitIdle(); }

void TunnelOps::probeAsync(std::string phase, const std::string& adapter, std::uint64_t openSeq,
                           milliseconds wait) {
  startProbe(probes_, std::move(phase), adapter, openSeq, wait);
}

// Takes no lifecycle lock here, so it can run beside an open or a close.
Error TunnelOps::setProfile(const std::string& profile) {
  const TunnelTimings t = timings();
  TunnelRpcOutcome out = host_.tunnelRequest("sbox.setProfile", profile, t.profileTimeoutS);
  if (out.err) {
    logs::appendWindowsBridgeLog("SetProfile failed: %s", cstr(out.err));
    return Error::wrap("sbox.initialize request failed ", out.err);
  }
  // By default dump() throws on invalid UTF-8; the replace handler keeps a malformed result from
  // turning a successful call into an exception.
  console::info("initialize on windows",
                {{"result", out.result ? out.result->dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace)
                                       : std::string("null")}});
  // Stored only after the helper accepted it. A refused profile leaves the earlier one in place,
  // which openVpn() uses for the adapter name and re-applies after a re-elevation.
  host_.tunnelStoreProfile(profile);
  logs::appendWindowsBridgeLog("SetProfile succeeded");
  return {};
}

Error TunnelOps::openVpn() {
  const TunnelTimings t = timings();
  std::lock_guard lifecycle(host_.tunnelLifecycleMutex());
  logs::appendWindowsBridgeLog("OpenVpn start");

  // Read once, so all probes and diagnostic lines of this open name the same adapter even if the
  // profile changes meanwhile.
  const auto [adapter, source] = tundiag::AdapterNameFromProfile(host_.tunnelLastProfile());
  const std::uint64_t openSeq = ++openSeqCounter_;
  // The bounded wait gives the probe a chance to see the adapter before the first open request
  // touches it.
  probeAsync("pre-open", adapter, openSeq, t.preOpenProbeWait);

  // One deadline for the whole loop, set after the pre-open wait. It limits only the
  // close-and-retry path.
  const auto deadline = Clock::now() + t.staleRetryWindow;
  int attempt = 1;
  bool reElevated = false;
  bool activeClosed = false;
  Error err;
  while (attempt <= kOpenAttempts) {
    TunnelRpcOutcome out;
    std::int64_t openMs = 0;
    {
      // The block ends the mid-open timers as soon as the request returns, before any later probe
      // starts. With the default delays they fire at 12 s and 40 s, both inside the 45 s limit of
      // the request.
      MidOpenProbes mid(probes_, adapter, openSeq, t.midOpenProbeDelays);
      const auto t0 = Clock::now();
      out = host_.tunnelRequest("sbox.open", "", t.openTimeoutS);
      openMs = wholeMs(Clock::now() - t0);
    }
    err = out.err;

    if (!err) {
      if (attempt > 1) {
        logs::appendWindowsBridgeLog("OpenVpn recovered on attempt=%d/%d", attempt, kOpenAttempts);
      }
      // Marks a success that followed the forced close of a leftover active session, as opposed to
      // a stale adapter.
      if (activeClosed) {
        logs::emitVpn447(qm::sprintf("%s attempt=%d", "[vpn546-active-reopen-ok]", attempt));
      }
      probeAsync("after-open", adapter, openSeq, milliseconds(0));
      corefile::logCoreFileState("open-ok");
      return {};
    }

    const bool alreadyExists = tundiag::IsTunAlreadyExistsError(err);
    const std::string kind = tundiag::TunFailKind(err, alreadyExists);
    // A time-out leaves open whether the helper is still building the tunnel, so a short close is
    // sent to undo it. The outcome of that close is only logged; `err` remains the open's error,
    // and the checks below still decide on it.
    if (kind == "timeout") {
      const bool pipeAlive = host_.tunnelTransport(true);
      logs::emitVpn447(tundiag::FormatTunFail(kind, adapter, source, attempt, openMs,
                                              pipeAlive ? "pipeAlive=true" : "pipeAlive=false",
                                              err));
      probeAsync("after-timeout", adapter, openSeq, milliseconds(0));
      TunnelRpcOutcome reap = host_.tunnelRequest("sbox.close", "", t.reapTimeoutS);
      logs::emitVpn447(tundiag::FormatReap(openSeq, reap.err));
    } else if (!kind.empty()) {
      logs::emitVpn447(tundiag::FormatTunFail(kind, adapter, source, attempt, openMs, "", err));
      probeAsync("after-fail", adapter, openSeq, milliseconds(0));
    }

    // Tested before the close-and-retry path. `reElevated` limits this to once per open; a second
    // denial falls through to the checks below.
    if (tundiag::IsAccessDeniedError(err) && !reElevated) {
      logs::appendWindowsBridgeLog(
          "OpenVpn hit Access-denied (non-elevated sbox squatter); kill + re-elevate + re-apply "
          "profile: %s",
          cstr(err));
      // The order matters: the old helper must be gone before one with rights is sought, and the
      // profile can only be sent again after that. If a step fails, its own error is logged and
      // the caller gets the open's error.
      host_.tunnelKillResidual();
      if (Error permErr = host_.tunnelRequirePermission()) {
        logs::appendWindowsBridgeLog("OpenVpn re-elevation failed: %s", cstr(permErr));
        return err;
      }
      const std::string profile = host_.tunnelLastProfile();
      // Empty when no profile has been accepted yet; the open is then simply tried again.
      if (!profile.empty()) {
        TunnelRpcOutcome reapply =
            host_.tunnelRequest("sbox.setProfile", profile, t.profileTimeoutS);
        if (reapply.err) {
          logs::appendWindowsBridgeLog("OpenVpn re-apply profile after elevation failed: %s",
                                       cstr(reapply.err));
          return err;
        }
        logs::appendWindowsBridgeLog("OpenVpn re-applied profile after elevation");
      }
      sleepFor(t.reElevatePause);
      reElevated = true;
      // The re-elevation uses up one of the four attempts, shared with the stale-adapter retries.
      ++attempt;
      continue;
    }

    if (tundiag::OpenFailAction(err, alreadyExists) == "close-retry") {
      // The window is checked before closing, not during the pause. An open that fails after 16 s
      // is past the default 15 s, so it is not retried even on the first attempt.
      if (attempt == kOpenAttempts || Clock::now() > deadline) {
        logs::appendWindowsBridgeLog("OpenVpn stale-adapter recovery exhausted attempt=%d: %s",
                                     attempt, cstr(err));
        return err;
      }
      logs::appendWindowsBridgeLog(
          "OpenVpn attempt=%d hit stale wintun adapter or leftover active session, force "
          "teardown + retry: %s",
          attempt, cstr(err));
      // A failed close does not stop the retry; the next open shows whether the obstacle is gone.
      TunnelRpcOutcome closed = host_.tunnelRequest("sbox.close", "", t.closeTimeoutS);
      if (closed.err) {
        logs::appendWindowsBridgeLog("OpenVpn pre-retry sbox.close best-effort err=%s",
                                     cstr(closed.err));
      }
      const bool active = tundiag::IsSboxActiveError(err);
      if (active) logs::emitVpn447(tundiag::FormatActiveClose(attempt, closed.err));
      // With the default unit, attempts 1, 2 and 3 pause 750, 1500 and 2250 ms, 4.5 s in all; a
      // fourth failure returns above without a pause.
      sleepFor(t.retryPauseUnit * attempt);
      activeClosed = activeClosed || active;
      ++attempt;
      continue;
    }

    logs::appendWindowsBridgeLog("OpenVpn failed (non-retryable): %s", cstr(err));
    return err;
  }
  // Reached only when the re-elevation happened on the last attempt, because the other failing
  // paths return inside the loop.
  logs::appendWindowsBridgeLog("OpenVpn failed after %d attempts: %s", kOpenAttempts, cstr(err));
  return err;
}

// Shares the lifecycle lock with openVpn(), so a close waits until a running open has ended,
// retries included.
Error TunnelOps::closeVpn() {
  const TunnelTimings t = timings();
  std::lock_guard lifecycle(host_.tunnelLifecycleMutex());
  logs::appendWindowsBridgeLog("CloseVpn start");
  TunnelRpcOutcome out = host_.tunnelRequest("sbox.close", "", t.closeTimeoutS);
  if (!out.err) return {};
  // The helper had no tunnel to tear down: the tunnel is down, which is what the caller asked for.
  if (out.helperError &&
      out.err.message().find("box service not initialize") != std::string::npos) {
    logs::appendWindowsBridgeLog("CloseVpn nothing was open: %s", cstr(out.err));
    return {};
  }
  logs::appendWindowsBridgeLog("CloseVpn failed: %s", cstr(out.err));
  return out.err;
}

// Reports one rebuild outcome in three places: the UI event channel, the console and the
// diagnostic log. Failures share a single tag, so `reason` is what tells a time-out from the
// others.
void TunnelOps::emitRebuildMarker(bool success, std::string_view reason,
                                  std::chrono::nanoseconds elapsed, int timeoutS) {
  const char* tag = success ? "gantry-profile-rebuilt" : "gantry-profile-rebuild-timeout";
  const std::int64_t ms = std::chrono::duration_cast<milliseconds>(elapsed).count();
  // A string_view need not end in a null character, which the %s format requires, hence the copy.
  const std::string reasonText(reason);
  std::string line = qm::sprintf("[FireMarker.gantry] tag=%s reason=%s elapsedMs=%lld", tag,
                                 reasonText.c_str(), static_cast<long long>(ms));
  if (EventEmitter* emitter = host_.tunnelEmitter()) emitter->Emit("sing-box-log", {line});
  console::info("gantry rebuild profile marker",
                {{"tag", tag}, {"reason", reasonText}, {"elapsedMs", std::to_string(ms)}});
  logs::emitVpn447(tundiag::FormatRebuild(success, reason, ms, timeoutS));
}

// Every way out after the request or the empty check writes exactly one marker, with the same
// reason that the failure was classified under.
Error TunnelOps::rebuildProfile(const std::string& profile) {
  const TunnelTimings t = timings();
  if (profile.empty()) {
    logs::appendWindowsBridgeLog("RebuildProfile rejected — empty profile");
    // Nothing was sent, so the elapsed time is zero.
    emitRebuildMarker(false, "marshal-failed", {}, t.rebuildTimeoutS);
    return Error("rebuild profile failed: empty profile");
  }
  const auto t0 = Clock::now();
  logs::appendWindowsBridgeLog("RebuildProfile start timeoutS=%d profile=redacted base64_bytes=%zu",
                               t.rebuildTimeoutS, profile.size());
  TunnelRpcOutcome out = host_.tunnelRequest("sbox.rebuildProfile", profile, t.rebuildTimeoutS);
  const auto elapsed = Clock::now() - t0;
  if (out.err) {
    // The time-out text is tested first, then the helper's own error; whatever remains counts as a
    // transport failure.
    const char* reason = out.err.message() == "timeout" ? "start-wait-timeout"
                         : out.helperError              ? "rpc-error"
                                                        : "transport";
    logs::appendWindowsBridgeLog("RebuildProfile failed reason=%s elapsedMs=%lld err=%s", reason,
                                 static_cast<long long>(wholeMs(elapsed)), cstr(out.err));
    emitRebuildMarker(false, reason, elapsed, t.rebuildTimeoutS);
    return Error::wrap("rebuild profile failed: ", out.err);
  }
  // An answer without an error is not enough: a missing result and an explicit JSON null are both
  // treated as a failed rebuild.
  if (!out.result || out.result->is_null()) {
    logs::appendWindowsBridgeLog("RebuildProfile rejected — nil result");
    emitRebuildMarker(false, "rpc-error", elapsed, t.rebuildTimeoutS);
    return Error("rebuild profile failed: helper returned nil result");
  }
  // The type is checked first because get_ref throws on a value that is not a string. A result of
  // another type passes.
  if (out.result->is_string() && out.result->get_ref<const std::string&>().empty()) {
    logs::appendWindowsBridgeLog("RebuildProfile rejected — empty result");
    emitRebuildMarker(false, "rpc-error", elapsed, t.rebuildTimeoutS);
    return Error("rebuild profile failed: helper returned empty result");
  }
  logs::appendWindowsBridgeLog("RebuildProfile succeeded elapsedMs=%lld %s",
                               static_cast<long long>(wholeMs(elapsed)),
                               host_.tunnelSummarizeResult(*out.result).c_str());
  emitRebuildMarker(true, "ok", elapsed, t.rebuildTimeoutS);
  return {};
}

// The three values are read one after another, not as one snapshot. Here the transport only has to
// exist, while the time-out path of openVpn() also asks whether it is running.
std::string TunnelOps::getStatus() {
  const std::int64_t generation = host_.tunnelStatusGeneration();
  const bool pipeAlive = host_.tunnelTransport(false);
  const std::int64_t ageMs = host_.tunnelSampleAgeMs();
  // Only numbers and booleans go in, so no escaping is needed. With generation 3, a transport and
  // no sample it gives {"generation":3,"pipeAlive":true,"sampleAgeMs":-1}; any negative age is
  // reported as -1.
  return qm::sprintf("{\"generation\":%lld,\"pipeAlive\":%s,\"sampleAgeMs\":%lld}",
                     static_cast<long long>(generation), pipeAlive ? "true" : "false",
                     static_cast<long long>(ageMs < 0 ? -1 : ageMs));
}

}  // namespace qm::core
