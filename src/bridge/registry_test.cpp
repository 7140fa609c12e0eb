/*
 * Runs the operation table and its asynchronous runner against small lambdas whose answers are
 * known in advance. The table tests call operations directly with parsed JSON and compare the
 * failed flag, the exact error text, the encoded value and the generated descriptions. The gate
 * and runner tests control timing with promises and shared futures: a call blocks until the test
 * sets the promise, so the test fixes the order of events and the 30-second waits serve only as
 * hang guards.
 */
#include "bridge/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "bridge/call_runner.h"

namespace qm::bridge {
namespace {

using namespace std::chrono_literals;

// The TypeScript description is plain text beside the fields, so a field added here must also go
// into tsFields and to_json. The bindings test expects the semicolon-separated list to come out as
// one line per field.
struct Info {
  std::string version;
  std::string deviceId;
  static constexpr const char* tsName = "ClientInfo";
  static constexpr const char* tsFields = "version: string; deviceId: string";
};
// Ordered: the UI sees the keys in the record's own order.
void to_json(OrderedJson& j, const Info& i) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array of arrays.
  j = OrderedJson{{"version", i.version}, {"deviceId", i.deviceId}};
}

// Binds one operation for each shape of signature the tests need: plain values, Error alone, a
// value with an Error, void, a struct, a throwing body and text that is not UTF-8. Echo has to
// stay the first VPNHelper binding, because the manifest test expects it at index 0.
Registry sample() {
  Registry r;
  r.declareObject("App");
  r.bind("VPNHelper", "Echo",
         std::function<std::string(std::string)>([](std::string s) { return s; }));
  // The port is a plain int while the result is 64-bit, so the table below can send an integer
  // that is valid JSON but too large for the parameter.
  r.bind("VPNHelper", "Latency",
         std::function<std::int64_t(std::string, int)>(
             [](std::string, int port) { return static_cast<std::int64_t>(port) * 2; }));
  // A default-constructed Error means success, so true succeeds and false yields the message.
  r.bind("VPNHelper", "Flag", std::function<Error(bool)>([](bool on) {
           return on ? Error() : Error("rebuild profile failed: empty profile");
         }));
  // The pair carries an empty string next to the error; the caller must get the error, not the
  // empty value.
  r.bind("VPNHelper", "Read", std::function<std::pair<std::string, Error>()>([] {
           return std::pair<std::string, Error>{"", Error("open singbox.log: no such file")};
         }));
  r.bind("VPNHelper", "Emit",
         std::function<void(std::string, std::vector<std::string>)>(
             [](std::string, std::vector<std::string>) {}));
  // The 64-bit parameter accepts -9007199254740991, which would not fit the int that Latency
  // takes.
  r.bind("VPNHelper", "Stop",
         std::function<void(std::string, std::int64_t)>([](std::string, std::int64_t) {}));
  r.bind("VPNHelper", "Throws",
         std::function<std::string()>([]() -> std::string { throw std::runtime_error("boom"); }));
  // The byte 0xff cannot occur in UTF-8, so this result has to be repaired before it can be
  // written as JSON.
  r.bind("VPNHelper", "Bytes", std::function<std::string()>([] { return std::string("ok\xff"); }));
  r.bind("App", "GetClientInfo", std::function<Info()>([] { return Info{"2.0.153", "abc"}; }));
  return r;
}

TEST(Registry, DecodesArgumentsAndRejectsWrongCountOrType) {
  Registry r = sample();
  // The messages count arguments from 1. For integers the value matters, not the spelling: 443.0
  // passes and 1.5 does not. 4294967296 is 2^32, one of the integers a 32-bit int cannot hold, so
  // it is reported as out of range; 1e300 gets the same "expected integer" text as 1.5.
  struct Case {
    const char* op;
    const char* args;
    const char* error;  // "" when the call succeeds
  } cases[] = {
      {"Echo", R"(["hi"])", ""},
      {"Echo", R"([])", "VPNHelper.Echo: expected 1 argument, got 0"},
      {"Echo", R"(["a","b"])", "VPNHelper.Echo: expected 1 argument, got 2"},
      {"Echo", R"([42])", "VPNHelper.Echo: argument 1: expected string, got integer"},
      {"Echo", R"([null])", "VPNHelper.Echo: argument 1: expected string, got null"},
      {"Echo", R"({"0":"x"})", "VPNHelper.Echo: arguments must be a list"},
      {"Echo", R"("hi")", "VPNHelper.Echo: arguments must be a list"},
      {"Read", "null", "VPNHelper.Read: arguments must be a list"},
      {"Latency", R"(["n", 443])", ""},
      {"Latency", R"(["n", 443.0])", ""},
      {"Latency", R"(["n", 1.5])", "VPNHelper.Latency: argument 2: expected integer, got number"},
      {"Latency", R"(["n", 4294967296])", "VPNHelper.Latency: argument 2: integer out of range"},
      {"Latency", R"(["n", "443"])", "VPNHelper.Latency: argument 2: expected integer, got string"},
      {"Latency", R"([1, 443])", "VPNHelper.Latency: argument 1: expected string, got integer"},
      {"Flag", R"([1])", "VPNHelper.Flag: argument 1: expected boolean, got integer"},
      {"Emit", R"(["x", ["a", 1]])",
       "VPNHelper.Emit: argument 2: expected array of strings, got array"},
      {"Emit", R"(["x", "a"])",
       "VPNHelper.Emit: argument 2: expected array of strings, got string"},
      {"Emit", R"(["x", []])", ""},
      {"Stop", R"(["x", -9007199254740991])", ""},
      {"Stop", R"(["x", 1e300])", "VPNHelper.Stop: argument 2: expected integer, got number"},
      {"Nope", R"([])", "unknown operation VPNHelper.Nope"},
  };
  for (const auto& c : cases) {
    CallResult res = r.call("VPNHelper", c.op, Json::parse(c.args));
    // The expected flag is derived from the message: a row with an empty text must succeed, and
    // the next check then also requires the error to be empty.
    EXPECT_EQ(res.failed, *c.error != '\0') << c.op << " " << c.args;
    EXPECT_EQ(res.error, c.error) << c.op << " " << c.args;
  }
}

TEST(Registry, EncodesResultsAndErrors) {
  Registry r = sample();
  EXPECT_EQ(r.call("VPNHelper", "Echo", Json::parse(R"(["héllo"])")).value, "héllo");
  EXPECT_EQ(r.call("VPNHelper", "Latency", Json::parse(R"(["n", 21])")).value, 42);
  // Compared as dumped text because the order of the keys is part of what is tested: version comes
  // before deviceId, although sorting would reverse them.
  EXPECT_EQ(r.call("App", "GetClientInfo", Json::array()).value.dump(),
            R"({"version":"2.0.153","deviceId":"abc"})");
  // Error-only operations answer nothing on success and the exact text on failure.
  auto ok = r.call("VPNHelper", "Flag", Json::parse("[true]"));
  EXPECT_FALSE(ok.failed);
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_EQ(r.call("VPNHelper", "Flag", Json::parse("[false]")).error,
            "rebuild profile failed: empty profile");
  EXPECT_EQ(r.call("VPNHelper", "Read", Json::array()).error, "open singbox.log: no such file");
  // A thrown exception is reported with the operation's name in front, unlike the errors returned
  // by Flag and Read, whose text arrives unchanged.
  EXPECT_EQ(r.call("VPNHelper", "Throws", Json::array()).error, "VPNHelper.Throws: boom");
  // Invalid UTF-8 never reaches the page (and never throws while encoding).
  auto bytes = r.call("VPNHelper", "Bytes", Json::array());
  // The lone 0xff is replaced by U+FFFD, whose UTF-8 form is ef bf bd.
  EXPECT_EQ(bytes.value, "ok\xef\xbf\xbd");
  // dump() throws on invalid UTF-8 by default, so this shows that the stored value itself was
  // repaired, not just one printed copy.
  EXPECT_NO_THROW((void)bytes.value.dump());
}

TEST(Registry, DescribesTheTableForTheRuntimeAndTheWrappers) {
  Registry r = sample();
  Json m = runtimeManifest(r);
  EXPECT_EQ(m["App"], Json::parse(R"(["GetClientInfo"])"));
  // Names are listed in binding order; sorted by name, Bytes would stand before Echo.
  EXPECT_EQ(m["VPNHelper"][0], "Echo");
  std::string ts = tsBindings(r);
  EXPECT_NE(ts.find("export interface ClientInfo {\n  version: string\n  deviceId: string\n}\n"),
            std::string::npos)
      << ts;
  EXPECT_NE(ts.find("  GetClientInfo: (): Promise<ClientInfo> =>\n"), std::string::npos) << ts;
  // Parameters have no names in a C++ function type, so the wrapper numbers them from arg1; the
  // int parameter and the 64-bit result both become number.
  EXPECT_NE(ts.find("  Latency: (arg1: string, arg2: number): Promise<number> =>\n"
                    "    callNative<number>('VPNHelper', 'Latency', arg1, arg2),\n"),
            std::string::npos)
      << ts;
  // An operation that returns only an Error has no value to give, so its promise is void, like
  // that of Emit.
  EXPECT_NE(ts.find("  Flag: (arg1: boolean): Promise<void> =>"), std::string::npos);
  EXPECT_NE(ts.find("  Emit: (arg1: string, arg2: Array<string>): Promise<void> =>"),
            std::string::npos);
}

// A call that arrives while the gate is closed waits there, then runs as usual.
TEST(Registry, CallGateHoldsCallsUntilItOpens) {
  Registry r;
  std::atomic<bool> opened{false};
  // Returns the flag as it stands when the operation runs, which reveals whether it ran before or
  // after the gate.
  r.bind("App", "Opened", std::function<bool()>([&] { return opened.load(); }));
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> waiting{0};
  // The counter rises before the wait, so a non-zero value tells the test that the call has
  // reached the gate.
  r.setCallGate([&] {
    ++waiting;
    gate.wait();
  });
  // The async policy is required: a deferred task would start only at answer.get(), and the loop
  // below would spin forever.
  auto answer =
      std::async(std::launch::async, [&] { return r.call("App", "Opened", Json::array()); });
  while (waiting.load() == 0) std::this_thread::yield();
  // The flag is set before the promise, so a call released by the gate is certain to read true. An
  // operation that ran ahead of the gate would have read false, since the test waits for the gate
  // to be reached first.
  opened = true;
  open.set_value();
  CallResult res = answer.get();
  ASSERT_FALSE(res.failed) << res.error;
  EXPECT_EQ(res.value, true);  // the operation ran only after the gate opened
}

// "Block" answers "slow" once `released` is ready; "Quick" answers "fast" at once.
Registry blockingAndQuick(std::shared_future<void> released) {
  // The lambda holds its own copy of the shared future, so the returned registry does not depend
  // on the parameter's lifetime.
  Registry r;
  r.bind("VPNHelper", "Block", std::function<std::string()>([released] {
           released.wait();
           return std::string("slow");
         }));
  r.bind("VPNHelper", "Quick", std::function<std::string()>([] { return std::string("fast"); }));
  return r;
}

TEST(CallRunner, CallsOverlapOnTasksOfTheirOwn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Registry r = blockingAndQuick(released);
  CallRunner runner(r);
  // A promise throws when set twice, so each callback may deliver only one answer.
  std::promise<CallResult> slow, quick;
  runner.start("VPNHelper", "Block", Json::array(), [&](CallResult c) { slow.set_value(c); });
  runner.start("VPNHelper", "Quick", Json::array(), [&](CallResult c) { quick.set_value(c); });
  // The quick call answers while the slow one is still blocked.
  auto q = quick.get_future();
  ASSERT_EQ(q.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(q.get().value, "fast");
  release.set_value();
  auto s = slow.get_future();
  ASSERT_EQ(s.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(s.get().value, "slow");
}

// The runner never makes a thread per call: with its workers busy and its queue full a call is
// answered "busy" at once, also when no thread can be started at all; later calls run again.
TEST(CallRunner, AFullRunnerAnswersBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Registry r = blockingAndQuick(released);
  {
    // One worker and one queue place: Block takes the first, the first Quick the second, and the
    // next Quick has no room.
    CallRunner runner(r, 1, 1);
    std::promise<CallResult> slow, waiting, busy;
    runner.start("VPNHelper", "Block", Json::array(), [&](CallResult c) { slow.set_value(c); });
    runner.start("VPNHelper", "Quick", Json::array(), [&](CallResult c) { waiting.set_value(c); });
    runner.start("VPNHelper", "Quick", Json::array(), [&](CallResult c) { busy.set_value(c); });
    auto b = busy.get_future();
    // A zero wait only looks at the state, so the refusal must already have been delivered when
    // start() returned.
    ASSERT_EQ(b.wait_for(0s), std::future_status::ready) << "answered on the caller's thread";
    const CallResult refused = b.get();
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(refused.error, "busy");
    // Lets the worker finish Block and go on to the queued call, which frees the queue for the
    // later one.
    release.set_value();
    auto w = waiting.get_future();
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(w.get().value, "fast");
    std::promise<CallResult> later;
    runner.start("VPNHelper", "Quick", Json::array(), [&](CallResult c) { later.set_value(c); });
    auto l = later.get_future();
    ASSERT_EQ(l.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(l.get().value, "fast");
  }
  // Replaces thread creation with a function that throws what std::thread itself throws when the
  // system has no thread to give.
  CallRunner starved(r, 4, 4, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  // Read without any wait or lock right after start(), which works because the callback has to run
  // on this thread before start() returns.
  std::optional<CallResult> got;
  starved.start("VPNHelper", "Quick", Json::array(), [&](CallResult c) { got = c; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, "busy");
}

}  // namespace
}  // namespace qm::bridge
