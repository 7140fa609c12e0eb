// Resume observation: logind's wake-up on a private bus, through the watcher, into VPNHelper,
// with the `sbox` stand-in delivering status samples (or not).
#include <iostream>

#include "platform/logind_standin.h"
#include "platform/sleep_watch.h"
#include "session/resume.h"
#include "session/session_test_support.h"

namespace qm::session {
namespace {

using namespace testsupport;
using nlohmann::json;

// Keeps arrival order, so index 0 is the earliest record. A text that isn't valid JSON makes parse
// throw, which fails the test.
std::vector<json> observations(const RecordingUi& ui) {
  std::vector<json> out;
  for (const auto& t : ui.texts(kResumeEvent)) out.push_back(json::parse(t));
  return out;
}

TEST(ResumeObservation, RecordKeysInOrderReasonLeftOutWhenEmpty) {
  // Aggregate initialisation goes by position, so a field added or moved in ResumeObservation
  // shifts these values.
  ResumeObservation o{"result", true, true, 120, 3, "fresh_engine_sample", 1700000000123};
  // Compared as raw text: parsing both sides would hide a change in key order.
  EXPECT_EQ(
      o.toJson(),
      R"({"phase":"result","success":true,"pipeAlive":true,"sampleAgeMs":120,"generation":3,"reason":"fresh_engine_sample","observedAt":1700000000123})");
  o.Reason.clear();
  EXPECT_EQ(
      o.toJson(),
      R"({"phase":"result","success":true,"pipeAlive":true,"sampleAgeMs":120,"generation":3,"observedAt":1700000000123})");
  // Columns are pipe alive, age, expected. 3000 is the last age accepted and 3001 the first
  // refused. The -1 row matters because a bare "at most 3000" test would let it through.
  const std::tuple<bool, std::int64_t, bool> fresh[] = {{true, 0, true},
                                                        {true, 3000, true},
                                                        {true, 3001, false},
                                                        {true, -1, false},
                                                        {false, 10, false}};
  for (const auto& [alive, age, want] : fresh) EXPECT_EQ(sampleIsFresh(alive, age), want) << age;
}

// The wake-up arrives over a private bus through the watcher, as in the app.
struct BusRig {
  platform::testing::PrivateBus bus;
  std::unique_ptr<platform::testing::LogindStandin> logind;
  std::unique_ptr<platform::SleepWatch> watch;
  std::atomic<int> unavailable{0};

  // The helper is captured by reference and must outlive this object. A constructor can't use
  // ASSERT, so a missing bus leaves `logind` null and each test checks that before going on.
  explicit BusRig(VPNHelper& helper) {
    if (!bus.ok()) {
      ADD_FAILURE() << "no private bus";
      return;
    }
    logind = std::make_unique<platform::testing::LogindStandin>(bus.address());
    EXPECT_TRUE(logind->ok());
    watch =
        platform::SleepWatch::start([&helper] { helper.handleSystemResume(); },
                                    [this](const std::string&) { ++unavailable; }, bus.address());
    // A bus signal isn't kept for late subscribers, so a wake-up sent before the watch listens
    // would be lost.
    EXPECT_TRUE(eventually([&] { return watch->listening(); }, 10s));
  }
};

TEST(ResumeObservation, FreshSamplesWithThePipeUp) {
  Rig rig(R"({"statusIntervalMs":100})");
  ASSERT_EQ(rig.helper.OpenVpn().message(), "");
  // The follower stores the sample times before it emits `statistics`, so once this event is seen
  // a sample is on record.
  ASSERT_TRUE(rig.ui.waitFor([&] { return !rig.ui.named("statistics").empty(); }));
  BusRig br(rig.helper);
  ASSERT_TRUE(br.logind);
  // Going to sleep says nothing.
  ASSERT_TRUE(br.logind->prepareForSleep(true));
  // Absence can't be waited for, so the test allows 300 ms for a wrong record to turn up.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(observations(rig.ui).empty());
  ASSERT_TRUE(br.logind->prepareForSleep(false));
  ASSERT_TRUE(rig.ui.waitFor([&] { return observations(rig.ui).size() == 2; }));
  const auto obs = observations(rig.ui);
  EXPECT_EQ(obs[0]["phase"], "started");
  EXPECT_EQ(obs[0]["reason"], "windows_power_resume");
  EXPECT_EQ(obs[0]["sampleAgeMs"], 0);
  EXPECT_EQ(obs[1]["phase"], "result");
  EXPECT_EQ(obs[1]["success"], true);
  EXPECT_EQ(obs[1]["pipeAlive"], true);
  EXPECT_EQ(obs[1]["reason"], "fresh_engine_sample");
  // The stream counter is shared by the whole process and other tests may have raised it, so only
  // a lower bound holds.
  EXPECT_GE(obs[1]["generation"].get<std::int64_t>(), 1);
  EXPECT_LE(obs[1]["sampleAgeMs"].get<std::int64_t>(), 3000);
  // Both records can fall in the same millisecond, hence "not earlier" and not "later".
  EXPECT_GE(obs[1]["observedAt"].get<std::int64_t>(), obs[0]["observedAt"].get<std::int64_t>());
  std::cout << "started: " << rig.ui.texts(kResumeEvent)[0]
            << "\nresult:  " << rig.ui.texts(kResumeEvent)[1] << "\n";
  ASSERT_EQ(rig.helper.CloseVpn().message(), "");
}

TEST(ResumeObservation, StalledSamplesTimeOut) {
  Rig rig(R"({"statusIntervalMs":100,"status":[{"stallAfterMs":300}]})");
  ASSERT_EQ(rig.helper.OpenVpn().message(), "");
  ASSERT_TRUE(rig.ui.waitFor([&] { return !rig.ui.named("statistics").empty(); }));
  // Samples stop about 300 ms into the stream, so after this sleep the last one is roughly 3500 ms
  // old, about 500 ms past the limit.
  std::this_thread::sleep_for(3800ms);  // the last sample is now older than 3000 ms
  rig.helper.handleSystemResume();
  ASSERT_TRUE(rig.ui.waitFor([&] { return observations(rig.ui).size() == 2; }));
  const auto r = observations(rig.ui)[1];
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["pipeAlive"], true);
  EXPECT_GT(r["sampleAgeMs"].get<std::int64_t>(), 3000);
  EXPECT_EQ(r["reason"], "fresh_engine_sample_timeout");
  std::cout << "result:  " << rig.ui.texts(kResumeEvent)[1] << "\n";
  ASSERT_EQ(rig.helper.CloseVpn().message(), "");
}

TEST(ResumeObservation, PipeDownAndOnlyTheNewestReports) {
  logRoot();
  RecordingUi ui;
  VPNHelper helper;
  helper.startup(&ui);  // a backend with no pipe: never connected
  ASSERT_TRUE(helper.hasBackend());
  // A short window lets the timeout result arrive in under a second.
  helper.setResumeWindowForTest(800ms);
  BusRig br(helper);
  ASSERT_TRUE(br.logind);
  ASSERT_TRUE(br.logind->prepareForSleep(false));
  ASSERT_TRUE(ui.waitFor([&] { return observations(ui).size() == 1; }));
  // The second wake-up comes about 200 ms into the first observer's 800 ms window, while that
  // observer is still waiting.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(br.logind->prepareForSleep(false));
  // Two started records and one result. The newest observer reports about 1000 ms after the first
  // wake-up.
  ASSERT_TRUE(ui.waitFor([&] { return observations(ui).size() == 3; }));
  // A late result from the first observer would make a fourth record, so the size check below
  // needs this wait.
  std::this_thread::sleep_for(1500ms);  // the first observer's window has long passed
  const auto obs = observations(ui);
  ASSERT_EQ(obs.size(), 3u);
  EXPECT_EQ(obs[0]["phase"], "started");
  EXPECT_EQ(obs[1]["phase"], "started");
  EXPECT_EQ(obs[2]["phase"], "result");
  EXPECT_EQ(obs[2]["success"], false);
  EXPECT_EQ(obs[2]["pipeAlive"], false);
  EXPECT_EQ(obs[2]["sampleAgeMs"], -1);
  EXPECT_EQ(obs[2]["reason"], "fresh_engine_sample_timeout");
  EXPECT_EQ(helper.resumeObservationGeneration(), 2u);
}

TEST(SleepWatch, WithoutBusOrLogindSaysSoOnce) {
  // No bus at that address.
  {
    // The callback may run on another thread, so what it writes to is declared before `w` and
    // outlives it.
    std::atomic<int> calls{0};
    std::string why;
    std::mutex mu;
    auto w = platform::SleepWatch::start([] { ADD_FAILURE() << "no resume expected"; },
                                         [&](const std::string& r) {
                                           std::lock_guard l(mu);
                                           why = r;
                                           ++calls;
                                         },
                                         "unix:path=/nonexistent/qm-no-bus");
    // The callback sets `why` before it raises `calls`, so the text is in place once the count
    // reads 1.
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
    std::lock_guard l(mu);
    EXPECT_NE(why.find("no system bus"), std::string::npos) << why;
  }
  // A bus without the login manager.
  platform::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  std::atomic<int> calls{0};
  // Here the connection works but nobody on the bus plays the login manager, which must also be
  // reported once and leave the watch not listening.
  auto w = platform::SleepWatch::start([] {}, [&](const std::string&) { ++calls; }, bus.address());
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  EXPECT_FALSE(w->listening());
}

}  // namespace
}  // namespace qm::session
