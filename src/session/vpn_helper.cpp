/*
 * Runs the VPN tunnel for the UI and passes the backend's events to it. Start-up stores the UI
 * context and creates one backend; until then, calls that need the backend return without reaching
 * it. Opening and closing take the same session lock, so the log session and the core log file are
 * handled by one call at a time. An open replaces the current log session, and a close retires it
 * after a drain.
 */
#include "session/vpn_helper.h"

#include <thread>

#include "base/console_log.h"
#include "base/text.h"
#include "core/sbox_manager.h"
#include "logs/logs.h"
#include "session/session_flags.h"
#include "session/status_stream.h"

namespace qm::session {

namespace {
// Shared by the whole process and only ever set to true, so events stay off once exit begins.
std::atomic<bool> gAppExiting{false};
}  // namespace

bool appExiting() { return gAppExiting.load(std::memory_order_acquire); }
void setAppExiting() { gAppExiting.store(true, std::memory_order_release); }

VPNHelper& VPNHelper::instance() {
  static VPNHelper helper;
  return helper;
}

void VPNHelper::Emit(std::string_view name, const std::vector<std::string>& args) {
  emitRaw(name, nlohmann::json(args));
}

void VPNHelper::emitRaw(std::string_view name, const nlohmann::json& payload) {
  bridge::UiContext* ctx = uiContext();
  if (ctx == nullptr || appExiting()) return;
  // The outer array is the listener's argument list, so the texts a and b travel as [["a","b"]]:
  // one argument, not two.
  ctx->emitEvent(name, nlohmann::json::array({payload}));
}

VPNHelper::VPNHelper() : backendCtx_(Context::withCancel(Context::background())) {}

VPNHelper::~VPNHelper() {
  // Observers run a member function of this object, so they must end before its members are torn
  // down.
  joinResumeObservers();
  {
    std::lock_guard lock(sessionMu_);
    retireSessionLocked();
    retired_.clear();  // waits for the stopped sessions' tasks
  }
  backendCtx_.cancel();
}

void VPNHelper::startup(bridge::UiContext* ctx) {
  // Stored before the backend check, so a repeated call replaces the context but keeps the
  // backend.
  ctx_.store(ctx, std::memory_order_release);
  std::lock_guard lock(backendMu_);
  // After a failed creation the owner is still empty, so a later call tries again.
  if (backendOwner_) return;
  auto [manager, err] = core::SboxManager::NewSboxManager(backendCtx_, *this);
  if (err) {
    console::error("new sbox manager failed", {{"error", err.message()}});
    return;
  }
  // GetStatus reports the status stream's generation and sample age.
  manager->setStatusGeneration(&statusStreamGeneration);
  manager->setStatusSampleAge(&statusSampleAgeMs);
  backendOwner_ = std::move(manager);
  // The pointer is published before the flag, so a reader that sees hasBackend() true also gets a
  // non-null backend().
  backend_.store(backendOwner_.get(), std::memory_order_release);
  hasBackend_.store(true, std::memory_order_release);
}

Error VPNHelper::InitLibrary() {
  core::SboxManager* m = backend();
  if (m == nullptr) return Error("helper not initialized");
  return m->InitLibrary();
}

Error VPNHelper::RequirePermission() {
  core::SboxManager* m = backend();
  if (m == nullptr) return Error("helper not initialized");
  return m->RequirePermission();
}

bool VPNHelper::IsHelperRunning() const {
  core::SboxManager* m = backend();
  return m != nullptr && m->helperServing();
}

Error VPNHelper::SetProfile(const std::string& profile) {
  core::SboxManager* m = backend();
  if (m == nullptr) return Error("helper not initialized");
  return m->SetProfile(profile);
}

Error VPNHelper::RebuildProfile(const std::string& profile) {
  core::SboxManager* m = backend();
  if (m == nullptr) return Error("rebuild profile failed: helper not initialized");
  return m->RebuildProfile(profile);
}

std::pair<std::string, Error> VPNHelper::GetStatus() {
  core::SboxManager* m = backend();
  if (m == nullptr) return {std::string(), Error("helper not initialized")};
  return m->GetStatus();
}

VPNHelper::SessionLock VPNHelper::lockSession(std::string_view holder) {
  SessionLock sl;
  // Trying first keeps an uncontended wait at 0; callers write the serialized marker only for a
  // wait above 0.
  sl.lock = std::unique_lock(sessionMu_, std::try_to_lock);
  if (!sl.lock.owns_lock()) {
    const auto start = std::chrono::steady_clock::now();
    sl.lock.lock();
    sl.wait = std::chrono::steady_clock::now() - start;
    // A contended wait too short for the clock would look uncontended, so it counts as 1 ns.
    if (sl.wait.count() == 0) sl.wait = std::chrono::nanoseconds(1);
  }
  std::lock_guard h(holderMu_);
  // The name is not cleared on release, so previous may name a call that has already finished. A
  // second open that waited for the first gets "open".
  sl.previous = std::move(holder_);
  holder_ = std::string(holder);
  return sl;
}

std::string VPNHelper::sessionHolder() const {
  std::lock_guard h(holderMu_);
  return holder_;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kOpenFailLoopWait = 200ms;
constexpr auto kCloseDrain = 400ms;
constexpr long long kCloseDrainMs = 400;

// Drops the fraction: 1.9 ms gives 1, and a 1 ns wait is logged as waitMs=0.
long long wholeMs(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void writeSerializedMarker(const char* op, std::uint64_t sess, Clock::duration wait,
                           const std::string& after) {
  logs::writeSingboxLogMeta(sprintf("[vpn375-%s-serialized] sess=%llu waitMs=%lld after=%s", op,
                                    static_cast<unsigned long long>(sess), wholeMs(wait),
                                    after.c_str()));
}

// closeInProgress is 1 for the scope's life.
struct CloseInProgress {
  CloseInProgress() { closeInProgress.store(1); }
  ~CloseInProgress() { closeInProgress.store(0); }
};

}  // namespace

// Stops the session without waiting for it: it moves to retired_ and is freed by a later call once
// its loop has ended.
void VPNHelper::retireSessionLocked() {
  if (sess_) {
    sess_->stop();
    retired_.push_back(std::move(sess_));
    sess_.reset();
  }
  // Sessions whose log loop has ended are let go (their last tasks end at once).
  std::erase_if(retired_, [](const std::shared_ptr<CmdLogSession>& s) { return s->loopDone(); });
}

Error VPNHelper::OpenVpn() {
  core::SboxManager* m = backend();
  if (m == nullptr) return Error("helper not initialized");
  SessionLock sl = lockSession("open");
  // Set before the core is asked and not undone on failure, so after a failed open it reads up
  // until a close succeeds.
  tunnelState_.store(kTunnelUp, std::memory_order_release);
  if (Error e = logs::openSingboxLogFile()) {
    console::error("開啟日誌檔案失敗", {{"error", e.message()}});
  }
  retireSessionLocked();
  // The local reference keeps the session usable after the failure path has retired it.
  std::shared_ptr<CmdLogSession> session = CmdLogSession::arm(*this, logTimings_);
  sess_ = session;
  if (sl.wait.count() > 0) writeSerializedMarker("open", session->id(), sl.wait, sl.previous);

  const auto t0 = Clock::now();
  const Error err = m->OpenVpn();
  const auto t1 = Clock::now();
  const std::int64_t openMs = wholeMs(t1 - t0);
  if (err) {
    retireSessionLocked();
    const char* loop = session->waitLoopDone(kOpenFailLoopWait) ? "cancelled" : "cancel-pending";
    logs::writeSingboxLogMeta(session->openFailMarker(openMs, loop, err));
    return Error::wrap("open vpn failed ", err);
  }
  session->markOpened(openMs, t1);
  session->startStatus(*this);
  return {};
}

Error VPNHelper::CloseVpn() {
  // Checked before the lock, so a call without a backend neither waits nor changes the recorded
  // holder.
  if (backend() == nullptr) return Error("helper not initialized");
  SessionLock sl = lockSession("close");
  if (sl.wait.count() > 0) {
    writeSerializedMarker("close", sess_ ? sess_->id() : 0, sl.wait, sl.previous);
  }
  return closeVpn();
}

Error VPNHelper::closeVpn() {
  core::SboxManager* m = backend();
  if (m == nullptr) return Error("helper not initialized");
  CloseInProgress closing;
  Emit("vpn-native-drop", {"[close] 開始拆除隧道"});
  logs::writeSingboxLogMeta("[LOGSESS] 斷線收尾 stage=pre-stop");
  const Error err = m->CloseVpn();
  // The log session still runs: the core's last lines reach the file and the UI meanwhile.
  std::this_thread::sleep_for(kCloseDrain);
  logs::writeSingboxLogMeta(sprintf("[LOGSESS] 斷線收尾 stage=drained drainMs=%lld err=%s",
                                    kCloseDrainMs, err ? err.message().c_str() : "none"));
  // The session stops only after the drain, and the file closes last on both paths, so late lines
  // still have a file to go to.
  retireSessionLocked();
  stopPlatformStatus();
  if (err) {
    Emit("vpn-native-drop", {sprintf("[close] 拆除隧道失敗 err=%s", err.message().c_str())});
    logs::closeSingboxLogFile();
    return Error::wrap("close vpn failed ", err);
  }
  tunnelState_.store(kTunnelDown, std::memory_order_release);
  Emit("vpn-native-drop", {sprintf("[close] 拆除隧道完成 drainMs=%lld", kCloseDrainMs)});
  logs::closeSingboxLogFile();
  return {};
}

std::pair<std::string, Error> VPNHelper::Platform() { return {"linux", {}}; }

// Fixed at compile time: a 32-bit x86 build reports 386 even on a 64-bit kernel.
std::pair<std::string, Error> VPNHelper::DeviceModel() {
#if defined(__x86_64__)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#elif defined(__i386__)
  constexpr const char* arch = "386";
#elif defined(__arm__)
  constexpr const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr const char* arch = "riscv64";
#else
  constexpr const char* arch = "unknown";
#endif
  return {sprintf("%s (%s)", "Linux Desktop", arch), {}};
}

}  // namespace qm::session
