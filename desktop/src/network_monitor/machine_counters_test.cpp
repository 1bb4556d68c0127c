/*
 * Tests sum_of on built tables, drives a NetworkMonitor from two saved interface tables a fake
 * second apart, and brackets read_machine_counters between two independent readings of the
 * kernel's own file.
 */
#include "machine_counters.h"

#include "network_monitor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace quillon::network_monitor {
namespace {

using platform::net::InterfaceCounters;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(MachineCounters, SumsEveryInterfaceButLoopback) {
  const struct {
    const char* name;
    std::vector<InterfaceCounters> table;
    ByteCounters sum;
  } cases[] = {
      {"no interfaces", {}, {0, 0}},
      {"loopback alone", {{"lo", true, 500, 600}}, {0, 0}},
      {"loopback left out, the rest summed",
       {{"lo", true, 500, 600}, {"eth0", false, 6063414913, 411375467}, {"wlan0", false, 123456, 65432}},
       {6063414913 + 123456, 411375467 + 65432}},
      {"a sum beyond 64 bits stays at the largest value",
       {{"eth0", false, kMax - 1, 7}, {"eth1", false, 2, 8}},
       {kMax, 15}},
  };
  for (const auto& c : cases) EXPECT_EQ(sum_of(c.table), c.sum) << c.name;
}

// Two tables a second apart, as the monitor reads them: loopback's own
// traffic in between shows nowhere.
TEST(MachineCounters, TheMonitorMeasuresTwoTablesASecondApart) {
  const std::string dir = std::string(SOURCE_ROOT) + "/platform/tests/testdata/net_dev/";
  const char* files[] = {"typical.txt", "typical_a_second_later.txt"};
  size_t reading = 0;
  // A fake clock, moved forward by hand, so the elapsed time between samples is exactly one
  // second.
  std::chrono::steady_clock::time_point now{};
  NetworkMonitor monitor(
      [&]() -> std::optional<ByteCounters> {
        // Each call reads the next file in order: the first sample uses typical.txt and the second
        // the later file.
        auto table = platform::net::read_interface_table(dir + files[reading++]);
        if (!table) return std::nullopt;
        return sum_of(*table);
      },
      [&] { return now; });
  // The first sample has no earlier reading to compare with, so it shows no rate.
  EXPECT_EQ(monitor.sample_traffic().download_display, "0 B/s");
  now += std::chrono::seconds(1);
  NetworkSample later = monitor.sample_traffic();
  // 1536 bytes more in one second shows as "1.5 KB/s" and 2048 as "2.0 KB/s", which means 1024
  // bytes to a KB.
  EXPECT_EQ(later.download_display, "1.5 KB/s");
  EXPECT_EQ(later.upload_display, "2.0 KB/s");
  EXPECT_EQ(later.total_download, 1536u);
  EXPECT_EQ(later.total_upload, 2048u);
}

// What the kernel counts, summed here independently of the platform's reader.
ByteCounters proc_net_dev() {
  std::ifstream in("/proc/net/dev");
  std::string line;
  ByteCounters sum;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    // Both header lines lack a colon and are skipped. On interface lines the name sits before the
    // colon.
    if (colon == std::string::npos) continue;
    std::istringstream name_in(line.substr(0, colon));
    std::string name;
    name_in >> name;
    if (name == "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (auto& x : v) fields >> x;
    sum.received += v[0];
    // After the colon, field 0 is received bytes and field 8, the first transmit field, is sent
    // bytes.
    sum.sent += v[8];
  }
  return sum;
}

TEST(MachineCounters, ReadsTheMachinesOwnCounters) {
  // Counters only grow, so a reading taken between these two must lie between their sums.
  ByteCounters before = proc_net_dev();
  auto read = read_machine_counters();
  ByteCounters after = proc_net_dev();
  ASSERT_TRUE(read);
  EXPECT_GE(read->received, before.received);
  EXPECT_LE(read->received, after.received);
  EXPECT_GE(read->sent, before.sent);
  EXPECT_LE(read->sent, after.sent);
}

}  // namespace
}  // namespace quillon::network_monitor
