// The exit teardown against a real session: the process-wide VPNHelper, the `sbox` stand-in as
// a process over the real socket, and the exit path's own wiring.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/app_exit.h"
#include "core/sbox_manager.h"
#include "session/vpn_helper.h"
#include "testing/sbox_process.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

// Drops events and window requests: startup needs a UiContext, but these cases check nothing on
// the UI side.
class QuietUi final : public bridge::UiContext {
 public:
  void emitEvent(std::string_view, const nlohmann::json&) override {}
  void showWindow() override {}
};

struct Case {
  const char* name;
  // JSON fault plan for the sbox process; empty where no fault is wanted.
  const char* faults;
  bool open;
  const char* want;  // the teardown word of the app-exit line
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExitWithSession : public ::testing::TestWithParam<Case> {};

TEST_P(ExitWithSession, TeardownOutcome) {
  const Case& c = GetParam();
  std::string dir = (std::filesystem::temp_directory_path() / "qm-app-exit-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so dir holds the real path only after this call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  std::string err;
  auto sbox = testing::SboxProcess::start({.faults = c.faults}, &err);
  ASSERT_TRUE(sbox) << err;
  sbox->exportEnvironment();

  // Static because the process-wide helper it is handed to outlives this test body.
  static QuietUi ui;
  auto& helper = session::VPNHelper::instance();
  helper.startup(&ui);
  ASSERT_TRUE(helper.hasBackend());
  core::TunnelTimings timings;
  // Longer than the 1500 ms the exit path waits below, so in the hanging case the exit gives up
  // first and reports timeout, while the join that follows still ends soon.
  timings.closeTimeoutS = 3;
  helper.backend()->setTunnelTimingsForTest(timings);
  ASSERT_EQ(helper.InitLibrary().message(), "");
  ASSERT_EQ(helper.RequirePermission().message(), "");
  ASSERT_EQ(helper.SetProfile(testing::base64(R"({"inbounds":[{"type":"tun","tag":"tun-in"}]})"))
                .message(),
            "");
  if (c.open) {
    ASSERT_EQ(helper.OpenVpn().message(), "");
  }

  ExitTarget target = processExitTarget();
  target.timeout = 1500ms;
  std::string line;
  {
    // The inner scope makes the destructor join a late close before the directory is removed and
    // before the next case uses the same helper.
    AppExit exit(target);
    line = exit.appExitTeardown("close");
  }  // waits for a close that outlived the time-out
  // The spaces on both sides match the whole word, so "skipped" cannot be satisfied by
  // "skipped-already-down".
  EXPECT_NE(line.find(std::string(" teardown=") + c.want + " "), std::string::npos) << line;
  EXPECT_NE(line.find(c.open ? " tunnel=up " : " tunnel=down "), std::string::npos) << line;
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitWithSession,
                         ::testing::Values(Case{"NothingOpen", "", false, "skipped"},
                                           Case{"OpenTunnel", "", true, "ok"},
                                           Case{"HelperHangsOnClose",
                                                R"({"methods":{"sbox.close":{"action":"never"}}})",
                                                true, "timeout"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::app
