// The stand-in's own contract, against the real binary over the real socket and real gRPC.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/pipe_identity.h"
#include "platform/session_identity.h"
#include "platform/tcp_owner.h"
#include "started_service.grpc.pb.h"
#include "testing/sbox_process.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kProfile = base64(R"({"log":{"level":"info"},"inbounds":[{"type":"tun","tag":"tun-in"}]})");

struct Started {
  std::unique_ptr<SboxProcess> proc;
  PipeClient client;
};

// A stand-in with the given faults and a client that passed sbox.auth.
Started startAuthed(const std::string& faults = "") {
  std::string err;
  auto proc = SboxProcess::start({.faults = faults}, &err);
  EXPECT_TRUE(proc) << err;
  if (!proc) return {};
  auto [client, cerr] = PipeClient::connect(proc->socketName());
  EXPECT_EQ(cerr, "");
  EXPECT_EQ(client.call("1", "sbox.auth", SboxProcess::authKey()).value("result", json()), "ok");
  return {std::move(proc), std::move(client)};
}

std::string errorMessage(const json& resp) {
  if (!resp.is_object() || !resp.contains("error")) return "";
  return resp["error"].value("message", "");
}

TEST(SboxVersion, PrintsVersionAndExits) {
  std::string err;
  auto p = SboxProcess::start({.args = {"version"}, .waitForPipe = false}, &err);
  ASSERT_TRUE(p) << err;
  auto st = p->waitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_NE(p->output().find("version 1.0.0-standin"), std::string::npos) << p->output();
}

// For the client's 3 s kill: with the hang switch, `sbox version` keeps running until killed.
TEST(SboxVersion, HangSwitchKeepsRunningUntilKilled) {
  std::string err;
  auto p = SboxProcess::start(
      {.faults = R"({"version":{"hang":true}})", .args = {"version"}, .waitForPipe = false}, &err);
  ASSERT_TRUE(p) << err;
  EXPECT_FALSE(p->waitExit(1500ms));
  EXPECT_EQ(p->output(), "");
  p->terminate(2s);
}

TEST(SboxPipe, AuthComesFirstAndNeedsTheRightKey) {
  std::string err;
  auto proc = SboxProcess::start({}, &err);
  ASSERT_TRUE(proc) << err;
  auto [c, cerr] = PipeClient::connect(proc->socketName());
  ASSERT_EQ(cerr, "");
  for (const char* m :
       {"sbox.ping", "sbox.initialize", "sbox.setProfile", "sbox.open", "sbox.close"}) {
    auto r = c.call("7", m, nullptr);
    EXPECT_EQ(errorMessage(r), "unauthorized: call sbox.auth first") << m;
    EXPECT_EQ(r["id"], "7");
  }
  EXPECT_EQ(errorMessage(c.call("8", "sbox.auth", std::string(64, 'a'))), "authentication failed");
  EXPECT_EQ(errorMessage(c.call("9", "sbox.ping", nullptr)), "unauthorized: call sbox.auth first");
  EXPECT_EQ(c.call("10", "sbox.auth", SboxProcess::authKey())["result"], "ok");
  EXPECT_EQ(c.call("11", "sbox.ping", nullptr)["result"], "pong");

  // Authentication belongs to the connection: a second client starts unauthenticated.
  auto [c2, cerr2] = PipeClient::connect(proc->socketName());
  ASSERT_EQ(cerr2, "");
  EXPECT_EQ(errorMessage(c2.call("1", "sbox.ping", nullptr)), "unauthorized: call sbox.auth first");
  EXPECT_EQ(c.call("12", "sbox.ping", nullptr)["result"], "pong");
}

// Without the test override the stand-in serves the pipe the client derives for this session,
// with the session's key.
TEST(SboxPipe, ServesTheSessionPipeWithTheSessionKey) {
  std::string err;
  auto proc = SboxProcess::start({.sessionPipe = true}, &err);
  ASSERT_TRUE(proc) << err;
  auto [session, serr] = platform::currentSessionIdentity();
  ASSERT_FALSE(serr);
  const auto id = core::derivePipeIdentityFor(session, core::authKeyLabel());
  EXPECT_EQ(proc->servedPipe(), id.pipeName);
  auto [c, cerr] = PipeClient::connect(proc->socketName());
  ASSERT_EQ(cerr, "");
  EXPECT_EQ(errorMessage(c.call("1", "sbox.auth", SboxProcess::authKey())),
            "authentication failed");
  EXPECT_EQ(c.call("2", "sbox.auth", id.authKey)["result"], "ok");
}

// A client running as another user (not root) gets no answer: the pipe is closed on it.
TEST(SboxPipe, RefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  std::string err;
  auto proc = SboxProcess::start({}, &err);
  ASSERT_TRUE(proc) << err;
  const std::string name = proc->socketName();
  const std::string line = R"({"jsonrpc":"2.0","method":"sbox.auth","params":")" +
                           SboxProcess::authKey() + R"(","id":"1"})";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto [c, cerr] = PipeClient::connect(name);
    if (!cerr.empty()) ::_exit(4);
    c.send(line);
    ::_exit(c.readLine(5s) ? 1 : 0);  // 0: closed without an answer
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(proc->output().find("refused client"), std::string::npos);
}

TEST(SboxPipe, MethodResultsAndErrors) {
  auto s = startAuthed();
  ASSERT_TRUE(s.proc);
  auto& c = s.client;
  auto r = c.call("2", "sbox.initialize", nullptr);
  EXPECT_EQ(r["jsonrpc"], "2.0");
  EXPECT_EQ(r["id"], "2");
  EXPECT_TRUE(r.contains("result"));
  EXPECT_FALSE(r.contains("error"));

  EXPECT_EQ(errorMessage(c.call("3", "sbox.open", "")), "no profile: call sbox.setProfile first");
  EXPECT_EQ(errorMessage(c.call("4", "sbox.close", "")), "box service not initialize");
  EXPECT_EQ(errorMessage(c.call("5", "sbox.setProfile", "not base64!")),
            "invalid profile: illegal base64 data");
  EXPECT_EQ(errorMessage(c.call("6", "sbox.setProfile", base64("[1,2]"))),
            "invalid profile: decode config: not a JSON object");
  EXPECT_EQ(errorMessage(c.call("7", "sbox.rebuildProfile", kProfile)),
            "box service not initialize");
  EXPECT_EQ(c.call("8", "sbox.setProfile", kProfile)["result"], "ok");
  EXPECT_EQ(c.call("9", "sbox.open", "")["result"], "opened");
  EXPECT_EQ(errorMessage(c.call("10", "sbox.open", "")), "sbox connection is active");
  // Both profile methods run the helper's profile check and name the reason.
  auto refused = c.call("11a", "sbox.setProfile",
                        base64(R"({"inbounds":[{"type":"tun"},{"type":"mixed","listen_port":1080}]})"));
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(errorMessage(refused), "invalid profile: only the tun inbound is allowed, found 2 inbounds");
  EXPECT_EQ(errorMessage(c.call("11b", "sbox.rebuildProfile",
                                base64(R"({"inbounds":[{"type":"tun"}],"log":{"output":"/etc/x"}})"))),
            "invalid profile: log.output is not allowed");
  auto rebuilt = c.call("11", "sbox.rebuildProfile", kProfile);
  ASSERT_TRUE(rebuilt.contains("result"));
  EXPECT_TRUE(rebuilt["result"].is_string() && rebuilt["result"] != "");
  EXPECT_EQ(c.call("12", "sbox.close", "")["result"], "closed");
  EXPECT_EQ(errorMessage(c.call("13", "sbox.close", "")), "box service not initialize");
  // The profile outlives a close: the next open uses it.
  EXPECT_EQ(c.call("14", "sbox.open", "")["result"], "opened");
  auto e = c.call("15", "sbox.nothing", nullptr);
  EXPECT_EQ(e["error"]["code"], -32601);

  // A client going away leaves the tunnel as it is for the next one.
  s.client = PipeClient();
  auto [c2, cerr] = PipeClient::connect(s.proc->socketName());
  ASSERT_EQ(cerr, "");
  c2.call("1", "sbox.auth", SboxProcess::authKey());
  EXPECT_EQ(c2.call("2", "sbox.close", "")["result"], "closed");

  EXPECT_EQ(s.proc->output().find(SboxProcess::authKey()), std::string::npos)
      << "the key must never be logged";
}

TEST(SboxPipe, ProfileDumpGetsEachAcceptedProfile) {
  const std::string dir = ::testing::TempDir() + "sbox-dump-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string dump = dir + "/profiles.jsonl";
  std::filesystem::remove(dump);
  std::string err;
  auto proc = SboxProcess::start({.env = {{"SBOX_PROFILE_DUMP", dump}}}, &err);
  ASSERT_TRUE(proc) << err;
  auto [c, cerr] = PipeClient::connect(proc->socketName());
  ASSERT_EQ(cerr, "");
  c.call("1", "sbox.auth", SboxProcess::authKey());
  EXPECT_EQ(c.call("2", "sbox.setProfile", kProfile)["result"], "ok");
  EXPECT_TRUE(c.call("3", "sbox.setProfile", base64(R"({"inbounds":[]})")).contains("error"));
  c.call("4", "sbox.open", "");
  const std::string second = R"({"inbounds":[{"type":"tun"}],"route":{"rules":[]}})";
  EXPECT_EQ(c.call("5", "sbox.rebuildProfile", base64(second))["result"], "rebuilt");

  std::ifstream in(dump);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  if (QM_DEVELOPMENT) {
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], json::parse(R"({"log":{"level":"info"},"inbounds":[{"type":"tun","tag":"tun-in"}]})"));
    EXPECT_EQ(lines[1], json::parse(second));
    EXPECT_EQ(std::filesystem::status(dump).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } else {
    EXPECT_FALSE(std::filesystem::exists(dump));
  }
  std::filesystem::remove_all(dir);
}

TEST(SboxPipe, ExitsCleanlyOnSigterm) {
  auto s = startAuthed();
  ASSERT_TRUE(s.proc);
  s.client.call("2", "sbox.setProfile", kProfile);
  s.client.call("3", "sbox.open", "");
  const int st = s.proc->terminate(10s);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << s.proc->output();
  EXPECT_TRUE(s.client.closedWithin(2s));
}

TEST(SboxFaults, NthCallFailsThenSucceeds) {
  auto s = startAuthed(
      R"({"methods":{"sbox.open":[{"call":1,"fail":"Cannot create a file when that file already exists."},
                                                    {"call":2,"fail":"configure tun interface: access is denied","code":-32099}]}})");
  ASSERT_TRUE(s.proc);
  auto& c = s.client;
  c.call("2", "sbox.setProfile", kProfile);
  EXPECT_EQ(errorMessage(c.call("3", "sbox.open", "")),
            "Cannot create a file when that file already exists.");
  auto second = c.call("4", "sbox.open", "");
  EXPECT_EQ(errorMessage(second), "configure tun interface: access is denied");
  EXPECT_EQ(second["error"]["code"], -32099);
  EXPECT_EQ(c.call("5", "sbox.open", "")["result"], "opened");
}

TEST(SboxFaults, LateNeverAndDelay) {
  auto s = startAuthed(
      R"({"methods":{"sbox.ping":[{"call":1,"action":"late","lateMs":400},{"call":2,"action":"never"}],
                                      "sbox.initialize":{"delayMs":200}}})");
  ASSERT_TRUE(s.proc);
  auto& c = s.client;
  c.send(R"({"jsonrpc":"2.0","method":"sbox.ping","params":null,"id":"10"})");
  c.send(R"({"jsonrpc":"2.0","method":"sbox.ping","params":null,"id":"11"})");
  c.send(R"({"jsonrpc":"2.0","method":"sbox.initialize","params":null,"id":"12"})");
  // The never-answered 11 is skipped, the delayed 12 comes before the late 10.
  auto first = json::parse(c.readLine().value_or("null"));
  auto second = json::parse(c.readLine().value_or("null"));
  EXPECT_EQ(first["id"], "12");
  EXPECT_EQ(second["id"], "10");
  EXPECT_EQ(second["result"], "pong");
  EXPECT_FALSE(c.readLine(300ms));
}

TEST(SboxFaults, BadAnswerShapes) {
  struct Case {
    const char* name;
    const char* rule;
    std::function<void(PipeClient&)> check;
  };
  const std::vector<Case> cases = {
      {"wrong id", R"({"action":"wrongId","id":"4242"})",
       [](PipeClient& c) { EXPECT_EQ(json::parse(*c.readLine())["id"], "4242"); }},
      {"numeric id", R"({"action":"numericId","alsoAnswer":true})",
       [](PipeClient& c) {
         EXPECT_EQ(json::parse(*c.readLine())["id"], 5);
         EXPECT_EQ(json::parse(*c.readLine())["id"], "5");
       }},
      {"oversized", R"({"action":"oversized","size":70000})",
       [](PipeClient& c) {
         auto line = c.readLine();
         ASSERT_TRUE(line);
         EXPECT_EQ(line->size(), 70000u);
       }},
      {"garbage", R"({"action":"garbage","alsoAnswer":true})",
       [](PipeClient& c) {
         EXPECT_TRUE(json::parse(*c.readLine(), nullptr, false).is_discarded());
         EXPECT_EQ(json::parse(*c.readLine())["result"], "pong");
       }},
      {"drop", R"({"action":"drop"})", [](PipeClient& c) { EXPECT_TRUE(c.closedWithin(5s)); }},
      {"hang", R"({"action":"hang"})",
       [](PipeClient& c) {
         EXPECT_FALSE(c.readLine(300ms));
         c.send(R"({"jsonrpc":"2.0","method":"sbox.initialize","params":null,"id":"6"})");
         EXPECT_FALSE(c.readLine(300ms));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = startAuthed(std::string(R"({"methods":{"sbox.ping":)") + tc.rule + "}}");
    ASSERT_TRUE(s.proc);
    s.client.send(R"({"jsonrpc":"2.0","method":"sbox.ping","params":null,"id":"5"})");
    tc.check(s.client);
  }
}

TEST(SboxFaults, VersionOutputResultOverrideAndLateCommandServer) {
  std::string err;
  auto v = SboxProcess::start({.faults = R"({"version":{"output":"core build 7","exitCode":3}})",
                               .args = {"version"},
                               .waitForPipe = false},
                              &err);
  ASSERT_TRUE(v) << err;
  auto st = v->waitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 3);
  EXPECT_EQ(v->output(), "core build 7\n");

  auto s = startAuthed(
      R"({"methods":{"sbox.rebuildProfile":{"result":""}},"command":{"startDelayMs":800}})");
  ASSERT_TRUE(s.proc);
  s.client.call("2", "sbox.setProfile", kProfile);
  EXPECT_EQ(s.client.call("3", "sbox.open", "")["result"], "opened");
  auto [fd, cerr] = platform::connectTcpLoopback(s.proc->cmdPort(), 1s);
  EXPECT_TRUE(cerr.is(platform::kTcpRefused)) << cerr.message();
  if (fd >= 0) ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto [fd2, err2] = platform::connectTcpLoopback(s.proc->cmdPort(), 1s);
    if (!err2) {
      ::close(fd2);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the command server never came up";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(s.client.call("4", "sbox.rebuildProfile", kProfile)["result"], "");
}

TEST(SboxFaults, ExitEndsTheProcessAndThePipe) {
  auto s = startAuthed(R"({"methods":{"sbox.open":{"action":"exit"}}})");
  ASSERT_TRUE(s.proc);
  s.client.call("2", "sbox.setProfile", kProfile);
  s.client.send(R"({"jsonrpc":"2.0","method":"sbox.open","params":"","id":"3"})");
  EXPECT_TRUE(s.client.closedWithin(5s));
  EXPECT_TRUE(s.proc->waitExit(5s));
}

TEST(SboxFaults, MalformedConfigurationRefusesToStart) {
  std::string err;
  auto p = SboxProcess::start(
      {.faults = R"({"methods":{"sbox.open":{"action":"explode"}}})", .waitForPipe = false}, &err);
  ASSERT_TRUE(p) << err;
  auto st = p->waitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 2);
  EXPECT_NE(p->output().find("unknown action"), std::string::npos);
}

// ---- Command server ----

std::unique_ptr<daemon_pb::StartedService::Stub> stubFor(int port) {
  auto ch =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  return daemon_pb::StartedService::NewStub(ch);
}

Started startOpened(const std::string& faults = "") {
  auto s = startAuthed(faults);
  if (!s.proc) return s;
  s.client.call("2", "sbox.setProfile", kProfile);
  EXPECT_EQ(s.client.call("3", "sbox.open", "")["result"], "opened");
  return s;
}

TEST(SboxCommandServer, StatusSamplesChangeAndCloseEndsTheStream) {
  auto s = startOpened();
  ASSERT_TRUE(s.proc);
  auto stub = stubFor(s.proc->cmdPort());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  daemon_pb::SubscribeStatusRequest req;
  req.set_interval(50'000'000);
  auto reader = stub->SubscribeStatus(&ctx, req);
  std::vector<daemon_pb::Status> got;
  daemon_pb::Status st;
  while (got.size() < 4 && reader->Read(&st)) got.push_back(st);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].trafficavailable());
  EXPECT_GT(got[0].memory(), 0u);
  EXPECT_GT(got[3].uplinktotal(), got[0].uplinktotal());
  EXPECT_GT(got[3].downlinktotal(), got[0].downlinktotal());

  EXPECT_EQ(s.client.call("4", "sbox.close", "")["result"], "closed");
  while (reader->Read(&st)) {
  }
  EXPECT_FALSE(reader->Finish().ok());
}

TEST(SboxCommandServer, LogStreamCarriesCoreLinesAndTheScript) {
  auto s = startOpened(R"({"log":{"default":false,"script":[
      {"afterMs":0,"lines":["@entitlement-denied","@urltest-selected"]},
      {"afterMs":200,"lines":["@ticket-invalid","WARN[{up}] custom line"]}]}})");
  ASSERT_TRUE(s.proc);
  auto stub = stubFor(s.proc->cmdPort());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto reader = stub->SubscribeLog(&ctx, google::protobuf::Empty());
  std::vector<std::string> lines;
  daemon_pb::Log log;
  while (lines.size() < 4 && reader->Read(&log)) {
    for (const auto& m : log.messages()) lines.push_back(m.message());
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("ERROR[0000] [")) << lines[0];
  EXPECT_NE(lines[0].find("member-v3 entitlement denied"), std::string::npos);
  EXPECT_NE(lines[1].find("urltest selected node-hk-02 (was node-jp-01, delta -37ms, tcp)"),
            std::string::npos);
  EXPECT_NE(lines[2].find("verify failed: ticket invalid (code=1)"), std::string::npos);
  EXPECT_EQ(lines[3], "WARN[0000] custom line");
  ctx.TryCancel();
}

TEST(SboxCommandServer, DefaultLogTrafficHasLevelUptimeAndConnections) {
  auto s = startOpened(R"({"log":{"batchMs":50}})");
  ASSERT_TRUE(s.proc);
  auto stub = stubFor(s.proc->cmdPort());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto reader = stub->SubscribeLog(&ctx, google::protobuf::Empty());
  daemon_pb::Log log;
  ASSERT_TRUE(reader->Read(&log));
  ASSERT_GT(log.messages_size(), 0);
  EXPECT_TRUE(log.messages(0).message().starts_with("INFO[")) << log.messages(0).message();
  EXPECT_EQ(log.messages(0).level(), daemon_pb::INFO);
  EXPECT_NE(log.messages(0).message().find("inbound connection from"), std::string::npos);
  ctx.TryCancel();
}

TEST(SboxCommandServer, StreamDropAndStall) {
  auto s = startOpened(R"({"status":[{"call":1,"dropAfterMs":300},{"call":2,"stallAfterMs":0}]})");
  ASSERT_TRUE(s.proc);
  auto stub = stubFor(s.proc->cmdPort());
  daemon_pb::SubscribeStatusRequest req;
  req.set_interval(50'000'000);
  daemon_pb::Status st;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto reader = stub->SubscribeStatus(&ctx, req);
    int n = 0;
    while (reader->Read(&st)) ++n;
    EXPECT_GE(n, 2);
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 1s);
    auto reader = stub->SubscribeStatus(&ctx, req);
    int n = 0;
    while (reader->Read(&st)) ++n;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
}

TEST(SboxCommandServer, StallUntilRebuildEndsAtTheNextRebuild) {
  auto s = startOpened(R"({"status":{"stallAfterMs":150,"untilRebuild":true}})");
  ASSERT_TRUE(s.proc);
  auto stub = stubFor(s.proc->cmdPort());
  daemon_pb::SubscribeStatusRequest req;
  req.set_interval(50'000'000);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto reader = stub->SubscribeStatus(&ctx, req);
  daemon_pb::Status st;
  // Samples until the stall, then none for a while.
  ASSERT_TRUE(reader->Read(&st));
  std::atomic<int> after{0};
  std::atomic<bool> rebuilt{false};
  std::jthread read([&] {
    while (reader->Read(&st)) {
      if (rebuilt) ++after;
      if (after >= 3) break;
    }
  });
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(after.load(), 0);
  rebuilt = true;
  EXPECT_EQ(s.client.call("4", "sbox.rebuildProfile", kProfile)["result"], "rebuilt");
  read.join();
  EXPECT_EQ(after.load(), 3);
  ctx.TryCancel();
}

TEST(SboxCommandServer, PortTakenFailsTheOpen) {
  std::string err;
  auto first = SboxProcess::start({}, &err);
  ASSERT_TRUE(first) << err;
  auto a = startOpened();
  ASSERT_TRUE(a.proc);
  // A second helper on the same command port cannot open.
  auto b = SboxProcess::start({.cmdPort = a.proc->cmdPort()}, &err);
  ASSERT_TRUE(b) << err;
  auto [c, cerr] = PipeClient::connect(b->socketName());
  ASSERT_EQ(cerr, "");
  c.call("1", "sbox.auth", SboxProcess::authKey());
  c.call("2", "sbox.setProfile", kProfile);
  EXPECT_NE(errorMessage(c.call("3", "sbox.open", "")).find("address already in use"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::testing
