/*
 * Holds shared registry test bodies, each run under a base key below HKCU that the calling test
 * owns and removes. The file-backed store's tests call them, and so do tests against the Windows
 * registry. check_registry_values round-trips every value type and checks case-insensitive names,
 * listing, absent values and deletion. check_registry_refusals covers invalid keys, names and
 * data, and refusing to delete a root. check_registry_keys covers creating, finding, listing and
 * deleting keys. The calls return results whose ok() reports failure; reads then hold an optional
 * value and deletions a bool for whether anything was removed.
 */
#pragma once
// Cases both forms of the registry are tested on, the stand-in store here
// and the Reg* calls on Windows: each runs under `base`, a key of the
// test's own below HKCU, which the caller removes afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"

namespace platform::testing {

// Every value is written to the same name "V", so each write also replaces one of another type.
// The list covers empty string and empty bytes, 0 and 0xFFFFFFFF, and bytes at both ends of their
// range.
inline void check_registry_values(const std::string& base) {
  namespace reg = platform::registry;
  const std::string key = base + "\\Values";
  const std::vector<reg::Data> values{reg::Data(std::string("proxy.example:8080")),
                                      reg::Data(std::string("")),
                                      reg::Data(std::string("\xc3\xbcnicode \xe2\x9c\x93")),
                                      reg::Data(uint32_t{0}),
                                      reg::Data(uint32_t{0xFFFFFFFF}),
                                      reg::Data(reg::Bytes{0, 1, 0xFE, 0xFF}),
                                      reg::Data(reg::Bytes{})};
  for (const auto& value : values) {
    ASSERT_TRUE(reg::set_value(key, "V", value).ok());
    auto got = reg::get_value(key, "V");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, value) << reg::type_name(value);
  }

  // Names compare without regard to case; the first spelling stays.
  ASSERT_TRUE(reg::set_value(key, "ProxyEnable", uint32_t{1}).ok());
  // The second write differs only in letter case, so it replaces the first. The read goes through
  // a lowercased key with a trailing backslash and a lowercased name, so key matching ignores case
  // and a final separator too.
  ASSERT_TRUE(reg::set_value(key, "PROXYENABLE", uint32_t{2}).ok());
  const std::string lower_key = platform::ascii_lower(key);
  auto got = reg::get_value(lower_key + "\\", "proxyenable");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, reg::Data(uint32_t{2}));
  auto listed = reg::list_values(key);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  // Windows keeps the order values were made in, Wine sorts them by name.
  std::vector<std::string> names;
  for (const auto& value : *listed) names.push_back(value.name);
  // After sorting there are exactly two names. "ProxyEnable" keeps the spelling of its first write
  // even though "PROXYENABLE" was written last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ProxyEnable", "V"}));

  // Absent values and keys, deletion.
  EXPECT_FALSE(reg::get_value(key, "Nothing")->has_value());
  // A missing key is not an error: reading gives no value and listing gives an empty list.
  EXPECT_FALSE(reg::get_value(base + "\\Absent", "V")->has_value());
  EXPECT_TRUE(reg::list_values(base + "\\Absent")->empty());
  // delete_value returns true when it removed a value and false when there was none, including
  // under a missing key. The name match ignores case.
  EXPECT_TRUE(*reg::delete_value(key, "proxyENABLE"));
  EXPECT_FALSE(*reg::delete_value(key, "ProxyEnable"));
  EXPECT_FALSE(*reg::delete_value(base + "\\Absent", "V"));
  // Only "V" remains after the deletion.
  EXPECT_EQ(reg::list_values(key)->size(), 1u);
}

inline void check_registry_refusals(const std::string& base) {
  namespace reg = platform::registry;
  // Four invalid keys: empty, an unknown root, no root, and an empty segment between two
  // separators. Each must give exactly this message, for writes and for reads alike.
  for (std::string bad : {"", "HKXX\\Software", "Software\\X", "HKCU\\a\\\\b"}) {
    auto set = reg::set_value(bad, "V", uint32_t{1});
    ASSERT_FALSE(set.ok()) << bad;
    EXPECT_EQ(set.error().message(), "invalid registry key: " + bad);
    EXPECT_FALSE(reg::get_value(bad, "V").ok()) << bad;
  }
  // Data or a name holding the byte 0xFF is refused, and the next check shows that a refused write
  // stores nothing.
  EXPECT_FALSE(reg::set_value(base, "V", std::string("\xff")).ok());
  EXPECT_FALSE(reg::set_value(base, "\xff", uint32_t{1}).ok());
  EXPECT_FALSE(reg::get_value(base, "V")->has_value()) << "a refused write leaves nothing";
  // Deleting a root is an error, not a "nothing deleted" false.
  auto root = reg::delete_key("HKCU");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message(), "delete registry key: a root key cannot be deleted");
}

inline void check_registry_keys(const std::string& base) {
  namespace reg = platform::registry;
  const std::string tree = base + "\\Tree";
  // The tree starts out absent, while a root named in its long form always exists.
  EXPECT_FALSE(*reg::key_exists(tree));
  EXPECT_TRUE(*reg::key_exists("HKEY_CURRENT_USER"));
  ASSERT_TRUE(reg::create_key(tree + "\\B").ok());
  // Writing a value under A\Deep creates A on the way. create_key on "b" then succeeds on the
  // existing B instead of making a second key.
  ASSERT_TRUE(reg::set_value(tree + "\\A\\Deep", "V", uint32_t{1}).ok());
  ASSERT_TRUE(reg::create_key(tree + "\\b").ok()) << "an existing key, in another case";
  EXPECT_TRUE(*reg::key_exists(tree));
  // A counts as existing because Deep is below it, and the lookup ignores case.
  EXPECT_TRUE(*reg::key_exists(tree + "\\a"));
  auto below = reg::subkeys(tree);
  ASSERT_TRUE(below.ok()) << below.error().message();
  // Windows lists keys by name, the stand-in in the order they were made.
  std::vector<std::string> names = *below;
  std::sort(names.begin(), names.end());
  // subkeys returns full paths with the root in canonical form, and only direct children: Deep is
  // not listed and "b" is not a duplicate.
  auto canonical = reg::canonical_key(tree);
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(names, (std::vector<std::string>{*canonical + "\\A", *canonical + "\\B"}));
  // delete_key removes the key with every descendant and returns true. A second call finds nothing
  // and returns false, and listing a missing key gives an empty list.
  EXPECT_TRUE(*reg::delete_key(tree));
  EXPECT_FALSE(*reg::key_exists(tree + "\\A\\Deep"));
  EXPECT_FALSE(*reg::delete_key(tree));
  EXPECT_TRUE(reg::subkeys(tree)->empty());
}

}  // namespace platform::testing
