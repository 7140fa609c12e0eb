#include "session/vpn_helper.h"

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

void VPNHelper::startup(bridge::UiContext* ctx) { ctx_.store(ctx, std::memory_order_release); }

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
