// Identity, launch and handshake against the real `sbox` stand-in over the real socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pipe_identity.h"
#include "core/sbox_manager.h"
#include "core/sbox_version.h"
#include "logs/logs.h"
#include "platform/local_socket.h"
#include "platform/process_launch.h"
#include "testing/sbox_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Started with QM_PROBE_UNTRUSTED_SERVE=<socket> and QM_PROBE_COUNT_FILE=<file>, this binary
// serves the socket as uid 65534 and appends, per connection, the number of bytes it received.
const bool untrustedServerMode = [] {
  // This runs while globals are initialised, before main, so a process started with both variables
  // becomes the server and never reaches the tests. The accept loop has no exit: whoever starts
  // this mode must kill the process. Without the variables the result is false and the tests run
  // as usual.
  const char* name = std::getenv("QM_PROBE_UNTRUSTED_SERVE");
  const char* file = std::getenv("QM_PROBE_COUNT_FILE");
  if (name == nullptr || file == nullptr) return false;
  // Opened while still root, since uid 65534 may have no right to create the file; the descriptor
  // stays usable after the switch.
  const int out = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The group has to change first: once setuid has given up root, setgid to another group would be
  // refused.
  if (out < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
  // Listening starts only after the switch, so the client sees uid 65534 as the owner of the
  // server.
  auto [listener, lerr] = qm::platform::LocalListener::listen(name);
  if (lerr) ::_exit(91);
  for (;;) {
    auto [conn, aerr] = listener.accept(std::chrono::milliseconds(100));
    if (!conn.valid()) continue;
    char buf[4096];
    std::size_t total = 0;
    for (;;) {
      auto [n, rerr] = conn.read(buf, sizeof buf);
      if (rerr || n == 0) break;
      total += n;
    }
    const std::string line = std::to_string(total) + "\n";
    if (::write(out, line.data(), line.size()) < 0) ::_exit(92);
  }
}();

}  // namespace

namespace qm::core {
namespace {

class RecordingEmitter final : public EventEmitter {
 public:
  void Emit(std::string_view name, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    // The name is copied because the string_view need not outlive the call.
    events_.emplace_back(std::string(name), args);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> events_;
};

// A launcher standing in for the consent prompt.
class FakeLauncher final : public platform::HelperLauncher {
 public:
  // The function decides the outcome of each launch, so a test can refuse, delay, or pass the
  // launch on to the real launcher.
  explicit FakeLauncher(std::function<Error(const platform::ElevatedLaunch&)> fn)
      : fn_(std::move(fn)) {}
  Error launchElevated(const platform::ElevatedLaunch& launch) override {
    // The call and its program are recorded before the function runs, and the lock is released by
    // then, so programs() is not held up by a slow launch.
    ++calls;
    {
      std::lock_guard lock(mu_);
      programs_.push_back(launch.program);
    }
    return fn_(launch);
  }
  std::vector<std::string> programs() {
    std::lock_guard lock(mu_);
    return programs_;
  }
  std::atomic<int> calls{0};

 private:
  std::function<Error(const platform::ElevatedLaunch&)> fn_;
  std::mutex mu_;
  std::vector<std::string> programs_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

std::string binDir() {
  const char* dir = std::getenv("QM_BIN_DIR");
  return dir ? dir : fs::read_symlink("/proc/self/exe").parent_path().string();
}

// Ends whatever serves `socketName` (a helper this test started through the launcher).
void stopServer(const std::string& socketName) {
  // The process id is asked of the socket itself, so the test needs no handle on a helper that the
  // launcher started.
  auto [sock, err] = platform::connectLocal(socketName, 1000ms);
  if (err) return;
  auto [peer, cerr] = sock.peerCredentials();
  sock.close();
  // A pid of 0 or below must not reach kill, which would signal a whole process group, or with -1
  // every process it may signal.
  if (cerr || peer.pid <= 0) return;
  ::kill(peer.pid, SIGTERM);
  // Waits at most 250 × 20 ms, about five seconds, for the name to be released.
  for (int i = 0; i < 250 && platform::localNameListening(socketName); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // The listener can vanish shortly before its process has exited; the pause gives it time to end
  // before the reaping.
  std::this_thread::sleep_for(50ms);
  platform::reapLaunchedHelpers();
}

// Gives each test its own pipe scope, command port, context and starting point in the bridge log.
// Everything is passed through environment variables, so tests that run at the same time need
// separate processes.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created once per process and shared by the tests, which therefore append to one bridge log.
    // mkdtemp replaces the X characters in tmpl itself, hence the non-const string.
    static const std::string appData = [] {
      std::string tmpl = (fs::temp_directory_path() / "qm-launch-XXXXXX").string();
      return std::string(::mkdtemp(tmpl.data()));
    }();
    ::setenv("LOCALAPPDATA", appData.c_str(), 1);
    static int counter = 0;
    // The third test of process 4711 gets launch-4711-3, so neither another test nor a parallel
    // run uses the same scope.
    scope_ = "launch-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ::setenv("SBOX_PIPE_SCOPE", scope_.c_str(), 1);
    ::setenv("SBOX_PIPE_NAME", std::string(kE2ePipeName).c_str(), 1);
    ::setenv("SBOX_CMD_PORT", std::to_string(testing::freeTcpPort()).c_str(), 1);
    ::unsetenv("SBOX_FAULTS");
    // Without the flush, text still pending from an earlier test would be written after logStart_
    // is taken and be counted as this test's.
    logs::flushBridgeLog();
    logStart_ = readFile(logs::bridgeLogPath()).size();
    ctx_ = Context::withCancel(Context::background());
  }
  void TearDown() override { ctx_.cancel(); }

  // Bridge-log text written since the test began.
  std::string bridge() const {
    logs::flushBridgeLog();
    return readFile(logs::bridgeLogPath()).substr(logStart_);
  }

  // The pipe identity is derived here from the environment of that moment, so variables a test
  // changes must be set before the call.
  std::unique_ptr<SboxManager> manager() {
    auto [m, err] = SboxManager::NewSboxManager(ctx_, emitter_);
    EXPECT_FALSE(err) << err.message();
    // The explicit move is needed because m is a structured binding, which a return statement does
    // not move from by itself, and a unique_ptr cannot be copied.
    return std::move(m);
  }

  std::unique_ptr<testing::SboxProcess> startStandIn(const std::string& faults = "") {
    testing::SboxOptions opts;
    opts.scope = scope_;
    opts.faults = faults;
    std::string err;
    auto p = testing::SboxProcess::start(opts, &err);
    // Only an EXPECT is possible, since gtest's ASSERT macros need a void function. Callers must
    // check the returned pointer themselves.
    EXPECT_TRUE(p) << err;
    if (p) p->exportEnvironment();
    return p;
  }

  std::string scope_;
  // Size in bytes of the shared log file when the test began; bridge() cuts this much off the
  // front.
  std::size_t logStart_ = 0;
  Context ctx_;
  RecordingEmitter emitter_;
};

// ---- Identity (the derivation's known answers: pipe_identity_test.cpp) ----

TEST_F(LaunchTest, PipeNameOverrideOnlyForTheExactTestName) {
  struct Case {
    const char* value;
    bool e2e;
    bool rejected;
  };
  // The comparison is exact: a change of case or a trailing blank makes the override unsupported.
  // It is then logged and ignored in favour of the derived name, and is not an error.
  const Case cases[] = {
      {"\\\\.\\pipe\\betoriq-vpn-sbox-e2e", true, false},
      {"\\\\.\\pipe\\BETORIQ-VPN-SBOX-E2E", false, true},  // compared case-sensitively
      {"\\\\.\\pipe\\betoriq-vpn-sbox-e2e ", false, true},
      {"\\\\.\\pipe\\someone-else", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("SBOX_PIPE_NAME", c.value, 1);
    // An offset into this test's part of the log, so each row counts only its own reject line.
    const std::size_t before = bridge().size();
    auto [id, err] = deriveWindowsPipeIdentity();
    ASSERT_FALSE(err) << err.message();
    const std::string lines = bridge().substr(before);
    if (c.e2e) {
      EXPECT_EQ(id.pipeName, kE2ePipeName);
      EXPECT_TRUE(id.logonSid.empty());
    } else {
      EXPECT_TRUE(std::regex_match(id.pipeName,
                                   std::regex(R"(\\\\\.\\pipe\\betoriq-vpn-sbox-[0-9a-f]{16})")))
          << id.pipeName;
      EXPECT_FALSE(id.logonSid.empty());
    }
    EXPECT_TRUE(std::regex_match(id.authKey, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(countOf(lines, "reject unsupported SBOX_PIPE_NAME override"), c.rejected ? 1 : 0);
    // The key is kept in memory only.
    EXPECT_EQ(lines.find(id.authKey), std::string::npos);
  }
}

// ---- Connect, launch and handshake ----

TEST_F(LaunchTest, RunningHelperIsReusedWithoutElevation) {
  auto standIn = startStandIn();
  ASSERT_TRUE(standIn);
  auto m = manager();
  FakeLauncher launcher([](const platform::ElevatedLaunch&) { return Error("must not launch"); });
  // The manager stores the bare pointer and does not own the launcher, which therefore has to
  // outlive every call that may launch.
  m->setHelperLauncher(&launcher);

  // Before InitLibrary the helper path is empty and the call returns without dialling. That is why
  // the log below holds exactly one dial attempt.
  EXPECT_EQ(m->RequirePermission().message(), "請先初始化 VPN 模組");
  ASSERT_FALSE(m->InitLibrary());
  EXPECT_EQ(m->getSboxPath(), (fs::path(binDir()) / "sbox").string());

  Error err = m->RequirePermission();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(launcher.calls, 0);
  const std::string log = bridge();
  EXPECT_NE(log.find("init library sbox_path=" + m->getSboxPath()), std::string::npos);
  EXPECT_EQ(countOf(log, "dial pipe attempt="), 1);
  EXPECT_NE(log.find("dial pipe attempt=1/10 desktop-pipe=e2e"), std::string::npos);
  EXPECT_NE(log.find("connected to existing pipe without elevation"), std::string::npos);
  EXPECT_EQ(log.find("requesting elevation"), std::string::npos);
  // The log shows that the key was sent and its length, 64 hex digits, but not the key itself.
  EXPECT_NE(log.find("auth=redacted hex_bytes=64"), std::string::npos);
  EXPECT_EQ(log.find(testing::SboxProcess::authKey()), std::string::npos);

  // The handshake left a working connection.
  auto [res, rerr] = m->request("sbox.ping", Json(nullptr), 10);
  EXPECT_FALSE(rerr) << rerr.message();
}

TEST_F(LaunchTest, NoHelperMeansTenDialsThenALaunchAndTheHandshake) {
  // The real launcher is used here, and without root it could not start the helper by a direct
  // spawn.
  if (::geteuid() != 0) GTEST_SKIP() << "the direct launch of the helper needs root";
  auto m = manager();
  // The system's launcher (a direct spawn as root), watched on the way.
  FakeLauncher launcher([](const platform::ElevatedLaunch& l) {
    return platform::systemHelperLauncher().launchElevated(l);
  });
  m->setHelperLauncher(&launcher);
  ASSERT_FALSE(m->InitLibrary());
  const std::string socketName = localSocketName(kE2ePipeName);

  // Slow by design: the first series makes ten dials with a one-second pause between them, so at
  // least nine seconds pass before the launch. RequirePermission then clears the name, launches,
  // and dials and shakes hands again.
  Error err = m->RequirePermission();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(launcher.calls, 1);
  ASSERT_EQ(launcher.programs().size(), 1u);
  EXPECT_EQ(launcher.programs()[0], (fs::path(binDir()) / "sbox").string());

  const std::string log = bridge();
  for (int i = 1; i <= 10; ++i) {
    EXPECT_NE(log.find("dial pipe attempt=" + std::to_string(i) + "/10 desktop-pipe=e2e"),
              std::string::npos)
        << i;
  }
  EXPECT_NE(log.find("dial pipe failed attempt=10 err=dial pipe failed"), std::string::npos);
  // This position divides the log: the ten failed dials come before it, and searches that start
  // from it see only what followed the launch.
  const auto elevate = log.find("existing pipe unavailable, requesting elevation via runas");
  ASSERT_NE(elevate, std::string::npos);
  EXPECT_NE(log.find("kill residual sbox: none-or-failed detail=\"no process serves the pipe\""),
            std::string::npos);
  // The second series of dials found the new helper and the handshake ran to the end.
  EXPECT_NE(log.find("dial pipe attempt=1/10", elevate), std::string::npos);
  EXPECT_NE(log.find("method=sbox.initialize", elevate), std::string::npos);
  EXPECT_EQ(log.find("connected to existing pipe without elevation"), std::string::npos);

  // A later run of the client finds the helper and reuses it.
  auto later = manager();
  // The same launcher is shared with the second manager, so its count staying at 1 proves that no
  // second launch took place.
  later->setHelperLauncher(&launcher);
  ASSERT_FALSE(later->InitLibrary());
  EXPECT_FALSE(later->RequirePermission());
  EXPECT_EQ(launcher.calls, 1);

  // Both managers are destroyed first, so no client of this test is still connected when the
  // helper is ended.
  m.reset();
  later.reset();
  stopServer(socketName);
}

TEST_F(LaunchTest, WrongKeyFailsTheHandshakeAtAuth) {
  auto standIn = startStandIn();
  ASSERT_TRUE(standIn);
  // A client built with another label than the helper's.
  const PipeIdentity other = deriveTestPipeIdentity(kE2ePipeName, "another-label-000000000");
  auto m = SboxManager::newSboxManagerWithIdentity(ctx_, emitter_,
                                                   {other.pipeName, other.logonSid, other.authKey});
  // Called directly, because RequirePermission would take this failure as a reason to ask for
  // elevation.
  Error err = m->connectToPipe();
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(err.message().rfind("request failed ", 0), 0u) << err.message();
  const std::string log = bridge();
  EXPECT_NE(log.find("sbox.auth failed: "), std::string::npos);
  EXPECT_EQ(log.find("method=sbox.ping"), std::string::npos);
  EXPECT_EQ(log.find(other.authKey), std::string::npos);
}

// Another user (neither root nor us) listens on our pipe's name first. No helper we start could
// serve that name, so the client fails at once with its own error and raises no prompt; the
// squatter gets no byte and, being another user's, is left alone.
TEST_F(LaunchTest, PipeHeldByAnotherUserFailsAtOnceWithoutAPrompt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the pipe as another user";
  const std::string socketName = localSocketName(kE2ePipeName);
  const std::string countFile = (fs::temp_directory_path() / ("qm-untrusted-" + scope_)).string();
  // It records, per connection, the number of bytes it got.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> envStore = {"QM_PROBE_UNTRUSTED_SERVE=" + socketName,
                                       "QM_PROBE_COUNT_FILE=" + countFile};
  std::vector<char*> env;
  // env holds pointers into envStore, so those strings must stay unchanged until the spawn. The
  // two variables are the child's entire environment and switch it to server mode before main.
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};
  pid_t server = -1;
  ASSERT_EQ(::posix_spawn(&server, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
  // Without this wait the first dial could find nobody listening, and the manager would go on to
  // retry and ask for elevation.
  for (int i = 0; i < 250 && !platform::localNameListening(socketName); ++i) {
    std::this_thread::sleep_for(20ms);
  }

  auto m = manager();
  FakeLauncher launcher([](const platform::ElevatedLaunch&) { return Error("must not launch"); });
  m->setHelperLauncher(&launcher);
  ASSERT_FALSE(m->InitLibrary());
  Error err = m->RequirePermission();
  EXPECT_EQ(err.message(),
            "無法連接到 VPN 核心服務：其連線名稱已被另一位使用者的程序佔用，請結束該程序或重新開機後再試");
  EXPECT_TRUE(err.is(kPipeHeldByOtherUser));
  EXPECT_EQ(launcher.calls, 0) << "no prompt that cannot succeed";
  // Called by hand, since RequirePermission returned before its own clean-up step.
  m->killResidualSbox();
  EXPECT_EQ(::kill(server, 0), 0) << "another user's process must survive";
  // Let it record the connections (one dial and the owner lookup).
  for (int i = 0; i < 250 && countOf(readFile(countFile), "\n") < 2; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);

  const std::string log = bridge();
  EXPECT_EQ(countOf(log, "dial pipe attempt="), 1) << log;
  EXPECT_NE(log.find("err=dial pipe failed pipe server is not trusted: uid=65534"),
            std::string::npos);
  EXPECT_NE(log.find("pipe held by another user: not retrying, not elevating"), std::string::npos);
  EXPECT_EQ(log.find("requesting elevation"), std::string::npos);
  EXPECT_NE(log.find("kill residual sbox: none-or-failed detail=\"pid=" + std::to_string(server) +
                     " uid=65534 belongs to another user: left alone\""),
            std::string::npos);
  EXPECT_EQ(log.find("method=sbox.auth"), std::string::npos);
  // Every connection ended without a single byte sent.
  const std::string counts = readFile(countFile);
  ::unlink(countFile.c_str());
  // One line for the dial and one for the owner lookup in killResidualSbox; the polling with
  // localNameListening must not add any.
  EXPECT_EQ(countOf(counts, "\n"), 2) << counts;
  // Passes for 0 and 0, but a connection that had received 64 bytes would write 64 and fail on the
  // 6.
  EXPECT_EQ(counts.find_first_not_of("0\n"), std::string::npos) << counts;
}

TEST_F(LaunchTest, RefusedOrFailedElevation) {
  struct Case {
    const char* what;
    std::chrono::milliseconds delay;
    Error outcome;
    bool declined;
  };
  // The kind of the error, not its text, selects the branch: only kElevationCancelled gives the
  // UAC_DECLINED message. No helper runs here, so each row first goes through the full series of
  // ten dials.
  const Case cases[] = {
      {"refused after a measured delay", 1200ms,
       Error("elevation cancelled (pkexec exit 126: Request dismissed)",
             &platform::kElevationCancelled),
       true},
      {"no authentication agent", 0ms,
       Error("pkexec failed (exit status 127): No authentication agent found."), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = bridge().size();
    auto m = manager();
    FakeLauncher launcher([&](const platform::ElevatedLaunch&) {
      std::this_thread::sleep_for(c.delay);
      return c.outcome;
    });
    m->setHelperLauncher(&launcher);
    ASSERT_FALSE(m->InitLibrary());
    const std::string text = m->RequirePermission().message();
    const std::string log = bridge().substr(before);
    EXPECT_EQ(launcher.calls, 1);
    EXPECT_NE(log.find("runas failed: " + c.outcome.message()), std::string::npos);
    if (c.declined) {
      std::smatch sm;
      // Group 1 is the waiting time with one decimal, reused below to check that the log line and
      // the returned error give the same figure.
      ASSERT_TRUE(std::regex_search(text, sm, std::regex(R"(^UAC_DECLINED\((\d+\.\d)s\): )")))
          << text;
      // The launcher sleeps for at least 1.2 s and the clock starts before it is called, so the
      // rounded figure cannot be lower.
      EXPECT_GE(std::stod(sm[1]), 1.2);  // the time spent at the prompt, not a fixed figure
      EXPECT_NE(log.find("[uac-declined] elevation cancelled (ERROR_CANCELLED) after " +
                         sm[1].str() + "s — "),
                std::string::npos);
    } else {
      EXPECT_EQ(text, "啟動 VPN 服務失敗，請以管理員身份執行程式: " + c.outcome.message());
      EXPECT_EQ(log.find("uac-declined"), std::string::npos);
    }
  }
}

// The name is still served (here by the stand-in) when the launch begins: that server is not the
// helper being launched. And paths that cannot be passed on fail with the conversion texts.
TEST_F(LaunchTest, RunAsAdminAcceptsOnlyANewListenerAndRefusesNulBytes) {
  auto standIn = startStandIn();
  ASSERT_TRUE(standIn);
  auto m = manager();
  // Starts as true so that the check below also fails if the launcher is never called.
  bool startedSeen = true;
  FakeLauncher launcher([&](const platform::ElevatedLaunch& l) {
    startedSeen = l.started();
    return Error();
  });
  m->setHelperLauncher(&launcher);
  const std::string helper = (fs::path(binDir()) / "sbox").string();
  // Unless QM_DEVELOPMENT is set, runAsAdmin first puts the helper path through
  // verifyRootOwnedPath, and a failure there would end the call before the launcher sees it.
  ASSERT_FALSE(m->runAsAdmin(helper, ""));
  EXPECT_EQ(launcher.calls, 1);
  EXPECT_FALSE(startedSeen) << "the server from before the launch counted as started";

  // The length is passed explicitly because construction from a plain C string would stop at the
  // NUL and leave an ordinary path.
  EXPECT_EQ(m->runAsAdmin(std::string("/bin/sb\0ox", 11), "").message(),
            "program utf16 ptr from string failed invalid argument");
  EXPECT_EQ(m->runAsAdmin(helper, std::string("a\0b", 3)).message(),
            "args utf16 ptr from string failed invalid argument");
  // Still 1: both texts are refused before the launcher is reached.
  EXPECT_EQ(launcher.calls, 1);
}

// ---- Helper version ----

TEST_F(LaunchTest, HelperVersionRules) {
  struct Case {
    const char* faults;
    const char* want;
  };
  const Case cases[] = {
      {R"({"version":{"output":"sbox version 1.2.3 extra"}})", "1.2.3"},
      {R"({"version":{"output":"  build 7 (custom)  "}})", "build 7 (custom)"},
      {R"({"version":{"output":"sbox version   "}})", ""},
      {R"({"version":{"output":"sbox version 1.2.3","exitCode":2}})", "unknown"},
      {R"({"version":{"hang":true}})", "timeout"},
  };
  const std::string helper = (fs::path(binDir()) / "sbox").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    ::setenv("SBOX_FAULTS", c.faults, 1);
    EXPECT_EQ(getSboxVersionOf(helper), c.want);
  }
  ::unsetenv("SBOX_FAULTS");
  // Only the hanging row may log this line; that row also makes the test wait for the three-second
  // limit.
  EXPECT_EQ(countOf(bridge(), "[clientinfo] getSboxVersion timeout after 3s"), 1);
  EXPECT_EQ(getSboxVersionOf(helper + "-missing"), "not found");
  // Beside the running executable: the stand-in's own answer.
  const std::string own = getSboxVersion();
  EXPECT_FALSE(own.empty());
  EXPECT_NE(own, "unknown");
  EXPECT_NE(own, "not found");
}

TEST(SboxVersion, ParsingRules) {
  struct Case {
    const char* out;
    const char* want;
  };
  // The result is the word after the first "version", even where that ends a longer word:
  // "subversion r5 version 6" gives r5, not 6. Nothing after it gives an empty text, and without
  // it the trimmed output is returned.
  const Case cases[] = {
      {"sbox version 1.2.3 extra\n", "1.2.3"},
      {"sing version\t2.0.1-beta\nmore lines", "2.0.1-beta"},
      {"version", ""},
      {"  1.4.0  \n", "1.4.0"},
      {"Version 9", "Version 9"},  // only the lower-case word counts
      {"subversion r5 version 6", "r5"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSboxVersion(c.out), c.want) << c.out;
}

}  // namespace
}  // namespace qm::core
