// The transport and the engine against the `sbox` stand-in as a real process over the real
// socket, with its fault-injection switches.
#include <signal.h>

#include <cstring>
#include <future>
#include <iostream>

#include "core/core_test_support.h"
#include "core/sbox_manager.h"
#include "testing/sbox_process.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;
using Standin = qm::testing::SboxProcess;
using testing::BridgeLog;
using testing::eventually;
using testing::RecordingEmitter;

using Result = std::pair<std::optional<Json>, Error>;

// A manager whose current transport is an authenticated connection to a running stand-in.
struct StandinRig {
  // Declared before `m` because the manager is built with it: members are constructed in order and
  // destroyed in reverse, so the emitter outlives the manager.
  RecordingEmitter emitter;
  std::unique_ptr<Standin> helper;
  std::unique_ptr<SboxManager> m = std::make_unique<SboxManager>(Context::background(), emitter);

  // `faults` is the JSON fault plan for the helper; empty by default. A constructor cannot use
  // ASSERT macros, so a failed start only records a failure and leaves `helper` null. Each test
  // therefore asserts `rig.helper` before going on.
  explicit StandinRig(const std::string& faults = "") {
    testing::testLogRoot();
    std::string err;
    qm::testing::SboxOptions opts;
    opts.faults = faults;
    helper = Standin::start(opts, &err);
    EXPECT_TRUE(helper) << err;
    if (helper) helper->exportEnvironment();
  }
  // The manager goes first, while the helper still runs, so ending the helper is not met by a live
  // manager as a lost pipe. The helper's output is printed after it has ended, and only for a
  // failed test.
  ~StandinRig() {
    m.reset();
    if (!helper) return;
    helper->terminate(2s);
    if (::testing::Test::HasFailure()) std::cerr << "stand-in output:\n" << helper->output();
  }
  // Dials the pipe, makes the transport current and authenticates it.
  std::shared_ptr<SboxProcess> connect() {
    // Returns null only when the dial fails; a refused key is recorded as a failure but still
    // returns the transport. The process is adopted before the request because requests go through
    // the manager's current transport. The auth request takes id 1, so a test's first own request
    // on a fresh rig has id 2.
    auto [proc, err] = newSboxProcessFromPipe(Context::background(), Standin::pipeName());
    EXPECT_FALSE(err) << err.message();
    if (!proc) return nullptr;
    m->adoptProcess(proc);
    auto [res, aerr] = m->request("sbox.auth", Json(Standin::authKey()), 10);
    EXPECT_FALSE(aerr) << aerr.message();
    return proc;
  }
  // The arguments are captured by value because the caller's copies are gone before the thread
  // finishes. The future comes from std::async, so dropping it unread blocks until the request
  // ends, at worst for its time-out.
  std::future<Result> async(std::string method, Json params, int timeout) {
    return std::async(std::launch::async, [this, method, params, timeout] {
      return m->request(method, params, timeout);
    });
  }
  void kill() { ::kill(helper->pid(), SIGKILL); }
};

// Waits for a request to be on the pipe (it has an id in the bridge log).
void waitSent(const BridgeLog& log, const std::string& method) {
  // The trailing " timeout=" picks out the send line; the line for an answered request has
  // "result=" after the method instead.
  EXPECT_TRUE(eventually([&] {
    return log.since().find("method=" + method + " timeout=") != std::string::npos;
  })) << method;
}

TEST(SboxStandin, HandshakeAndTunnelRoundTrips) {
  StandinRig rig;
  ASSERT_TRUE(rig.helper);
  // Created before connect(), because the auth line checked below is written during it.
  BridgeLog log;
  ASSERT_TRUE(rig.connect());
  const std::string profile = qm::testing::base64(R"({"log":{"level":"info"},"inbounds":[{"type":"tun","tag":"tun-in"}]})");
  const struct {
    const char* method;
    Json params;
    const char* want;
  } steps[] = {
      {"sbox.ping", Json(), "pong"},
      {"sbox.initialize", Json(), "initialized"},
      {"sbox.setProfile", Json(profile), "ok"},
      {"sbox.open", Json(""), "opened"},
      {"sbox.rebuildProfile", Json(profile), "rebuilt"},
      {"sbox.close", Json(""), "closed"},
  };
  // The steps run strictly in table order and each consumes one id: auth was 1, ping is 2, and the
  // closing step is 7.
  for (const auto& s : steps) {
    auto [res, err] = rig.m->request(s.method, s.params, 20);
    ASSERT_FALSE(err) << s.method << ": " << err.message();
    EXPECT_EQ(res, Json(s.want)) << s.method;
  }
  // The helper's own errors come back as the error, whole.
  auto [res, err] = rig.m->request("sbox.close", Json(""), 20);
  // The loop's last step already closed the tunnel, so this second close is refused. The kind
  // separates an answer with an error object from a failure of the transport.
  EXPECT_TRUE(err.is(kRpcErrorKind));
  EXPECT_NE(err.message().find("box service not initialize"), std::string::npos) << err.message();

  const auto text = log.since();
  EXPECT_NE(text.find("rpc send id=1 method=sbox.auth timeout=10s auth=redacted hex_bytes=64"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("profile=redacted base64_bytes=" + std::to_string(profile.size())),
            std::string::npos);
  // The log may state the sizes of the key and of the profile, but never their text.
  EXPECT_EQ(text.find(Standin::authKey()), std::string::npos);
  EXPECT_EQ(text.find(profile), std::string::npos);
  // Id 7 is the sixth step after auth, and 6 is the length of "closed".
  EXPECT_NE(text.find("rpc ok id=7 method=sbox.close result=string bytes=6"), std::string::npos)
      << text;
  EXPECT_EQ(rig.emitter.size(), 0u);
}

TEST(SboxStandin, WrongKeyIsRefused) {
  StandinRig rig;
  ASSERT_TRUE(rig.helper);
  auto [proc, err] = newSboxProcessFromPipe(Context::background(), Standin::pipeName());
  ASSERT_FALSE(err) << err.message();
  // Does by hand what connect() does, since connect() expects the key to be accepted. The key sent
  // here has the usual 64 characters, so its length is not what gets it refused.
  rig.m->adoptProcess(proc);
  auto [res, aerr] = rig.m->request("sbox.auth", Json(std::string(64, '0')), 10);
  EXPECT_TRUE(aerr.is(kRpcErrorKind));
  EXPECT_EQ(aerr.message(), "authentication failed");
}

TEST(SboxStandin, TimeoutThenLateAnswerIsReportedLate) {
  // Only the first ping is delayed: its answer comes after 2500 ms, while the request below gives
  // up after 1 s.
  StandinRig rig(R"({"methods":{"sbox.ping":{"call":1,"action":"late","lateMs":2500}}})");
  ASSERT_TRUE(rig.helper);
  ASSERT_TRUE(rig.connect());
  BridgeLog log;
  auto [res, err] = rig.m->request("sbox.ping", Json(), 1);
  EXPECT_EQ(err.message(), "timeout");
  EXPECT_TRUE(isRpcTimeout(err));
  // Later requests are served meanwhile; the late answer is accounted for when it comes.
  EXPECT_EQ(rig.m->request("sbox.ping", Json(), 10).first, Json("pong"));
  ASSERT_TRUE(eventually([&] {
    return log.since().find("[vpn447-late-rsp-ok] id=2 method=sbox.ping") != std::string::npos;
  })) << log.since();
  const auto text = log.since();
  const auto pos = text.find("[vpn447-late-rsp-ok] id=2 method=sbox.ping sinceSendMs=");
  // std::stol stops at the first character that is not a digit, so the rest of the log does no
  // harm. The assertion above guarantees that the marker was found, otherwise `pos` could not be
  // used. The time counts from the send, not from the time-out, hence at least 2500 and not 1500.
  const long since = std::stol(
      text.substr(pos + std::strlen("[vpn447-late-rsp-ok] id=2 method=sbox.ping sinceSendMs=")));
  EXPECT_GE(since, 2500);
  EXPECT_EQ(text.find("late-rsp-lost"), std::string::npos);
}

TEST(SboxStandin, HelperKilledFailsPendingAtOnceReportsLostAndTellsTheUi) {
  StandinRig rig(
      R"({"methods":{"sbox.initialize":{"action":"never"},"sbox.open":{"action":"never"},"sbox.close":{"action":"never"}}})");
  ASSERT_TRUE(rig.helper);
  auto proc = rig.connect();
  ASSERT_TRUE(proc);
  BridgeLog log;
  // Never answered, timed out: lost when the pipe ends.
  EXPECT_TRUE(isRpcTimeout(rig.m->request("sbox.initialize", Json(), 1).second));
  auto open = rig.async("sbox.open", Json(""), 45);
  auto close = rig.async("sbox.close", Json(""), 20);
  // The count is 2, not 3: the timed-out initialize is no longer pending. The log waits that
  // follow make sure both requests were sent before the kill.
  ASSERT_TRUE(eventually([&] { return rig.m->pendingCount(proc->serial()) == 2; }));
  waitSent(log, "sbox.open");
  waitSent(log, "sbox.close");
  rig.kill();

  // Both fail through the end of the pipe, long before their own limits of 45 s and 20 s.
  EXPECT_EQ(open.get().second.message(), "response is nil, process was closed?");
  EXPECT_EQ(close.get().second.message(), "response is nil, process was closed?");
  // Waiting for all four events makes the indexing below valid; their order is part of what is
  // checked.
  ASSERT_TRUE(eventually([&] { return rig.emitter.size() == 4; }));
  const auto ev = rig.emitter.events();
  const std::vector<std::string> names{ev[0].name, ev[1].name, ev[2].name, ev[3].name};
  EXPECT_EQ(names, (std::vector<std::string>{"status", "log", "vpn-native-drop", "vpn-status"}));
  EXPECT_EQ(ev[2].args.at(0), std::string("[native-drop] sbox pipe 已中斷 reason=") +
                                  kPipeEofReason + " pending=2 lastSampleAgeMs=-1");
  const auto text = log.since();
  EXPECT_NE(text.find("pending=2 lastSampleAgeMs=-1"), std::string::npos) << text;
  // The timed-out request, id 2 after auth, is reported separately as lost because no answer can
  // come any more.
  EXPECT_NE(text.find("[vpn447-late-rsp-lost] id=2 method=sbox.initialize sinceSendMs="),
            std::string::npos)
      << text;
  EXPECT_EQ(rig.m->getProcess(), nullptr);
}

TEST(SboxStandin, ReplacedConnectionEndsQuietly) {
  // Only the first call goes unanswered, so the same method can prove below that the second
  // connection works.
  StandinRig rig(R"({"methods":{"sbox.initialize":{"call":1,"action":"never"}}})");
  ASSERT_TRUE(rig.helper);
  auto first = rig.connect();
  ASSERT_TRUE(first);
  BridgeLog log;
  auto stuck = rig.async("sbox.initialize", Json(), 45);
  waitSent(log, "sbox.initialize");

  auto second = rig.connect();  // a new connection becomes current, the first is closed
  ASSERT_TRUE(second);
  EXPECT_EQ(stuck.get().second.message(), "response is nil, process was closed?");
  ASSERT_TRUE(eventually([&] { return log.since().find("pending=1") != std::string::npos; }))
      << log.since();
  // The end of the first connection must not clear the one that replaced it, nor send the UI any
  // event.
  EXPECT_EQ(rig.m->getProcess(), second);
  EXPECT_EQ(rig.m->request("sbox.initialize", Json(), 10).first, Json("initialized"));
  EXPECT_EQ(rig.emitter.size(), 0u);

  // The current connection's end is reported as usual.
  rig.kill();
  EXPECT_TRUE(eventually([&] { return rig.emitter.size() == 4; }));
}

TEST(SboxStandin, BadLinesAreSkippedAndAnOversizedLineEndsThePipe) {
  // With `alsoAnswer` the bad line is accompanied by the real answer, so the request succeeds only
  // if the reader skips the line and reads on. The second initialize sends an oversized line
  // instead.
  StandinRig rig(R"({"methods":{
      "sbox.ping":{"action":"garbage","alsoAnswer":true},
      "sbox.initialize":[{"call":1,"action":"numericId","alsoAnswer":true},
                         {"call":2,"action":"oversized","size":70000}]}})");
  ASSERT_TRUE(rig.helper);
  ASSERT_TRUE(rig.connect());
  BridgeLog log;
  EXPECT_EQ(rig.m->request("sbox.ping", Json(), 10).first, Json("pong"));
  EXPECT_EQ(rig.m->request("sbox.initialize", Json(), 10).first, Json("initialized"));
  EXPECT_EQ(rig.emitter.size(), 0u);
  auto text = log.since();
  EXPECT_NE(text.find("rpc recv decode failed bytes=18 err="), std::string::npos) << text;
  EXPECT_NE(text.find("rpc recv invalid id type=number"), std::string::npos) << text;

  auto [res, err] = rig.m->request("sbox.initialize", Json(), 10);
  EXPECT_EQ(err.message(), "response is nil, process was closed?");
  ASSERT_TRUE(eventually([&] { return rig.emitter.size() == 4; }));
  // Index 2 is the "vpn-native-drop" event, whose text carries the reason for the end of the pipe.
  EXPECT_NE(rig.emitter.events()[2].args.at(0).find("reason=pipe line too long"),
            std::string::npos);
  EXPECT_NE(log.since().find("pipe scanner error: pipe line too long"), std::string::npos);
}

}  // namespace
}  // namespace qm::core
