#include "session/vpn_helper.h"

#include "base/console_log.h"
#include "core/sbox_manager.h"
#include "session/status_stream.h"

namespace qm::session {

namespace {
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
  ctx->emitEvent(name, nlohmann::json::array({payload}));
}

VPNHelper::VPNHelper() : backendCtx_(Context::withCancel(Context::background())) {}

VPNHelper::~VPNHelper() { backendCtx_.cancel(); }

void VPNHelper::startup(bridge::UiContext* ctx) {
  ctx_.store(ctx, std::memory_order_release);
  std::lock_guard lock(backendMu_);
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

std::unique_lock<std::mutex> VPNHelper::lockSession(std::string_view holder) {
  std::unique_lock lock(sessionMu_);
  std::lock_guard h(holderMu_);
  holder_ = std::string(holder);
  return lock;
}

std::string VPNHelper::sessionHolder() const {
  std::lock_guard h(holderMu_);
  return holder_;
}

Error VPNHelper::closeVpn() {
  // The controller of the core helper is not part of this build yet, so there is never a tunnel
  // to close.
  return Error("helper not initialized");
}

}  // namespace qm::session
