// Open and close end to end: VPNHelper with the real controller, the `sbox` stand-in as a
// process over the real socket, the real gRPC streams and the real core log file.
#include <atomic>
#include <thread>

#include "session/session_flags.h"
#include "session/session_test_support.h"

namespace qm::session {
namespace {

using namespace testsupport;
using nlohmann::json;

// These repeat the texts built in closeVpn(), including its 400 ms drain; a change there must be
// made here too.
const char* const kCloseStart = "[close] 開始拆除隧道";
const char* const kCloseDone = "[close] 拆除隧道完成 drainMs=400";

// Asserts that the needles appear in `text` in this order.
void expectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  // The search resumes behind each match, so a needle listed twice must occur twice. A failed
  // ASSERT leaves only this function; the calling scenario goes on.
  std::size_t at = 0;
  for (const auto& n : needles) {
    const std::size_t p = text.find(n, at);
    ASSERT_NE(p, std::string::npos) << "missing after offset " << at << ": " << n << "\n" << text;
    at = p + n.size();
  }
}

// Each matching event adds one newline, so an empty result means no event and the number of
// newlines is the number of events.
std::string dropEventsOf(const RecordingUi& ui, const std::string& prefix) {
  std::string out;
  for (const auto& t : ui.texts("vpn-native-drop")) {
    if (t.rfind(prefix, 0) == 0) out += t + "\n";
  }
  return out;
}

// One case of the suite: the faults go to the rig as JSON text, the timings to the helper, and run
// then drives the open and close calls.
struct Scenario {
  const char* name;
  json faults;
  LogSessionTimings timings;
  std::function<void(Rig&)> run;
};

// The plain path: open, wait until both streams have reached the UI, close, then check the order
// of the markers in the file and the close events.
void roundTrip(Rig& r) {
  CoreLogMark mark;
  ASSERT_EQ(r.helper.OpenVpn().message(), "");
  EXPECT_EQ(r.helper.tunnelState(), kTunnelUp);
  // The released stream and the status stream reach the UI.
  ASSERT_TRUE(r.ui.waitFor([&] { return !r.ui.named("sing-box-log").empty(); }));
  ASSERT_TRUE(r.ui.waitFor([&] { return !r.ui.named("statistics").empty(); }));
  ASSERT_EQ(r.helper.CloseVpn().message(), "");
  EXPECT_EQ(r.helper.tunnelState(), kTunnelDown);
  EXPECT_FALSE(logs::singboxLogIsOpen());
  const std::string log = mark.since();
  expectInOrder(log, {"[LOGSESS] vpn375-sub-armed sess=", "[vpn375-opened-ok] sess=",
                      "[vpn375-opening-withheld] sess=", "[LOGSESS] 斷線收尾 stage=pre-stop",
                      "[LOGSESS] 斷線收尾 stage=drained drainMs=400 err=none"});
  // The first subscription is marked once, early or late, with its first line after it.
  const auto early = linesWith(log, "[vpn375-sub-early]").size();
  const auto late = linesWith(log, "[vpn375-sub-late]").size();
  EXPECT_EQ(early + late, 1u) << log;
  expectInOrder(
      log, {early ? "[vpn375-sub-early]" : "[vpn375-sub-late]", "[vpn375-first-up] sess=", "up="});
  const auto closeTexts = dropEventsOf(r.ui, "[close]");
  EXPECT_EQ(closeTexts, std::string(kCloseStart) + "\n" + kCloseDone + "\n");
  // The scope guard in closeVpn() has cleared the flag by the time CloseVpn() returns.
  EXPECT_EQ(closeInProgress.load(), 0);
}

// The core answers the open 1200 ms late while log batches come every 100 ms, so lines arrive
// before the open is done. Those must be in the file but not in the UI.
void slowOpenWithholds(Rig& r) {
  CoreLogMark mark;
  ASSERT_EQ(r.helper.OpenVpn().message(), "");
  ASSERT_TRUE(r.ui.waitFor([&] { return r.ui.texts("sing-box-log").size() >= 2; }));
  const std::string log = mark.since();
  // The opened-ok marker divides the log: inbound lines in front of it are the withheld ones.
  const auto okAt = log.find("[vpn375-opened-ok]");
  ASSERT_NE(okAt, std::string::npos);
  const std::string before = log.substr(0, okAt);
  EXPECT_EQ(linesWith(log, "[vpn375-sub-early]").size(), 1u) << log;
  const auto withheld = linesWith(before, "inbound/tun[tun-in]: inbound connection");
  ASSERT_FALSE(withheld.empty()) << log;
  const auto count = linesWith(log, "[vpn375-opening-withheld]");
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0].find(" n=0 "), std::string::npos) << count[0];
  // No withheld line ever reaches the UI.
  for (const auto& w : withheld) {
    // Cuts the file's leading word so that the rest can be compared with the UI text. Without a
    // space, find() gives npos, npos + 1 wraps to 0 and the whole line is kept.
    const std::string core = w.substr(w.find(' ') + 1);
    for (const auto& t : r.ui.texts("sing-box-log")) EXPECT_NE(t, core);
  }
  ASSERT_EQ(r.helper.CloseVpn().message(), "");
}

void failedOpen(Rig& r) {
  CoreLogMark mark;
  const Error err = r.helper.OpenVpn();
  EXPECT_EQ(err.message(), "open vpn failed configure tun interface: device unusable");
  // OpenVpn() sets the state before asking the core and leaves it up on failure.
  EXPECT_EQ(r.helper.tunnelState(), kTunnelUp);
  const auto fail = linesWith(mark.since(), "[vpn375-opened-fail]");
  ASSERT_EQ(fail.size(), 1u) << mark.since();
  // The log loop ended within its bound.
  EXPECT_NE(fail[0].find("loop=cancelled err=configure tun interface: device unusable"),
            std::string::npos)
      << fail[0];
  // The open failed before a log stream was subscribed, so there was nothing to withhold either.
  EXPECT_NE(fail[0].find("subscribed=false withheld=0"), std::string::npos) << fail[0];
  EXPECT_TRUE(r.ui.named("sing-box-log").empty());
  // The log file stays open until a close.
  EXPECT_TRUE(logs::singboxLogIsOpen());
}

// Two opens overlap first, then a close overlaps a third open. The late answer of 700 ms keeps the
// lock held long enough for the second caller to find it taken.
void overlappingOpensSerialize(Rig& r) {
  CoreLogMark mark;
  std::atomic<int> started{0};
  std::thread first([&] {
    started = 1;
    EXPECT_EQ(r.helper.OpenVpn().message(), "");
  });
  // Waits until the thread has the lock; otherwise this thread's open could go first and the
  // overlap would be left to chance.
  ASSERT_TRUE(eventually([&] { return r.helper.sessionHolder() == "open"; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.helper.OpenVpn().message(), "");
  first.join();
  const std::string log = mark.since();
  const auto ser = linesWith(log, "[vpn375-open-serialized]");
  ASSERT_EQ(ser.size(), 1u) << log;
  EXPECT_NE(ser[0].find(" after=open"), std::string::npos) << ser[0];
  // A close during a slow open waits for it and names the session the open left.
  std::thread opener([&] { EXPECT_EQ(r.helper.OpenVpn().message(), ""); });
  // The first two opens armed one session each, so a third armed line shows that the opener holds
  // the lock and is inside its open.
  ASSERT_TRUE(eventually([&] { return linesWith(mark.since(), "vpn375-sub-armed").size() == 3; }));
  EXPECT_EQ(r.helper.CloseVpn().message(), "");
  opener.join();
  const auto closeSer = linesWith(mark.since(), "[vpn375-close-serialized]");
  ASSERT_EQ(closeSer.size(), 1u) << mark.since();
  const auto armed = linesWith(mark.since(), "vpn375-sub-armed");
  // The 5 is the length of "sess=", which leaves the id at the end of the line. The space added in
  // the search below keeps id 1 from matching 12.
  const std::string lastId = armed.back().substr(armed.back().find("sess=") + 5);
  EXPECT_NE(closeSer[0].find("sess=" + lastId + " "), std::string::npos) << closeSer[0];
  EXPECT_NE(closeSer[0].find(" after=open"), std::string::npos) << closeSer[0];
}

// The first stream is cut after 5400 ms, long enough for the drop to be reported to the UI.
void streamDropRaisesOnce(Rig& r) {
  ASSERT_EQ(r.helper.OpenVpn().message(), "");
  ASSERT_TRUE(r.ui.waitFor([&] { return !dropEventsOf(r.ui, "[grpc-drop] log").empty(); }, 15s));
  const std::string drop = dropEventsOf(r.ui, "[grpc-drop] log");
  // rfind() from position 0 is a prefix test; the error text after err= is left open.
  EXPECT_EQ(
      drop.rfind("[grpc-drop] log 流已中斷 phase=opened（服務 5s 後斷開，sing-box 日誌停供）err=",
                 0),
      0u)
      << drop;
  // The stream comes back; the drop is reported once.
  CoreLogMark mark;
  // Searches the whole log, because the new subscription may have been written before this point.
  ASSERT_TRUE(eventually([&] { return !linesWith(coreLog(), "[vpn375-resub]").empty(); }));
  // Leaves time for a second report to arrive; the comparison with the earlier text below would
  // then fail.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(std::count(drop.begin(), drop.end(), '\n'), 1);
  EXPECT_EQ(dropEventsOf(r.ui, "[grpc-drop] log"), drop);
  ASSERT_EQ(r.helper.CloseVpn().message(), "");
}

// The first stream is cut after 800 ms, too early for a report. The helper subscribes again, which
// the log shows as n=2.
void shortStreamDropIsQuiet(Rig& r) {
  ASSERT_EQ(r.helper.OpenVpn().message(), "");
  ASSERT_TRUE(eventually([&] { return !linesWith(coreLog(), "[vpn375-resub]").empty(); }));
  const auto resub = linesWith(coreLog(), "[vpn375-resub]");
  EXPECT_NE(resub[0].find("n=2 phase=opened gapMs="), std::string::npos) << resub[0];
  EXPECT_FALSE(linesWith(coreLog(), "[vpn375-first-up] sess=").empty());
  EXPECT_FALSE(linesWith(coreLog(), " n=2 up=").empty()) << coreLog();
  // A stream that served long and ends because of a close raises nothing either.
  std::this_thread::sleep_for(5500ms);
  ASSERT_EQ(r.helper.CloseVpn().message(), "");
  std::this_thread::sleep_for(300ms);
  // The bare prefix covers drop reports of every stream, not just the log stream.
  EXPECT_EQ(dropEventsOf(r.ui, "[grpc-drop]"), "");
}

// A burst of 101 inbound lines must raise one rate alarm with n=101/s, and the urltest line sent
// with it must become one readable note.
void connrateAndUrltest(Rig& r) {
  CoreLogMark mark;
  ASSERT_EQ(r.helper.OpenVpn().message(), "");
  ASSERT_TRUE(r.ui.waitFor([&] {
    for (const auto& t : r.ui.texts("sing-box-log")) {
      if (t.rfind("[connrate] vpn278-connrate window=", 0) == 0) return true;
    }
    return false;
  }));
  std::vector<std::string> notes;
  for (const auto& t : r.ui.texts("sing-box-log")) {
    if (t.rfind("[connrate]", 0) == 0 || t.rfind("[Net]", 0) == 0) notes.push_back(t);
  }
  // The urltest note is expected first although its line comes last in the burst.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "[Net] urltest selected node-hk-02 was=node-jp-01 delta=-37ms family=tcp");
  EXPECT_NE(notes[1].find(" n=101/s"), std::string::npos) << notes[1];
  // The alarm is in the file, the urltest note is not.
  EXPECT_EQ(linesWith(mark.since(), "[connrate] vpn278-connrate").size(), 1u);
  EXPECT_TRUE(linesWith(mark.since(), "[Net] urltest").empty());
  ASSERT_EQ(r.helper.CloseVpn().message(), "");
}

// The command service starts 3600 ms late, so the session first notes that it has no subscription
// and later marks the late one.
void lateStreamAfterSubNone(Rig& r) {
  CoreLogMark mark;
  ASSERT_EQ(r.helper.OpenVpn().message(), "");
  // The first line of the late stream follows its subscription mark.
  ASSERT_TRUE(eventually([&] { return !linesWith(mark.since(), "[vpn375-first-up]").empty(); }));
  expectInOrder(mark.since(), {"[vpn375-opened-ok] sess=", "[vpn375-sub-none] sess=",
                               "[vpn375-sub-late] sess=", "[vpn375-first-up] sess="});
  ASSERT_EQ(r.helper.CloseVpn().message(), "");
  // A session stopped before its check fires (here by the next open) writes no sub-none line.
  CoreLogMark second;
  ASSERT_EQ(r.helper.OpenVpn().message(), "");
  // This second open retires the session armed just above, before its check is due.
  ASSERT_EQ(r.helper.OpenVpn().message(), "");
  // The first session was armed earlier with the same timings, so once the second one has its late
  // stream, both checks would have been due.
  ASSERT_TRUE(eventually([&] { return !linesWith(second.since(), "[vpn375-sub-late]").empty(); }));
  const auto armed = linesWith(second.since(), "vpn375-sub-armed");
  ASSERT_EQ(armed.size(), 2u);
  // Keeps "sess=" and the id up to the line's end; the space added in the checks below makes the
  // id match as a whole.
  const std::string first = armed[0].substr(armed[0].find("sess="));
  const std::string next = armed[1].substr(armed[1].find("sess="));
  const auto none = linesWith(second.since(), "[vpn375-sub-none]");
  ASSERT_EQ(none.size(), 1u) << second.since();
  EXPECT_NE(none[0].find(next + " "), std::string::npos) << none[0];
  EXPECT_EQ(none[0].find(first + " "), std::string::npos) << none[0];
  ASSERT_EQ(r.helper.CloseVpn().message(), "");
}

// Gives 102 entries: 101 inbound ones, which the alarm reports as n=101/s, and one urltest
// selection.
json inboundBurst() {
  json lines = json::array();
  for (int i = 0; i < 101; ++i) lines.push_back("@inbound");
  lines.push_back("@urltest-selected");
  return lines;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario; failures then show the name instead of raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class SessionScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(SessionScenario, Runs) {
  const Scenario& s = GetParam();
  Rig rig(s.faults.dump());
  ASSERT_TRUE(rig.helper.hasBackend());
  // Must come before run(), because OpenVpn() hands the timings to the log session when it arms
  // it.
  rig.helper.setLogSessionTimingsForTest(s.timings);
  s.run(rig);
}

const LogSessionTimings kDefault{};

std::vector<Scenario> scenarios() {
  auto f = [](const char* text) { return json::parse(text); };
  json connrate = f(
      R"({"log":{"default":false,"script":[{"afterMs":400},{"afterMs":1500,"lines":["@dns"]}]}})");
  // The burst goes into the first script entry, sent after 400 ms; the parsed text gives that
  // entry only its delay.
  connrate["log"]["script"][0]["lines"] = inboundBurst();
  return {
      {"RoundTrip", f(R"({"log":{"batchMs":100},"statusIntervalMs":100})"), kDefault, roundTrip},
      {"SlowOpenWithholdsLines",
       f(R"({"methods":{"sbox.open":{"action":"late","lateMs":1200}},"log":{"batchMs":100}})"),
       kDefault, slowOpenWithholds},
      {"FailedOpen",
       f(R"({"methods":{"sbox.open":{"fail":"configure tun interface: device unusable"}}})"),
       kDefault, failedOpen},
      {"OverlappingCallsSerialize",
       f(R"({"methods":{"sbox.open":{"action":"late","lateMs":700}},"log":{"batchMs":200}})"),
       kDefault, overlappingOpensSerialize},
      {"LongStreamDropRaisesOnce",
       f(R"({"log":{"batchMs":200,"drop":[{"call":1,"dropAfterMs":5400}]}})"), kDefault,
       streamDropRaisesOnce},
      {"ShortDropAndCloseAreQuiet",
       f(R"({"log":{"batchMs":200,"drop":[{"call":1,"dropAfterMs":800}]}})"), kDefault,
       shortStreamDropIsQuiet},
      {"ConnrateAndUrltestNotes", connrate, kDefault, connrateAndUrltest},
      {"StreamLaterThanThreeSeconds", f(R"({"command":{"startDelayMs":3600}})"), kDefault,
       lateStreamAfterSubNone},
  };
}

// The scenario names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(OpenClose, SessionScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VPNHelperFront, PlatformAndDeviceModel) {
  EXPECT_EQ(VPNHelper::Platform().first, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(VPNHelper::DeviceModel().first, "Linux Desktop (amd64)");
#elif defined(__aarch64__)
  EXPECT_EQ(VPNHelper::DeviceModel().first, "Linux Desktop (arm64)");
#endif
  // An Error converts to true when it holds a failure, so false here means success.
  EXPECT_FALSE(VPNHelper::SetObserver());
}

}  // namespace
}  // namespace qm::session
