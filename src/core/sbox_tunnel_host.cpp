// The helper manager's side of the tunnel operations: SboxManager as the TunnelHost of its
// TunnelOps, and the manager's public tunnel operations.
#include <utility>

#include "core/sbox_manager.h"
#include "core/sbox_tunnel.h"

namespace qm::core {

// Joins SboxManager and TunnelOps in both directions. The manager's public tunnel calls go to the
// bridge's ops, and ops comes back through the TunnelHost overrides for the manager's requests,
// process, permission, lifecycle lock and saved profile. The bridge keeps only a reference to the
// manager, so it must not be used once the manager is gone. The saved profile is touched only
// under lastProfileMu here.
class SboxManager::TunnelBridge final : public TunnelHost {
 public:
  explicit TunnelBridge(SboxManager& m) : m_(m), ops(*this) {}

  TunnelRpcOutcome tunnelRequest(std::string_view method, const nlohmann::json& params,
                                 int timeoutS) override {
    auto [result, err] = m_.request(method, params, timeoutS);
    TunnelRpcOutcome out;
    out.result = std::move(result);
    // The kind has to be read before the next line moves err away.
    out.helperError = err.is(kRpcErrorKind);
    out.err = std::move(err);
    return out;
  }
  bool tunnelTransport(bool running) override {
    auto proc = m_.getProcess();
    // With running false a process object is enough; with true it must also report that it is
    // running.
    return proc && (!running || proc->IsRunning());
  }
  void tunnelKillResidual() override { m_.killResidualSbox(); }
  Error tunnelRequirePermission() override { return m_.RequirePermission(); }
  EventEmitter* tunnelEmitter() override { return m_.emitter; }
  std::mutex& tunnelLifecycleMutex() override { return m_.lifecycleMu; }
  std::string tunnelLastProfile() override {
    std::lock_guard lk(m_.lastProfileMu);
    return m_.lastProfile;
  }
  void tunnelStoreProfile(std::string profile) override {
    std::lock_guard lk(m_.lastProfileMu);
    m_.lastProfile = std::move(profile);
  }
  std::int64_t tunnelStatusGeneration() override {
    // A null pointer means that no counter was registered, and the generation is then 0.
    auto* g = generation.load();
    return g ? g->load() : 0;
  }
  std::int64_t tunnelSampleAgeMs() override { return m_.lastSampleAgeMs(); }
  std::string tunnelSummarizeResult(const nlohmann::json& result) override {
    return summarizeRpcResult(result);
  }

 private:
  SboxManager& m_;

 public:
  // The outer atomic covers replacing the pointer, the inner one the count. The counter must
  // outlive its registration here.
  std::atomic<const std::atomic<std::int64_t>*> generation{nullptr};
  TunnelOps ops;
};

std::shared_ptr<SboxManager::TunnelBridge> SboxManager::makeTunnelBridge(SboxManager& m) {
  return std::make_shared<TunnelBridge>(m);
}

Error SboxManager::SetProfile(const std::string& profile) {
  return tunnelBridge->ops.setProfile(profile);
}
Error SboxManager::OpenVpn() { return tunnelBridge->ops.openVpn(); }
Error SboxManager::CloseVpn() { return tunnelBridge->ops.closeVpn(); }
Error SboxManager::RebuildProfile(const std::string& profile) {
  return tunnelBridge->ops.rebuildProfile(profile);
}
std::pair<std::string, Error> SboxManager::GetStatus() {
  return {tunnelBridge->ops.getStatus(), Error()};
}

void SboxManager::setStatusGeneration(const std::atomic<std::int64_t>* generation) {
  tunnelBridge->generation.store(generation);
}

void SboxManager::setTunnelTimingsForTest(const TunnelTimings& timings) {
  tunnelBridge->ops.setTimings(timings);
}

void SboxManager::waitForTunnelProbes() { tunnelBridge->ops.waitForProbes(); }

}  // namespace qm::core
