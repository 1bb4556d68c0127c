/*
 * Tests CancelScope: on_cancel callbacks run once, removed ones never run and late ones run at
 * once; wait_for ends on cancel or on timeout; and remove_callback waits for a callback that is
 * running and may be called from inside one.
 */
#include "platform/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace platform {
namespace {

TEST(CancelScope, RunsEachCallbackOnceAndLateOnesAtOnce) {
  auto scope = CancelScope::make();
  int runs = 0;
  scope->on_cancel([&] { ++runs; });
  int removed = scope->on_cancel([&] { runs += 100; });
  scope->remove_callback(removed);
  EXPECT_FALSE(scope->cancelled());
  scope->cancel();
  // A second cancel must not run the callbacks again, which is why runs stays at 1.
  scope->cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(scope->cancelled());
  scope->on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(CancelScope, WaitForEndsOnCancelOrTimeout) {
  auto scope = CancelScope::make();
  EXPECT_FALSE(scope->wait_for(20ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    scope->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(scope->wait_for(10s));
  // A wide bound that only shows the wait ended because of the cancel and did not run out the 10
  // s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
}

// The owner of a callback frees what it touches right after remove_callback;
// a callback already running on the cancelling thread must have finished.
TEST(CancelScope, RemoveWaitsForARunningCallback) {
  auto scope = CancelScope::make();
  std::atomic<bool> started{false}, finished{false};
  int id = scope->on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { scope->cancel(); });
  while (!started) std::this_thread::yield();
  // This runs while the callback sleeps on the canceller thread, so finished is true only if
  // remove_callback blocked until the callback returned.
  scope->remove_callback(id);
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancelScope, CallbackMayRemoveItself) {
  auto scope = CancelScope::make();
  int id = -1;
  bool ran = false;
  id = scope->on_cancel([&] {
    // Removing from inside the callback must not wait on that same callback, or cancel() would
    // never return.
    scope->remove_callback(id);
    ran = true;
  });
  scope->cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace platform
