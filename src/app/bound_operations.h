// The one table of operations the UI may call on the two bound objects, App and VPNHelper, with
// their C++ types. The injected runtime and the UI's TypeScript wrappers are both built from it.
#pragma once
#include <atomic>

#include "bridge/registry.h"
#include "bridge/ui_context.h"
#include "session/vpn_helper.h"

namespace qm::app {

// The bound object for settings, probes, version and identity. Its operations join the table as
// they are built.
class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set by the start-up hook; empty before. The second-instance hook reads it.
  bridge::UiContext* ctx() const { return ctx_.load(std::memory_order_acquire); }
  void setCtx(bridge::UiContext* c) { ctx_.store(c, std::memory_order_release); }

 private:
  std::atomic<bridge::UiContext*> ctx_{nullptr};
};

// Binds every operation of App and VPNHelper, in this order of objects.
void bindOperations(bridge::Registry& registry, App& app, session::VPNHelper& helper);

}  // namespace qm::app
