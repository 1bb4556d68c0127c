#include <sys/stat.h>
#include <unistd.h>

#include "network/backup.h"
#include "network/testing/samples.h"

namespace korvald::network {
namespace {

namespace fs = std::filesystem;

class BackupOwner : public testing::StandInMachine {};

// A backup someone else could have written is never trusted.
TEST_F(BackupOwner, BackupOfAnotherAccountRunsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  testing::RecordedLog rec;
  answer("powershell", "Get-NetAdapter", testing::testdata("adapters_two.json"));
  ASSERT_TRUE(BackupNetworkConfig(rec.log).ok());
  std::string content = testing::read_file(backup_path());
  ASSERT_EQ(::chown(backup_path().c_str(), 65534, 65534), 0);

  auto st = RestoreNetworkConfig(rec.log, [](auto) {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to read network backup file: read " + backup_path().string() + ": " +
                                      backup_path().string() + " is not owned by the administrator");
  EXPECT_EQ(testing::sorted(calls()), testing::sorted(testing::backup_queries()));  // only the backup's queries
  EXPECT_EQ(testing::read_file(backup_path()), content);

  // Nor does it stand in for a backup: the next one replaces it.
  ASSERT_TRUE(BackupNetworkConfig(rec.log).ok());
  EXPECT_NE(rec.find("removing a network backup file that is not the service's own"), nullptr);
  EXPECT_EQ(::geteuid(), 0u);
  struct stat st2 {};
  ASSERT_EQ(::lstat(backup_path().c_str(), &st2), 0);
  EXPECT_EQ(st2.st_uid, 0u);
  EXPECT_EQ(calls().size(), 2 * testing::backup_queries().size());
}

// A backup kept because its restore failed holds the older settings: the
// next connection takes it over instead of backing up what the failed
// restore left.
TEST_F(BackupOwner, AKeptBackupOnlyTakesTheNextConnection) {
  testing::RecordedLog rec;
  answer("powershell", "Get-NetAdapter", testing::testdata("adapters_two.json"));
  ASSERT_TRUE(BackupNetworkConfig(rec.log, {"198.51.100.4"}).ok());
  auto first = ReadBackup();
  ASSERT_TRUE(first.ok() && first.value());
  ASSERT_TRUE(BackupNetworkConfig(rec.log, {"203.0.113.9"}).ok());
  EXPECT_EQ(testing::sorted(calls()), testing::sorted(testing::backup_queries())) << "nothing queried again";
  auto second = ReadBackup();
  ASSERT_TRUE(second.ok() && second.value());
  EXPECT_EQ(second.value()->windows_adapters, first.value()->windows_adapters);
  EXPECT_EQ(second.value()->proxy, first.value()->proxy);
  ASSERT_TRUE(second.value()->connection);
  EXPECT_EQ(second.value()->connection->server, "203.0.113.9");
  EXPECT_TRUE(ConnectionInProgress());
}

}  // namespace
}  // namespace korvald::network
