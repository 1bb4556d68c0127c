/*
 * Runs the registry layer against the real Windows registry below HKEY_CURRENT_USER. Three tests
 * hand a fresh ScopedKey path to the shared cases from registry_cases.h. The others cross-check
 * the layer against the raw Reg* calls: bytes the layer writes are read back directly, and a value
 * planted directly is read through the layer. The last test writes, reads and deletes a named
 * value under the per-user Run key.
 */
#include "platform/registry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "../registry_cases.h"
#include "platform/registry_keys.h"
#include "windows_test_support.h"

namespace {

namespace reg = platform::registry;
using platform::testing::ScopedKey;

TEST(WindowsRegistry, ValuesAsTheStandInKeepsThem) { platform::testing::check_registry_values(ScopedKey().path()); }

TEST(WindowsRegistry, RefusalsAsTheStandInMakesThem) { platform::testing::check_registry_refusals(ScopedKey().path()); }

TEST(WindowsRegistry, KeysAsTheStandInKeepsThem) { platform::testing::check_registry_keys(ScopedKey().path()); }

// What the layer writes is what any other program reads with the Reg*
// calls: the type and the bytes, text as UTF-16 with its terminator.
TEST(WindowsRegistry, WritesWhatRegGetValueReads) {
  ScopedKey key;
  ASSERT_TRUE(reg::set_value(key.path(), "Text", std::string("a\xc3\xbc")).ok());
  ASSERT_TRUE(reg::set_value(key.path(), "Number", uint32_t{0x01020304}).ok());
  // The path is rebuilt by hand from the process id and the test name so the read goes through the
  // raw API, not the layer; the test passes only if ScopedKey's key sits at exactly this path.
  const std::wstring below = L"Software\\QuillonPlatformTests\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             L"WritesWhatRegGetValueReads";
  wchar_t text[16] = {};
  DWORD type = 0, size = sizeof text;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, below.c_str(), L"Text", RRF_RT_ANY, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(text), L"a\u00fc");
  // The UTF-8 bytes of "a" and "ü" become two UTF-16 units plus the terminator, so 3 × 2 = 6
  // bytes.
  EXPECT_EQ(size, 3 * sizeof(wchar_t));
  DWORD number = 0;
  size = sizeof number;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, below.c_str(), L"Number", RRF_RT_ANY, &type, &number, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(number, 0x01020304u);
}

// A value of a type the layer does not hold is an error, never a guess.
TEST(WindowsRegistry, AnUnheldTypeIsAnError) {
  ScopedKey key;
  ASSERT_TRUE(reg::create_key(key.path()).ok());
  const std::wstring below = L"Software\\QuillonPlatformTests\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             L"AnUnheldTypeIsAnError";
  // The literal holds a, NUL, b, NUL and the implicit terminator, five wchar_t or 10 bytes: a list
  // of two strings ended by an empty one.
  const wchar_t multi[] = L"a\0b\0";
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, below.c_str(), L"Multi", REG_MULTI_SZ, multi, sizeof multi),
            ERROR_SUCCESS);
  auto got = reg::get_value(key.path(), "Multi");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read registry: value type 7 is not REG_SZ, REG_DWORD or REG_BINARY");
  // Listing the key also fails rather than skipping the value it cannot hold.
  EXPECT_FALSE(reg::list_values(key.path()).ok());
}

// The Run key the desktop program's Launch at Startup writes.
TEST(WindowsRegistry, TheRunKeyTakesAProgramValue) {
  const std::string run = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string name = "QuillonPlatformTest" + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(reg::set_value(run, name, std::string("\"C:\\Program Files\\Q\\q.exe\" --minimized")).ok());
  EXPECT_EQ(**reg::get_value(run, name), reg::Data(std::string("\"C:\\Program Files\\Q\\q.exe\" --minimized")));
  // The dereferenced result is true here because the value existed when it was deleted.
  EXPECT_TRUE(*reg::delete_value(run, name));
  // After deletion the read still succeeds but holds no value, so absence is not an error.
  EXPECT_FALSE(reg::get_value(run, name)->has_value());
}

}  // namespace
