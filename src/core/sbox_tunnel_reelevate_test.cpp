// The re-elevation paths of OpenVpn whose failures a helper process cannot stage: a consent that
// fails and a profile that cannot be re-applied. A scripted host answers in place of the helper.
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_temp_dir.h"
#include "core/sbox_tunnel.h"
#include "logs/logs.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Scripts the helper's answers in memory and records the order of the calls, so that TunnelOps can
// be driven into failures of the re-elevation path. The fixture gives TunnelOps this host and
// short pauses, each test fills in answers or a permission error, calls openVpn and then checks
// the returned error, the recorded calls and the bridge log.
class ScriptedHost final : public TunnelHost {
 public:
  // Answers per method, in order; the last one repeats.
  std::map<std::string, std::deque<TunnelRpcOutcome>, std::less<>> answers;
  Error permission;
  std::vector<std::string> calls;
  std::string profile;

  TunnelRpcOutcome tunnelRequest(std::string_view method, const nlohmann::json&, int) override {
    calls.emplace_back(method);
    auto it = answers.find(method);
    // A method with no scripted answer succeeds, so a test lists only the methods whose answers
    // matter to it.
    if (it == answers.end() || it->second.empty()) return {nlohmann::json("ok"), {}, false};
    TunnelRpcOutcome out = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return out;
  }
  bool tunnelTransport(bool) override { return true; }
  void tunnelKillResidual() override { calls.emplace_back("kill"); }
  Error tunnelRequirePermission() override {
    calls.emplace_back("permission");
    return permission;
  }
  EventEmitter* tunnelEmitter() override { return nullptr; }
  std::mutex& tunnelLifecycleMutex() override { return mu; }
  std::string tunnelLastProfile() override { return profile; }
  void tunnelStoreProfile(std::string p) override { profile = std::move(p); }
  std::int64_t tunnelStatusGeneration() override { return 0; }
  std::int64_t tunnelSampleAgeMs() override { return -1; }
  std::string tunnelSummarizeResult(const nlohmann::json&) override { return "result=string"; }

  std::mutex mu;
};

// The final true sets helperError, the flag the real bridge derives from kRpcErrorKind, so
// TunnelOps sees an error answered by the helper.
TunnelRpcOutcome helperError(const char* text) { return {std::nullopt, Error(text), true}; }

class ReElevation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.str();
    ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    // Stored directly and not through setProfile, so that the recorded calls begin with the open.
    host_.profile = "cHJvZmlsZQ==";
    TunnelTimings t;
    t.retryPauseUnit = 1ms;
    t.reElevatePause = 1ms;
    t.preOpenProbeWait = 0ms;
    ops_.setTimings(t);
  }
  // Probes still running could use ops_ and host_, so they must end before the fixture is
  // destroyed.
  void TearDown() override { ops_.waitForProbes(); }
  std::string bridgeLog() {
    logs::flushBridgeLog();
    std::ifstream in(logs::bridgeLogPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  qm::testing::TempDir tmp_{"qm-reelevate"};
  std::filesystem::path dir_;
  ScriptedHost host_;
  // Declared after host_ because it is built from it; destruction in reverse order then removes
  // ops_ first.
  TunnelOps ops_{host_};
};

TEST_F(ReElevation, FailedConsentReturnsTheOpenError) {
  host_.answers["sbox.open"] = {helperError("open tun: access is denied")};
  host_.permission = Error("UAC_DECLINED: elevation cancelled after 3 seconds");
  Error err = ops_.openVpn();
  EXPECT_EQ(err.message(), "open tun: access is denied");
  // No sbox.setProfile and no second open: a failed consent ends the sequence there.
  EXPECT_THAT(host_.calls, ElementsAre("sbox.open", "kill", "permission"));
  EXPECT_THAT(bridgeLog(), HasSubstr("OpenVpn re-elevation failed: UAC_DECLINED"));
}

TEST_F(ReElevation, FailedReapplyReturnsTheOpenError) {
  host_.answers["sbox.open"] = {helperError("拒絕存取。")};
  host_.answers["sbox.setProfile"] = {helperError("invalid profile")};
  Error err = ops_.openVpn();
  EXPECT_EQ(err.message(), "拒絕存取。");
  // The profile is refused after the consent, so no second open follows, and the caller gets the
  // open's error while the re-apply error goes to the log.
  EXPECT_THAT(host_.calls, ElementsAre("sbox.open", "kill", "permission", "sbox.setProfile"));
  EXPECT_THAT(bridgeLog(),
              HasSubstr("OpenVpn re-apply profile after elevation failed: invalid profile"));
}

// Three stale-adapter retries, then access denied on the last attempt: the re-elevation uses up
// the attempts and the open ends with the last open error.
TEST_F(ReElevation, ReElevationOnTheLastAttemptEndsTheOpen) {
  host_.answers["sbox.open"] = {helperError("already exists"), helperError("already exists"),
                                helperError("already exists"), helperError("access is denied")};
  Error err = ops_.openVpn();
  EXPECT_EQ(err.message(), "access is denied");
  // The last scripted answer repeats, so a fifth open would also be answered and would show up
  // here as 5.
  EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "sbox.open"), 4);
  // The re-elevation still runs to its end after the fourth open, since the re-applied profile is
  // the last call.
  EXPECT_EQ(host_.calls.back(), "sbox.setProfile");
  EXPECT_THAT(bridgeLog(), HasSubstr("OpenVpn failed after 4 attempts: access is denied"));
}

}  // namespace
}  // namespace qm::core
