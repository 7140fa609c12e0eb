/*
 * Checks the two conditions that drop UI events, the shape of the payload that gets through, and
 * the holder name kept by the session lock. The first test sets the process-wide exit flag, which
 * nothing clears, so UI events stay off for tests that run after it in the same process.
 */
#include "session/vpn_helper.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace qm::session {
namespace {

class RecordingContext final : public bridge::UiContext {
 public:
  void emitEvent(std::string_view name, const nlohmann::json& args) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), args);
  }
  void showWindow() override {}
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST(VPNHelperEmit, DroppedBeforeStartupThenOnePayloadThenDroppedOnceExiting) {
  VPNHelper helper;
  RecordingContext ui;
  helper.Emit("status", {"permission ungranted"});  // before the start-up hook: dropped
  EXPECT_TRUE(ui.events.empty());

  helper.startup(&ui);
  helper.Emit("sing-box-log", {"line 1", "line 2"});
  // An empty list still counts as one payload and arrives as [[]].
  helper.Emit("vpn-status", {});
  // The text stays a JSON string and is not parsed, hence the escaped quotes in the expected
  // value.
  helper.emitRaw("vpn-windows-network-reset", R"({"phase":"resume"})");
  ASSERT_EQ(ui.events.size(), 3u);
  // The listener receives exactly one argument: the list of texts (or the one text).
  EXPECT_EQ(ui.events[0].first, "sing-box-log");
  EXPECT_EQ(ui.events[0].second, nlohmann::json::parse(R"([["line 1","line 2"]])"));
  EXPECT_EQ(ui.events[1].second, nlohmann::json::parse("[[]]"));
  EXPECT_EQ(ui.events[2].second, nlohmann::json::parse(R"(["{\"phase\":\"resume\"}"])"));

  setAppExiting();
  helper.Emit("status", {"permission ungranted"});
  helper.emitRaw("vpn-windows-network-reset", "{}");
  EXPECT_EQ(ui.events.size(), 3u);
}

TEST(VPNHelperSession, LockRecordsItsHolderAndCloseWithoutBackendFails) {
  VPNHelper helper;
  EXPECT_EQ(helper.tunnelState(), kTunnelDown);
  EXPECT_FALSE(helper.hasBackend());
  {
    auto lock = helper.lockSession("app-exit");
    EXPECT_EQ(helper.sessionHolder(), "app-exit");
    // closeVpn() leaves locking to its caller; without a backend it returns before any event or
    // drain.
    EXPECT_EQ(helper.closeVpn().message(), "helper not initialized");
  }
}

}  // namespace
}  // namespace qm::session
