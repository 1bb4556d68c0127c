/*
 * Tests backup.cpp on testing::StandInMachine, whose answer calls set the output of the commands
 * the code runs and whose calls() lists the commands that ran. Each test works in private
 * program-data and temporary folders. The tests cover where the file goes and how it falls back,
 * the exact JSON written, and that an existing backup is kept. They also cover query failures, the
 * restore and remove round trip, and older-form files. The last group checks that the reads run
 * side by side and that corrupt or linked files start no command and are left byte for byte.
 */
#include "network/backup.h"

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "network/testing/samples.h"

namespace korvald::network {
namespace {

using testing::Call;
using testing::powershell;
using testing::read_file;
using testing::testdata;
using testing::write_file;
namespace fs = std::filesystem;

// Passed as RestoreNetworkConfig's Sleeper so any waits in a restore take no time.
void no_wait(std::chrono::milliseconds) {}

// The backup written from testdata/adapters_two.json.
constexpr const char* kTwoAdaptersBackup = R"({
  "windows_adapters": [
    {
      "InterfaceIndex": 12,
      "InterfaceAlias": "Ethernet",
      "Dhcp": "Enabled",
      "IPConfigs": [
        {
          "IPAddress": "192.168.1.23",
          "PrefixLength": 24
        }
      ],
      "Gateways": [
        "192.168.1.1"
      ],
      "DNSServers": [
        "192.168.1.1"
      ]
    },
    {
      "InterfaceIndex": 7,
      "InterfaceAlias": "Wi-Fi",
      "Dhcp": "Disabled",
      "IPConfigs": [
        {
          "IPAddress": "10.0.0.50",
          "PrefixLength": 24
        },
        {
          "IPAddress": "10.0.1.50",
          "PrefixLength": 16
        }
      ],
      "Gateways": [
        "10.0.0.1"
      ],
      "DNSServers": [
        "10.0.0.1",
        "9.9.9.9"
      ]
    }
  ]
})";

// What a backup adds to the adapters: the user's proxy values (none here)
// and the connection's record.
std::string with_proxy_and_connection(std::string old_form, const std::string& server = "") {
  // Proxy values as a machine without a proxy gives them: null registry values and empty WinHTTP
  // strings. The record holds the given server, an empty gateway, and the id as any_id rewrites
  // it.
  const std::string trailer = R"(
  "proxy": {
    "ProxyEnable": null,
    "ProxyServer": null,
    "ProxyOverride": null,
    "WinHttpProxy": "",
    "WinHttpBypass": ""
  },
  "connection": {
    "server": ")" + server + R"(",
    "gateway": "",
    "id": "ID"
  }
})";
  // "{}" has no member to follow, so no comma is added. Any other form loses its last two
  // characters, "\n}", so the proxy and connection members follow the adapter list after a comma.
  if (old_form == "{}") return "{" + trailer;
  return old_form.substr(0, old_form.size() - 2) + "," + trailer;
}

// A backup's text with its record's id (made afresh for each backup) as "ID".
std::string any_id(std::string text) {
  // newRecordId makes a new 16-digit hex id for every backup, so texts can only be compared
  // exactly once it is replaced.
  return std::regex_replace(text, std::regex(R"("id": "[0-9a-f]{16}")"), R"("id": "ID")");
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits and the setuid, setgid and sticky bits, so 0700 and 0600 compare
  // exactly.
  return st.st_mode & 07777;
}

class Backup : public testing::StandInMachine {
 protected:
  testing::RecordedLog rec;

  // Makes the program-data folder unusable in one of the ways a machine can.
  void break_program_data(int how) {
    // 0 removes the ProgramData variable, 1 puts a file where the service's folder would go, and 2
    // makes ProgramData itself a file.
    switch (how) {
      case 0:
        unsetenv("ProgramData");
        break;
      case 1:  // a file where the folder should be
        write_file(program_data_ / "korvald", "");
        break;
      case 2:  // ProgramData itself is a file
        fs::remove_all(program_data_);
        write_file(program_data_, "");
        break;
    }
  }
};

TEST_F(Backup, PathIsInProgramDataAndLeavesNoProbe) {
  // Two calls check that the lookup gives the same path again. The folder must be 0700 and empty:
  // finding the path leaves nothing behind.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(GetBackupFilePath(), backup_path().string());
  EXPECT_EQ(mode_of(program_data_ / "korvald"), 0700u);
  EXPECT_TRUE(fs::is_empty(program_data_ / "korvald"));
}

TEST_F(Backup, PathFallsBackToAPrivateFolderInTheTemporaryFolder) {
  // TearDown and SetUp give each way a fresh machine; each way must end in a 0700 folder in the
  // temporary folder.
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    TearDown();
    SetUp();
    break_program_data(how);
    EXPECT_EQ(GetBackupFilePath(), fallback_path().string());
    EXPECT_EQ(mode_of(temp_ / "korvald"), 0700u);
  }
}

TEST_F(Backup, WritesTheQueriedAdaptersOwnerOnly) {
  answer("powershell", "Get-NetAdapter", testdata("adapters_two.json"));
  auto st = BackupNetworkConfig(rec.log, {"198.51.100.4"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Exactly the backup's queries ran, in any order, since they run side by side.
  EXPECT_EQ(testing::sorted(calls()), testing::sorted(testing::backup_queries()));
  EXPECT_EQ(any_id(read_file(backup_path())), with_proxy_and_connection(kTwoAdaptersBackup, "198.51.100.4"));
  EXPECT_EQ(mode_of(backup_path()), 0600u);
  ASSERT_NE(rec.find("backing up client network configurations"), nullptr);
  auto* done = rec.find("Network configurations backed up successfully");
  ASSERT_NE(done, nullptr);
  // The success log names the file as its first field.
  EXPECT_EQ(done->fields.at(0).key, "path");
  EXPECT_EQ(done->fields.at(0).value, backup_path().string());
}

TEST_F(Backup, KeepsNullListsAndLeavesOutAnEmptyAdapterList) {
  struct Case {
    std::string out, want;
  };
  // Null lists in the query's output stay null in the file. A powershell answer of "null" means no
  // adapters, and the adapter list is then left out entirely.
  const Case cases[] = {
      {testdata("adapters_null_lists.json"), R"({
  "windows_adapters": [
    {
      "InterfaceIndex": 3,
      "InterfaceAlias": "Ethernet",
      "Dhcp": "Disabled",
      "IPConfigs": null,
      "Gateways": null,
      "DNSServers": null
    }
  ]
})"},
      {"null\r\n", "{}"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    answer("powershell", "", c.out);
    ASSERT_TRUE(BackupNetworkConfig(rec.log).ok());
    EXPECT_EQ(any_id(read_file(backup_path())), with_proxy_and_connection(c.want));
  }
}

TEST_F(Backup, TheRecordKeepsTheAdapterWhoseDnsWasSet) {
  answer("powershell", "", testdata("adapters_two.json"));
  ASSERT_TRUE(BackupNetworkConfig(rec.log).ok());
  // A full record with its own id: ReadBackup must return it unchanged, dns_adapter included.
  ConnectionRecord record{.server = "198.51.100.4", .id = "0123456789abcdef", .dns_adapter = "Local Area Connection 2"};
  ASSERT_TRUE(RecordConnection(record).ok());
  EXPECT_NE(read_file(backup_path()).find(R"("dns_adapter": "Local Area Connection 2")"), std::string::npos);
  auto kept = ReadBackup();
  ASSERT_TRUE(kept.ok() && kept.value()) << (kept.ok() ? "no backup" : kept.error().message());
  EXPECT_EQ(kept.value()->connection, record);
}

TEST_F(Backup, NeverReplacesAnExistingBackup) {
  fs::create_directories(backup_path().parent_path());
  // Not valid JSON: BackupNetworkConfig takes the kept-backup path, cannot decode the file, and
  // returns success without running or writing anything.
  write_file(backup_path(), "left by an earlier run");
  answer("powershell", "", testdata("adapters_two.json"));
  ASSERT_TRUE(BackupNetworkConfig(rec.log).ok());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(read_file(backup_path()), "left by an earlier run");
  auto* skipped =
      rec.find("Network backup file already exists, skipping backup to prevent overwriting original state");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->fields.at(0).value, backup_path().string());
}

TEST_F(Backup, UsesTheTemporaryFolderWhenProgramDataCannotBeWritten) {
  // A file where the service's folder belongs sends the whole cycle to the fallback path: backup,
  // restore, and removal.
  break_program_data(1);
  answer("powershell", "", testdata("adapters_two.json"));
  ASSERT_TRUE(BackupNetworkConfig(rec.log).ok());
  EXPECT_EQ(any_id(read_file(fallback_path())), with_proxy_and_connection(kTwoAdaptersBackup));
  ASSERT_TRUE(RestoreNetworkConfig(rec.log, no_wait).ok());
  RemoveBackup(rec.log);
  EXPECT_FALSE(fs::exists(fallback_path()));
  // The backup's queries, the adapters' restore and the proxy's restore, each run once.
  EXPECT_EQ(calls().size(), testing::backup_queries().size() + testing::two_adapters_restore().size() +
                                testing::no_proxy_restore().size());
}

TEST_F(Backup, QueryFailuresWriteNoFile) {
  struct Case {
    std::string out;
    int exit;
    std::string want;
  };
  // A command that fails with exit status 1, and an IPv6 gateway that validate_adapters rejects
  // before anything is written. Adapter 0 has no alias, so the message shows "".
  const Case cases[] = {
      {"Access is denied.", 1,
       "failed to query Windows network adapters: powershell execution failed: exit status 1, output: Access is "
       "denied."},
      {R"([{"InterfaceIndex": 3, "Dhcp": "Disabled", "Gateways": ["fe80::1"]}])", 0,
       "failed to query Windows network adapters: adapter 0 (\"\"): Gateways[0] \"fe80::1\" is not an IPv4 "
       "address"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    answer("powershell", "", c.out, c.exit);
    auto st = BackupNetworkConfig(rec.log);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(fs::exists(backup_path()));
  }
}

TEST_F(Backup, RoundTripRestoresAndRemovesTheFile) {
  answer("powershell", "Get-NetAdapter", testdata("adapters_two.json"));
  ASSERT_TRUE(BackupNetworkConfig(rec.log).ok());
  auto st = RestoreNetworkConfig(rec.log, no_wait);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The file stays until the clean-up has undone the rest of its connection.
  EXPECT_TRUE(fs::exists(backup_path()));
  RemoveBackup(rec.log);
  auto all = calls();
  ASSERT_GE(all.size(), testing::backup_queries().size());
  // The backup's queries start in no fixed order, so they are dropped by count; the restore's
  // calls that follow must match in order.
  all.erase(all.begin(), all.begin() + testing::backup_queries().size());
  auto want = testing::two_adapters_restore();
  for (const Call& c : testing::no_proxy_restore()) want.push_back(c);
  EXPECT_EQ(all, want);
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_NE(rec.find("restoring client network configurations from backup"), nullptr);
  EXPECT_NE(rec.find("Network configurations restored successfully"), nullptr);
  EXPECT_NE(rec.find("network backup file removed"), nullptr);

  // Later clean-ups find nothing to do.
  const size_t runs = calls().size();
  ASSERT_TRUE(RestoreNetworkConfig(rec.log, no_wait).ok());
  EXPECT_EQ(calls().size(), runs);
  EXPECT_NE(rec.find("No network backup file found, nothing to restore"), nullptr);
}

TEST_F(Backup, ABackupWithoutAdaptersPutsBackOnlyTheProxyValuesAndIsRemoved) {
  // An empty powershell answer gives a backup without adapters, so its restore runs only the
  // proxy's steps.
  answer("powershell", "", "");
  ASSERT_TRUE(BackupNetworkConfig(rec.log).ok());
  ASSERT_TRUE(RestoreNetworkConfig(rec.log, no_wait).ok());
  RemoveBackup(rec.log);
  auto all = calls();
  all.erase(all.begin(), all.begin() + testing::backup_queries().size());
  EXPECT_EQ(all, testing::no_proxy_restore());
  EXPECT_FALSE(fs::exists(backup_path()));
}

// A file of the older form (no proxy values, no connection record, no
// name-server values) is still read: its adapters come back as they did,
// and the proxy is switched off as it was then.
TEST_F(Backup, ABackupOfTheOlderFormIsStillRestored) {
  fs::create_directories(backup_path().parent_path());
  write_file(backup_path(), kTwoAdaptersBackup);
  // An older-form file has no connection record, so no connection counts as in progress.
  EXPECT_FALSE(ConnectionInProgress());
  ASSERT_TRUE(RestoreNetworkConfig(rec.log, no_wait).ok());
  auto want = testing::two_adapters_restore();
  // With no proxy values stored, the restore turns ProxyEnable to 0 and resets WinHTTP.
  want.push_back({"reg", {"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}});
  want.push_back({"netsh", {"winhttp", "reset", "proxy"}});
  EXPECT_EQ(calls(), want);
  RemoveBackup(rec.log);
  EXPECT_FALSE(fs::exists(backup_path()));
}

// The three reads change nothing and need nothing of each other: each is a
// process start on Windows, so they run at the same time, and the backup
// still holds what each of them read.
TEST_F(Backup, TheReadsRunSideBySideAndTheBackupHoldsEveryValue) {
  // Every answer is held back by kAnswerMs. The loop polls until three calls have started, or
  // three answer times have passed, whichever comes first.
  constexpr int kAnswerMs = 2000;
  answer("powershell", "Get-NetAdapter", testdata("adapters_two.json"));
  answer("reg", "^query ",
         "\r\n" + std::string(kInternetSettingsKey) +
             "\r\n    ProxyEnable    REG_DWORD    0x1\r\n    ProxyServer    REG_SZ    10.0.0.9:3128\r\n"
             "    ProxyOverride    REG_SZ    <local>\r\n");
  answer("netsh", "^winhttp show proxy$",
         "\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Proxy Server(s) :  10.0.0.9:3128\r\n"
         "    Bypass List     :  *.corp\r\n");
  answer_after(kAnswerMs);
  const auto begun = std::chrono::steady_clock::now();
  // The backup runs on its own thread so this thread can watch calls() while the reads wait for
  // their answers.
  std::thread backing([&] { EXPECT_TRUE(BackupNetworkConfig(rec.log, {"198.51.100.4"}).ok()); });
  // One after another, the third read would start two answers after the
  // first; side by side all three have started before the first answers.
  while (calls().size() < 3 && std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(3 * kAnswerMs)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto allStarted = std::chrono::steady_clock::now() - begun;
  backing.join();
  // Run one after another, the third call would start at about 2 × 2000 ms, well past the 2000 ms
  // bound.
  EXPECT_LT(allStarted, std::chrono::milliseconds(kAnswerMs)) << "the reads ran one after another";
  EXPECT_EQ(testing::sorted(calls()), testing::sorted(testing::backup_queries()))
      << "each read once, with its own arguments";

  auto kept = ReadBackup();
  ASSERT_TRUE(kept.ok() && kept.value()) << "a backup was written";
  EXPECT_EQ(kept.value()->windows_adapters, testing::two_adapters());
  // What the answers above should decode to: the registry's 0x1 becomes 1, and netsh's proxy and
  // bypass lines become the WinHTTP values.
  ProxySettings proxy;
  proxy.ProxyEnable = 1;
  proxy.ProxyServer = "10.0.0.9:3128";
  proxy.ProxyOverride = "<local>";
  proxy.WinHttpProxy = "10.0.0.9:3128";
  proxy.WinHttpBypass = "*.corp";
  EXPECT_EQ(kept.value()->proxy, proxy);
  ASSERT_TRUE(kept.value()->connection);
  EXPECT_EQ(kept.value()->connection->server, "198.51.100.4");
}

TEST_F(Backup, ProxyQueryFailuresWriteNoFile) {
  struct Case {
    std::string tool, out;
    int exit;
    std::string want;
  };
  // A reg query that fails, netsh output that cannot be parsed despite exit 0, and a ProxyServer
  // value with a double quote that could not be written back. Each must fail the whole backup.
  const Case cases[] = {
      {"reg", "ERROR: Access is denied.", 1,
       "failed to query proxy settings: reg query failed: exit status 1, output: ERROR: Access is denied."},
      {"netsh", "The following command was not found: winhttp show proxy.", 0,
       "failed to query proxy settings: unexpected netsh winhttp show proxy output: The following command was not "
       "found: winhttp show proxy."},
      {"reg", "\n" + std::string(kInternetSettingsKey) + "\n    ProxyServer    REG_SZ    a\"b\n", 0,
       "failed to query proxy settings: proxy value ProxyServer \"a\\\"b\" cannot be put back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TearDown();
    SetUp();
    answer("powershell", "Get-NetAdapter", testdata("adapters_two.json"));
    // The powershell answer stays valid, so each failure comes only from the proxy tool under
    // test.
    answer(c.tool, "", c.out, c.exit);
    auto st = BackupNetworkConfig(rec.log);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(fs::exists(backup_path()));
  }
}

TEST_F(Backup, FailedRestoreKeepsTheFileForTheNextCleanUp) {
  fs::create_directories(backup_path().parent_path());
  write_file(backup_path(), kTwoAdaptersBackup);
  // Enabling DHCP on Ethernet fails on every try, so each restore fails at the same step.
  answer("powershell", "-Dhcp Enabled", "Access is denied.", 1);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto st = RestoreNetworkConfig(rec.log, no_wait);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "restore errors: failed to enable DHCP on Ethernet: exit status 1 (Access is denied.)");
    // The file stays byte for byte, so the next clean-up tries again.
    EXPECT_EQ(read_file(backup_path()), kTwoAdaptersBackup);
    // The older form's proxy step (two runs) follows the adapters.
    EXPECT_EQ(calls().size(), attempt * (testing::two_adapters_restore().size() + 2));
  }
  auto* logged = rec.find("Failed to restore some network configurations");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->level, logging::Level::Error);
}

// Each file is wrong in one place; none may lead to a single command.
TEST_F(Backup, CorruptBackupRunsNothingAndStays) {
  // Every case's members go into the second adapter, after a valid first one, so error paths name
  // windows_adapters[1] or adapter 1.
  auto adapter = [](const std::string& members) {
    return R"({"windows_adapters": [{"InterfaceIndex": 5, "InterfaceAlias": "Ethernet", "Dhcp": "Enabled"}, {)" +
           members + "}]}";
  };
  struct Case {
    std::string file, want;
  };
  // Each case pairs a file with a fragment its error must contain. The cases cover: JSON that does
  // not parse; wrong types; an interface index of 0, below 0, or one past the 32-bit unsigned
  // range; prefix lengths outside 0-32; addresses with extra text or IPv6; proxy values that
  // cannot be put back; and connection fields that are not an address or an adapter name.
  const Case cases[] = {
      {"", "[json.exception.parse_error.101]"},
      {"{\"windows_adapters\": [", "[json.exception.parse_error.101]"},
      {"[]", "backup: expected an object, got array"},
      {"null", "backup: expected an object, got null"},
      {R"({"windows_adapters": "Ethernet"})", "backup.windows_adapters: expected an adapter object, got string"},
      {adapter(R"("InterfaceIndex": "7")"), "backup.windows_adapters[1].InterfaceIndex: expected an integer, got string"},
      {adapter(R"("InterfaceIndex": 7.5)"), "backup.windows_adapters[1].InterfaceIndex: expected an integer, got number"},
      {adapter(R"("InterfaceIndex": "7; Stop-Computer")"), "InterfaceIndex: expected an integer, got string"},
      {adapter(R"("Dhcp": "Disabled")"), "adapter 1 (\"\"): interface index 0 out of range"},
      {adapter(R"("InterfaceIndex": -3)"), "interface index -3 out of range"},
      {adapter(R"("InterfaceIndex": 4294967296)"), "interface index 4294967296 out of range"},
      {adapter(R"("InterfaceIndex": 7, "InterfaceAlias": 1)"), "InterfaceAlias: expected a string, got number"},
      {adapter(R"("InterfaceIndex": 7, "IPConfigs": [{"IPAddress": "10.0.0.2", "PrefixLength": 33}])"),
       "IPConfigs[0] prefix length 33 out of range 0-32"},
      {adapter(R"("InterfaceIndex": 7, "IPConfigs": [{"IPAddress": "10.0.0.2", "PrefixLength": -1}])"),
       "IPConfigs[0] prefix length -1 out of range 0-32"},
      {adapter(R"("InterfaceIndex": 7, "IPConfigs": [{"IPAddress": "10.0.0.2", "PrefixLength": "24"}])"),
       "PrefixLength: expected an integer, got string"},
      {adapter(R"("InterfaceIndex": 7, "IPConfigs": [{"IPAddress": "10.0.0.2' -PrefixLength 8; Stop-Computer; '", "PrefixLength": 24}])"),
       "is not an IPv4 address"},
      {adapter(R"("InterfaceIndex": 7, "Gateways": ["10.0.0.1", "10.0.0.1\u2019; Stop-Computer; \u2018"])"),
       "Gateways[1]"},
      {adapter(R"("InterfaceIndex": 7, "DNSServers": ["8.8.8.8','1.1.1.1"])"), "DNSServers[0]"},
      {adapter(R"("InterfaceIndex": 7, "DNSServers": [null])"), "DNSServers[0]: expected a string, got null"},
      {adapter(R"("InterfaceIndex": 7, "DNSServers": ["2001:db8::1"])"), "is not an IPv4 address"},
      {R"({"mac_services": [{"ServiceName": 5}]})", "ServiceName: expected a string, got number"},
      {adapter(R"("InterfaceIndex": 7, "NameServer": "1.1.1.1,1.0.0.1'; Stop-Computer; '")"), "NameServer[1]"},
      {adapter(R"("InterfaceIndex": 7, "NameServer": ["1.1.1.1"])"), "NameServer: expected a string, got array"},
      {R"({"proxy": {"ProxyServer": "proxy:8080\r\nx"}})", "proxy value ProxyServer"},
      {R"({"proxy": {"WinHttpProxy": "proxy:8080 bypass-list=*"}})", "proxy value WinHttpProxy"},
      {R"({"proxy": {"ProxyEnable": -1}})", "ProxyEnable: expected a 32-bit unsigned integer"},
      {R"({"connection": {"server": "198.51.100.4 & calc"}})", "is not an IPv4 address"},
      {R"({"connection": {"dns_adapter": "vpn0 source=dhcp"}})", "is not an adapter name"},
      {R"({"connection": {"dns_adapter": 7}})", "dns_adapter: expected a string, got number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TearDown();
    SetUp();
    fs::create_directories(backup_path().parent_path());
    write_file(backup_path(), c.file);
    auto st = RestoreNetworkConfig(rec.log, no_wait);
    ASSERT_FALSE(st.ok());
    // Every refusal comes from decoding, after the file was read, and carries the same prefix.
    EXPECT_TRUE(st.error().message().starts_with("failed to parse network backup file: ")) << st.error().message();
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    // No command may run, and the file must stay exactly as written for whoever looks at it.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(read_file(backup_path()), c.file);
  }
}

TEST_F(Backup, LinkedBackupIsNotRead) {
  fs::create_directories(backup_path().parent_path());
  write_file(root_ / "elsewhere.json", kTwoAdaptersBackup);
  // A symbolic link at the backup path that points to a valid backup elsewhere.
  fs::create_symlink(root_ / "elsewhere.json", backup_path());
  auto st = RestoreNetworkConfig(rec.log, no_wait);
  ASSERT_FALSE(st.ok());
  // The read refuses the link; nothing runs, and the link is left in place.
  EXPECT_TRUE(st.error().message().starts_with("failed to read network backup file: ")) << st.error().message();
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(fs::is_symlink(backup_path()));
}

}  // namespace
}  // namespace korvald::network
