/*
 * Tests the reader of per-interface byte counters against fixture files under testdata/net_dev.
 * The valid tables include one whose receive half is wider than usual, and each malformed one must
 * fail with a message that names both the file and the fault, not return a partial table. The last
 * test reads this machine's own table and checks its loopback row.
 */
#include "platform/interface_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using platform::net::InterfaceCounters;
using platform::net::interface_table;
using platform::net::read_interface_table;

// Fixture paths are built from SOURCE_ROOT, not from the working directory.
std::string fixture(const std::string& name) { return std::string(SOURCE_ROOT) + "/platform/tests/testdata/net_dev/" + name; }

TEST(InterfaceTable, ReadsTheByteCountersOfEveryInterface) {
  // Each row holds the name, the loopback flag and two byte counters; eth0's 6063414913 is above
  // 2^32, so the counters must be read wider than 32 bits.
  const struct {
    const char* file;
    std::vector<InterfaceCounters> rows;
  } cases[] = {
      {"typical.txt",
       {{"lo", true, 9127340, 9127340},
        {"eth0", false, 6063414913, 411375467},
        {"wlan0", false, 123456, 65432},
        {"wg0", false, 0, 148}}},
      {"header_only.txt", {}},
      // The columns are placed by the header, not by a fixed count.
      {"wider_receive_half.txt", {{"eth0", false, 1000, 2000}}},
  };
  for (const auto& c : cases) {
    auto table = read_interface_table(fixture(c.file));
    ASSERT_TRUE(table.ok()) << c.file << ": " << table.error().message();
    // Vector equality is order-sensitive, so the rows must come back in the file's order.
    EXPECT_EQ(*table, c.rows) << c.file;
  }
}

TEST(InterfaceTable, AnythingElseIsAnErrorNotAPartialTable) {
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"short_line.txt", "line 4 does not read"},
      {"letters.txt", "line 3 does not read"},
      {"overflow.txt", "line 3 does not read"},
      {"minus.txt", "line 3 does not read"},
      {"no_colon.txt", "line 3 does not read"},
      {"bytes_not_first.txt", "no byte columns in the header"},
      {"netstat_text.txt", "not an interface table"},
      {"empty.txt", "not an interface table"},
      {"missing.txt", "open "},
  };
  // Errors are matched by substring, so "open " stands for any failure to open the missing file,
  // whatever its reason.
  for (const auto& c : cases) {
    auto table = read_interface_table(fixture(c.file));
    ASSERT_FALSE(table.ok()) << c.file;
    EXPECT_NE(table.error().message().find(c.error), std::string::npos) << c.file << ": " << table.error().message();
    EXPECT_NE(table.error().message().find(c.file), std::string::npos) << table.error().message();
  }
}

TEST(InterfaceTable, TheMachinesOwnTableHoldsItsLoopback) {
  auto table = interface_table();
  ASSERT_TRUE(table.ok()) << table.error().message();
  auto lo = std::find_if(table->begin(), table->end(), [](const InterfaceCounters& row) { return row.name == "lo"; });
  ASSERT_NE(lo, table->end());
  EXPECT_TRUE(lo->loopback);
  // The index the routing tools name it by: the loopback device is the first.
  EXPECT_EQ(lo->index, 1u);
  EXPECT_EQ(std::count_if(table->begin(), table->end(), [](const InterfaceCounters& row) { return row.loopback; }), 1);
}

}  // namespace
