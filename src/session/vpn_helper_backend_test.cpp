// VPNHelper's backend: created once by start-up; the helper operations bound to the UI are handed
// to it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/pipe_identity.h"
#include "core/sbox_manager.h"
#include "session/vpn_helper.h"

namespace qm::session {
namespace {

// Start-up writes the core-file line into the core log: keep every log of this suite in a
// temporary folder.
class TempLogs final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-session-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
      dir_ = tmpl;
      ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};
const auto* const kTempLogs = ::testing::AddGlobalTestEnvironment(new TempLogs);

class SilentContext final : public bridge::UiContext {
 public:
  void emitEvent(std::string_view, const nlohmann::json&) override {}
  void showWindow() override {}
};

TEST(VPNHelperBackend, HelperCallsWithoutBackendAnswerNotInitialized) {
  VPNHelper helper;
  EXPECT_EQ(helper.backend(), nullptr);
  EXPECT_EQ(helper.InitLibrary().message(), "helper not initialized");
  EXPECT_EQ(helper.RequirePermission().message(), "helper not initialized");
}

TEST(VPNHelperBackend, StartupCreatesTheBackendOnce) {
  ::setenv("SBOX_PIPE_NAME", std::string(core::kE2ePipeName).c_str(), 1);
  VPNHelper helper;
  SilentContext ui;
  helper.startup(&ui);
  ASSERT_TRUE(helper.hasBackend());
  core::SboxManager* backend = helper.backend();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->getPipeName(), core::kE2ePipeName);
  helper.startup(&ui);
  EXPECT_EQ(helper.backend(), backend);
  // The calls reach the backend, which wants InitLibrary first.
  EXPECT_EQ(helper.RequirePermission().message(), "請先初始化 VPN 模組");
  ::unsetenv("SBOX_PIPE_NAME");
}

}  // namespace
}  // namespace qm::session
