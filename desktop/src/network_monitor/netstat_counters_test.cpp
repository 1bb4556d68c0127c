/*
 * Tests the netstat parser against a table of outputs, then read_netstat_counters as a whole under
 * the NetstatStandIn fixture. The fixture points WINDOWS_TOOLS_DIR at STAND_IN_DIR for each test
 * and restores it afterwards. One test checks the reading against /proc/net/dev sums taken just
 * before and after it. Another supplies a rules file that maps "netstat -e" to the Windows sample
 * text, and the last uses an empty tool folder.
 */
#include "netstat_counters.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillon::network_monitor {
namespace {

namespace fs = std::filesystem;

// What Windows prints for "netstat -e".
constexpr const char* kWindowsOutput =
    "Interface Statistics\r\n"
    "\r\n"
    "                           Received            Sent\r\n"
    "\r\n"
    "Bytes                    3063414913       411375467\r\n"
    "Unicast packets             2902398         1590519\r\n"
    "Non-unicast packets           12766            4436\r\n"
    "Discards                          0               0\r\n"
    "Errors                            0               0\r\n"
    "Unknown protocols                 0\r\n";

// The Windows row reads its counts from the line below the column headers. The last row shows that
// a full "Bytes" line with unreadable values ends the search instead of falling through to the
// valid line after it.
TEST(NetstatCounters, ParsesTheFirstFullBytesLine) {
  const struct {
    const char* name;
    std::string output;
    std::optional<ByteCounters> counters;
  } cases[] = {
      {"windows output", kWindowsOutput, ByteCounters{3063414913, 411375467}},
      {"line feeds only, blanks around", "  Bytes   10   20   \n", ByteCounters{10, 20}},
      {"tabs and further tokens ignored", "Bytes\t5\t6\t7 8\n", ByteCounters{5, 6}},
      {"a longer word that begins with Bytes", "BytesTotal 7 8\n", ByteCounters{7, 8}},
      {"one plus sign", "Bytes +7 +8\n", ByteCounters{7, 8}},
      {"largest value", "Bytes 18446744073709551615 0\n", ByteCounters{18446744073709551615u, 0}},
      {"a Bytes line with one number is skipped", "Bytes 5\nBytes 1 2\n", ByteCounters{1, 2}},
      {"no line feed at the end", "Bytes 1 2", ByteCounters{1, 2}},
      {"Unicode white space separates", "Bytes\u00a01\u20032\n", ByteCounters{1, 2}},
      {"invalid UTF-8 elsewhere", "\xff\xfe\nBytes 3 4\n", ByteCounters{3, 4}},
      {"case matters", "bytes 1 2\nBYTES 3 4\n", std::nullopt},
      {"no Bytes line", "Interface Statistics\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"digit-group separator", "Bytes 3,063,414,913 411375467\n", std::nullopt},
      {"minus sign", "Bytes -1 2\n", std::nullopt},
      {"two plus signs", "Bytes ++1 2\n", std::nullopt},
      {"plus alone", "Bytes + 2\n", std::nullopt},
      {"overflow", "Bytes 18446744073709551616 2\n", std::nullopt},
      {"letters", "Bytes 12k 2\n", std::nullopt},
      {"the first full line decides even when unreadable", "Bytes x y\nBytes 1 2\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_netstat_counters(c.output), c.counters) << c.name;
  }
}

// Sums of the received and sent bytes of every interface but loopback.
ByteCounters proc_net_dev() {
  // On each interface line of /proc/net/dev, field 0 after the colon is bytes received and field 8
  // is bytes sent; lines without a colon are skipped.
  std::ifstream in("/proc/net/dev");
  std::string line;
  ByteCounters sum;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name_in(line.substr(0, colon));
    std::string name;
    name_in >> name;
    if (name == "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v[9] = {};
    // On a short line the missing fields stay 0.
    for (auto& x : v) fields >> x;
    sum.received += v[0];
    sum.sent += v[8];
  }
  return sum;
}

class NetstatStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves the caller's WINDOWS_TOOLS_DIR, if there is one, so TearDown can put it back or unset
    // it.
    const char* old = std::getenv("WINDOWS_TOOLS_DIR");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("WINDOWS_TOOLS_DIR", STAND_IN_DIR, 1);
    // STAND_IN_RULES and STAND_IN_LOG from the outer environment are cleared, so each test starts
    // from the same state.
    unsetenv("STAND_IN_RULES");
    unsetenv("STAND_IN_LOG");
  }
  void TearDown() override {
    if (saved_) {
      setenv("WINDOWS_TOOLS_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("WINDOWS_TOOLS_DIR");
    }
    unsetenv("STAND_IN_RULES");
  }
  std::optional<std::string> saved_;
};

TEST_F(NetstatStandIn, ReadsTheMachinesOwnCounters) {
  // For each direction, the reading taken between two /proc/net/dev sums must fall between them.
  ByteCounters before = proc_net_dev();
  auto read = read_netstat_counters();
  ByteCounters after = proc_net_dev();
  ASSERT_TRUE(read);
  EXPECT_GE(read->received, before.received);
  EXPECT_LE(read->received, after.received);
  EXPECT_GE(read->sent, before.sent);
  EXPECT_LE(read->sent, after.sent);
}

TEST_F(NetstatStandIn, ARuleForNetstatTakesPrecedence) {
  auto dir = fs::temp_directory_path() / ("netstat-rules-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The rules file maps the tool "netstat" with arguments matching "^-e$" to this file as its
  // output, so the expected counters are those of kWindowsOutput.
  std::ofstream(dir / "netstat-e.txt") << kWindowsOutput;
  std::ofstream(dir / "rules.json") << R"([{"tool": "netstat", "match": "^-e$", "stdout": "netstat-e.txt"}])";
  setenv("STAND_IN_RULES", (dir / "rules.json").c_str(), 1);
  auto read = read_netstat_counters();
  fs::remove_all(dir);
  EXPECT_EQ(read, (ByteCounters{3063414913, 411375467}));
}

TEST_F(NetstatStandIn, AMissingToolReadsNothing) {
  auto dir = fs::temp_directory_path() / ("netstat-none-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // An empty folder as WINDOWS_TOOLS_DIR leaves no netstat to run, so the read must give nothing.
  setenv("WINDOWS_TOOLS_DIR", dir.c_str(), 1);
  auto read = read_netstat_counters();
  fs::remove_all(dir);
  EXPECT_FALSE(read);
}

}  // namespace
}  // namespace quillon::network_monitor
