// The one controller of the core helper: its identity and launch, the current pipe transport,
// the JSON-RPC request engine on top of it, and the tunnel operations.
//
// Locks, outermost first: lifecycleMu → pendingMu or processMu (each held only while a table or
// the slot changes, never across I/O or a wait). lastProfileMu, timedOutMu and tasksMu are
// leaves. Every pending request belongs to the transport its line was written on: when that
// transport ends, only its own requests fail.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "bridge/event_emitter.h"
#include "core/pipe_identity.h"
#include "core/rpc_types.h"
#include "core/sbox_process.h"
#include "core/sbox_tunnel.h"
#include "platform/process_launch.h"

namespace qm::core {

// Reason of the end-of-pipe report when the pipe simply ended.
inline constexpr const char* kPipeEofReason = "EOF（對端關閉 pipe，多半是 sbox.exe 程序已結束）";

class SboxManager {
 public:
  SboxManager(Context ctx, EventEmitter& emitter);
  // Ends every transport and waits for their tasks.
  ~SboxManager();
  SboxManager(const SboxManager&) = delete;
  SboxManager& operator=(const SboxManager&) = delete;

  // ---- Identity, launch and handshake (sbox_launch.cpp) ----
  // Derives the pipe identity (deriveWindowsPipeIdentity), writes the "startup" core-file line and
  // returns the manager; an identity error returns no manager.
  static std::pair<std::unique_ptr<SboxManager>, Error> NewSboxManager(Context ctx,
                                                                       EventEmitter& emitter);
  // A manager for a given identity (tests; NewSboxManager uses it).
  static std::unique_ptr<SboxManager> newSboxManagerWithIdentity(Context ctx, EventEmitter& emitter,
                                                                 const WindowsPipeIdentity& id);
  // Finds the helper beside the executable and keeps its path.
  Error InitLibrary();
  // Connects to a helper already serving this session, else launches one elevated and connects.
  // Errors: "請先初始化 VPN 模組", "UAC_DECLINED(%.1fs): ...", "啟動 VPN 服務失敗，請以管理員身份
  // 執行程式: %w", "無法連接到 VPN 核心服務，請確認已授予管理員權限", "request failed %w", and,
  // without any launch, the pipe-held error of connectToPipe.
  Error RequirePermission();
  // Whether RequirePermission would find a helper without elevating: this manager is connected
  // to one, or something listens on this session's pipe name.
  bool helperServing() const;
  // Dials (10 attempts, 1 s apart), adopts the transport, then auth → ping → initialize. A pipe
  // held by another user's process (kPipeHeldByOtherUser) ends the dialling at once with
  // "無法連接到 VPN 核心服務：其連線名稱已被另一位使用者的程序佔用，…".
  Error connectToPipe();
  // Starts `program` elevated and detached; `args` is split at white space (no shell). Release
  // builds refuse a helper file that anyone but root could change.
  Error runAsAdmin(const std::string& program, const std::string& args);
  // Ends a non-elevated process of this user that squats on our pipe; logs what it found.
  void killResidualSbox();
  // The launcher runAsAdmin uses; null (the default) means the system's.
  void setHelperLauncher(platform::HelperLauncher* launcher);
  std::string getSboxPath() const;
  const std::string& getPipeName() const { return pipeName; }

  // ---- Pipe transport (sbox_process.cpp) ----
  std::shared_ptr<SboxProcess> getProcess() const;
  // Makes `proc` current. The transport it replaces is closed: its context is cancelled, its
  // socket shut down, and its dispatcher ends it quietly (no UI events, only its own requests
  // fail).
  void setProcess(std::shared_ptr<SboxProcess> proc);
  // Empties the slot only when `proc` is still current; true when it did.
  bool clearProcess(const SboxProcess* proc);
  // Starts the dispatcher task of `proc` (call right after setProcess): it starts the read task,
  // which hands each line to lineReceived, and runs the end-of-pipe sequence once reading ends.
  void startDispatcher(std::shared_ptr<SboxProcess> proc);
  // setProcess followed by startDispatcher.
  void adoptProcess(std::shared_ptr<SboxProcess> proc);

  // Age of the last status sample in whole milliseconds, or -1 when none was received; set by
  // the owner of the status stream (read by the end-of-pipe report).
  void setStatusSampleAge(std::function<std::int64_t()> ageMs);
  std::int64_t lastSampleAgeMs() const;

  // ---- JSON-RPC request engine (sbox_rpc.cpp) ----
  // Sends `method` with `params` (null: none) and waits up to timeoutSeconds (0 or less: no
  // limit) for the answer. The result is empty for a null or absent result. Errors:
  // "json rpc server process not initialized", "json rpc server process not running",
  // "encode request failed %w", "write line to process failed %w", errRpcTimeout(),
  // "response is nil, process was closed?", or the helper's error object (kRpcErrorKind).
  std::pair<std::optional<Json>, Error> request(std::string_view method, const Json& params,
                                                int timeoutSeconds);
  // The same with a time-out in milliseconds, for tests that shorten the product's time-outs
  // (the log shows whole seconds).
  std::pair<std::optional<Json>, Error> requestWithin(std::string_view method, const Json& params,
                                                      std::chrono::milliseconds timeout);
  // One line received on `from` (called on its read task only, in pipe order).
  Error lineReceived(const SboxProcess& from, std::string_view line);
  // Wakes every request waiting on transport `owner` with no response and reports the
  // requests that timed out on it as lost.
  void failPendingRequests(std::uint64_t owner);
  // Number of requests waiting on transport `owner`.
  std::size_t pendingCount(std::uint64_t owner) const;
  // Fuzzing and tests: a fresh request `id` waits on transport `owner` (replacing one of that id),
  // as if a call were waiting, so that received lines reach the response delivery.
  void awaitResponseForTest(const std::string& id, std::uint64_t owner);

  // ---- Tunnel operations (sbox_tunnel.h; SboxManager's side in sbox_tunnel_host.cpp) ----
  Error SetProfile(const std::string& profile);
  Error OpenVpn();
  Error CloseVpn();
  Error RebuildProfile(const std::string& profile);
  // {"generation":N,"pipeAlive":B,"sampleAgeMs":M}; the error is always empty.
  std::pair<std::string, Error> GetStatus();
  // The status stream's generation that GetStatus reports (set once by the stream's owner; until
  // then 0). The sample age comes from setStatusSampleAge.
  void setStatusGeneration(const std::atomic<std::int64_t>* generation);
  // Tests only: shorter waits for the tunnel operations.
  void setTunnelTimingsForTest(const TunnelTimings& timings);
  // Blocks until every adapter probe started so far has written its line.
  void waitForTunnelProbes();

 private:
  struct ResponseSlot;
  struct Pending {
    std::shared_ptr<ResponseSlot> slot;
    std::uint64_t owner;
  };
  struct TimedOutRPC {
    std::string method;
    std::int64_t sentAtNs;  // monotonic
    std::uint64_t owner;
  };
  struct DispatchTask {
    std::shared_ptr<SboxProcess> proc;
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };

  // Engine internals (sbox_rpc.cpp).
  std::shared_ptr<ResponseSlot> registerRequest(const std::string& id, std::uint64_t owner);
  void unregisterRequest(const std::string& id);
  // (found, delivered); a waiter on another transport counts as not found.
  std::pair<bool, bool> deliverResponse(const std::string& id, std::uint64_t from,
                                        Response& resp);
  bool noteLateResponse(const std::string& id, std::uint64_t from, const Response& resp);
  void reapTimedOut(std::uint64_t owner);

  // Transport internals (sbox_process.cpp).
  void dispatch(const std::shared_ptr<SboxProcess>& proc);
  void endOfPipe(const std::shared_ptr<SboxProcess>& proc);

  // ---- Fields ----
  Context ctx;  // the UI context
  mutable std::shared_mutex processMu;
  std::shared_ptr<SboxProcess> process;
  std::string pipeName;
  std::string pipeLogonSid;
  std::string authKey;
  std::string sboxPath;
  std::atomic<std::int32_t> txId{0};
  mutable std::mutex pendingMu;
  std::unordered_map<std::string, Pending> requests;
  EventEmitter* emitter;
  std::mutex lifecycleMu;
  std::mutex lastProfileMu;
  std::string lastProfile;
  mutable std::mutex timedOutMu;
  std::unordered_map<std::string, TimedOutRPC> timedOut;

  // Dispatcher tasks of every transport not yet reaped.
  std::mutex tasksMu;
  std::list<DispatchTask> tasks;
  mutable std::mutex sampleAgeMu;
  std::function<std::int64_t()> sampleAgeMs;

  // Launch state (sbox_launch.cpp). sboxPathMu is a leaf: InitLibrary may run while a connect
  // reads the path.
  mutable std::mutex sboxPathMu;
  std::atomic<platform::HelperLauncher*> launcher{nullptr};

  // The tunnel operations (sbox_tunnel_host.cpp). Declared last: they end before the fields they
  // use.
  class TunnelBridge;
  static std::shared_ptr<TunnelBridge> makeTunnelBridge(SboxManager& m);
  std::shared_ptr<TunnelBridge> tunnelBridge = makeTunnelBridge(*this);
};

}  // namespace qm::core
