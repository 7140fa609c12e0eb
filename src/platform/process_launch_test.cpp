#include "platform/process_launch.h"
#include "base/test_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/local_socket.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The test binary doubles as a probe program: started with one of these variables set, it does
// that one job and exits before any test runs.
//   QM_PROBE_OUT=<file>: writes "sid=<session leader?> fds=<open descriptors>" into the file.
//   QM_PROBE_SERVE=<name> QM_PROBE_UID=<uid>: drops to that uid, serves the name, sleeps.
//   QM_PROBE_HANDOFF=<name> QM_PROBE_UID=<uid> QM_PROBE_OUT=<file>: drops to that uid, listens,
//     hands the socket to a child (which writes its pid into the file and sleeps) and exits.
//   QM_PROBE_KILL=<name> QM_PROBE_UID=<uid> QM_PROBE_OUT=<file>: drops to that uid, runs
//     killSquatterServing and writes "<killed> <detail>" into the file.
void dropTo(const char* uid) {
  const auto u = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
  if (::setgid(u) != 0 || ::setuid(u) != 0) ::_exit(90);
  ::prctl(PR_SET_DUMPABLE, 1);  // as a program the user started (its /proc entries are theirs)
}

const bool probeMode = [] {
  const char* out = std::getenv("QM_PROBE_OUT");
  if (const char* name = std::getenv("QM_PROBE_SERVE")) {
    dropTo(std::getenv("QM_PROBE_UID"));
    auto [listener, err] = qm::platform::LocalListener::listen(name);
    if (err) ::_exit(91);
    ::sleep(60);
    ::_exit(0);
  }
  if (const char* name = std::getenv("QM_PROBE_HANDOFF")) {
    dropTo(std::getenv("QM_PROBE_UID"));
    auto [listener, err] = qm::platform::LocalListener::listen(name);
    if (err) ::_exit(91);
    if (::fork() == 0) {
      std::ofstream(out) << ::getpid();
      ::sleep(60);
    }
    ::_exit(0);
  }
  if (const char* name = std::getenv("QM_PROBE_KILL")) {
    dropTo(std::getenv("QM_PROBE_UID"));
    auto r = qm::platform::killSquatterServing(name);
    std::ofstream(out) << (r.killed ? 1 : 0) << " " << r.detail;
    ::_exit(0);
  }
  if (out) {
    std::ostringstream s;
    s << "sid=" << (::getsid(0) == ::getpid() ? "own" : "inherited") << " fds=";
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
      s << e->d_name << ",";
    }
    ::closedir(d);
    std::ofstream(out) << s.str();
    ::_exit(0);
  }
  return false;
}();

std::string selfExe() { return fs::read_symlink("/proc/self/exe"); }

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using qm::testing::TempDir;

void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunWithDeadline, OutcomesOfShortPrograms) {
  {
    auto [out, err] = runWithDeadline("/bin/echo", {"sbox version 1.2.3 extra"}, 5000ms);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.out, "sbox version 1.2.3 extra\n");
    EXPECT_TRUE(out.exited);
  }
  {
    // Arguments are never run through a shell.
    auto [out, err] = runWithDeadline("/bin/echo", {"$(id)", "a;b"}, 5000ms);
    ASSERT_FALSE(err);
    EXPECT_EQ(out.out, "$(id) a;b\n");
  }
  {
    auto [out, err] =
        runWithDeadline("/bin/sh", {"-c", "echo partial; echo noise >&2; exit 3"}, 5000ms);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.is(kRunDeadline));
    EXPECT_EQ(out.exitCode, 3);
    EXPECT_EQ(out.out, "partial\n");  // standard error is not captured
  }
  {
    auto [out, err] = runWithDeadline("/nonexistent/sbox", {"version"}, 5000ms);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(kRunNotStarted));
  }
}

TEST(RunWithDeadline, HangingProgramIsKilledWithItsChildren) {
  TempDir dir;
  const auto pidFile = dir.path() / "child.pid";
  // The child leaves a grandchild holding standard output; both must go at the deadline.
  auto [out, err] = runWithDeadline(
      "/bin/sh", {"-c", "sleep 60 & echo $! > " + pidFile.string() + "; echo started; wait"},
      300ms);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(kRunDeadline)) << err.message();
  EXPECT_EQ(out.out, "started\n");
  const int grandchild = std::atoi(readAll(pidFile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(waitUntil([&] { return ::kill(grandchild, 0) != 0; }, 5000ms));
}

TEST(RunWithDeadline, GrandchildHoldingOutputDoesNotDelayTheResult) {
  TempDir dir;
  const auto pidFile = dir.path() / "child.pid";
  auto [out, err] = runWithDeadline(
      "/bin/sh", {"-c", "sleep 60 & echo $! > " + pidFile.string() + "; echo 1.0.0"}, 20000ms);
  const int grandchild = std::atoi(readAll(pidFile).c_str());
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.out, "1.0.0\n");
}

TEST(HelperLauncher, DirectLaunchAsRootIsDetachedWithoutInheritedDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "direct launch needs root";
  TempDir dir;
  const auto out = dir.path() / "probe.txt";
  // A descriptor this process leaves inheritable must not reach the helper.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  ::setenv("QM_PROBE_OUT", out.c_str(), 1);
  Error err =
      systemHelperLauncher().launchElevated({selfExe(), {}, nullptr, Context::background()});
  ::unsetenv("QM_PROBE_OUT");
  ::close(leaky);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(waitUntil([&] { return !readAll(out).empty(); }, 10000ms));
  EXPECT_EQ(readAll(out), "sid=own fds=0,1,2,");
  reapLaunchedHelpers();
}

class FakePkexec : public ::testing::Test {
 protected:
  // Installs a stand-in for pkexec (named pkexec, so the process carries that name until it
  // hands over to the helper).
  std::unique_ptr<HelperLauncher> launcher(const std::string& body) {
    const auto p = dir_.path() / "pkexec";
    writeScript(p, body);
    return makePkexecLauncher(p.string());
  }
  TempDir dir_;
};

TEST_F(FakePkexec, RefusalAndFailureExitsAreTold) {
  struct Case {
    const char* body;
    bool cancelled;
    const char* inMessage;
  };
  const Case cases[] = {
      {"echo 'Error executing command as another user: Request dismissed' >&2; exit 126", true,
       "Request dismissed"},
      {"printf 'Error executing command as another user: Not authorized\\n\\nThis incident has "
       "been reported.\\n' >&2; exit 127",
       true, "Not authorized"},
      {"echo 'Error executing command as another user: No authentication agent found.' >&2; exit "
       "127",
       false, "No authentication agent found"},
      {"echo 'Error getting authority: Could not connect' >&2; exit 127", false,
       "Error getting authority"},
      {"exit 1", false, "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto l = launcher(c.body);
    Error err = l->launchElevated({"/bin/true", {}, nullptr, Context::background()});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.is(kElevationCancelled), c.cancelled) << err.message();
    EXPECT_NE(err.message().find(c.inMessage), std::string::npos) << err.message();
  }
}

TEST_F(FakePkexec, AcceptedOnceThePromptHandsOverToTheHelper) {
  const auto marker = dir_.path() / "args";
  // Like pkexec: ask (a short pause), then replace itself with the program.
  auto l = launcher("echo \"$LC_ALL $@\" > " + marker.string() + "; sleep 0.2; shift; exec \"$@\"");
  Error err = l->launchElevated({"/bin/sleep", {"0.5"}, nullptr, Context::background()});
  ASSERT_FALSE(err) << err.message();
  // Messages in the C locale, then the program and its arguments as separate words.
  EXPECT_EQ(readAll(marker), "C --disable-internal-agent /bin/sleep 0.5\n");
  std::this_thread::sleep_for(700ms);  // let the helper end, then reap it
  reapLaunchedHelpers();
}

TEST_F(FakePkexec, AcceptedWhenThePipeAppearsAndWithdrawnOnCancel) {
  // Stays "pkexec" (the prompt is up) for about a second.
  auto l = launcher("i=0; while [ $i -lt 20 ]; do sleep 0.05; i=$((i+1)); done");
  std::atomic<int> polls{0};
  Error err =
      l->launchElevated({"/bin/true", {}, [&] { return ++polls >= 3; }, Context::background()});
  EXPECT_FALSE(err) << err.message();

  Context ctx = Context::withCancel(Context::background());
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  err = l->launchElevated({"/bin/true", {}, [] { return false; }, ctx});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(kElevationCancelled));
  std::this_thread::sleep_for(300ms);
  reapLaunchedHelpers();
}

// The name is still served by a helper that refused us when the prompt comes up: that server is
// not the new helper, only a listener that appears after the launch began is.
TEST_F(FakePkexec, OnlyAListenerNewerThanTheLaunchCounts) {
  const std::string name = "qm-test-relaunch-" + std::to_string(::getpid());
  auto [old, err] = LocalListener::listen(name);
  ASSERT_FALSE(err);
  // The prompt stays up for a while, then the user dismisses it.
  auto dismissed = launcher(
      "sleep 0.6; echo 'Error executing command as another user: Request dismissed' >&2; exit 126");
  Error lerr = dismissed->launchElevated({"/bin/true", {}, newLocalListener(name),
                                          Context::background()});
  ASSERT_TRUE(lerr);
  EXPECT_TRUE(lerr.is(kElevationCancelled)) << lerr.message();

  // The old server goes and a new one listens while the prompt is up: accepted.
  auto waits = launcher("sleep 3; exit 1");
  std::jthread helper([&] {
    std::this_thread::sleep_for(300ms);
    old.close();
    auto [fresh, ferr] = LocalListener::listen(name);
    EXPECT_FALSE(ferr);
    std::this_thread::sleep_for(1000ms);
  });
  lerr = waits->launchElevated({"/bin/true", {}, newLocalListener(name), Context::background()});
  EXPECT_FALSE(lerr) << lerr.message();
  helper.join();
  reapLaunchedHelpers();
}

TEST(PipeOwner, ListeningNamesAreSeenWithoutConnecting) {
  const std::string name = "qm-test-listen-" + std::to_string(::getpid());
  EXPECT_FALSE(localNameListening(name));
  auto [listener, err] = LocalListener::listen(name);
  ASSERT_FALSE(err);
  EXPECT_TRUE(localNameListening(name));
  EXPECT_FALSE(localNameListening(name + "-other"));
  listener.close();
  EXPECT_FALSE(localNameListening(name));
}

TEST(PipeOwner, OnlyANonElevatedSquatterOfOurOwnUidIsKilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as another user";
  const std::string name = "qm-test-squat-" + std::to_string(::getpid());

  // Nobody serves the name.
  EXPECT_FALSE(killSquatterServing(name).killed);

  // An elevated server (this process, uid 0) is left alone.
  {
    auto [listener, err] = LocalListener::listen(name);
    ASSERT_FALSE(err);
    auto r = killSquatterServing(name);
    EXPECT_FALSE(r.killed);
    EXPECT_NE(r.detail.find("elevated"), std::string::npos) << r.detail;
  }

  // A squatter running as uid 65534.
  const std::string envServe = "QM_PROBE_SERVE=" + name;
  std::vector<std::string> envStore = {envServe, "QM_PROBE_UID=65534"};
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = selfExe();
  char* argv[] = {exe.data(), nullptr};
  pid_t squatter = -1;
  ASSERT_EQ(::posix_spawn(&squatter, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
  ASSERT_TRUE(waitUntil([&] { return localNameListening(name); }, 10000ms));

  // Another user's process (seen from root) is left alone.
  auto r = killSquatterServing(name);
  EXPECT_FALSE(r.killed);
  EXPECT_NE(r.detail.find("another user"), std::string::npos) << r.detail;
  EXPECT_EQ(::kill(squatter, 0), 0);

  // Seen from its own uid it is a squatter and goes.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto out = dir.path() / "kill.txt";
  std::vector<std::string> killEnv = {"QM_PROBE_KILL=" + name, "QM_PROBE_UID=65534",
                                      "QM_PROBE_OUT=" + out.string()};
  std::vector<char*> kenv;
  for (auto& e : killEnv) kenv.push_back(e.data());
  kenv.push_back(nullptr);
  pid_t killer = -1;
  ASSERT_EQ(::posix_spawn(&killer, exe.c_str(), nullptr, nullptr, argv, kenv.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(killer, &status, 0), killer);
  EXPECT_EQ(readAll(out), "1 pid=" + std::to_string(squatter) + " uid=65534 killed");
  ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(localNameListening(name));
}

// The pid the socket names is the listener's at listen() time: once that process is gone (here a
// zombie, not yet reaped) the kill must not land on it while another process serves the name.
TEST(PipeOwner, APidThatNoLongerHoldsTheSocketIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as another user";
  const std::string name = "qm-test-handoff-" + std::to_string(::getpid());
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto holderFile = dir.path() / "holder.txt";
  auto spawnProbe = [&](std::vector<std::string> vars) {
    std::vector<char*> env;
    for (auto& e : vars) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = selfExe();
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
    return pid;
  };
  const pid_t listenerPid = spawnProbe({"QM_PROBE_HANDOFF=" + name, "QM_PROBE_UID=65534",
                                        "QM_PROBE_OUT=" + holderFile.string()});
  ASSERT_TRUE(waitUntil([&] { return !readAll(holderFile).empty(); }, 10000ms));
  const pid_t holder = static_cast<pid_t>(std::stol(readAll(holderFile)));
  // The listener has exited (a zombie until reaped); its child serves the name.
  ASSERT_TRUE(waitUntil([&] {
    siginfo_t info{};
    return ::waitid(P_PID, listenerPid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == listenerPid;
  }, 10000ms));
  ASSERT_TRUE(localNameListening(name));

  const auto out = dir.path() / "kill.txt";
  const pid_t killer = spawnProbe(
      {"QM_PROBE_KILL=" + name, "QM_PROBE_UID=65534", "QM_PROBE_OUT=" + out.string()});
  int status = 0;
  ASSERT_EQ(::waitpid(killer, &status, 0), killer);
  EXPECT_EQ(readAll(out), "0 pid=" + std::to_string(listenerPid) +
                              " no longer holds the pipe: left alone");
  EXPECT_TRUE(localNameListening(name));
  ::kill(holder, SIGKILL);
  ::waitpid(listenerPid, &status, 0);
}

TEST(HelperTrust, OnlyRootOwnedFilesInRootOnlyFoldersPass) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to build root-owned folders";
  // /tmp is writable by everyone, so the tree is built below a root-only folder.
  TempDir base("qm-launch-test", "/run");
  ASSERT_FALSE(base.path().empty());
  ::chmod(base.path().c_str(), 0755);
  const auto app = base.path() / "app";
  fs::create_directory(app);
  ::chmod(app.c_str(), 0755);
  const auto helper = app / "sbox";
  writeScript(helper, "exit 0");
  ::chmod(helper.c_str(), 0755);

  auto [resolved, err] = verifyRootOwnedPath(helper.string());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resolved, fs::canonical(helper).string());

  struct Case {
    const char* what;
    std::function<void()> change, undo;
    const char* inMessage;
  };
  const Case cases[] = {
      {"group-writable file", [&] { ::chmod(helper.c_str(), 0775); },
       [&] { ::chmod(helper.c_str(), 0755); }, "writable"},
      {"world-writable folder", [&] { ::chmod(app.c_str(), 0757); },
       [&] { ::chmod(app.c_str(), 0755); }, "writable"},
      {"file owned by a user", [&] { (void)::chown(helper.c_str(), 65534, 65534); },
       [&] { (void)::chown(helper.c_str(), 0, 0); }, "owned by uid 65534"},
      {"folder owned by a user", [&] { (void)::chown(app.c_str(), 65534, 65534); },
       [&] { (void)::chown(app.c_str(), 0, 0); }, "owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto [r, e] = verifyRootOwnedPath(helper.string());
    c.undo();
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.inMessage), std::string::npos) << e.message();
  }

  // A link to a sound file is judged by the file it leads to, and that file is what runs.
  const auto link = app / "link";
  fs::create_symlink(helper, link);
  auto [viaLink, lerr] = verifyRootOwnedPath(link.string());
  EXPECT_FALSE(lerr);
  EXPECT_EQ(viaLink, fs::canonical(helper).string());
  // Under /tmp (writable by everyone) nothing passes.
  TempDir open;
  writeScript(open.path() / "sbox", "exit 0");
  EXPECT_TRUE(verifyRootOwnedPath((open.path() / "sbox").string()).second);
  EXPECT_TRUE(verifyRootOwnedPath((app / "missing").string()).second);
}

}  // namespace
}  // namespace qm::platform
