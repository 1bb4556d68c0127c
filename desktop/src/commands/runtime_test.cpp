/*
 * Tests the runtime's pools. An exception in a blocking job turns into an error result, and
 * block_on called from a worker runs in place instead of deadlocking. Waiting tasks never starve a
 * new one because the workers grow without limit. Idle threads retire and are started again when
 * work arrives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <stdexcept>

#include "runtime.h"

namespace quillon::commands {
namespace {

TEST(RuntimeTest, AFailedBlockingJobBecomesAnError) {
  Runtime runtime;
  auto ok = join_blocking(runtime.spawn_blocking([]() -> platform::Result<int> { return 7; }));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  auto failed = join_blocking(runtime.spawn_blocking([]() -> platform::Result<int> {
    throw std::runtime_error("disk on fire");
  }));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "blocking task failed: disk on fire");
}

TEST(RuntimeTest, BlockOnFromAWorkerRunsInPlace) {
  // One worker only: waiting for a second task from it would never end.
  Runtime runtime(Runtime::Options{1, 1});
  int answer = runtime.spawn([&] { return runtime.block_on([] { return 42; }); }).get();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(runtime.block_on([] { return 5; }), 5);
}

TEST(RuntimeTest, WaitingTasksDoNotHoldBackOthers) {
  // However many tasks wait (on the service, say), one more still runs.
  Runtime runtime;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 200; ++i) waiting.push_back(runtime.spawn([gate] { gate.wait(); }));
  auto more = runtime.spawn([] { return 1; });
  ASSERT_EQ(more.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(more.get(), 1);
  // Each of the 200 blocked tasks holds a worker, so the extra task needs at least a 201st thread.
  EXPECT_GE(runtime.worker_count_for_testing(), 201u);
  release.set_value();
  for (auto& f : waiting) f.get();
}

TEST(RuntimeTest, IdleThreadsEndAndComeBackWhenWorkDoes) {
  // A 50 ms idle limit keeps the test short. The four 20 ms jobs may start several threads.
  ThreadPool pool(kUnlimited, std::chrono::milliseconds(50));
  std::vector<std::future<int>> jobs;
  for (int i = 0; i < 4; ++i) {
    auto job = std::make_shared<std::packaged_task<int()>>([i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return i;
    });
    jobs.push_back(job->get_future());
    pool.submit([job] { (*job)(); });
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(jobs[i].get(), i);
  EXPECT_GE(pool.thread_count_for_testing(), 1u);
  // Polls for up to 100 rounds of 20 ms while the threads time out and retire, since retirement
  // follows the pool's own idle timer.
  for (int tries = 0; tries < 100 && pool.thread_count_for_testing() > 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool.thread_count_for_testing(), 0u);
  std::promise<int> again;
  // With every thread retired, this submit must start a new one, and the job can only complete if
  // it does.
  pool.submit([&again] { again.set_value(9); });
  EXPECT_EQ(again.get_future().get(), 9);
}

}  // namespace
}  // namespace quillon::commands
