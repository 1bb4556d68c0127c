/*
 * Tests the key-level calls of the file-backed registry: key_exists, create_key, delete_key and
 * subkeys. Each test gets a fresh store in a temporary folder named through WINDOWS_REGISTRY_DIR.
 * Keys come into being when made, when a value is written under them, or as an ancestor of either.
 * Matching ignores case and works on whole segments. A missing or damaged store makes calls fail
 * without changing the file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "test_support.h"

namespace platform {
namespace {

namespace reg = platform::registry;
using testing::ScopedEnv;
using testing::TempFolder;

class RegistryKeysTest : public ::testing::Test {
 protected:
  TempFolder dir_;
  // dir_ is declared first, so it exists before env_ reads its path. Members are destroyed in
  // reverse order, which restores the variable before the folder is removed.
  ScopedEnv env_{"WINDOWS_REGISTRY_DIR", dir_.path()};
};

// Roots exist with nothing written, and an ancestor of a written key exists. A key below the
// deepest written one does not, and neither does the same path under another root.
TEST_F(RegistryKeysTest, AKeyExistsWhenMadeWrittenOrBelowOneThatIs) {
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A\\B", "v", uint32_t{1}));
  ASSERT_TRUE(reg::create_key("HKCU\\Software\\Empty"));
  const struct {
    const char* key;
    bool exists;
  } cases[] = {
      {"HKCU", true},  // roots always exist
      {"HKEY_LOCAL_MACHINE", true},
      {"HKCU\\Software", true},
      {"hkcu\\software\\a", true},
      {"HKCU\\Software\\A\\B", true},
      {"HKCU\\Software\\A\\B\\C", false},
      {"HKCU\\Software\\Empty", true},
      {"HKCU\\Software\\Emp", false},  // a prefix of a name is not a parent
      {"HKLM\\Software\\A", false},
  };
  for (const auto& c : cases) {
    auto exists = reg::key_exists(c.key);
    ASSERT_TRUE(exists) << c.key << ": " << exists.error().message();
    EXPECT_EQ(*exists, c.exists) << c.key;
  }
}

// Making a key that already exists, spelled in another case, changes nothing and keeps its one
// value.
TEST_F(RegistryKeysTest, MakingAnExistingKeyKeepsItsValues) {
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A", "v", std::string("x")));
  ASSERT_TRUE(reg::create_key("hkcu\\SOFTWARE\\a"));
  auto values = reg::list_values("HKCU\\Software\\A");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ(values->at(0).data, reg::Data(std::string("x")));
}

// "AB" shares a prefix with "A" but is a sibling, so it survives. Deleting A again returns false,
// and deleting a root fails outright.
TEST_F(RegistryKeysTest, DeletingRemovesTheWholeTreeAndNothingBeside) {
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A", "v", uint32_t{1}));
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A\\B\\C", "v", uint32_t{2}));
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\AB", "v", uint32_t{3}));
  auto gone = reg::delete_key("hkcu\\software\\a");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(*reg::key_exists("HKCU\\Software\\A"));
  EXPECT_FALSE(reg::get_value("HKCU\\Software\\A\\B\\C", "v")->has_value());
  EXPECT_EQ(*reg::get_value("HKCU\\Software\\AB", "v"), std::optional<reg::Data>(uint32_t{3}));
  EXPECT_FALSE(*reg::delete_key("HKCU\\Software\\A"));
  EXPECT_FALSE(reg::delete_key("HKCU"));
}

// "X" and "x" are one key, listed once with the spelling first written. Deep is a grandchild and
// A's own value adds nothing. Paths come back with the long root name.
TEST_F(RegistryKeysTest, SubkeysAreTheDirectChildrenOnce) {
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A\\X\\Deep", "v", uint32_t{1}));
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A\\Y", "v", uint32_t{1}));
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A\\x", "w", uint32_t{1}));
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A", "own", uint32_t{1}));
  auto children = reg::subkeys("HKCU\\Software\\A");
  ASSERT_TRUE(children);
  EXPECT_EQ(*children, (std::vector<std::string>{"HKEY_CURRENT_USER\\Software\\A\\X", "HKEY_CURRENT_USER\\Software\\A\\Y"}));
  EXPECT_TRUE(reg::subkeys("HKCU\\Software\\A\\Y")->empty());
}

TEST_F(RegistryKeysTest, FailsClosedAndReportsADamagedStore) {
  {
    // A nullopt value unsets the variable for this block only, and both calls then fail.
    ScopedEnv unset("WINDOWS_REGISTRY_DIR", std::nullopt);
    EXPECT_FALSE(reg::key_exists("HKCU\\Software"));
    EXPECT_FALSE(reg::create_key("HKCU\\Software\\A"));
  }
  // Truncated JSON makes reads fail with "not a registry file". Writes also fail and leave the
  // bytes exactly as they were. An unknown root is refused as well.
  std::ofstream(dir_ / "registry.json") << "[1, 2";
  auto exists = reg::key_exists("HKCU\\Software");
  ASSERT_FALSE(exists);
  EXPECT_NE(exists.error().message().find("not a registry file"), std::string::npos);
  EXPECT_FALSE(reg::create_key("HKCU\\Software\\A"));
  EXPECT_EQ(testing::read_text(dir_ / "registry.json"), "[1, 2");
  EXPECT_FALSE(reg::key_exists("HKXX\\Software"));
}

}  // namespace
}  // namespace platform
