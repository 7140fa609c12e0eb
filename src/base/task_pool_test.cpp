#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>

using namespace std::chrono_literals;

namespace qm {
namespace {

// Two workers and one waiting place: the fourth task at once is refused, and once the blocked
// ones end the pool takes work again - on the same two threads.
TEST(TaskPool, BoundedWorkersAndQueueThenBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  auto blocked = [&] {
    released.wait();
    ++ran;
  };
  {
    TaskPool pool(2, 1);
    EXPECT_TRUE(pool.submit(blocked));
    EXPECT_TRUE(pool.submit(blocked));
    EXPECT_TRUE(pool.submit(blocked));   // waits for a worker
    EXPECT_FALSE(pool.submit(blocked));  // busy
    EXPECT_EQ(pool.workers(), 2u);
    release.set_value();
    for (int i = 0; i < 3000 && ran.load() < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), 3);
    std::promise<void> again;
    EXPECT_TRUE(pool.submit([&] { again.set_value(); }));
    EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pool.workers(), 2u);
    // Accepted tasks still run when the pool ends.
    EXPECT_TRUE(pool.submit([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 4);
}

// A thread that cannot be started refuses the task when there is no worker at all, and lets it
// wait for the workers there are otherwise; it never escapes as an exception.
TEST(TaskPool, AThreadThatCannotStartIsNoCrash) {
  int allowed = 1;
  TaskPool pool(4, 4, [&](std::function<void()> body) {
    if (allowed-- <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.submit([&] { released.wait(); ++ran; }));
  EXPECT_TRUE(pool.submit([&] { ++ran; }));  // no second thread: waits for the first
  EXPECT_EQ(pool.workers(), 1u);
  release.set_value();
  for (int i = 0; i < 3000 && ran.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 2);

  TaskPool none(4, 4, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_FALSE(none.submit([] {}));
}

}  // namespace
}  // namespace qm
