// Core-line processing and the log session's pure pieces, on the real core log file.
#include "session/log_lines.h"

#include "session/log_session.h"
#include "session/session_test_support.h"

namespace qm::session {
namespace {

using namespace testsupport;

class Recorder final : public EventEmitter {
 public:
  void Emit(std::string_view name, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), args);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> events;
};

TEST(ConnrateState, WindowsAreJudgedByTheNextSecond) {
  struct Step {
    std::int64_t sec, n;
    bool report;
    std::int64_t count, window;
  };
  const std::vector<std::vector<Step>> cases = {
      // 101 in one second, reported by the first batch of a later second, naming its own second.
      {{100, 60, false, 0, 0},
       {100, 41, false, 0, 0},
       {105, 0, true, 101, 100},
       {106, 0, false, 0, 0}},
      // exactly 100 raises nothing
      {{200, 100, false, 0, 0}, {201, 1, false, 0, 0}},
      // the very first batch never reports, however large
      {{300, 500, false, 0, 0}},
  };
  for (const auto& steps : cases) {
    ConnrateState st;
    for (const auto& s : steps) {
      const auto t = st.tick(s.sec, s.n);
      EXPECT_EQ(t.report, s.report) << s.sec;
      EXPECT_EQ(t.count, s.count) << s.sec;
      EXPECT_EQ(t.window, s.window) << s.sec;
    }
  }
}

TEST(UrltestNote, OnlyFullSwitchLinesMatch) {
  const std::pair<const char*, const char*> cases[] = {
      {"INFO[0012] outbound/urltest[proxy]: urltest selected node-hk-02 (was node-jp-01, delta "
       "-37ms, tcp)",
       "[Net] urltest selected node-hk-02 was=node-jp-01 delta=-37ms family=tcp"},
      {"urltest selected a (was b,delta 5ms,udp)",
       "[Net] urltest selected a was=b delta=5ms family=udp"},
      {"INFO[0012] urltest selected node-hk-02 tcp", ""},
      {"INFO[0012] urltest selected node-hk-02 (was node-jp-01, tcp)", ""},
      {"INFO[0012] outbound node-hk-02 available: 40ms", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(urltestNote(line), want) << line;
}

TEST(ProcessSingboxLogLines, EventsFileAndWithheldBatches) {
  ASSERT_FALSE(logs::openSingboxLogFile());
  CoreLogMark mark;
  ConnrateState rate;
  Recorder ui;
  std::vector<std::string> burst(
      101, "INFO[0001] [1 0ms] inbound/tun[tun-in]: inbound connection from 172.19.0.1:5000");
  burst.push_back("INFO[0001] urltest selected n2 (was n1, delta 12ms, udp)");
  processSingboxLogLinesAt(ui, burst, 1000, rate);
  ASSERT_EQ(ui.events.size(), 2u);
  EXPECT_EQ(ui.events[0].second, burst);
  EXPECT_EQ(ui.events[1].second,
            std::vector<std::string>{"[Net] urltest selected n2 was=n1 delta=12ms family=udp"});

  // A withheld batch in a later second: the alarm and the lines reach the file, nothing the UI.
  FileOnlyEmitter fileOnly;
  processSingboxLogLinesAt(fileOnly, {"INFO[0002] router: started (3ms)"}, 1001, rate);
  const std::string log = mark.since();
  const auto alarm = linesWith(log, "[connrate] vpn278-connrate window=1000 n=101/s");
  ASSERT_EQ(alarm.size(), 1u) << log;
  EXPECT_EQ(linesWith(log, "inbound connection from").size(), 101u);
  EXPECT_TRUE(linesWith(log, "[Net]").empty());
  // One stamp for the whole batch: the alarm line and the batch's line share it.
  const auto started = linesWith(log, "router: started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(alarm[0].substr(0, alarm[0].find(' ')), started[0].substr(0, started[0].find(' ')));
  // The size check ran on the rotation worker.
  EXPECT_TRUE(eventually([] { return rotationChecksDone() > 0; }));

  // With the file closed: events still go out, nothing is written, no size check starts.
  logs::closeSingboxLogFile();
  const auto checks = rotationChecksDone();
  const auto size = coreLog().size();
  Recorder ui2;
  processSingboxLogLinesAt(ui2, {"INFO[0003] dns: exchanged"}, 1002, rate);
  processSingboxLogLinesAt(ui2, {}, 1002, rate);
  EXPECT_EQ(ui2.events.size(), 1u);
  EXPECT_EQ(coreLog().size(), size);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rotationChecksDone(), checks);
}

TEST(FirstUpMarker, UptimeAndCutLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"INFO[0012] router: started (3ms)",
       R"x([vpn375-first-up] sess=7 n=2 up=0012 line="INFO[0012]_router:_started_(3ms)")x"},
      {"WARN[12] no four digits here",
       R"x([vpn375-first-up] sess=7 n=2 up=na line="WARN[12]_no_four_digits_here")x"},
      {"INFO[123456] " + std::string(60, 'x'),
       R"x([vpn375-first-up] sess=7 n=2 up=123456 line="INFO[123456]_)x" + std::string(27, 'x') +
           "\""},
      {"  連線 已建立  [00042]",
       R"x([vpn375-first-up] sess=7 n=2 up=00042 line="連線_已建立_[00042]")x"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(firstUpMarker(7, 2, line), want);
}

}  // namespace
}  // namespace qm::session
