// VPNHelper's tunnel calls bound to the UI: without a backend they answer with the texts the UI
// knows; with one, GetStatus reports the status stream's own counters.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/pipe_identity.h"
#include "session/status_stream.h"
#include "session/vpn_helper.h"

namespace qm::session {
namespace {

class SilentUi final : public bridge::UiContext {
 public:
  void emitEvent(std::string_view, const nlohmann::json&) override {}
  void showWindow() override {}
};

TEST(VPNHelperTunnel, WithoutBackend) {
  VPNHelper helper;
  EXPECT_EQ(helper.SetProfile("e30=").message(), "helper not initialized");
  EXPECT_EQ(helper.RebuildProfile("e30=").message(),
            "rebuild profile failed: helper not initialized");
  EXPECT_EQ(helper.GetStatus().second.message(), "helper not initialized");
}

TEST(VPNHelperTunnel, StatusReportsTheStreamCounters) {
  // mkdtemp() replaces the XXXXXX in this buffer, so dir holds the real path afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "qm-session-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  ::setenv("SBOX_PIPE_NAME", std::string(core::kE2ePipeName).c_str(), 1);
  {
    // The inner scope destroys the helper before its log folder is removed.
    VPNHelper helper;
    SilentUi ui;
    helper.startup(&ui);
    ASSERT_TRUE(helper.hasBackend());
    EXPECT_EQ(helper.GetStatus().first, R"({"generation":0,"pipeAlive":false,"sampleAgeMs":-1})");
    // The counters are process-wide, so the test writes them directly and the next GetStatus()
    // shows the new generation.
    statusStreamGeneration.store(2);
    // With no sample time recorded (0), the age is reported as -1 rather than as a time since
    // boot.
    lastStatusSampleBootNs.store(0);
    EXPECT_EQ(helper.GetStatus().first, R"({"generation":2,"pipeAlive":false,"sampleAgeMs":-1})");
    // Put back to 0 so that later tests in this process do not see generation 2.
    statusStreamGeneration.store(0);
  }
  ::unsetenv("SBOX_PIPE_NAME");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::session
