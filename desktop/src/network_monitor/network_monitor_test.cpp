/*
 * Tests NetworkMonitor through a scripted reader and clock. In each case, a Step's reader answer
 * and clock advance drive one sample_traffic call, and all six fields of the result are checked.
 * rate_of is tested on its own for cutting toward zero and for its limits. A two-thread test
 * checks that a slow reading holds no lock.
 */
#include "network_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

namespace quillon::network_monitor {
namespace {

using std::chrono::milliseconds;
using Time = std::chrono::steady_clock::time_point;

// One sample: how far the clock moved since the previous step, what the
// reader answers (nothing: a failed read), and what the sample must be.
struct Step {
  int advance_ms;
  std::optional<ByteCounters> read;
  NetworkSample expected;
};

NetworkSample expect(std::string up, std::string down, uint64_t up_speed, uint64_t down_speed, uint64_t total_up,
                     uint64_t total_down) {
  // Fields follow NetworkSample's declared order: displays, then speeds, then totals.
  return {std::move(up), std::move(down), up_speed, down_speed, total_up, total_down};
}
NetworkSample still(uint64_t total_up = 0, uint64_t total_down = 0) {
  // "0 B/s" is the display expected from format_speed(0).
  return expect("0 B/s", "0 B/s", 0, 0, total_up, total_down);
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(NetworkMonitor, SamplesMeasureAgainstTheLastGoodReading) {
  constexpr auto fail = std::nullopt;
  // In the second case the counters grow by 4096 received and 2048 sent over 2 s, giving 1024 B/s
  // up and 2048 B/s down. The next second adds 3 MiB received only, so upload drops to 0 and total
  // download reaches 4096 + 3145728.
  const Case cases[] = {
      {"first sample is still whatever the counters", {{0, ByteCounters{123456, 654321}, still()}}},
      {"rates over the interval, totals since the first",
       {{0, ByteCounters{1000, 500}, still()},
        {2000, ByteCounters{1000 + 4096, 500 + 2048}, expect("1.0 KB/s", "2.0 KB/s", 1024, 2048, 2048, 4096)},
        {1000, ByteCounters{5096 + 3 * 1048576, 2548}, expect("0 B/s", "3.0 MB/s", 0, 3145728, 2048, 4096 + 3145728)}}},
      {"too soon leaves the state, so the next one spans both intervals",
       {{0, ByteCounters{0, 0}, still()},
        {50, ByteCounters{100, 100}, still(100, 100)},
        {950, ByteCounters{1100, 1100}, expect("1.1 KB/s", "1.1 KB/s", 1100, 1100, 1100, 1100)}}},
      {"exactly 0.1 s is not too soon",
       {{0, ByteCounters{0, 0}, still()}, {100, ByteCounters{10, 20}, expect("200 B/s", "100 B/s", 200, 100, 20, 10)}}},
      {"a counter that went down gives 0 for that direction",
       {{0, ByteCounters{1000, 1000}, still()},
        {1000, ByteCounters{500, 2000}, expect("1000 B/s", "0 B/s", 1000, 0, 1000, 0)},
        {1000, ByteCounters{700, 2000}, expect("0 B/s", "200 B/s", 0, 200, 1000, 0)}}},
      {"a failed read shows nothing and the next good one spans the gap",
       {{0, ByteCounters{1000, 1000}, still()},
        {1000, ByteCounters{2000, 1500}, expect("500 B/s", "1000 B/s", 500, 1000, 500, 1000)},
        {1000, fail, still(500, 1000)},
        {1000, ByteCounters{4000, 1500}, expect("0 B/s", "1000 B/s", 0, 1000, 500, 3000)}}},
      {"failed reads before the first good one set no base",
       {{0, fail, still()},
        {1000, fail, still()},
        {1000, ByteCounters{5000, 5000}, still()},
        {1000, ByteCounters{6024, 5000}, expect("0 B/s", "1.0 KB/s", 0, 1024, 0, 1024)}}},
      {"a rate beyond 64 bits is the largest value",
       {{0, ByteCounters{0, 0}, still()},
        {100, ByteCounters{std::numeric_limits<uint64_t>::max(), 0},
         expect("0 B/s", "17179869184.0 GB/s", 0, std::numeric_limits<uint64_t>::max(), 0,
                std::numeric_limits<uint64_t>::max())}}},
  };
  // Each case gets a fresh monitor and a clock that starts at zero.
  for (const auto& c : cases) {
    Time now{};
    size_t step = 0;
    // Both lambdas capture by reference, so the reader answers with the current step's read and
    // the clock reports now as advanced just before the call.
    NetworkMonitor monitor([&] { return c.steps[step].read; }, [&] { return now; });
    for (; step < c.steps.size(); ++step) {
      now += milliseconds(c.steps[step].advance_ms);
      NetworkSample got = monitor.sample_traffic();
      const NetworkSample& want = c.steps[step].expected;
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      EXPECT_EQ(got.upload_display, want.upload_display);
      EXPECT_EQ(got.download_display, want.download_display);
      EXPECT_EQ(got.upload_speed, want.upload_speed);
      EXPECT_EQ(got.download_speed, want.download_speed);
      EXPECT_EQ(got.total_upload, want.total_upload);
      EXPECT_EQ(got.total_download, want.total_download);
    }
  }
}

TEST(NetworkMonitor, RateCutsTowardZeroAndSaturates) {
  const struct {
    uint64_t bytes;
    double seconds;
    uint64_t rate;
  } cases[] = {
      {2047, 2.0, 1023},
      {0, 0.0, 0},  // NaN
      {100, -1.0, 0},
      {100, 0.0, std::numeric_limits<uint64_t>::max()},  // infinity
      {std::numeric_limits<uint64_t>::max(), 0.5, std::numeric_limits<uint64_t>::max()},
      {3, 1.5, 2},
  };
  // 3 bytes over 1.5 s is exactly 2; 2047 over 2.0 is 1023.5, cut to 1023.
  for (const auto& c : cases) {
    EXPECT_EQ(rate_of(c.bytes, c.seconds), c.rate) << c.bytes << " / " << c.seconds;
  }
}

// The reading runs outside the lock: one that hangs must not hold up a
// sample on another thread.
TEST(NetworkMonitor, ReadingHoldsNoLock) {
  // The promise is set only after the main thread's own sample has returned.
  std::promise<void> other_done;
  auto other_done_future = other_done.get_future();
  std::atomic<int> calls{0};
  bool waited_in_vain = false;
  NetworkMonitor monitor(
      [&]() -> std::optional<ByteCounters> {
        // Only the first call blocks, for up to 5 s; that call is made on the thread `first`.
        if (calls++ == 0) {
          // If sample_traffic held the lock while reading, the main thread's sample below would
          // wait for this reading. The promise would then not be set in time, and this wait would
          // time out.
          waited_in_vain = other_done_future.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
        }
        return ByteCounters{1, 1};
      },
      std::chrono::steady_clock::now);
  std::thread first([&] { monitor.sample_traffic(); });
  while (calls.load() == 0) std::this_thread::sleep_for(milliseconds(1));
  // Reached only once the first thread is inside its reader; this second reading returns at once
  // and must then get the lock.
  monitor.sample_traffic();
  other_done.set_value();
  first.join();
  // Read after join, so the first thread's write is visible here.
  EXPECT_FALSE(waited_in_vain);
}

}  // namespace
}  // namespace quillon::network_monitor
