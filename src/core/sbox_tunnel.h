// Tunnel operations on the core helper: keep the profile, open the tunnel with retry and
// recovery (stale adapter, leftover session, helper without rights), close, apply a new profile
// to the running tunnel, and report the status of the control channel.
//
// The operations sit on top of the request engine and the helper launch. They reach both through
// `TunnelHost`, which the helper manager implements; tests may run the operations against the
// real stand-in through the same interface.
//
// Locks: the host's lifecycle mutex is held for the whole of an open and of a close (the session
// lock, when there is one, is taken before it). The last profile is guarded by a leaf lock of the
// host. Probes and mid-open timers run beside the open and never hold either.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm {
class EventEmitter;
}

namespace qm::core {

// Waits and limits of the tunnel operations. The defaults are the product's values; only tests
// replace them (SboxManager::setTunnelTimingsForTest).
struct TunnelTimings {
  std::chrono::milliseconds staleRetryWindow{15000};  // close-and-retry only within this window
  int openTimeoutS = 45;                              // each "sbox.open"
  std::chrono::milliseconds retryPauseUnit{750};      // pause attempt x unit before a retry
  std::chrono::milliseconds reElevatePause{300};      // pause after the re-elevation
  int closeTimeoutS = 20;                             // "sbox.close" from CloseVpn and retries
  int reapTimeoutS = 3;                               // "sbox.close" right after an open time-out
  int profileTimeoutS = 20;                           // "sbox.setProfile"
  int rebuildTimeoutS = 45;                           // "sbox.rebuildProfile"
  std::chrono::milliseconds preOpenProbeWait{500};    // the open waits this long for its probe
  std::array<std::chrono::milliseconds, 2> midOpenProbeDelays{std::chrono::seconds(12),
                                                              std::chrono::seconds(40)};
};

// The answer of one request to the helper.
struct TunnelRpcOutcome {
  std::optional<nlohmann::json> result;  // none when the response carried no result
  Error err;                             // empty on success
  bool helperError = false;              // err is the helper's own error object
};

// Most "sbox.open" requests per open.
inline constexpr int kOpenAttempts = 4;

// What the tunnel operations need from the helper manager.
class TunnelHost {
 public:
  virtual ~TunnelHost() = default;
  // One JSON-RPC request with a time-out in whole seconds; the error keeps the engine's texts
  // ("timeout" for a time-out).
  virtual TunnelRpcOutcome tunnelRequest(std::string_view method, const nlohmann::json& params,
                                         int timeoutS) = 0;
  // A current transport exists (and, with `running`, is still running).
  virtual bool tunnelTransport(bool running) = 0;
  // Ends a helper left without rights, then connects or launches one with rights.
  virtual void tunnelKillResidual() = 0;
  virtual Error tunnelRequirePermission() = 0;
  // The event channel to the UI; null while none is set.
  virtual EventEmitter* tunnelEmitter() = 0;
  // The lock that keeps open and close apart.
  virtual std::mutex& tunnelLifecycleMutex() = 0;
  // The last profile that the helper accepted (guarded by a leaf lock of the host).
  virtual std::string tunnelLastProfile() = 0;
  virtual void tunnelStoreProfile(std::string profile) = 0;
  // The status stream's generation, and the age of its last sample in whole ms (-1: none).
  virtual std::int64_t tunnelStatusGeneration() = 0;
  virtual std::int64_t tunnelSampleAgeMs() = 0;
  // A short description of a result for the bridge log (kind and size, never the value).
  virtual std::string tunnelSummarizeResult(const nlohmann::json& result) = 0;
};

// The operations. One object per helper manager; safe to call from several tasks at once.
class TunnelOps {
 public:
  explicit TunnelOps(TunnelHost& host);
  ~TunnelOps();  // waits for probes still running
  TunnelOps(const TunnelOps&) = delete;
  TunnelOps& operator=(const TunnelOps&) = delete;

  Error setProfile(const std::string& profile);
  // Opens the tunnel. lifecycleMu is held for the whole open (and the whole close); the session
  // lock, when there is one, is taken before it. The adapter name comes from the last accepted
  // profile (tundiag::AdapterNameFromProfile). Each open gets an openSeq; a pre-open probe is
  // waited for at most 500 ms; each "sbox.open" (45 s) arms two one-shot timers (12 s, 40 s) on
  // the process-wide timer thread for mid-open probes and stops them when the request returns.
  // Errors are classified by tundiag (TunFailKind, OpenFailAction, IsTunAlreadyExistsError,
  // IsAccessDeniedError, IsSboxActiveError):
  // - already-exists or an active session: closed (20 s) and retried after attempt × 750 ms while
  //   fewer than 4 attempts were made and the 15 s window is open;
  // - access denied: the helper without rights is killed, RequirePermission re-run, the last
  //   profile re-applied and the open retried after 300 ms (once per open);
  // - a time-out: reaped with a 3 s close; ends the open.
  // The error returned is always the last "sbox.open" error. Every diagnostic line goes through
  // logs::emitVpn447; success writes the "open-ok" core-file line.
  Error openVpn();
  Error closeVpn();
  Error rebuildProfile(const std::string& profile);
  std::string getStatus();

  // Only for tests: shorter waits.
  void setTimings(const TunnelTimings& timings);
  TunnelTimings timings() const;
  // Blocks until every probe started so far has written its line (tests).
  void waitForProbes();

  struct ProbePool;

 private:
  void probeAsync(std::string phase, const std::string& adapter, std::uint64_t openSeq,
                  std::chrono::milliseconds wait);
  void emitRebuildMarker(bool success, std::string_view reason, std::chrono::nanoseconds elapsed,
                         int timeoutS);

  TunnelHost& host_;
  mutable std::mutex timingsMu_;  // leaf
  TunnelTimings timings_;
  std::atomic<std::uint64_t> openSeqCounter_{0};
  std::shared_ptr<ProbePool> probes_;
};

}  // namespace qm::core
