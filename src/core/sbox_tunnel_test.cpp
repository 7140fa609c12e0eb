// Tunnel operations against the real helper stand-in, over the real pipe, with injected faults.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/test_temp_dir.h"
#include "bridge/event_emitter.h"
#include "core/pipe_identity.h"
#include "core/sbox_manager.h"
#include "core/sbox_process.h"
#include "core/sbox_tunnel.h"
#include "logs/logs.h"
#include "session/status_stream.h"
#include "testing/sbox_process.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Drives SboxManager's tunnel calls against a separate helper process and judges them by the
// returned error, the requests and messages in the logs, and the emitted events. The fixture
// creates a manager without a helper; a test that needs one calls startHelper with its faults
// first, then sets a profile and opens. Two tables cover the outcomes of opening and rebuilding,
// and single tests cover closing, status and calls that overlap. Probes write to the same log, so
// tests that check probe lines wait for them before reading it.
class RecordingEmitter final : public EventEmitter {
 public:
  // Shares a lock with firstArgs, so an event may arrive on another thread while a test reads the
  // list.
  void Emit(std::string_view name, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(name), args);
  }
  // The first argument of every event `name`.
  std::vector<std::string> firstArgs(std::string_view name) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [n, args] : events_) {
      // Events without arguments are left out, so the size of the result counts only events that
      // carry at least one.
      if (n == name && !args.empty()) out.push_back(args.front());
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> events_;
};

// The interface name given here is the one the probe lines show: profileFor("qmtest0") leads to
// adapter=qmtest0.
std::string profileFor(std::string_view iface) {
  Json cfg = {{"log", {{"level", "info"}}},
              {"inbounds", Json::array({{{"type", "tun"}, {"interface_name", iface}}})}};
  return testing::base64(cfg.dump());
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Requests of `method` that were written to the pipe.
int sends(const std::string& log, std::string_view method) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Both parts must be on the same line, so the result line of a request is not counted as a
    // send. The spaces around the method keep a longer name that merely starts with it from
    // matching.
    if (line.find(" rpc send ") != std::string::npos &&
        line.find(" method=" + std::string(method) + " ") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The needle must not be empty, or the result would be the text length plus one.
int count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// Waits for `pred` with a generous hang guard.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check, because the condition may have become true during the final sleep.
  return pred();
}

// Shortened waits: the same algorithm, less waiting.
TunnelTimings fastTimings() {
  // Starts from the defaults, so a wait not set below keeps its normal length.
  TunnelTimings t;
  t.retryPauseUnit = 20ms;
  t.reElevatePause = 20ms;
  t.openTimeoutS = 3;
  t.closeTimeoutS = 5;
  t.reapTimeoutS = 3;
  t.profileTimeoutS = 5;
  t.rebuildTimeoutS = 5;
  // With an open timeout of 3 s, the probe at 1 s falls within an open that never answers, while
  // the one at 60 s lies far beyond it.
  t.midOpenProbeDelays = {1s, 60s};
  return t;
}

// The helper is not started in SetUp, which lets tests such as OpenWithoutHelperFailsAtOnce use
// the manager with no connection at all.
class TunnelTest : public ::testing::Test {
 protected:
  // The environment is set before the manager is created, so that what is read from it belongs to
  // this test, and faults left from an earlier test in the same process are cleared.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    ::setenv("SBOX_PIPE_NAME", std::string(kE2ePipeName).c_str(), 1);
    ::unsetenv("SBOX_FAULTS");
    auto [m, err] = SboxManager::NewSboxManager(Context::background(), emitter_);
    ASSERT_FALSE(err) << err.message();
    manager_ = std::move(m);
    manager_->setTunnelTimingsForTest(fastTimings());
  }

  void TearDown() override {
    // Printed while the temporary directory still exists, since the log is gone once tmp_ is
    // destroyed.
    if (HasFailure()) std::printf("---- bridge log ----\n%s\n", bridgeLog().c_str());
    // Probes run beside the calls and must be finished before the manager is destroyed. The
    // manager is null if SetUp failed early.
    if (manager_) manager_->waitForTunnelProbes();
    // The manager goes before the helper process, so its teardown still finds the other end of the
    // pipe.
    manager_.reset();
    standIn_.reset();
  }

  // Starts the stand-in with `faults`, then connects as the client does: InitLibrary (the
  // stand-in lies beside the test binary) and RequirePermission (dial, auth, ping, initialize).
  void startHelper(const Json& faults = Json::object()) {
    testing::SboxOptions opts;
    // Faults are fixed when the process starts, so a test has to pass them here and cannot add
    // more later.
    opts.faults = faults.dump();
    std::string err;
    standIn_ = testing::SboxProcess::start(opts, &err);
    // A failed ASSERT leaves only this function. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, which ends the test as well.
    ASSERT_TRUE(standIn_) << err;
    // Must come before InitLibrary and RequirePermission, which run in this process and connect to
    // the helper just started.
    standIn_->exportEnvironment();
    ASSERT_FALSE(manager_->InitLibrary());
    Error perm = manager_->RequirePermission();
    ASSERT_FALSE(perm) << perm.message();
  }

  std::string bridgeLog() {
    // Lines still waiting to be written would otherwise be absent from the file.
    logs::flushBridgeLog();
    return readFile(logs::bridgeLogPath());
  }
  std::string coreLog() { return readFile(logs::singboxLogPath()); }

  testing::TempDir tmp_{"qm-tunnel"};
  std::filesystem::path dir_;
  std::unique_ptr<testing::SboxProcess> standIn_;
  RecordingEmitter emitter_;
  // Declared after emitter_, which it was given at creation, so that it is destroyed before it.
  std::unique_ptr<SboxManager> manager_;
};

// ---- OpenVpn: the scenario table ----

struct OpenScenario {
  const char* name;
  // Rules per method name. A rule with "call" applies to that call only, so {"call", 1} fails the
  // first open and lets the second succeed; a rule without it applies to each call of the method.
  Json faults;
  bool setProfile = true;
  bool openBefore = false;                        // the helper already has an open tunnel
  // Applied on top of fastTimings, so it needs to set only the waits that differ.
  std::function<void(TunnelTimings&)> tune = {};  // further shortened waits
  const char* wantErr = "";                       // "" = success; otherwise the exact error text
  std::vector<std::string> bridgeHas = {};
  std::vector<std::string> bridgeLacks = {};
  std::vector<std::pair<std::string, int>> bridgeCounts = {};
  // Counts what OpenVpn itself sends; the extra request made for openBefore is added in the check.
  int opens = 1;   // "sbox.open" requests sent
  int closes = 0;  // "sbox.close" requests sent
};

// GoogleTest finds this by its name and uses it to print the parameter, which keeps failure output
// down to the scenario name.
void PrintTo(const OpenScenario& s, std::ostream* os) { *os << s.name; }

class OpenVpnScenarios : public TunnelTest, public ::testing::WithParamInterface<OpenScenario> {};

const char* const kAlreadyExists =
    "configure tun interface: Cannot create a file when that file already exists.";

std::vector<OpenScenario> openScenarios() {
  std::vector<OpenScenario> v;
  v.push_back(
      {.name = "SucceedsFirstTime",
       .faults = Json::object(),
       .bridgeHas = {"OpenVpn start", "[vpn447-tun-probe] phase=pre-open openSeq=1 adapter=qmtest0",
                     "[vpn447-tun-probe] phase=after-open openSeq=1 adapter=qmtest0"},
       .bridgeLacks = {"recovered", "[vpn447-tun-fail]", "overlap=yes"},
       .opens = 1});
  // Attempt 1 fails and a teardown close follows. Nothing is open, so that close fails too, but
  // its error is only logged and attempt 2 goes ahead: 2 opens and 1 close.
  v.push_back(
      {.name = "AlreadyExistsThenSuccess",
       .faults = {{"methods",
                   {{"sbox.open", Json::array({{{"call", 1}, {"fail", kAlreadyExists}}})}}}},
       .bridgeHas = {"[vpn447-tun-fail] kind=tun-already-exists adapter=qmtest0 src=profile",
                     "attempt=1 openMs=", "[vpn447-tun-probe] phase=after-fail openSeq=1",
                     "OpenVpn attempt=1 hit stale wintun adapter or leftover active session, force "
                     "teardown + retry: configure tun interface",
                     "OpenVpn pre-retry sbox.close best-effort err=box service not initialize",
                     "OpenVpn recovered on attempt=2/4"},
       .bridgeLacks = {"[vpn546-active"},
       .opens = 2,
       .closes = 1});
  // No fault is needed, because the helper itself refuses a second open. Unlike in the case above,
  // the teardown close succeeds here, so no best-effort line may appear.
  v.push_back(
      {.name = "ActiveSessionClosedAndReopened",
       .faults = Json::object(),
       .openBefore = true,
       .bridgeHas = {"force teardown + retry: sbox connection is active",
                     "[vpn546-active-close-ok] attempt=1", "[vpn546-active-reopen-ok] attempt=2",
                     "OpenVpn recovered on attempt=2/4"},
       .bridgeLacks = {"[vpn447-tun-fail]", "best-effort"},
       .opens = 2,
       .closes = 1});
  // The teardown runs between attempts and not after the last one, so 4 failed opens come with 3
  // closes.
  v.push_back(
      {.name = "AlreadyExistsOnEveryAttempt",
       .faults = {{"methods", {{"sbox.open", Json::array({{{"fail", kAlreadyExists}}})}}}},
       .wantErr = kAlreadyExists,
       .bridgeHas = {"OpenVpn stale-adapter recovery exhausted attempt=4: configure tun interface"},
       .bridgeLacks = {"recovered", "failed after"},
       .bridgeCounts = {{"force teardown + retry", 3}, {"kind=tun-already-exists", 4}},
       .opens = 4,
       .closes = 3});
  // The answer arrives after 600 ms, when the 300 ms retry window is already over. An error that
  // would otherwise be retried therefore ends the open at attempt 1, without a close.
  v.push_back(
      {.name = "RetryWindowClosed",
       .faults = {{"methods",
                   {{"sbox.open",
                     Json::array({{{"delayMs", 600}, {"fail", "sbox connection is active"}}})}}}},
       .tune = [](TunnelTimings& t) { t.staleRetryWindow = 300ms; },
       .wantErr = "sbox connection is active",
       .bridgeHas =
           {"OpenVpn stale-adapter recovery exhausted attempt=1: sbox connection is active"},
       .bridgeLacks = {"force teardown", "[vpn546-active"},
       .opens = 1});
  // The single close is the reap after the timeout and not a retry teardown, so it carries
  // reapTimeoutS, logged as 3s. The helper has nothing open to reap, and the timeout is not
  // retried.
  v.push_back(
      {.name = "OpenTimesOutAndIsReaped",
       .faults = {{"methods", {{"sbox.open", Json::array({{{"action", "never"}}})}}}},
       .wantErr = "timeout",
       .bridgeHas = {"[vpn447-tun-probe] phase=mid-open@1s openSeq=1",
                     "[vpn447-tun-fail] kind=timeout adapter=qmtest0 src=profile",
                     "pipeAlive=true err=timeout",
                     "[vpn447-tun-probe] phase=after-timeout openSeq=1",
                     "method=sbox.close timeout=3s", "[vpn546-open-timeout-reap-nothing] openSeq=1",
                     "OpenVpn failed (non-retryable): timeout"},
       .bridgeLacks = {"force teardown"},
       .opens = 1,
       .closes = 1});
  // With no profile to take a name from, the probe line shows qmvpn0 in place of qmtest0.
  v.push_back({.name = "WithoutProfile",
               .faults = Json::object(),
               .setProfile = false,
               .wantErr = "no profile: call sbox.setProfile first",
               .bridgeHas = {"[vpn447-tun-probe] phase=pre-open openSeq=1 adapter=qmvpn0",
                             "OpenVpn failed (non-retryable): no profile"},
               .opens = 1});
  // Shares the prefix "configure tun interface" with kAlreadyExists but is not retried, which
  // shows that the prefix alone does not make an error retryable.
  v.push_back(
      {.name = "NonRetryableHelperError",
       .faults = {{"methods",
                   {{"sbox.open",
                     Json::array({{{"fail", "configure tun interface: device unusable"}}})}}}},
       .wantErr = "configure tun interface: device unusable",
       .bridgeHas = {"[vpn447-tun-fail] kind=configure-tun adapter=qmtest0 src=profile",
                     "OpenVpn failed (non-retryable): configure tun interface"},
       .opens = 1});
  // The stand-in runs as root here, so the residual kill leaves it alone (only a non-elevated
  // squatter is killed) and RequirePermission connects to it again with a new handshake.
  v.push_back(
      {.name = "AccessDeniedReElevatesAndReappliesProfile",
       .faults = {{"methods",
                   {{"sbox.open",
                     Json::array({{{"call", 1}, {"fail", "open tun: Access is denied."}}})}}}},
       .bridgeHas = {"OpenVpn hit Access-denied (non-elevated sbox squatter); kill + re-elevate + "
                     "re-apply profile: open tun: Access is denied.",
                     "kill residual sbox: none-or-failed",
                     "connected to existing pipe without elevation",
                     "OpenVpn re-applied profile after elevation",
                     "OpenVpn recovered on attempt=2/4"},
       .bridgeLacks = {"[vpn447-tun-fail]", "force teardown"},
       .bridgeCounts = {{"method=sbox.auth timeout=", 2}, {"method=sbox.setProfile timeout=", 2}},
       .opens = 2});
  // The fault has no "call", so the open after the re-elevation is denied too. Re-elevation is
  // done once per OpenVpn, hence 2 opens although 4 attempts are allowed.
  v.push_back({.name = "AccessDeniedAgainAfterReElevation",
               .faults = {{"methods", {{"sbox.open", Json::array({{{"fail", "拒絕存取。"}}})}}}},
               .wantErr = "拒絕存取。",
               .bridgeHas = {"OpenVpn re-applied profile after elevation",
                             "OpenVpn failed (non-retryable): 拒絕存取。"},
               .bridgeCounts = {{"OpenVpn hit Access-denied", 1}},
               .opens = 2});
  return v;
}

TEST_P(OpenVpnScenarios, Open) {
  const OpenScenario& s = GetParam();
  ASSERT_NO_FATAL_FAILURE(startHelper(s.faults));
  TunnelTimings t = fastTimings();
  if (s.tune) s.tune(t);
  // Replaces the timings from SetUp, and must come before OpenVpn for the scenario's own waits to
  // count.
  manager_->setTunnelTimingsForTest(t);
  if (s.setProfile) {
    ASSERT_FALSE(manager_->SetProfile(profileFor("qmtest0")));
  }
  if (s.openBefore) {
    // Sent straight to the helper, past OpenVpn, so that OpenVpn meets a tunnel it did not open in
    // this test.
    ASSERT_FALSE(manager_->request("sbox.open", "", 5).second);
  }

  Error err = manager_->OpenVpn();
  // Probes may still be writing their lines after OpenVpn returns, and the checks below need them
  // all.
  manager_->waitForTunnelProbes();

  if (*s.wantErr == '\0') {
    EXPECT_FALSE(err) << err.message();
    EXPECT_THAT(coreLog(), HasSubstr("phase=open-ok"));
  } else {
    EXPECT_EQ(err.message(), s.wantErr);
    EXPECT_THAT(coreLog(), Not(HasSubstr("phase=open-ok")));
  }
  const std::string log = bridgeLog();
  for (const auto& line : s.bridgeHas) EXPECT_THAT(log, HasSubstr(line));
  for (const auto& line : s.bridgeLacks) EXPECT_THAT(log, Not(HasSubstr(line)));
  for (const auto& [needle, n] : s.bridgeCounts) EXPECT_EQ(count(log, needle), n) << needle;
  // The request made for openBefore is in the same log: ActiveSessionClosedAndReopened expects 2 +
  // 1 = 3.
  EXPECT_EQ(sends(log, "sbox.open"), s.openBefore ? s.opens + 1 : s.opens);
  EXPECT_EQ(sends(log, "sbox.close"), s.closes);
  // Profiles never reach the log.
  EXPECT_THAT(log, Not(HasSubstr(profileFor("qmtest0"))));
}

// GoogleTest requires these names to be unique and free of spaces, so each scenario name has to
// follow that.
INSTANTIATE_TEST_SUITE_P(Table, OpenVpnScenarios, ::testing::ValuesIn(openScenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// Without startHelper there is no process object, and the open gives up with a transport error
// that it does not retry.
TEST_F(TunnelTest, OpenWithoutHelperFailsAtOnce) {
  Error err = manager_->OpenVpn();
  EXPECT_EQ(err.message(), "json rpc server process not initialized");
  manager_->waitForTunnelProbes();
  EXPECT_THAT(bridgeLog(),
              HasSubstr("OpenVpn failed (non-retryable): json rpc server process not initialized"));
}

// ---- SetProfile ----

TEST_F(TunnelTest, SetProfileKeepsOnlyAcceptedProfiles) {
  ASSERT_NO_FATAL_FAILURE(startHelper());
  ASSERT_FALSE(manager_->SetProfile(profileFor("qmtest0")));
  // The helper refuses a profile that is not base64 JSON: the previous one stays.
  Error err = manager_->SetProfile("not base64!");
  // The caller gets the helper's answer behind a longer prefix, while the log line checked below
  // holds the bare answer.
  EXPECT_THAT(err.message(), HasSubstr("sbox.initialize request failed invalid profile"));
  ASSERT_FALSE(manager_->OpenVpn());
  manager_->waitForTunnelProbes();
  const std::string log = bridgeLog();
  EXPECT_THAT(log, HasSubstr("SetProfile succeeded"));
  EXPECT_THAT(log, HasSubstr("SetProfile failed: invalid profile"));
  // The open after the refusal still uses qmtest0, taken from the profile accepted first.
  EXPECT_THAT(log, HasSubstr("phase=pre-open openSeq=1 adapter=qmtest0"));
}

// ---- CloseVpn ----

TEST_F(TunnelTest, CloseAfterOpenAndWhenNothingIsOpen) {
  ASSERT_NO_FATAL_FAILURE(startHelper());
  ASSERT_FALSE(manager_->SetProfile(profileFor("qmtest0")));
  ASSERT_FALSE(manager_->OpenVpn());
  EXPECT_FALSE(manager_->CloseVpn());
  // The helper answers "box service not initialize": nothing was open, so the tunnel is down.
  Error again = manager_->CloseVpn();
  EXPECT_FALSE(again) << again.message();
  const std::string log = bridgeLog();
  // Both closes reach the operation; the second is a success because its end state, no tunnel,
  // already holds.
  EXPECT_EQ(count(log, "CloseVpn start"), 2);
  EXPECT_THAT(log, HasSubstr("CloseVpn nothing was open: box service not initialize"));
  EXPECT_THAT(log, Not(HasSubstr("CloseVpn failed")));
}

TEST_F(TunnelTest, CloseErrorIsReturnedUnchanged) {
  // The fault replaces the helper's answer, so no tunnel has to be open. Unlike "box service not
  // initialize", this text counts as a real failure of the close.
  ASSERT_NO_FATAL_FAILURE(startHelper(
      {{"methods", {{"sbox.close", Json::array({{{"fail", "teardown failed: device busy"}}})}}}}));
  Error err = manager_->CloseVpn();
  EXPECT_EQ(err.message(), "teardown failed: device busy");
  EXPECT_THAT(bridgeLog(), HasSubstr("CloseVpn failed: teardown failed: device busy"));
}

// Helper text cannot start a bridge-log line of its own.
TEST_F(TunnelTest, HelperTextCannotForgeBridgeLogLines) {
  // Holds a real line break followed by text shaped like a complete log entry.
  const std::string forged = "busy\n2026-01-01T00:00:00+08:00 OpenVpn recovered on attempt=2/3";
  ASSERT_NO_FATAL_FAILURE(
      startHelper({{"methods", {{"sbox.close", Json::array({{{"fail", forged}}})}}}}));
  Error err = manager_->CloseVpn();
  EXPECT_EQ(err.message(), forged);  // the caller still gets the text as it was
  const std::string log = bridgeLog();
  // The log must show the break as the two characters backslash and n, which keeps the whole text
  // on one line.
  EXPECT_THAT(log, HasSubstr("CloseVpn failed: busy\\n2026-01-01T00:00:00+08:00 OpenVpn recovered"));
  EXPECT_THAT(log, Not(HasSubstr("\n2026-01-01T00:00:00+08:00 OpenVpn recovered")));
}

// A close that arrives while an open is still running waits for the open to end; status and
// profile calls do not wait.
TEST_F(TunnelTest, CloseWaitsForRunningOpenButStatusDoesNot) {
  ASSERT_NO_FATAL_FAILURE(
      startHelper({{"methods", {{"sbox.open", Json::array({{{"action", "late"}, {"lateMs", 2000}}})}}}}));
  ASSERT_FALSE(manager_->SetProfile(profileFor("qmtest0")));
  // Written by the two threads without a lock, and read only after both have been joined.
  Error openErr, closeErr;
  std::atomic<bool> openReturned{false};
  std::jthread opener([&] {
    openErr = manager_->OpenVpn();
    openReturned = true;
  });
  // The close may start only once the open request is in the log; otherwise it could take its turn
  // first and the order checked below would mean nothing.
  ASSERT_TRUE(
      eventually([&] { return bridgeLog().find("method=sbox.open") != std::string::npos; }));
  std::jthread closer([&] { closeErr = manager_->CloseVpn(); });
  // Not blocked by the open: both return while it is still pending.
  EXPECT_THAT(manager_->GetStatus().first, HasSubstr("\"pipeAlive\":true"));
  EXPECT_FALSE(manager_->SetProfile(profileFor("qmtest1")));
  // The answer to the open is held back for 2000 ms, within the 3 s open timeout. If either call
  // above had waited for it, the flag would be set by now.
  EXPECT_FALSE(openReturned.load()) << "GetStatus or SetProfile waited for the open";
  opener.join();
  closer.join();
  EXPECT_FALSE(openErr) << openErr.message();
  EXPECT_FALSE(closeErr) << closeErr.message();
  const std::string log = bridgeLog();
  // This is the line for the answer, not for the request, so its position marks when the open had
  // finished at the helper.
  const auto openOk = log.find("method=sbox.open result=");
  const auto closeStart = log.find("CloseVpn start");
  ASSERT_NE(openOk, std::string::npos);
  ASSERT_NE(closeStart, std::string::npos);
  // CloseVpn was called while the open was pending, yet its start line must come after the open's
  // result.
  EXPECT_LT(openOk, closeStart);
}

// ---- RebuildProfile ----

struct RebuildScenario {
  const char* name;
  Json faults;
  std::string profile;
  // When false the test starts no helper and skips the profile and the open, so RebuildProfile
  // runs with no connection.
  bool transport = true;
  const char* wantErr;  // "" = success
  const char* marker;   // the FireMarker event text up to elapsedMs
  const char* diag;     // the [vpn554-...] line's start
  bool sent = true;     // "sbox.rebuildProfile" went out
};

void PrintTo(const RebuildScenario& s, std::ostream* os) { *os << s.name; }

class RebuildScenarios : public TunnelTest,
                         public ::testing::WithParamInterface<RebuildScenario> {};

std::vector<RebuildScenario> rebuildScenarios() {
  const std::string p = profileFor("qmtest0");
  // The values follow the field order of RebuildScenario. The last one is given only where the
  // call fails before a request is sent, as with an empty profile or no helper.
  return {
      {"Success", Json::object(), p, true, "",
       "[FireMarker.gantry] tag=gantry-profile-rebuilt reason=ok elapsedMs=",
       "[vpn554-rebuild-ok] elapsedMs="},
      {"EmptyResult",
       {{"methods", {{"sbox.rebuildProfile", Json::array({{{"result", ""}}})}}}},
       p,
       true,
       "rebuild profile failed: helper returned empty result",
       "[FireMarker.gantry] tag=gantry-profile-rebuild-timeout reason=rpc-error elapsedMs=",
       "[vpn554-rebuild-fail] reason=rpc-error"},
      {"HelperError",
       {{"methods",
         {{"sbox.rebuildProfile", Json::array({{{"fail", "reload failed: bad outbound"}}})}}}},
       p,
       true,
       "rebuild profile failed: reload failed: bad outbound",
       "[FireMarker.gantry] tag=gantry-profile-rebuild-timeout reason=rpc-error elapsedMs=",
       "[vpn554-rebuild-fail] reason=rpc-error"},
      {"TimesOut",
       {{"methods", {{"sbox.rebuildProfile", Json::array({{{"action", "never"}}})}}}},
       p,
       true,
       "rebuild profile failed: timeout",
       "[FireMarker.gantry] tag=gantry-profile-rebuild-timeout reason=start-wait-timeout "
       "elapsedMs=",
       "[vpn554-rebuild-fail] reason=start-wait-timeout"},
      {"EmptyProfile", Json::object(), "", true, "rebuild profile failed: empty profile",
       "[FireMarker.gantry] tag=gantry-profile-rebuild-timeout reason=marshal-failed elapsedMs=0",
       "[vpn554-rebuild-fail] reason=marshal-failed elapsedMs=0", false},
      {"NoHelper", Json::object(), p, false,
       "rebuild profile failed: json rpc server process not initialized",
       "[FireMarker.gantry] tag=gantry-profile-rebuild-timeout reason=transport elapsedMs=",
       "[vpn554-rebuild-fail] reason=transport", false},
  };
}

TEST_P(RebuildScenarios, Rebuild) {
  const RebuildScenario& s = GetParam();
  if (s.transport) {
    ASSERT_NO_FATAL_FAILURE(startHelper(s.faults));
    TunnelTimings t = fastTimings();
    // The case without an answer then ends after 1 s and not after the 5 s of fastTimings.
    t.rebuildTimeoutS = 1;
    manager_->setTunnelTimingsForTest(t);
    ASSERT_FALSE(manager_->SetProfile(profileFor("qmtest0")));
    // Every case with a helper rebuilds a tunnel that is already open.
    ASSERT_FALSE(manager_->OpenVpn());
  }
  Error err = manager_->RebuildProfile(s.profile);
  if (*s.wantErr == '\0') {
    EXPECT_FALSE(err) << err.message();
  } else {
    EXPECT_EQ(err.message(), s.wantErr);
  }
  const auto markers = emitter_.firstArgs("sing-box-log");
  // Success and failure alike must emit exactly one marker, including the cases that never send a
  // request.
  ASSERT_EQ(markers.size(), 1u);
  // Only the start is compared, because the elapsed time that follows differs from run to run.
  EXPECT_THAT(markers[0], ::testing::StartsWith(s.marker));
  const std::string log = bridgeLog();
  EXPECT_THAT(log, HasSubstr(s.diag));
  EXPECT_EQ(sends(log, "sbox.rebuildProfile"), s.sent ? 1 : 0);
  // An empty string is found in any text, so for the empty profile a control character that the
  // log should not hold is looked up in its place.
  EXPECT_THAT(log, Not(HasSubstr(s.profile.empty() ? "\x01" : s.profile)));
}

INSTANTIATE_TEST_SUITE_P(Table, RebuildScenarios, ::testing::ValuesIn(rebuildScenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- GetStatus ----

TEST_F(TunnelTest, StatusBeforeAnyConnection) {
  // No counter and no sample source are registered here, which gives generation 0 and sample age
  // -1.
  auto [status, err] = manager_->GetStatus();
  EXPECT_EQ(status, R"({"generation":0,"pipeAlive":false,"sampleAgeMs":-1})");
  EXPECT_FALSE(err);
}

// With the real status stream of an open tunnel: the generation counts the stream, the sample is
// fresh; after the close and the stream's stop there is no sample any more.
TEST_F(TunnelTest, StatusFollowsTheStatusStream) {
  // The counter is shared by the whole process, so the exact values 0 and 1 below need this to be
  // the first test in it that starts a status stream.
  manager_->setStatusGeneration(&session::statusStreamGeneration);
  manager_->setStatusSampleAge(&session::statusSampleAgeMs);
  ASSERT_NO_FATAL_FAILURE(startHelper());
  EXPECT_EQ(manager_->GetStatus().first, R"({"generation":0,"pipeAlive":true,"sampleAgeMs":-1})");
  ASSERT_FALSE(manager_->SetProfile(profileFor("qmtest0")));
  ASSERT_FALSE(manager_->OpenVpn());

  Context streamCtx = Context::withCancel(Context::background());
  auto stream = session::startPlatformStatusLoop(streamCtx, emitter_);
  // The stream starts in the background, so its generation has to be awaited before the status is
  // compared.
  ASSERT_TRUE(eventually([&] { return session::statusStreamGeneration.load() >= 1; }));
  const std::string status = manager_->GetStatus().first;
  EXPECT_THAT(status, ::testing::MatchesRegex(
                          R"(\{"generation":1,"pipeAlive":true,"sampleAgeMs":[0-9]+\})"));
  // The pattern above accepts any age of zero or more; this adds that the sample is at most 3 s
  // old.
  EXPECT_LE(Json::parse(status).at("sampleAgeMs").get<std::int64_t>(), 3000);

  // The tunnel is closed first, then the stream is cancelled and released, and stopPlatformStatus
  // comes last, before the status is read again.
  ASSERT_FALSE(manager_->CloseVpn());
  streamCtx.cancel();
  stream.reset();
  session::stopPlatformStatus();
  // The generation stays at 1 after the stop, since it counts streams started and not streams
  // running. The pipe stays up because closing the tunnel does not end the helper.
  EXPECT_EQ(manager_->GetStatus().first, R"({"generation":1,"pipeAlive":true,"sampleAgeMs":-1})");
  // Removes the pointer to the shared counter, after which the bridge reports generation 0.
  manager_->setStatusGeneration(nullptr);
}

}  // namespace
}  // namespace qm::core
