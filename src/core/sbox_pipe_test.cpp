// The transport and the engine against a pipe whose helper end the test drives.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>

#include "base/text.h"
#include "core/core_test_support.h"
#include "core/sbox_manager.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;
using testing::BridgeLog;
using testing::eventually;
using testing::FakeHelperPipe;
using testing::PeerEnd;
using testing::RecordingEmitter;

// The result is pasted in as raw JSON text, so a string result needs its own quotes: "\"ok\""
// gives the string ok. The line feed at the end makes it one complete pipe line; the id is quoted
// because the engine matches string ids only.
std::string okLine(const std::string& id, const std::string& resultJson = "\"ok\"") {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","result":)" + resultJson + "}\n";
}

// Throws when the line is not JSON or has no string id, so a test stops there instead of answering
// a wrong request.
std::string idOf(const std::string& requestLine) {
  return Json::parse(requestLine).at("id").get<std::string>();
}

// A manager connected to a pipe the test serves.
struct Rig {
  // Declared before m, which keeps a pointer to it. Members are destroyed in reverse order, so the
  // manager's destructor joins its dispatchers while the emitter still exists.
  RecordingEmitter emitter;
  FakeHelperPipe pipe;
  std::unique_ptr<SboxManager> m = std::make_unique<SboxManager>(Context::background(), emitter);
  std::shared_ptr<SboxProcess> proc;
  std::unique_ptr<PeerEnd> peer;

  Rig() { connect(); }
  // A separate void method because a fatal gtest assertion returns from its function and cannot
  // stand in a constructor. It may be called again to replace the current transport; a test that
  // still needs the earlier helper end must first move it out of peer, since the assignment below
  // drops it.
  void connect() {
    auto [p, err] = newSboxProcessFromPipe(Context::background(), pipe.name());
    ASSERT_FALSE(err) << err.message();
    peer = pipe.accept();
    proc = p;
    m->adoptProcess(p);
  }
  // The task holds copies of the arguments but uses this Rig by pointer, so the Rig must outlive
  // it. A future from std::async also waits in its destructor, so a test that leaves early still
  // waits for its request to end.
  std::future<std::pair<std::optional<Json>, Error>> requestAsync(std::string method, Json params,
                                                                  int timeout) {
    return std::async(std::launch::async, [this, method, params, timeout] {
      return m->request(method, params, timeout);
    });
  }
  // Gives the next line in pipe order, which with several requests in flight need not be the order
  // in which the test started them.
  std::string nextRequest() {
    std::string line;
    EXPECT_TRUE(peer->readLine(line));
    return line;
  }
};

// Answers are matched to callers by id, not by order of arrival. The two tasks race for the ids,
// so the test checks them as a set and never assumes which request got "1".
TEST(SboxPipe, ConcurrentRequestsGetConsecutiveIdsAndAnswersInAnyOrder) {
  Rig rig;
  auto a = rig.requestAsync("sbox.ping", Json(), 10);
  auto b = rig.requestAsync("sbox.initialize", Json(), 10);
  const std::string l1 = rig.nextRequest(), l2 = rig.nextRequest();
  const std::set<std::string> ids{idOf(l1), idOf(l2)};
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));
  // Answer in the opposite order; each answer names its method so callers can be told apart.
  for (const auto& l : {l2, l1}) {
    const auto req = Json::parse(l);
    // The method name comes back as the result; dump() adds the quotes that make it valid JSON.
    rig.peer->write(okLine(req["id"], Json(req["method"]).dump()));
  }
  auto [ra, ea] = a.get();
  auto [rb, eb] = b.get();
  ASSERT_FALSE(ea) << ea.message();
  ASSERT_FALSE(eb) << eb.message();
  EXPECT_EQ(*ra, "sbox.ping");
  EXPECT_EQ(*rb, "sbox.initialize");
  EXPECT_EQ(rig.emitter.size(), 0u);
}

TEST(SboxPipe, MaxLineAndCrlfAreDeliveredAndAnOversizedLineEndsTheReadSide) {
  Rig rig;
  BridgeLog log;
  // A response line of exactly 65,535 bytes before its line feed.
  auto a = rig.requestAsync("sbox.ping", Json(), 10);
  std::string id = idOf(rig.nextRequest());
  std::string head = R"({"id":")" + id + R"(","result":")";
  // Fills the line up to the limit; the 2 stands for the closing quote and brace. With id "1" the
  // head has 20 bytes, so 65,535 - 20 - 2 = 65,513 letters are added.
  std::string line = head + std::string(kMaxPipeLine - head.size() - 2, 'r') + "\"}";
  ASSERT_EQ(line.size(), kMaxPipeLine);
  rig.peer->write(line + "\n");
  auto [ra, ea] = a.get();
  ASSERT_FALSE(ea) << ea.message();
  EXPECT_EQ(ra->get<std::string>().size(), kMaxPipeLine - head.size() - 2);

  // CRLF line ending.
  auto b = rig.requestAsync("sbox.ping", Json(), 10);
  id = idOf(rig.nextRequest());
  rig.peer->write(R"({"id":")" + id + R"(","result":1})" + "\r\n");
  EXPECT_FALSE(b.get().second);

  // One byte more ends the read side: the pending request fails at once with the read error
  // as the reason.
  auto c = rig.requestAsync("sbox.ping", Json(), 30);
  id = idOf(rig.nextRequest());
  // The line feed does not count towards the limit, so this line is over it by exactly one byte.
  rig.peer->write(std::string(kMaxPipeLine + 1, 'z') + "\n");
  auto [rc, ec] = c.get();
  EXPECT_EQ(ec.message(), "response is nil, process was closed?");
  // The caller can wake before the UI has been told, so the test waits for the four end-of-pipe
  // events before it looks at the slot, the log and the event list.
  ASSERT_TRUE(eventually([&] { return rig.emitter.size() == 4; }));
  EXPECT_EQ(rig.m->getProcess(), nullptr);
  const auto text = log.since();
  EXPECT_NE(text.find("pipe scanner error: pipe line too long"), std::string::npos) << text;
  EXPECT_NE(text.find("process read loop finished reason=\"pipe line too long"), std::string::npos);
  // Index 2 is the vpn-native-drop event, which carries the reason as part of its text.
  EXPECT_NE(rig.emitter.events()[2].args[0].find("reason=pipe line too long"), std::string::npos);
}

TEST(SboxPipe, UnterminatedLastLineIsDeliveredBeforeTheEnd) {
  Rig rig;
  auto a = rig.requestAsync("sbox.ping", Json(), 10);
  const std::string id = idOf(rig.nextRequest());
  std::string resp = okLine(id, "\"last\"");
  resp.pop_back();  // no line feed
  rig.peer->write(resp);
  rig.peer->close();
  auto [r, e] = a.get();
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(*r, "last");
  // The delivered answer does not hide the end of the pipe: the four closing events still follow.
  ASSERT_TRUE(eventually([&] { return rig.emitter.size() == 4; }));
}

// Each bad line goes out while a request is waiting, so the test also shows that none of them
// answers or fails that request.
TEST(SboxPipe, BadLinesAreLoggedAndSkippedWithThePipeKeptOpen) {
  Rig rig;
  BridgeLog log;
  auto a = rig.requestAsync("sbox.ping", Json(), 10);
  const std::string id = idOf(rig.nextRequest());
  // These 8 bytes are what the log reports as bytes=8.
  rig.peer->write("not json\n");
  rig.peer->write("   \t\n\n");
  // The id stands here without quotes, so it is a JSON number. It has the digits of the waiting
  // request's id and still must not answer it.
  rig.peer->write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"numeric"})" + "\n");
  rig.peer->write(std::string(R"({"jsonrpc":"2.0","result":"no id"})") + "\n");
  // Inside the raw string \n is a JSON escape, not the end of the line. Only the decoded id holds
  // a line feed, which the log must show as a space: "999 forged".
  rig.peer->write(std::string(R"({"jsonrpc":"2.0","id":"999\nforged","result":"unknown"})") + "\n");
  // This one is valid JSON and names the waiting request, id "1" on a fresh manager, but its error
  // is not an object. It counts as the second decode failure and the request goes on waiting.
  rig.peer->write(std::string(R"({"id":"1","error":"not an object"})") + "\n");
  rig.peer->write(okLine(id, "\"right\""));
  // A second answer for the same id must not replace the first: the caller still gets "right".
  rig.peer->write(okLine(id, "\"duplicate\""));
  auto [r, e] = a.get();
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(*r, "right");

  // The pipe is still usable.
  auto b = rig.requestAsync("sbox.ping", Json(), 10);
  const std::string id2 = idOf(rig.nextRequest());
  rig.peer->write(okLine(id2));
  // Lines are handled in pipe order, so this answer also shows that the lines before it are done
  // and their log entries can be checked.
  EXPECT_FALSE(b.get().second);
  EXPECT_EQ(rig.m->getProcess(), rig.proc);
  EXPECT_EQ(rig.emitter.size(), 0u);

  const auto text = log.since();
  for (const char* want :
       {"rpc recv decode failed bytes=8 err=",
        "line received failed: received line json unmarshal failed: ",
        "rpc recv invalid id type=number",
        "line received failed: txid not valid string type number", "rpc recv invalid id type=null",
        "rpc recv stale response ignored id=999 forged"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // The white-space line leaves no trace: exactly the decode failures of the two bad lines.
  std::size_t n = 0;
  for (auto pos = text.find("rpc recv decode failed"); pos != std::string::npos;
       pos = text.find("rpc recv decode failed", pos + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u) << text;
}

// A timed-out request leaves a record behind that is good for one late answer. The first late line
// uses it up and is reported with method and age; the next one with that id finds nothing and is
// logged as stale.
TEST(SboxPipe, TimeoutThenLateResponseIsReportedLateThenStale) {
  Rig rig;
  BridgeLog log;
  auto a = rig.requestAsync("sbox.initialize", Json(), 1);
  const std::string id = idOf(rig.nextRequest());
  auto [r, e] = a.get();
  EXPECT_TRUE(isRpcTimeout(e));
  EXPECT_EQ(e.message(), "timeout");
  // Sent only after the caller has its time-out, so neither line can still count as a timely
  // answer.
  rig.peer->write(okLine(id));
  rig.peer->write(okLine(id));
  // A second request proves both lines were processed (responses are handled in pipe order).
  auto b = rig.requestAsync("sbox.ping", Json(), 10);
  rig.peer->write(okLine(idOf(rig.nextRequest())));
  EXPECT_FALSE(b.get().second);

  // A time-out below one second (tests shorten the product's time-outs this way).
  auto c = std::async(std::launch::async,
                      [&] { return rig.m->requestWithin("sbox.open", Json(""), 200ms); });
  const std::string idc = idOf(rig.nextRequest());
  EXPECT_TRUE(isRpcTimeout(c.get().second));
  // The \n in this message is a JSON escape that decodes to a real line feed, followed by text
  // that looks like a log entry of its own. The checks below expect it flattened to a space.
  rig.peer->write(R"({"id":")" + idc +
                  R"(","error":{"code":1,"message":"configure tun interface\n[ERROR] x"}})" + "\n");
  auto d = rig.requestAsync("sbox.ping", Json(), 10);
  rig.peer->write(okLine(idOf(rig.nextRequest())));
  EXPECT_FALSE(d.get().second);

  const auto text = log.since();
  EXPECT_NE(text.find("rpc timeout id=" + id + " method=sbox.initialize timeout=1s"),
            std::string::npos)
      << text;
  // Matches only the first digit of the age: after a time-out of 1 s the value is expected to be
  // 1000 to 1999, for example 1004.
  EXPECT_NE(text.find("[vpn447-late-rsp-ok] id=" + id + " method=sbox.initialize sinceSendMs=1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("rpc recv stale response ignored id=" + id), std::string::npos) << text;
  EXPECT_NE(text.find("[vpn447-late-rsp-err] id=" + idc + " method=sbox.open sinceSendMs="),
            std::string::npos)
      << text;
  // A request is reported lost only if its transport ends before the late answer comes; here both
  // answers came and the pipe stayed open.
  EXPECT_EQ(text.find("late-rsp-lost"), std::string::npos);
  // Text from the helper never starts a line of its own in the log.
  EXPECT_NE(text.find("error_message=configure tun interface [ERROR] x"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n[ERROR]"), std::string::npos) << text;
  EXPECT_EQ(rig.emitter.size(), 0u);
}

// Separates the two kinds of unfinished request at the end of a pipe: those still waiting are
// woken with an error and counted as pending, while the one that had timed out is only logged as
// lost.
TEST(SboxPipe, HelperGoneWithTwoWaitingFailsBothAndTellsTheUiInOrder) {
  Rig rig;
  BridgeLog log;
  // One request timed out without answer, two still waiting.
  auto t = rig.requestAsync("sbox.setProfile", Json("cHJvZmlsZQ=="), 1);
  const std::string lostId = idOf(rig.nextRequest());
  EXPECT_TRUE(isRpcTimeout(t.get().second));
  auto a = rig.requestAsync("sbox.open", Json(""), 45);
  auto b = rig.requestAsync("sbox.close", Json(""), 20);
  rig.nextRequest();
  rig.nextRequest();
  // Both requests must be registered before the helper goes, or the pending=2 expected below could
  // come out smaller.
  ASSERT_TRUE(eventually([&] { return rig.m->pendingCount(rig.proc->serial()) == 2; }));
  rig.peer->close();

  EXPECT_EQ(a.get().second.message(), "response is nil, process was closed?");
  EXPECT_EQ(b.get().second.message(), "response is nil, process was closed?");
  ASSERT_TRUE(eventually([&] { return rig.emitter.size() == 4; }));
  const auto ev = rig.emitter.events();
  EXPECT_EQ(ev[0].name, "status");
  EXPECT_EQ(ev[0].args, std::vector<std::string>{"permission ungranted"});
  EXPECT_EQ(ev[1].name, "log");
  EXPECT_EQ(ev[1].args, std::vector<std::string>{"sbox process disconnected"});
  EXPECT_EQ(ev[2].name, "vpn-native-drop");
  // pending counts a and b but not the timed-out request. The sample age is -1 because this test
  // sets no source for it.
  EXPECT_EQ(ev[2].args,
            std::vector<std::string>{std::string("[native-drop] sbox pipe 已中斷 reason=") +
                                     kPipeEofReason + " pending=2 lastSampleAgeMs=-1"});
  EXPECT_EQ(ev[3].name, "vpn-status");
  EXPECT_EQ(ev[3].args, std::vector<std::string>{"disconnected"});
  EXPECT_EQ(rig.m->getProcess(), nullptr);

  const auto text = log.since();
  // The log shows the reason in quotes, while the UI event above carries the same text without
  // them.
  EXPECT_NE(text.find("process read loop finished reason=" + qm::quote(kPipeEofReason) +
                      " pending=2 lastSampleAgeMs=-1"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("[vpn447-late-rsp-lost] id=" + lostId + " method=sbox.setProfile sinceSendMs="),
      std::string::npos)
      << text;
  // The slot is empty now: requests fail at once.
  EXPECT_EQ(rig.m->request("sbox.ping", Json(), 10).second.message(),
            "json rpc server process not initialized");
}

TEST(SboxPipe, HelperGoneWithOurLineUnreadIsTheEndOfThePipeToo) {
  Rig rig;
  auto a = rig.requestAsync("sbox.open", Json(""), 45);
  // The request sits unread in the helper's end when it goes: Linux resets the connection.
  char c;
  // MSG_PEEK leaves the byte in the queue, which is the point: data must still be unread at the
  // close for Linux to report a reset instead of a plain end. MSG_DONTWAIT lets each try return at
  // once, so that eventually can repeat it.
  ASSERT_TRUE(eventually(
      [&] { return ::recv(rig.peer->socket().fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1; }));
  rig.peer->close();
  EXPECT_EQ(a.get().second.message(), "response is nil, process was closed?");
  ASSERT_TRUE(eventually([&] { return rig.emitter.size() == 4; }));
  // The reset must be reported with the same reason as an ordinary end of the pipe, not as a read
  // error.
  EXPECT_EQ(rig.emitter.events()[2].args.at(0),
            std::string("[native-drop] sbox pipe 已中斷 reason=") + kPipeEofReason +
                " pending=1 lastSampleAgeMs=-1");
}

TEST(SboxPipe, ReplacedTransportEndsQuietlyAndFailsOnlyItsOwnRequests) {
  Rig rig;
  // A fixed age makes the value in the log line predictable.
  rig.m->setStatusSampleAge([] { return std::int64_t{1234}; });
  BridgeLog log;
  auto old = rig.proc;
  // Moved out so that connect() does not drop the old helper end; the old transport then ends
  // because it was replaced, not because its peer went away.
  auto oldPeer = std::move(rig.peer);
  auto a = rig.requestAsync("sbox.auth", Json(std::string(64, 'f')), 30);
  // Reads from oldPeer directly, since rig.peer is null after the move and nextRequest would use
  // it.
  const std::string oldId = idOf([&] {
    std::string l;
    EXPECT_TRUE(oldPeer->readLine(l));
    return l;
  }());

  // A new connection becomes current; the old one is closed and ends on its own.
  rig.connect();
  EXPECT_EQ(a.get().second.message(), "response is nil, process was closed?");
  // The old transport ends on its own dispatcher task, so its closing log line may come after
  // connect() has returned.
  EXPECT_TRUE(eventually(
      [&] { return log.since().find("process read loop finished") != std::string::npos; }));
  EXPECT_EQ(rig.m->getProcess(), rig.proc);
  EXPECT_NE(rig.proc, old);
  EXPECT_TRUE(old->context().done());
  EXPECT_EQ(old->Write("x\n").second.message(), "process is done");

  // The new transport works and is undisturbed; a response to its request arriving on the old
  // pipe would answer nothing.
  auto b = rig.requestAsync("sbox.ping", Json(), 10);
  const std::string newId = idOf(rig.nextRequest());
  // Plays a line arriving on the old transport, whose read loop has already finished, so the
  // direct call does not compete with it. The id belongs to a request on the new transport: the
  // line is ignored without an error and the request keeps waiting for its real answer.
  EXPECT_FALSE(rig.m->lineReceived(*old, okLine(newId, "\"from the old pipe\"")));
  rig.peer->write(okLine(newId, "\"from the new pipe\""));
  auto [r, e] = b.get();
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(*r, "from the new pipe");
  EXPECT_EQ(rig.emitter.size(), 0u)
      << "a replaced transport must not tell the UI the helper is gone";
  const auto text = log.since();
  // The one pending request is the sbox.auth call, the only one written on the old transport.
  EXPECT_NE(text.find("pending=1 lastSampleAgeMs=1234"), std::string::npos) << text;
  EXPECT_NE(text.find("rpc recv stale response ignored id=" + newId), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(64, 'f')), std::string::npos)
      << "the auth key must never be logged";
  EXPECT_NE(text.find("auth=redacted hex_bytes=64"), std::string::npos);

  // The current transport still ends loudly.
  rig.peer->close();
  EXPECT_TRUE(eventually([&] { return rig.emitter.size() == 4; }));
}

// The caller gets the helper's message in full, while the log keeps its first 128 characters and
// marks the cut. The profile is logged by its length alone.
TEST(SboxPipe, HelperErrorsReachTheCallerWholeAndTheLogCut) {
  Rig rig;
  BridgeLog log;
  const std::string profile(5000, 'P');
  auto a = rig.requestAsync("sbox.setProfile", Json(profile), 10);
  const std::string id = idOf(rig.nextRequest());
  const std::string msg(300, 'E');
  rig.peer->write(R"({"id":")" + id + R"(","error":{"code":-32001,"message":")" + msg + "\"}}\n");
  auto [r, e] = a.get();
  EXPECT_FALSE(r);
  EXPECT_TRUE(e.is(kRpcErrorKind));
  EXPECT_EQ(e.message(), msg);
  const auto text = log.since();
  EXPECT_NE(text.find("rpc send id=" + id +
                      " method=sbox.setProfile timeout=10s profile=redacted base64_bytes=5000"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("rpc error id=" + id + " method=sbox.setProfile code=-32001 message=" +
                      std::string(128, 'E') + "...(truncated)\n"),
            std::string::npos)
      << text;
  // A run of 129 letters anywhere in the log would mean the message was cut too late or logged a
  // second time in full.
  EXPECT_EQ(text.find(std::string(129, 'E')), std::string::npos);
  EXPECT_EQ(text.find(std::string(200, 'P')), std::string::npos)
      << "the profile must never be logged";
}

TEST(SboxPipe, NoTransportAndClosedTransportRefuseAtOnce) {
  RecordingEmitter emitter;
  SboxManager m(Context::background(), emitter);
  EXPECT_EQ(m.request("sbox.ping", Json(), 10).second.message(),
            "json rpc server process not initialized");

  // Nothing listens on this fresh name, so the dial itself must fail, and with the not-found kind.
  auto [p, err] = newSboxProcessFromPipe(Context::background(), testing::uniquePipeName("nobody"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("dial pipe failed ", 0), 0u) << err.message();
  EXPECT_TRUE(err.is(platform::kLocalSocketNotFound));

  // Writes to a pipe whose helper went away fail without SIGPIPE.
  FakeHelperPipe pipe;
  auto [proc, perr] = newSboxProcessFromPipe(Context::background(), pipe.name());
  ASSERT_FALSE(perr);
  pipe.accept()->close();
  Error werr;
  // Early writes may still succeed before the close is noticed, so the loop goes on until the
  // first error, for at most 100 lines. A SIGPIPE would end the whole test program here.
  for (int i = 0; i < 100 && !werr; ++i) werr = proc->Write(std::string(4096, 'w') + "\n").second;
  EXPECT_TRUE(werr);
}

// Each writer fills its lines with its own letter, so a line with two letters or a wrong length
// shows that two writes were mixed.
TEST(SboxPipe, ConcurrentWritersNeverInterleaveLines) {
  FakeHelperPipe pipe;
  auto [proc, err] = newSboxProcessFromPipe(Context::background(), pipe.name());
  ASSERT_FALSE(err);
  auto peer = pipe.accept();
  constexpr int kWriters = 6, kLines = 40;
  constexpr std::size_t kLen = 60000;  // several socket buffers' worth in flight at once
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads already run.
    writers.emplace_back([&, w] {
      const std::string line = std::string(kLen, static_cast<char>('a' + w)) + "\n";
      for (int i = 0; i < kLines; ++i) {
        if (proc->Write(line).second) return;
      }
    });
  }
  // Read raw bytes (mixed lines may be longer than the line limit) up to the last line feed.
  std::string all, buf(1 << 16, '\0');
  // Each written line holds exactly one line feed, so 6 * 40 = 240 of them mean that everything
  // has arrived, even if lines were mixed.
  for (std::size_t lfs = 0; lfs < kWriters * kLines;) {
    auto [n, rerr] = peer->socket().read(buf.data(), buf.size());
    ASSERT_FALSE(rerr);
    ASSERT_GT(n, 0u);
    all.append(buf.data(), n);
    lfs += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  int mixed = 0;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t lf = all.find('\n', start);
    const std::string_view line(all.data() + start, lf - start);
    // The length is compared first, so line[0] is not read when the line is empty.
    if (line.size() != kLen || line.find_first_not_of(line[0]) != std::string_view::npos) ++mixed;
    start = lf + 1;
  }
  EXPECT_EQ(mixed, 0) << "lines mixed";
}

// Callers whose time-outs run out while the read task hands their answers over: every request
// ends one way only (answered, or timed out and reported late exactly once), none stays pending,
// and each answered request's lines stand in order in the bridge log.
TEST(SboxPipe, TimeOutsRacingTheirAnswersEndEachRequestOnce) {
  Rig rig;
  BridgeLog log;
  constexpr int kCallers = 4, kEach = 40, kTotal = kCallers * kEach;
  // The helper answers every request, after pauses around the callers' time-out.
  std::jthread helper([&] {
    std::string line;
    for (int n = 0; n < kTotal && rig.peer->readLine(line); ++n) {
      // Pauses before every fourth answer for less than 3 ms: n = 4 gives 1588 µs and n = 8 gives
      // 3176 % 3000 = 176 µs. The callers wait 1 to 6 ms, so some answers come close to a
      // time-out.
      if (n % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds((n * 397) % 3000));
      rig.peer->write(okLine(idOf(line)));
    }
  });
  std::mutex mu;
  std::vector<std::string> answered, timedOut;
  {
    // The end of this block joins the callers, so the two lists are complete and can be read
    // without the lock afterwards.
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          // A name used once, such as "m2-17", lets the checks find the request's id in the log
          // later.
          const std::string method = "m" + std::to_string(c) + "-" + std::to_string(i);
          auto [r, e] = rig.m->requestWithin(method, Json(), std::chrono::milliseconds(1 + i % 6));
          std::lock_guard lk(mu);
          if (!e) {
            EXPECT_EQ(*r, "ok");
            answered.push_back(method);
          } else {
            EXPECT_TRUE(isRpcTimeout(e)) << e.message();
            timedOut.push_back(method);
          }
        }
      });
    }
  }
  // The helper stops after 160 lines, one per request whether or not it timed out. It must be done
  // before the test reads the next request itself, or both would read from the same pipe end.
  helper.join();
  // Answers are handled in pipe order: once this one is back, all before it were handled.
  auto last = rig.requestAsync("sbox.ping", Json(), 10);
  rig.peer->write(okLine(idOf(rig.nextRequest())));
  ASSERT_FALSE(last.get().second);
  EXPECT_EQ(answered.size() + timedOut.size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(rig.m->pendingCount(rig.proc->serial()), 0u);

  const std::string text = log.since();
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  const auto idFor = [&](const std::string& method) {
    // The space at the end keeps "m0-1" from also matching "m0-10".
    const std::regex sent("rpc send id=(\\d+) method=" + method + " ");
    std::smatch m;
    return std::regex_search(text, m, sent) ? m[1].str() : std::string();
  };
  for (const auto& method : answered) {
    const std::string id = idFor(method);
    ASSERT_FALSE(id.empty()) << method;
    const auto sent = text.find("rpc send id=" + id + " method=" + method + " ");
    const auto recv = text.find(" id=" + id + " result=string");
    const auto ok = text.find("rpc ok id=" + id + " method=" + method + " ");
    // npos is the largest size_t, so a missing sent or received line fails one of the comparisons
    // by itself; only a missing ok line needs its own check.
    EXPECT_TRUE(sent < recv && recv < ok && ok != std::string::npos) << method << "\n" << text;
    // sinceSendMs stands in the late-answer lines, so a match would mean that an answered request
    // was also reported as late.
    EXPECT_EQ(count("method=" + method + " sinceSendMs="), 0u) << method;
  }
  for (const auto& method : timedOut) {
    const std::string id = idFor(method);
    EXPECT_EQ(count("rpc timeout id=" + id + " method=" + method + " "), 1u) << method;
    // The helper answers every request and the pipe stays open, so each timed-out one must get its
    // late answer, and only once.
    EXPECT_EQ(count("[vpn447-late-rsp-ok] id=" + id + " method=" + method + " "), 1u)
        << method << "\n"
        << text;
  }
  EXPECT_EQ(count("response dropped"), 0u);
  EXPECT_EQ(count("stale response ignored"), 0u);
}

TEST(SboxPipe, ServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the pipe as another user";
  const std::string name = testing::uniquePipeName("squatter");
  // Tells the parent that the child is listening; a dial before that would fail as not found and
  // test nothing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. The child leaves with _exit so that it does not run the test program's exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto [l, lerr] = platform::LocalListener::listen(localSocketName(name));
    if (lerr) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    auto [s, aerr] = l.accept(std::chrono::seconds(10));
    char c;
    // Keeps the connection open until the parent's side closes it, so the server is still there
    // while its user is checked.
    if (s.valid()) (void)s.read(&c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto [proc, err] = newSboxProcessFromPipe(Context::background(), name);
  EXPECT_FALSE(proc);
  ASSERT_TRUE(err);
  // The error kind matters as well as the text: connectToPipe ends its dialling at once on this
  // kind.
  EXPECT_TRUE(err.is(kPipeHeldByOtherUser));
  EXPECT_NE(err.message().find("dial pipe failed pipe server is not trusted: uid=65534"),
            std::string::npos)
      << err.message();
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace qm::core
