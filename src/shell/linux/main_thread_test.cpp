#include "shell/linux/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm::shell {
namespace {

// Before any loop runs (no thread owns the default context), work handed over from a worker
// waits for the main loop and runs on its thread.
TEST(MainThread, WorkFromAWorkerRunsOnTheLoopThreadOnly) {
  const auto loopThread = std::this_thread::get_id();
  std::atomic<int> runs{0};
  std::atomic<bool> onLoopThread{false};
  std::thread worker([&] {
    onMainThread([&] {
      onLoopThread = std::this_thread::get_id() == loopThread;
      ++runs;
    });
  });
  worker.join();
  EXPECT_EQ(runs.load(), 0) << "ran on the worker";
  for (int i = 0; i < 100 && runs.load() == 0; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(onLoopThread.load());
}

// The same from the loop's own thread outside a loop: queued, not run inline.
TEST(MainThread, WorkIsQueuedEvenOnTheLoopThread) {
  int runs = 0;
  onMainThread([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qm::shell
