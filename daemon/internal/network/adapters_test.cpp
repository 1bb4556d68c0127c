/*
 * Tests the adapter query and restore on the StandInMachine fixture. Its answer() gives tool runs
 * that match a pattern a set output and exit status, and its calls() lists the runs made. testdata
 * files supply sample outputs, and rec catches log entries. The query tests check the script's
 * content, each listing shape, empty output and failures. The restore tests check the run order
 * against two_adapters_restore, the static path for anything but Enabled, error collection, an
 * alias that must stay out of scripts, and refusal before any run.
 */
#include "network/adapters.h"

#include "network/testing/samples.h"

namespace korvald::network {
namespace {

using testing::Call;
using testing::powershell;
using testing::testdata;

using Lines = std::vector<std::string>;
using IPs = std::vector<IPConfig>;

class Adapters : public testing::StandInMachine {
 protected:
  // Holds the logged entries, which are looked up by message with find().
  testing::RecordedLog rec;
};

TEST_F(Adapters, QueryRunsOneReadOnlyScript) {
  answer("powershell", "Get-NetAdapter", testdata("adapters_two.json"));
  ASSERT_TRUE(queryWindowsAdapters(rec.log).ok());
  // The whole query is a single powershell run with the script as its command.
  ASSERT_EQ(calls(), (std::vector<Call>{powershell(kAdapterQueryScript)}));
  std::string script = kAdapterQueryScript;
  for (const char* part : {"Get-NetAdapter", "$_.Status -eq 'Up'", "-notlike '*Virtual*'", "-notlike '*Wintun*'",
                           "-notlike '*TAP*'", "Get-NetIPInterface -InterfaceIndex $idx -AddressFamily IPv4",
                           "Get-NetIPAddress -InterfaceIndex $idx -AddressFamily IPv4",
                           "-DestinationPrefix '0.0.0.0/0' -AddressFamily IPv4",
                           "Get-DnsClientServerAddress -InterfaceIndex $idx -AddressFamily IPv4",
                           "InterfaceIndex = $idx", "InterfaceAlias = $name", "| ConvertTo-Json -Depth 4"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  // The query changes nothing on the machine: no Set-, Remove- or New- cmdlet appears in it.
  for (const char* changing : {"Set-", "Remove-", "New-"}) EXPECT_EQ(script.find(changing), std::string::npos);
}

TEST_F(Adapters, QueryReadsEveryListingForm) {
  struct Case {
    const char* file;
    std::vector<AdapterConfig> want;
  };
  // The wanted values keep nullopt and an empty list apart, so the decoder must tell an absent
  // list from an empty one.
  const Case cases[] = {
      {"adapters_two.json", testing::two_adapters()},
      {"adapters_single.json", {{4, "Ethernet 2", "Disabled", IPs{{"172.16.5.9", 20}}, Lines{"172.16.0.1"}, Lines{}, std::nullopt}}},
      {"adapters_null_lists.json", {{3, "Ethernet", "Disabled", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      {"adapters_lone_values.json",
       {{9, "LAN", "Disabled", IPs{{"192.168.50.2", 24}}, Lines{"192.168.50.1"}, Lines{"192.168.50.1", "1.1.1.1"},
         std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TearDown();
    SetUp();
    answer("powershell", "", testdata(c.file));
    auto got = queryWindowsAdapters(rec.log);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST_F(Adapters, QueryWithNoAdapters) {
  // Empty output, null with a line end and blanks alone all trim to nothing or to null, so each
  // one gives no adapters.
  for (const char* out : {"", "null\r\n", "  \r\n"}) {
    TearDown();
    SetUp();
    // The entries are cleared so that the warning found belongs to this case.
    rec.entries->clear();
    answer("powershell", "", out);
    auto got = queryWindowsAdapters(rec.log);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->empty());
    auto* warn = rec.find("No active Windows network adapters found for backup");
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->level, logging::Level::Warn);
  }
}

TEST_F(Adapters, QueryFailures) {
  struct Case {
    const char* name;
    std::string out;
    int exit;
    std::string want_prefix, want_suffix;
  };
  std::string error_text = testdata("powershell_error.txt");
  // A non-zero exit keeps the output untrimmed. With exit zero the output is trimmed, which drops
  // the sample's last two characters, and then parsed. A parse error names the path of the bad
  // value, such as adapters[0].DNSServers[0]. A bare object is refused as not a list before its
  // index is looked at.
  const Case cases[] = {
      {"non-zero exit", error_text, 1, "powershell execution failed: exit status 1, output: Get-NetAdapter", error_text},
      {"not JSON", error_text, 0, "failed to parse powershell json output: ",
       ", raw output: " + error_text.substr(0, error_text.size() - 2)},
      {"index as text", R"([{"InterfaceIndex": "12", "InterfaceAlias": "Ethernet"}])", 0,
       "failed to parse powershell json output: adapters[0].InterfaceIndex: expected an integer, got string", ""},
      {"fractional index", R"({"InterfaceIndex": 12.5})", 0,
       "failed to parse powershell json output: adapters: expected a list, got object", ""},
      {"address list of numbers", R"([{"InterfaceIndex": 3, "DNSServers": [8]}])", 0,
       "failed to parse powershell json output: adapters[0].DNSServers[0]: expected a string, got number", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    answer("powershell", "", c.out, c.exit);
    auto got = queryWindowsAdapters(rec.log);
    ASSERT_FALSE(got.ok());
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with(c.want_prefix)) << msg;
    EXPECT_TRUE(msg.ends_with(c.want_suffix)) << msg;
  }
}

TEST_F(Adapters, QueryWithoutPowerShell) {
  // Pointing WINDOWS_TOOLS_DIR at root_ makes powershell unavailable, and the message then carries
  // an empty output.
  setenv("WINDOWS_TOOLS_DIR", root_.c_str(), 1);
  auto got = queryWindowsAdapters(rec.log);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "powershell execution failed: tool not available: powershell, output: ");
}

TEST_F(Adapters, RestoreRunsTheCommandsInOrder) {
  std::vector<size_t> slept_after;
  // Checks that each wait lasts one second and records how many runs came before it.
  auto sleeper = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    slept_after.push_back(calls().size());
  };
  auto st = restoreWindowsAdapters(testing::two_adapters(), rec.log, sleeper);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The first logged adapter is Ethernet with DHCP on, and these are the exact runs for both
  // adapters.
  EXPECT_EQ(calls(), testing::two_adapters_restore());
  // Only the static adapter waits, after its addresses and before its route.
  EXPECT_EQ(slept_after, std::vector<size_t>{7});
  auto* entry = rec.find("restoring adapter configuration");
  ASSERT_NE(entry, nullptr);
  // The restore log entry carries just the alias and the DHCP text.
  ASSERT_EQ(entry->fields.size(), 2u);
  EXPECT_EQ(entry->fields[0].key, "adapter");
  EXPECT_EQ(entry->fields[0].value, "Ethernet");
  EXPECT_EQ(entry->fields[1].key, "dhcp");
  EXPECT_EQ(entry->fields[1].value, "Enabled");
}

TEST_F(Adapters, AnythingButExactlyEnabledIsStatic) {
  for (const char* dhcp : {"Disabled", "enabled", "Enabled ", "", "True"}) {
    SCOPED_TRACE(dhcp);
    TearDown();
    SetUp();
    // With no addresses and empty gateway and DNS lists, only DHCP off, the two removals and a DNS
    // reset remain.
    AdapterConfig a{5, "Ethernet", dhcp, std::nullopt, Lines{}, Lines{}, std::nullopt};
    ASSERT_TRUE(restoreWindowsAdapters({a}, rec.log, [](auto) {}).ok());
    EXPECT_EQ(calls(),
              (std::vector<Call>{
                  powershell("Set-NetIPInterface -InterfaceIndex 5 -Dhcp Disabled -ErrorAction SilentlyContinue"),
                  powershell("Remove-NetIPAddress -InterfaceIndex 5 -AddressFamily IPv4 -Confirm:$false "
                             "-ErrorAction SilentlyContinue"),
                  powershell("Remove-NetRoute -InterfaceIndex 5 -DestinationPrefix 0.0.0.0/0 -Confirm:$false "
                             "-ErrorAction SilentlyContinue"),
                  // No DNS servers: back to what DHCP or the system gives.
                  powershell("Set-DnsClientServerAddress -InterfaceIndex 5 -ResetServerAddresses "
                             "-ErrorAction SilentlyContinue"),
              }));
  }
}

TEST_F(Adapters, RestoreCollectsFailuresAndGoesOn) {
  // The anchored pattern shows that run_powershell passes -NoProfile -Command before the script.
  // Only the runs for index 7, Wi-Fi, match, so Ethernet's DHCP step still works.
  answer("powershell", "^-NoProfile -Command Set-NetIPInterface -InterfaceIndex 7 ", "Access is denied.", 1);
  // Every run with -ServerAddresses fails, and the message shows that only Wi-Fi reaches one.
  answer("powershell", "-ServerAddresses", "Invalid parameter.", 1);
  answer("powershell", "New-NetIPAddress .*10\\.0\\.0\\.50", "Instance already exists.", 1);
  answer("powershell", "New-NetRoute", "Instance already exists.", 1);
  // Index 12 is Ethernet, whose reset fails.
  answer("powershell", "-InterfaceIndex 12 -ResetServerAddresses", "Not found.", 1);
  auto st = restoreWindowsAdapters(testing::two_adapters(), rec.log, [](auto) {});
  ASSERT_FALSE(st.ok());
  // The errors come in run order, Ethernet's first. The failed address and route adds are missing
  // because they are only logged.
  EXPECT_EQ(st.error().message(),
            "restore errors: failed to reset DNS on Ethernet: exit status 1 (Not found.); "
            "failed to disable DHCP on Wi-Fi: exit status 1 (Access is denied.); "
            "failed to set static DNS on Wi-Fi: exit status 1 (Invalid parameter.)");
  // Every step still ran.
  EXPECT_EQ(calls(), testing::two_adapters_restore());

  auto* ip_warn = rec.find("Failed to add IP address (might already exist)");
  ASSERT_NE(ip_warn, nullptr);
  EXPECT_EQ(ip_warn->level, logging::Level::Warn);
  ASSERT_EQ(ip_warn->fields.size(), 3u);
  // The fields come as error, ip and output, in that order.
  EXPECT_EQ(ip_warn->fields[0].value, "exit status 1");
  EXPECT_EQ(ip_warn->fields[1].value, "10.0.0.50");
  EXPECT_EQ(ip_warn->fields[2].value, "Instance already exists.");
  auto* route_debug = rec.find("New-NetRoute attempt completed");
  ASSERT_NE(route_debug, nullptr);
  EXPECT_EQ(route_debug->level, logging::Level::Debug);
  EXPECT_EQ(route_debug->fields[1].key, "gateway");
  EXPECT_EQ(route_debug->fields[1].value, "10.0.0.1");
}

TEST_F(Adapters, HostileAliasNeverReachesAScript) {
  // The alias holds quotes and PowerShell commands. Scripts name the adapter by index, so no
  // script contains them, and the alias shows up only in the error.
  const std::string alias = "Eth'; Stop-Computer -Force; '\xE2\x80\x99; $(Stop-Computer)";
  answer("powershell", "Set-NetIPInterface", "Access is denied.", 1);
  AdapterConfig a{8, alias, "Disabled", IPs{{"10.9.8.7", 8}}, Lines{"10.0.0.1"}, Lines{"1.1.1.1"}, std::nullopt};
  auto st = restoreWindowsAdapters({a}, rec.log, [](auto) {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "restore errors: failed to disable DHCP on " + alias + ": exit status 1 (Access is denied.)");
  auto all = calls();
  // Six runs: DHCP off, two removals, one address, one route and one DNS set.
  ASSERT_EQ(all.size(), 6u);
  for (const Call& c : all) {
    EXPECT_EQ(c.args.at(2).find("Stop-Computer"), std::string::npos) << c.args.at(2);
  }
}

TEST_F(Adapters, RestoreRefusesInvalidValuesBeforeRunningAnything) {
  AdapterConfig good{3, "Ethernet", "Enabled", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The bad gateway is refused before even the good adapter ahead of it runs anything. The error
  // names the adapter by its position and alias and quotes the value.
  AdapterConfig bad{4, "Wi-Fi", "Disabled", IPs{{"10.0.0.2", 24}}, Lines{"10.0.0.1'; Stop-Computer; '"}, Lines{},
                    std::nullopt};
  auto st = restoreWindowsAdapters({good, bad}, rec.log, [](auto) {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "adapter 1 (\"Wi-Fi\"): Gateways[0] \"10.0.0.1'; Stop-Computer; '\" is not an IPv4 address");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace korvald::network
