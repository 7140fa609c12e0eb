/*
 * Drives AppExit with no tunnel or log behind it: lambdas supply the tunnel state, the close and
 * the log writers, and record what the exit path sends them. The teardown tests call
 * appExitTeardown directly and read the line it returns. The handle tests go through handleAppExit
 * and read the line passed to writeExitLine, which shows how the first reason and the once-only
 * rule work.
 */
#include "app/app_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::app {
namespace {

using namespace std::chrono_literals;

// The lambdas in target() capture this, so a Fixture must outlive the AppExit built from it. The
// tests declare it first, so the AppExit and any task it joins are gone before the Fixture.
struct Fixture {
  std::int32_t state = 1;
  bool backend = true;
  std::function<Error()> close = [] { return Error(); };
  // Guards lines and panics, since the writers can run on the teardown task or on several callers
  // at once.
  std::mutex mu;
  std::vector<std::string> lines, panics;
  std::atomic<int> marked{0};

  ExitTarget target(std::chrono::milliseconds timeout = kAppExitTeardownTimeout) {
    ExitTarget t;
    t.tunnelState = [this] { return state; };
    t.hasBackend = [this] { return backend; };
    t.closeVpnForAppExit = [this] { return close(); };
    t.writePanicLine = [this](std::string_view f) {
      std::lock_guard l(mu);
      panics.emplace_back(f);
    };
    t.writeExitLine = [this](std::string_view line) {
      std::lock_guard l(mu);
      lines.emplace_back(line);
    };
    t.markExiting = [this] { ++marked; };
    t.timeout = timeout;
    return t;
  }
};

TEST(AppExitTeardown, OutcomesOfTheClose) {
  struct Case {
    std::int32_t state;
    bool backend;
    std::function<Error()> close;
    // The whole line, with N for a measured time. Whitespace in an error turns into underscores,
    // and the double space in "pipe  gone" becomes a single one, so the fields stay separated by
    // spaces.
    const char* expected;
  } cases[] = {
      {0, true, nullptr,
       "[LOGSESS] app-exit reason=close tunnel=down teardown=skipped teardownMs=0 "
       "timeoutMs=15000 err=none"},
      {1, false, nullptr,
       "[LOGSESS] app-exit reason=close tunnel=up teardown=err teardownMs=0 timeoutMs=15000 "
       "err=helper_not_initialized"},
      {1, true, [] { return Error(); },
       "[LOGSESS] app-exit reason=close tunnel=up teardown=ok teardownMs=N timeoutMs=15000 "
       "err=none"},
      {1, true, [] { return errAlreadyDown(); },
       "[LOGSESS] app-exit reason=close tunnel=up teardown=skipped-already-down teardownMs=N "
       "timeoutMs=15000 err=none"},
      {1, true, [] { return Error("close_vpn_failed: pipe  gone"); },
       "[LOGSESS] app-exit reason=close tunnel=up teardown=err teardownMs=N timeoutMs=15000 "
       "err=close_vpn_failed:_pipe_gone"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state = c.state;
    f.backend = c.backend;
    bool called = false;
    f.close = [&] {
      called = true;
      return c.close ? c.close() : Error();
    };
    AppExit exit(f.target());
    std::string line = exit.appExitTeardown("close");
    if (c.state == 1 && c.backend) {  // the measured time varies: check it is a number
      // 11 is the length of "teardownMs=", so at is the first digit and the number runs to the
      // next space.
      auto at = line.find("teardownMs=") + 11;
      auto end = line.find(' ', at);
      EXPECT_NO_THROW((void)std::stoll(line.substr(at, end - at))) << line;
      line.replace(at, end - at, "N");
    }
    EXPECT_EQ(line, c.expected);
    // A tunnel that is down or a missing backend must end the teardown without trying the close.
    EXPECT_EQ(called, c.state == 1 && c.backend) << c.expected;
  }
}

TEST(AppExitTeardown, GivesUpOnABlockedCloseAtTheTimeout) {
  Fixture f;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.close = [released] {
    released.wait();
    return Error();
  };
  AppExit exit(f.target(300ms));
  std::string line = exit.appExitTeardown("shutdown");
  EXPECT_NE(line.find("reason=shutdown tunnel=up teardown=timeout teardownMs="), std::string::npos)
      << line;
  EXPECT_NE(line.find(" timeoutMs=300 err=none"), std::string::npos) << line;
  auto ms = std::stoll(line.substr(line.find("teardownMs=") + 11));
  EXPECT_GE(ms, 300);
  EXPECT_TRUE(exit.teardownStillRunning());
  // Has to happen before exit is destroyed: its destructor joins the task, which would otherwise
  // wait on this promise forever.
  release.set_value();  // the late result lands without blocking anyone
}

TEST(AppExitTeardown, AFaultInTheCloseIsLoggedAndReported) {
  Fixture f;
  // The return type is spelled out because a lambda that only throws deduces void, which does not
  // fit std::function<Error()>.
  f.close = []() -> Error { throw std::runtime_error("nil map write"); };
  AppExit exit(f.target());
  std::string line = exit.appExitTeardown("close");
  EXPECT_NE(line.find("teardown=err"), std::string::npos) << line;
  EXPECT_NE(line.find("err=panic:_nil_map_write"), std::string::npos) << line;
  ASSERT_EQ(f.panics.size(), 1u);
  // The panic line gets the raw text; only the app-exit line adds "panic:" and the underscores.
  EXPECT_EQ(f.panics[0], "nil map write");
}

TEST(AppExitHandle, RunsOnceWithTheFirstRecordedReason) {
  Fixture f;
  // With the tunnel down the time is exactly 0, so the full line can be compared.
  f.state = 0;
  AppExit exit(f.target());
  EXPECT_FALSE(exit.noteAppExitRequested("close"));
  EXPECT_FALSE(exit.noteAppExitRequested("other"));
  EXPECT_EQ(exit.exitReason(), "close");
  // The reason noted earlier wins over this argument, hence reason=close below.
  exit.handleAppExit("shutdown");
  exit.handleAppExit("shutdown");
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0],
            "[LOGSESS] app-exit reason=close tunnel=down teardown=skipped teardownMs=0 "
            "timeoutMs=15000 err=none");
  EXPECT_EQ(f.marked.load(), 1);
}

TEST(AppExitHandle, ShutdownWithoutACloseReadsShutdownAndConcurrentCallsWriteOneLine) {
  Fixture f;
  f.close = [] {
    // Keeps the first caller inside the teardown while the others arrive.
    std::this_thread::sleep_for(50ms);
    return Error();
  };
  AppExit exit(f.target());
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { exit.handleAppExit("shutdown"); });
  // Destroying the jthreads joins them, so f.lines can be read without the lock.
  callers.clear();
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_NE(f.lines[0].find("reason=shutdown tunnel=up teardown=ok"), std::string::npos)
      << f.lines[0];
}

}  // namespace
}  // namespace qm::app
