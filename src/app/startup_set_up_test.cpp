// The start-up hook hands its set-up (the core helper's manager, the rule sets) to a task of its
// own; a bound call that comes right after the hook must find it done, never "not initialized".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/app_exit.h"
#include "app/bound_operations.h"
#include "app/lifecycle.h"
#include "bridge/registry.h"
#include "session/vpn_helper.h"

namespace qm::app {
namespace {

class QuietUi final : public bridge::UiContext {
 public:
  void emitEvent(std::string_view, const nlohmann::json&) override {}
  void showWindow() override {}
};

TEST(StartupSetUp, ABoundCallRightAfterTheHookWaitsForTheSetUp) {
  std::string dir = (std::filesystem::temp_directory_path() / "qm-startup-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  {
    QuietUi ui;  // outlives everything that may hold it
    App app;
    session::VPNHelper helper;
    AppExit exit(ExitTarget{});
    Lifecycle lifecycle(app, helper, exit);
    bridge::Registry registry;
    bindOperations(registry, app, helper);
    registry.setCallGate([&lifecycle] { lifecycle.waitForSetUp(); });

    lifecycle.waitForSetUp();  // before the hook: nothing to wait for
    lifecycle.onStartup(&ui);
    bridge::CallResult r = registry.call("VPNHelper", "InitLibrary", nlohmann::json::array());
    EXPECT_NE(r.error, "helper not initialized");
    EXPECT_TRUE(helper.hasBackend());
    EXPECT_EQ(app.ctx(), &ui);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::app
