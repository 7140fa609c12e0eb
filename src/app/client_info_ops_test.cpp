// The App operations of version, client information, settings and rule sets through the real
// table of bound operations, with the `sbox` stand-in beside the test binary.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/bound_operations.h"
#include "base/test_temp_dir.h"
#include "core/sbox_version.h"
#include "net/client_info.h"

namespace qm::app {
namespace {

using bridge::Json;

struct Table {
  bridge::Registry registry;
  App app;
  explicit Table(state::SettingsManager* settings = nullptr) : app(settings) {
    bindOperations(registry, app, session::VPNHelper::instance());
  }
  bridge::CallResult call(const char* op, Json args = Json::array()) {
    return registry.call("App", op, args);
  }
};

TEST(AppClientInfo, HelperPresentMissingAndHanging) {
  Table t;
  unsetenv("SBOX_FAULTS");
  auto present = t.call("GetClientInfo");
  ASSERT_FALSE(present.failed) << present.error;
  std::vector<std::string> keys;
  for (auto it = present.value.begin(); it != present.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "sboxVersion", "platform", "deviceId",
                                            "publicIP"}));
  EXPECT_EQ(present.value["version"], "2.0.153");
  EXPECT_EQ(present.value["sboxVersion"], "1.0.0-standin");
  EXPECT_EQ(present.value["platform"], net::clientPlatform());
  EXPECT_EQ(present.value["deviceId"], t.call("GetDeviceID").value);
  EXPECT_EQ(present.value["publicIP"], "unknown");
  EXPECT_EQ(t.call("GetVersion").value, "2.0.153");

  // The stand-in's version query hangs: bounded at 3 s, the word "timeout".
  setenv("SBOX_FAULTS", R"({"version":{"hang":true}})", 1);
  auto hanging = t.call("GetClientInfo");
  unsetenv("SBOX_FAULTS");
  EXPECT_EQ(hanging.value["sboxVersion"], "timeout");
  EXPECT_EQ(hanging.value["deviceId"], present.value["deviceId"]);

  // No helper at all: "not found", the other fields still filled.
  qm::testing::TempDir dir;
  net::ClientInfo missing = net::assembleClientInfo(
      [&] { return core::getSboxVersionOf(dir.str() + "/sbox"); }, [] { return "unknown"; });
  EXPECT_EQ(missing.sboxVersion, "not found");
  EXPECT_EQ(missing.version, "2.0.153");
  EXPECT_EQ(missing.deviceId.size(), 16u);
}

TEST(AppSettingsOps, AnswersWithAndWithoutAManager) {
  // Without a manager: the defaults, and changes are accepted without touching anything.
  Table bare;
  EXPECT_EQ(bare.call("GetSettings").value.dump(),
            R"({"autoStart":false,"minimizeToTray":true,"autoConnect":false})");
  EXPECT_EQ(bare.call("IsAutoStartEnabled").value, false);
  EXPECT_EQ(bare.call("IsMinimizeToTrayEnabled").value, true);
  EXPECT_FALSE(bare.call("SetAutoStart", Json::parse("[true]")).failed);
  EXPECT_FALSE(bare.call("SetMinimizeToTray", Json::parse("[false]")).failed);
  EXPECT_FALSE(bare.call("SetAutoConnect", Json::parse("[true]")).failed);
  EXPECT_EQ(bare.call("IsAutoStartEnabled").value, false);

  qm::testing::TempDir dir;
  auto [m, err] = state::SettingsManager::NewSettingsManagerAt(
      {dir.str(), dir.str() + "/autostart",
       [] { return std::pair<std::string, Error>{"/usr/bin/qira-morvik-vpn", {}}; }});
  ASSERT_FALSE(err);
  Table t(m.get());
  EXPECT_FALSE(t.call("SetMinimizeToTray", Json::parse("[false]")).failed);
  EXPECT_FALSE(t.call("SetAutoStart", Json::parse("[true]")).failed);
  EXPECT_FALSE(t.call("SetAutoConnect", Json::parse("[true]")).failed);
  EXPECT_EQ(t.call("GetSettings").value.dump(),
            R"({"autoStart":true,"minimizeToTray":false,"autoConnect":true})");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "autostart" / "qira-morvik-vpn.desktop"));
  // Wrong argument types are refused by the table, never taken as a value.
  EXPECT_TRUE(t.call("SetAutoStart", Json::parse(R"(["false"])")).failed);
  EXPECT_EQ(t.call("IsAutoStartEnabled").value, true);
}

}  // namespace
}  // namespace qm::app
