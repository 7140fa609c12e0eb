#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/lifecycle.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

// A second process of this test binary: when started with QM_SI_CHILD_ID it tries that lock
// before any test runs and exits with 0 when told another instance holds it, 1 when it got the
// lock, 2 when the lock was unavailable.
const int kChildHook = [] {
  const char* id = std::getenv("QM_SI_CHILD_ID");
  if (id == nullptr) return 0;
  auto [lock, outcome] = SingleInstanceLock::acquire(id, {{"--one", "two", "3"}, "/tmp"}, nullptr);
  std::_Exit(outcome == SingleInstanceLock::Outcome::Notified ? 0
             : outcome == SingleInstanceLock::Outcome::First  ? 1
                                                              : 2);
}();

int runChild(const std::string& id) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QM_SI_CHILD_ID", id.c_str(), 1);
    ::execl("/proc/self/exe", "single_instance_child", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ASecondProcessHandsOverItsLaunchAndExits) {
  const std::string id = "qmvpn-test-" + std::to_string(::getpid());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> seen;
  auto [lock, outcome] = SingleInstanceLock::acquire(id, {{}, "/"}, [&](const SecondLaunch& l) {
    std::lock_guard g(mu);
    seen.push_back(l);
    cv.notify_all();
  });
  ASSERT_EQ(outcome, SingleInstanceLock::Outcome::First);

  EXPECT_EQ(runChild(id), 0);  // told the first instance, did not take the lock
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--one", "two", "3"}));
    EXPECT_EQ(seen[0].cwd, "/tmp");
  }

  // Once the first instance is gone, the next launch is the first again.
  lock.reset();
  EXPECT_EQ(runChild(id), 1);
}

TEST(SingleInstance, TheNameCarriesTheUniqueIdTheUserAndTheSession) {
  const std::string name = singleInstanceName(singleInstanceUniqueId());
  const std::string prefix = "qmvpn-desktop-qira_morvik." + std::to_string(::getuid()) + ".";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  EXPECT_GT(name.size(), prefix.size() + 1) << name;  // the login session part
}

TEST(SecondInstanceHook, FocusesOnlyOnceTheUiContextExists) {
  struct Ctx final : bridge::UiContext {
    void emitEvent(std::string_view, const nlohmann::json&) override {}
    void showWindow() override {}
  } ui;
  bridge::UiContext* current = nullptr;
  std::vector<std::string> lines;
  int focused = 0;
  auto hook = makeSecondInstanceHandler([&] { return current; },
                                        [&](const std::string& l) { lines.push_back(l); },
                                        [&] { ++focused; });
  hook({{"a", "b"}, "/"});
  current = &ui;
  hook({{}, "/"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[vpn555-second-instance-nofocus] blocked second launch argc=2 focus=skipped "
            "reason=ctx-nil");
  EXPECT_EQ(lines[1], "[vpn555-second-instance] blocked second launch argc=0 focus=requested");
  EXPECT_EQ(focused, 1);
}

}  // namespace
}  // namespace qm::app
