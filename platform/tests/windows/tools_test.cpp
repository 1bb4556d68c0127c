/*
 * Tests that tools::resolve finds a named tool only in the system directory, even when
 * WINDOWS_TOOLS_DIR and PATH both point at the temporary folder. They also check that tools::run
 * passes its argument vector and reports exit code and output, and that shell::open hands an item
 * to the handler registered for its file type. This test program is that handler. The lambda that
 * initializes handler_ran runs before any test and, when PLATFORM_TEST_RECORD is set, records its
 * first argument and ends the process, so the child the shell starts never runs the tests.
 */
#include <windows.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/ascii.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/shell_open.h"
#include "platform/windows_tools.h"
#include "windows_test_support.h"

namespace {

namespace tools = platform::tools;
namespace reg = platform::registry;
using platform::testing::ScopedEnv;
using ::testing::HasSubstr;

// GetSystemDirectoryA returns the length without the terminating null, so exactly n characters are
// kept; on failure n is 0 and the result is empty.
std::string system_folder() {
  char buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryA(buf, MAX_PATH);
  return std::string(buf, n);
}

// While the file cannot be opened nothing is copied into the stream, so the result is empty; the
// polling loop in the shell test reads that as "not written yet".
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The handler the shell test registers: this program, which writes its
// argument to the file PLATFORM_TEST_RECORD names.
const bool handler_ran = [] {
  // Unset in an ordinary test run: the value is then false and the tests go on.
  const char* record = std::getenv("PLATFORM_TEST_RECORD");
  if (!record) return false;
  int count = 0;
  // args[1] is what the registered command put in place of "%1".
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string arg;
  if (count > 1) {
    char buf[1024];
    // With -1 as the length the null terminator is converted too and counted in n, hence n - 1; n
    // is 0 when the conversion fails, for example when the argument does not fit the 1024-byte
    // buffer, and arg stays empty.
    int n = ::WideCharToMultiByte(CP_UTF8, 0, args[1], -1, buf, sizeof buf, nullptr, nullptr);
    arg.assign(buf, n > 0 ? static_cast<size_t>(n - 1) : 0);
  }
  // Written to a ".tmp" file and moved over the record, so the polling test never reads a
  // half-written line.
  std::ofstream(std::string(record) + ".tmp", std::ios::binary) << arg << "\n";
  ::MoveFileExA((std::string(record) + ".tmp").c_str(), record, MOVEFILE_REPLACE_EXISTING);
  ::ExitProcess(0);
}();

// Both variables point away from the system directory, yet every name must land there; the
// comparison is lower-cased, and "REG.EXE" shows that the suffix and its case are accepted.
TEST(WindowsTools, ResolveOnlyInTheSystemsFolders) {
  const std::string system = system_folder();
  ScopedEnv elsewhere("WINDOWS_TOOLS_DIR", platform::folders::temp_dir());
  ScopedEnv path("PATH", platform::folders::temp_dir());
  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"reg", system + "\\reg.exe"},
      {"REG.EXE", system + "\\reg.exe"},
      {"hostname", system + "\\hostname.exe"},
      {"ipconfig", system + "\\ipconfig.exe"},
      {"netsh", system + "\\netsh.exe"},
      {"taskkill", system + "\\taskkill.exe"},
  };
  for (const auto& c : cases) {
    auto got = tools::resolve(c.name);
    // ASSERT ends the test at the first name that fails, so *got below always holds a value.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_TRUE(platform::ascii_lower(*got) == platform::ascii_lower(c.expected)) << *got;
  }
}

// Each refused name must give the same message with the name repeated exactly as given, the empty
// name included.
TEST(WindowsTools, RefuseWhatIsNotAPlainToolOfTheSystem) {
  // A program the test puts beside the variable's folder is never found.
  const std::string planted = platform::folders::temp_dir() + "\\planted-tool.exe";
  // A copy of this test executable, so the planted file is a real program and only the lookup rule
  // can refuse it.
  ASSERT_TRUE(::CopyFileA(platform::folders::executable_path().c_str(), planted.c_str(), FALSE));
  ScopedEnv elsewhere("WINDOWS_TOOLS_DIR", platform::folders::temp_dir());
  for (const char* name : {"planted-tool", "no-such-tool", "..\\reg", "C:\\Windows\\System32\\reg.exe",
                           "system32/reg", "", ".exe", "drivers"}) {
    auto got = tools::resolve(name);
    ASSERT_FALSE(got.ok()) << name << " -> " << got.value();
    EXPECT_EQ(got.error().message(), std::string("tool not available: ") + name);
  }
  ::DeleteFileA(planted.c_str());
}

// Querying a key that is not there makes reg exit with 1; hostname must print the computer name,
// compared lower-cased.
TEST(WindowsTools, RunPassesTheArgumentVector) {
  auto ran = tools::run("reg", {"query", "HKCU\\Software\\QuillonNoSuchKey"});
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 1) << "reg says the key is absent: " << ran->out << ran->err;
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  // The size is in characters and leaves room for the null; GetComputerNameA replaces it with the
  // length it wrote.
  DWORD size = sizeof name;
  ASSERT_TRUE(::GetComputerNameA(name, &size));
  tools::RunOptions hidden;
  hidden.hide_window = true;
  auto host = tools::run("hostname", {}, hidden);
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_EQ(host->exit_code, 0);
  EXPECT_THAT(platform::ascii_lower(host->out), HasSubstr(platform::ascii_lower(name)));
}

// A file type of the test's own, whose open command is this program: the
// item reaches the handler unchanged, as one argument.
TEST(WindowsShellOpen, NotUnderWineHandsTheItemToItsRegisteredHandler) {
  SKIP_UNDER_WINE("Wine's HKCR does not show the user's own file types (HKCU\\Software\\Classes)");
  const std::string classes = "HKCU\\Software\\Classes";
  // The process id keeps the extension and type of parallel runs apart.
  const std::string ext = ".quillontest" + std::to_string(::GetCurrentProcessId());
  const std::string type = "QuillonTest.File" + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(reg::set_value(classes + "\\" + ext, "", std::string(type)).ok());
  // "%1" is quoted so that an item holding spaces and "&" arrives as one argument.
  ASSERT_TRUE(reg::set_value(classes + "\\" + type + "\\shell\\open\\command", "",
                             "\"" + platform::folders::executable_path() + "\" \"%1\"").ok());
  const std::string folder = platform::folders::temp_dir();
  // The space and "&" in the name test that the item reaches the handler unchanged.
  const std::string item = folder + "\\a b & c" + ext;
  std::ofstream(item) << "x";
  const std::string record = folder + "\\shell-open-" + std::to_string(::GetCurrentProcessId()) + ".txt";
  ::DeleteFileA(record.c_str());
  {
    // Set only around the open call, so the handler the shell starts is launched with the variable
    // while the test's own environment is restored afterwards.
    ScopedEnv recording("PLATFORM_TEST_RECORD", record);
    auto opened = platform::shell::open(item);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
  }
  std::string seen;
  // Up to 3000 reads 10 ms apart, about 30 seconds, ending as soon as the record holds anything;
  // the sleep runs after each read that found nothing.
  for (int i = 0; i < 3000 && seen.empty(); ++i, ::Sleep(10)) seen = read_all(record);
  EXPECT_EQ(seen, item + "\n");
  ::DeleteFileA(record.c_str());
  ::DeleteFileA(item.c_str());
  (void)reg::delete_key(classes + "\\" + ext);
  (void)reg::delete_key(classes + "\\" + type);
}

// A missing item fails with an "open <path>: " prefix, and an empty path fails as well.
TEST(WindowsShellOpen, AnItemNothingOpensIsAnError) {
  const std::string missing = platform::folders::temp_dir() + "\\no-such-file.quillonnothing";
  auto opened = platform::shell::open(missing);
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.error().message(), ::testing::StartsWith("open " + missing + ": "));
  EXPECT_FALSE(platform::shell::open("").ok());
}

}  // namespace
