// The status-stream follower against the real stand-in over real gRPC.
#include "session/status_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "session/session_flags.h"
#include "started_service.pb.h"
#include "testing/sbox_process.h"

namespace qm::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Stores events arriving from the follower's thread for the test thread to read; the mutex guards
// the list between them.
class RecordingEmitter final : public EventEmitter {
 public:
  void Emit(std::string_view name, const std::vector<std::string>& args) override {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), args);
    }
    cv_.notify_all();
  }
  // Returns copies, so a test can index the result while the task goes on emitting.
  std::vector<std::vector<std::string>> named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& [n, a] : events_) {
      if (n == name) out.push_back(a);
    }
    return out;
  }
  // Waits until `pred` holds (checked at every event and every 50 ms); false after `timeout`.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (std::chrono::steady_clock::now() < deadline) {
      // Predicates call named(), which takes the same non-recursive mutex, so holding it here
      // would deadlock.
      lock.unlock();
      if (pred()) return true;
      lock.lock();
      // The time limit is needed: an event may arrive between the check and this wait, and some
      // predicates watch the generation counter, whose change notifies nobody.
      cv_.wait_for(lock, 50ms);
    }
    lock.unlock();
    return pred();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::vector<std::string>>> events_;
};

const std::string kProfile = testing::base64(R"({"log":{},"inbounds":[{"type":"tun","tag":"tun-in"}]})");

// A stand-in on its own pipe and port, opened (or not), with this process pointed at it.
std::unique_ptr<testing::SboxProcess> startSbox(const std::string& faults, bool open) {
  std::string err;
  auto p = testing::SboxProcess::start({.faults = faults}, &err);
  EXPECT_TRUE(p) << err;
  if (!p) return p;
  p->exportEnvironment();
  if (open) {
    // The order is authenticate, set the profile, open. The tunnel outlives this client, which
    // disconnects at the end of the block while the tests go on reading samples.
    auto [c, cerr] = testing::PipeClient::connect(p->socketName());
    EXPECT_EQ(cerr, "");
    c.call("1", "sbox.auth", testing::SboxProcess::authKey());
    c.call("2", "sbox.setProfile", kProfile);
    EXPECT_EQ(c.call("3", "sbox.open", "")["result"], "opened");
  }
  return p;
}

void openTunnel(testing::SboxProcess& p) {
  auto [c, cerr] = testing::PipeClient::connect(p.socketName());
  ASSERT_EQ(cerr, "");
  c.call("1", "sbox.auth", testing::SboxProcess::authKey());
  c.call("2", "sbox.setProfile", kProfile);
  ASSERT_EQ(c.call("3", "sbox.open", "")["result"], "opened");
}

TEST(StatusMessage, NineKeysInOrderAndRawMemoryBits) {
  const std::vector<std::string> keys = {"Memory",         "Goroutines",       "ConnectionsIn",
                                         "ConnectionsOut", "TrafficAvailable", "Uplink",
                                         "Downlink",       "UplinkTotal",      "DownlinkTotal"};
  daemon_pb::Status big;
  // This is 2^64 - 2, which doesn't fit a signed 64-bit number and must appear as -2: the bits are
  // kept, not clamped.
  big.set_memory(std::numeric_limits<std::uint64_t>::max() - 1);
  big.set_goroutines(12);
  big.set_trafficavailable(true);
  // 2^40 is 1099511627776, too big for 32 bits, so a narrowed total would show.
  big.set_downlinktotal(1LL << 40);
  struct Case {
    const daemon_pb::Status* in;
    std::string want;
  };
  // A status with no fields set must give the same text as a null pointer.
  const daemon_pb::Status emptyFields;
  const Case cases[] = {
      {nullptr,
       R"({"Memory":0,"Goroutines":0,"ConnectionsIn":0,"ConnectionsOut":0,"TrafficAvailable":false,"Uplink":0,"Downlink":0,"UplinkTotal":0,"DownlinkTotal":0})"},
      {&emptyFields,
       R"({"Memory":0,"Goroutines":0,"ConnectionsIn":0,"ConnectionsOut":0,"TrafficAvailable":false,"Uplink":0,"Downlink":0,"UplinkTotal":0,"DownlinkTotal":0})"},
      {&big,
       R"({"Memory":-2,"Goroutines":12,"ConnectionsIn":0,"ConnectionsOut":0,"TrafficAvailable":true,"Uplink":0,"Downlink":0,"UplinkTotal":0,"DownlinkTotal":1099511627776})"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusMessageJson(c.in), c.want);
}

TEST(StatusStream, SamplesBecomeStatisticsEventsAndCancelEndsQuietly) {
  auto sbox = startSbox(R"({"statusIntervalMs":100})", true);
  ASSERT_TRUE(sbox);
  RecordingEmitter em;
  // The counter belongs to the process and keeps what earlier tests added, so the checks compare
  // with this starting value.
  const auto gen0 = statusStreamGeneration.load();
  const Context ctx = Context::withCancel(Context::background());
  auto task = startPlatformStatusLoop(ctx, em);
  // Three samples, because the first and the third are compared below to see the upload total
  // grow.
  ASSERT_TRUE(em.waitFor([&] { return em.named("statistics").size() >= 3; }));
  EXPECT_EQ(statusStreamGeneration.load(), gen0 + 1);
  EXPECT_NE(lastStatusSampleNs.load(), 0);
  EXPECT_GE(statusSampleAgeMs(), 0);

  const auto stats = em.named("statistics");
  ASSERT_EQ(stats[0].size(), 1u);
  const json first = json::parse(stats[0][0]);
  EXPECT_EQ(first.size(), 9u);
  EXPECT_TRUE(first["TrafficAvailable"].get<bool>());
  EXPECT_GT(json::parse(stats[2][0])["UplinkTotal"].get<std::int64_t>(),
            first["UplinkTotal"].get<std::int64_t>());

  ctx.cancel();
  task.reset();  // joins
  EXPECT_TRUE(em.named("vpn-native-drop").empty());
  // Called after the join: a task still reading could store a new sample time right after the
  // reset and break the two checks below.
  stopPlatformStatus();
  EXPECT_EQ(lastStatusSampleNs.load(), 0);
  EXPECT_EQ(statusSampleAgeMs(), -1);
}

struct DropCase {
  const char* name;
  int dropAfterMs;
  bool closing;
  bool wantDrop;
};

class StatusStreamDrop : public ::testing::TestWithParam<DropCase> {};

// A stream cut after serving a while raises one drop event (unless a close is in progress);
// one cut sooner raises none; either way the loop reconnects and the generation moves once.
TEST_P(StatusStreamDrop, DropEventAndReconnect) {
  const DropCase& tc = GetParam();
  // The cut applies to call 1 only, so the second stream stays up and the generation settles at
  // two above the start.
  auto sbox = startSbox(R"({"statusIntervalMs":200,"status":[{"call":1,"dropAfterMs":)" +
                            std::to_string(tc.dropAfterMs) + "}]}",
                        true);
  ASSERT_TRUE(sbox);
  // Set before the task starts, so that the flag is already up when the stream breaks.
  closeInProgress.store(tc.closing ? 1 : 0);
  RecordingEmitter em;
  const auto gen0 = statusStreamGeneration.load();
  const Context ctx = Context::withCancel(Context::background());
  auto task = startPlatformStatusLoop(ctx, em);
  // The first stream adds one and the reconnect another. In the longest cases that takes about 5.3
  // s of streaming and 1 s of retry wait.
  ASSERT_TRUE(em.waitFor([&] { return statusStreamGeneration.load() == gen0 + 2; }, 60s));
  // The second stream is up: give it a few samples, then stop.
  const auto before = em.named("statistics").size();
  ASSERT_TRUE(em.waitFor([&] { return em.named("statistics").size() >= before + 2; }));
  ctx.cancel();
  task.reset();
  // Lowered only after the join, so the loop sees one value throughout and later tests start with
  // no close in progress.
  closeInProgress.store(0);
  EXPECT_EQ(statusStreamGeneration.load(), gen0 + 2);
  const auto drops = em.named("vpn-native-drop");
  if (!tc.wantDrop) {
    EXPECT_TRUE(drops.empty());
    return;
  }
  ASSERT_EQ(drops.size(), 1u);
  ASSERT_EQ(drops[0].size(), 1u);
  // Truncated as in the event text: 5300 ms reads as 5 seconds.
  const std::string seconds = std::to_string(tc.dropAfterMs / 1000);
  // Only the start is compared, since the rest of the gRPC error text may vary.
  EXPECT_TRUE(drops[0][0].starts_with(
      "[grpc-drop] status 流已中斷（服務 " + seconds +
      "s 後斷開，statistics/sing-box 日誌停供）err=rpc error: code = Unavailable"))
      << drops[0][0];
}

// 5300 ms is just over the 5 s limit and 1500 ms well under it. DuringClose repeats the first
// timing with the flag up, so the flag alone accounts for the missing event.
INSTANTIATE_TEST_SUITE_P(Cases, StatusStreamDrop,
                         ::testing::Values(DropCase{"AfterFiveSeconds", 5300, false, true},
                                           DropCase{"UnderFiveSeconds", 1500, false, false},
                                           DropCase{"DuringClose", 5300, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Streams that keep breaking are retried about once a second; the ERROR record comes once per
// 30 s, and short-lived streams raise no drop event.
TEST(StatusStream, RetriesAndWarnsOnce) {
  // Each stream is cut after 200 ms, far below the 5 s a drop event needs.
  auto sbox = startSbox(R"({"statusIntervalMs":100,"status":{"dropAfterMs":200}})", true);
  ASSERT_TRUE(sbox);
  RecordingEmitter em;
  const auto gen0 = statusStreamGeneration.load();
  ::testing::internal::CaptureStderr();
  const Context ctx = Context::withCancel(Context::background());
  auto task = startPlatformStatusLoop(ctx, em);
  // Kept in a variable and asserted later: an ASSERT failing here would leave the test with stderr
  // still captured.
  const bool reconnected = em.waitFor([&] { return statusStreamGeneration.load() >= gen0 + 3; });
  ctx.cancel();
  task.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reconnected);
  std::size_t warnings = 0;
  // Three streams with their retry waits take a few seconds, well inside the 30 s limit, so the
  // repeated failures must leave a single record.
  for (auto pos = err.find("grpc subscribe failed, retrying"); pos != std::string::npos;
       pos = err.find("grpc subscribe failed, retrying", pos + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << err;
  EXPECT_NE(err.find("stream=status"), std::string::npos) << err;
  EXPECT_TRUE(em.named("vpn-native-drop").empty());
}

TEST(StatusStream, WaitsForAHelperThatIsNotListeningYet) {
  auto sbox = startSbox(R"({"statusIntervalMs":100})", false);
  ASSERT_TRUE(sbox);
  RecordingEmitter em;
  const auto gen0 = statusStreamGeneration.load();
  const Context ctx = Context::withCancel(Context::background());
  auto task = startPlatformStatusLoop(ctx, em);
  // Long enough for several refused connects: with the default back-off they fall at about 0, 100,
  // 250, 475, 812 and 1317 ms.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(em.named("statistics").empty());
  openTunnel(*sbox);
  ASSERT_TRUE(em.waitFor([&] { return !em.named("statistics").empty(); }));
  // The refused connects happen inside one attempt and deliver no sample, so they don't count as
  // streams.
  EXPECT_EQ(statusStreamGeneration.load(), gen0 + 1);
  ctx.cancel();
  task.reset();
  EXPECT_TRUE(em.named("vpn-native-drop").empty());
}

TEST(StatusStream, CancelWhileWaitingEndsWithoutEvents) {
  // Nothing listens on this port, so the dial stays in its back-off until the cancel.
  const int port = testing::freeTcpPort();
  ::setenv("SBOX_CMD_PORT", std::to_string(port).c_str(), 1);
  RecordingEmitter em;
  const Context ctx = Context::withCancel(Context::background());
  const Error err = [&] {
    // The thread gets a copy of the context, and cancelling the copy cancels the original too. The
    // jthread is joined as the lambda returns.
    auto t = std::jthread([ctx] {
      std::this_thread::sleep_for(300ms);
      ctx.cancel();
    });
    return grpcStatusOnce(ctx, em);
  }();
  // The context's own error must come back, not a connect or gRPC error.
  EXPECT_TRUE(err.is(kCanceled)) << err.message();
  EXPECT_TRUE(em.named("statistics").empty());
}

// A command port held by another user is not followed.
TEST(StatusStream, PortOfAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const int port = testing::freeTcpPort();
  // The child writes a byte once it listens, so the parent doesn't dial before the port is held.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid gives up root, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0)
      ::_exit(4);
    (void)!::write(ready[1], "x", 1);
    // Keeps the socket open until the parent kills the child. It never accepts, but the kernel
    // completes connects from the listen queue, which is enough for the owner check.
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::setenv("SBOX_CMD_PORT", std::to_string(port).c_str(), 1);
  // Bounds the test: without a deadline a dial that never connects would wait forever.
  const Context ctx = Context::withTimeout(Context::background(), 10s);
  auto [channel, err] = dialCommandServer(ctx);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(channel);
  EXPECT_NE(err.message().find("not trusted: owned by uid 65534"), std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace qm::session
