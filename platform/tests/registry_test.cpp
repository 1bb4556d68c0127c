/*
 * Tests the file-backed registry at the value level, plus the internet-settings refresh. Each test
 * gets a folder named after the process id and the test name, set as WINDOWS_REGISTRY_DIR. The
 * store lives in registry.json there, and the tests read that file directly to check its
 * permissions and that damaged content is left alone. The shared cases from registry_cases.h run
 * here too, and forked writers check that concurrent updates are all kept. The last test reads the
 * JSON lines the internet-settings calls append to the file named by INTERNET_SETTINGS_LOG.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/internet_settings.h"
#include "platform/registry.h"
#include "registry_cases.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

constexpr const char* kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("registry-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears any folder left by an earlier run with the same pid and test name, so no old values
    // leak in.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("WINDOWS_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file_text() const {
    std::ifstream in(dir_ / "registry.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

// With no folder configured, reads and writes both fail with this exact message rather than
// falling back somewhere else.
TEST_F(RegistryTest, FailsClosedWithoutItsFolder) {
  unsetenv("WINDOWS_REGISTRY_DIR");
  auto got = reg::get_value(kKey, "ProxyEnable");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "registry not available: WINDOWS_REGISTRY_DIR is not set");
  EXPECT_FALSE(reg::set_value(kKey, "ProxyEnable", uint32_t{0}).ok());
}

// Every value goes to the same name "V", so each write replaces the previous one, whatever its
// type.
TEST_F(RegistryTest, TypedValuesRoundTrip) {
  const std::vector<reg::Data> values{reg::Data(std::string("proxy.example:8080")), reg::Data(uint32_t{1}),
                                      reg::Data(uint32_t{0xFFFFFFFF}), reg::Data(reg::Bytes{0, 1, 0xFE, 0xFF}),
                                      reg::Data(reg::Bytes{}), reg::Data(std::string(""))};
  for (const auto& value : values) {
    ASSERT_TRUE(reg::set_value(kKey, "V", value).ok());
    auto got = reg::get_value(kKey, "V");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, value) << reg::type_name(value);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "registry.json").c_str(), &st), 0);
  // The store file holds only owner read and write permission, 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, NamesIgnoreLetterCaseAndRootSpelling) {
  ASSERT_TRUE(reg::set_value(kKey, "ProxyEnable", uint32_t{1}).ok());
  // A lowercase long root, a trailing backslash and a lowercase value name all find the value
  // written through the short root.
  auto got = reg::get_value("hkey_current_user\\software\\microsoft\\windows\\currentversion\\internet settings\\",
                            "proxyenable");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, reg::Data(uint32_t{1}));
  ASSERT_TRUE(reg::set_value("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                             "PROXYENABLE", uint32_t{0}).ok());
  auto listed = reg::list_values(kKey);
  ASSERT_TRUE(listed.ok());
  // Overwriting in another case leaves one entry: the first spelling of its name with the new
  // data.
  ASSERT_EQ(listed->size(), 1u) << "one value, overwritten";
  EXPECT_EQ((*listed)[0].name, "ProxyEnable");
  EXPECT_EQ((*listed)[0].data, reg::Data(uint32_t{0}));
  // The same path under HKLM is another key, so the value is not found there.
  EXPECT_FALSE(reg::get_value("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "ProxyEnable")
                   ->has_value()) << "another root is another key";
  // canonical_key expands the short root and drops the trailing separator.
  EXPECT_EQ(*reg::canonical_key("hkcu\\X\\"), "HKEY_CURRENT_USER\\X");
}

TEST_F(RegistryTest, DeleteListAndAbsentValues) {
  EXPECT_FALSE(reg::get_value(kKey, "Nothing")->has_value());
  EXPECT_TRUE(reg::list_values(kKey)->empty());
  ASSERT_TRUE(reg::set_value(kKey, "B", uint32_t{2}).ok());
  ASSERT_TRUE(reg::set_value(kKey, "A", uint32_t{1}).ok());
  auto listed = reg::list_values(kKey);
  ASSERT_EQ(listed->size(), 2u);
  // Listing follows first-written order, so B comes before A even though A sorts first.
  EXPECT_EQ((*listed)[0].name, "B") << "first-written order";
  EXPECT_TRUE(*reg::delete_value(kKey, "b"));
  EXPECT_FALSE(*reg::delete_value(kKey, "b"));
  EXPECT_EQ(reg::list_values(kKey)->size(), 1u);
}

TEST_F(RegistryTest, BadInputIsRefusedAndLosesNothing) {
  for (std::string key : {"", "HKXX\\Software", "Software\\X", "HKCU\\a\\\\b"}) {
    auto set = reg::set_value(key, "V", uint32_t{1});
    ASSERT_FALSE(set.ok()) << key;
    // rfind with position 0 tests for a prefix, so only the start of the message is checked.
    EXPECT_EQ(set.error().message().rfind("invalid registry key: ", 0), 0u);
  }
  EXPECT_FALSE(reg::set_value(kKey, "V", std::string("\xff")).ok());
  ASSERT_TRUE(reg::set_value(kKey, "Kept", uint32_t{7}).ok());
  // Saves the file's bytes so the store can be put back after the damage below.
  std::string before = file_text();

  // Overwrites the store with text that is not JSON.
  std::ofstream(dir_ / "registry.json", std::ios::trunc) << "{not json";
  EXPECT_FALSE(reg::get_value(kKey, "Kept").ok());
  EXPECT_FALSE(reg::set_value(kKey, "Other", uint32_t{1}).ok());
  // Both reads and writes fail on the damaged file. Writing the saved bytes back makes "Kept"
  // readable again, so the failed calls lost nothing.
  EXPECT_EQ(file_text(), "{not json") << "a damaged store is never overwritten";
  std::ofstream(dir_ / "registry.json", std::ios::trunc) << before;
  EXPECT_EQ(**reg::get_value(kKey, "Kept"), reg::Data(uint32_t{7}));
}

// The cases the Windows form is tested on too.
TEST_F(RegistryTest, SharedCasesOfValues) { testing::check_registry_values("HKCU\\Software\\Shared"); }
// Runs the shared refusal cases under the same base key.
TEST_F(RegistryTest, SharedCasesOfRefusals) { testing::check_registry_refusals("HKCU\\Software\\Shared"); }
// Runs the shared key cases under the same base key.
TEST_F(RegistryTest, SharedCasesOfKeys) { testing::check_registry_keys("HKCU\\Software\\Shared"); }

// Four forked children each write 15 distinct names into one key, and a child exits 1 if any write
// fails. Finding all 60 names at the end shows that no child's write overwrote another's.
TEST_F(RegistryTest, ConcurrentWritersLoseNoUpdate) {
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Names run from "w0-0" to "w3-14", so no two writes share a name.
        if (!reg::set_value(kKey, "w" + std::to_string(w) + "-" + std::to_string(i), uint32_t(i)).ok()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // Each child must have exited normally with status 0.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(reg::list_values(kKey)->size(), static_cast<size_t>(kWriters * kEach));
}

// Without INTERNET_SETTINGS_LOG set, set_option succeeds and creates no file. With it set,
// refresh_settings appends one JSON line per option, 39 and then 37.
TEST(InternetSettingsTest, RefreshRecordsTheTwoOptions) {
  fs::path log = fs::temp_directory_path() / ("internet-settings-" + std::to_string(getpid()) + ".log");
  fs::remove(log);
  unsetenv("INTERNET_SETTINGS_LOG");
  EXPECT_TRUE(internet::set_option(39).ok()) << "no effect without the log";
  EXPECT_FALSE(fs::exists(log));
  setenv("INTERNET_SETTINGS_LOG", log.c_str(), 1);
  internet::refresh_settings();
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  // The log must hold exactly these two lines, in this order.
  EXPECT_EQ(s.str(), "{\"option\":39}\n{\"option\":37}\n");
  fs::remove(log);
}

}  // namespace
}  // namespace platform
