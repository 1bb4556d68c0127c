#include <unistd.h>

#include "network/backup.h"
#include "network/samples.h"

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
  EXPECT_EQ(st.error().message(), "failed to read network backup file: read " + backup_path().string() +
                                      ": owned by another account (uid 65534)");
  EXPECT_EQ(calls().size(), 1u);  // only the backup's query
  EXPECT_EQ(testing::read_file(backup_path()), content);
}

}  // namespace
}  // namespace korvald::network
