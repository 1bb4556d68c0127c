#include <gtest/gtest.h>

#include <atomic>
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
  Runtime runtime(Runtime::Options{8, 2});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(runtime.spawn([gate] { gate.wait(); }));
  EXPECT_EQ(runtime.spawn([] { return 1; }).get(), 1);
  release.set_value();
  for (auto& f : waiting) f.get();
}

}  // namespace
}  // namespace quillon::commands
