#pragma once
// Helpers of the Windows tests: environment entries and registry keys of a
// test's own, and whether the program runs under Wine, which shows some of
// what Windows does differently or not at all.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/registry_keys.h"

namespace platform::testing {

/// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

/// The account this process runs as, as SID text.
inline std::string own_account() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buf[256];
  DWORD size = sizeof buf;
  ::GetTokenInformation(token, TokenUser, buf, size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  char out[256];
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
  ::LocalFree(text);
  return out;
}

/// Skips a case that only a Windows machine can show, saying why.
#define SKIP_UNDER_WINE(reason)                                        \
  do {                                                                 \
    if (::platform::testing::under_wine()) GTEST_SKIP() << "not-under-wine: " << (reason); \
  } while (0)

/// Sets (or unsets) an environment variable, for the C runtime and the
/// process alike, for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) { _putenv_s(name_.c_str(), value ? value->c_str() : ""); }
  std::string name_;
  std::optional<std::string> old_;
};

/// A registry key of the test's own below HKCU\Software, removed with
/// everything below it when the object goes.
class ScopedKey {
 public:
  ScopedKey() {
    path_ = "HKCU\\Software\\QuillonPlatformTests\\" + std::to_string(::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)platform::registry::delete_key(path_);
  }
  ~ScopedKey() { (void)platform::registry::delete_key(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace platform::testing
