/*
 * The test program is also its own child. When PLATFORM_TEST_CHILD names a mode, a namespace-scope
 * initializer does that job and exits before any test runs, and self_child builds the spec that
 * starts it that way. The tests drive ChildProcess through start, wait, try_wait, kill,
 * ask_to_stop, cancel scopes, job and tied-child endings, and reach guards. Output arrives through
 * Collector sinks or run_ok's capture. Command-line quoting is checked separately by reading it
 * back with CommandLineToArgvW.
 */
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "../../src/windows_command_line.h"
#include "../process_cases.h"
#include "platform/known_folders.h"
#include "recording_reach_guard.h"
#include "windows_test_support.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using platform::testing::Collector;
using platform::testing::run_ok;

std::string utf8(const wchar_t* text) {
  // A length of -1 counts the terminator, so the string is sized n - 1. n > 1 skips the second
  // call for empty text or a failed first call.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The arguments as the child's own parser reads its command line.
std::vector<std::string> own_arguments() {
  int count = 0;
  // CommandLineToArgvW allocates one block, which LocalFree releases below.
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(utf8(args[i]));
  ::LocalFree(args);
  return out;
}

void write_out(const std::string& s) {
  DWORD n = 0;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // WriteFile may write only part of the buffer, so the loop goes on from `done`. On failure it
  // exits with 99, which the parent sees as an odd exit code.
  for (size_t done = 0; done < s.size(); done += n) {
    if (!::WriteFile(out, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr)) ::ExitProcess(99);
  }
}

void write_err(const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

// Deterministic letters: seed 0 gives "ah..." (i=1 adds 7), and seed 1 gives "bi...". The two
// streams therefore differ and a swap would show.
std::string pattern(size_t size, size_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

BOOL WINAPI on_break(DWORD event) {
  // Only Ctrl+Break is handled; returning FALSE passes other events on to the next handler.
  if (event != CTRL_BREAK_EVENT) return FALSE;
  write_out("break\n");
  ::ExitProcess(0);
}

platform::ProcessSpec self_child(const std::string& mode, std::vector<std::string> args = {}) {
  platform::ProcessSpec spec;
  spec.program = platform::folders::executable_path();
  spec.args = std::move(args);
  // The mode goes in an env entry. Entries add to the inherited environment, as the env test
  // shows, where PLATFORM_TEST_OUTER still arrives.
  spec.env = {{"PLATFORM_TEST_CHILD", mode}};
  return spec;
}

// This test program doubles as the child: with PLATFORM_TEST_CHILD set it
// does one small job and exits before the tests run.
const bool child_mode_ran = [] {
  // This runs during static initialization, before gtest's main, so a child never reaches the
  // tests.
  const char* found = std::getenv("PLATFORM_TEST_CHILD");
  if (!found) return false;
  const std::string mode = found;
  auto args = own_arguments();
  std::string out;
  if (mode == "argv") {
    // argv[0] is skipped, and each argument ends with a NUL, so empty arguments and arguments
    // containing spaces or quotes stay apart when the parent splits the output.
    for (size_t i = 1; i < args.size(); ++i) out += args[i] + '\0';
  } else if (mode == "env") {
    for (const char* name : {"PLATFORM_TEST_OUTER", "PLATFORM_TEST_SAME", "PLATFORM_TEST_ADDED"}) {
      const char* v = std::getenv(name);
      out += std::string(name) + "=" + (v ? v : "<unset>") + "\n";
    }
  } else if (mode == "exit") {
    ::ExitProcess(static_cast<UINT>(std::stoul(args.at(1))));
  } else if (mode == "streams") {
    char folder[MAX_PATH] = {};
    ::GetCurrentDirectoryA(MAX_PATH, folder);
    write_err("oops\n");
    out = std::string(folder) + "\n";
  } else if (mode == "sleep") {
    ::Sleep(30000);
  } else if (mode == "grandchild") {
    // Starts a grandchild (tied or not, as asked), prints its pid and waits
    // to be killed.
    auto spec = self_child("sleep");
    // Only a first argument of exactly "tied" ties the grandchild to this process.
    spec.end_with_parent = args.size() > 1 && args[1] == "tied";
    auto started = platform::ChildProcess::start(spec);
    if (!started) ::ExitProcess(98);
    // The pid line is what the parent's Collector waits for.
    write_out(std::to_string((*started)->pid()) + "\n");
    (void)started->release();  // left running, as a crashed service leaves it
    ::Sleep(30000);
  } else if (mode == "break") {
    ::SetConsoleCtrlHandler(on_break, TRUE);
    write_out("ready\n");
    ::Sleep(30000);
    ::ExitProcess(3);
  } else if (mode == "flood") {
    // The child writes stderr in full before stdout, so the parent has to read both streams as
    // they arrive.
    write_err(pattern(std::stoul(args.at(2)), 1));
    out = pattern(std::stoul(args.at(1)), 0);
  }
  write_out(out);
  ::ExitProcess(0);
}();

platform::ProcessSpec program_only(const std::string& program) {
  platform::ProcessSpec spec;
  spec.program = program;
  return spec;
}

// Whether process `pid` has ended, waiting up to 30 s for it to.
bool ends(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A process that cannot be opened is counted as ended.
  if (!process) return true;
  bool ended = ::WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

bool running(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  // A zero timeout gives WAIT_TIMEOUT only while the process still runs.
  bool still = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return still;
}

TEST(WindowsProcess, ArgumentsReachTheChildVerbatimWithoutAShell) {
  platform::testing::check_argument_cases([](const auto& args) { return self_child("argv", args); });
}

// The quoting alone, read back by the system's own parser.
TEST(WindowsProcess, CommandLineToArgvReadsBackTheQuotedLine) {
  for (const auto& args : platform::testing::kArgumentCases) {
    // The program path has spaces. Each argument case is quoted and must come back from the
    // system's parser exactly, after the program.
    auto line = platform::detail::windows_command_line("C:\\Program Files\\x y\\p.exe", args);
    ASSERT_TRUE(line.ok());
    int wide_size = ::MultiByteToWideChar(CP_UTF8, 0, line->c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(wide_size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, line->c_str(), -1, wide.data(), wide_size);
    int count = 0;
    wchar_t** parsed = ::CommandLineToArgvW(wide.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) got.push_back(utf8(parsed[i]));
    ::LocalFree(parsed);
    std::vector<std::string> expected{"C:\\Program Files\\x y\\p.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(got, expected) << *line;
  }
  // A program path containing a double quote cannot be quoted and is refused.
  EXPECT_FALSE(platform::detail::windows_command_line("C:\\a\"b.exe", {}).ok());
}

TEST(WindowsProcess, EnvironmentEntriesReplaceSameNamedOnesWhateverTheirCase) {
  platform::testing::ScopedEnv outer("PLATFORM_TEST_OUTER", "outer");
  platform::testing::ScopedEnv same("PLATFORM_TEST_SAME", "old");
  auto spec = self_child("env");
  // Windows variable names ignore case, so the lower-case entry replaces PLATFORM_TEST_SAME, and
  // the child reads "new".
  spec.env.push_back({"platform_test_same", "new"});
  spec.env.push_back({"PLATFORM_TEST_ADDED", "x"});
  EXPECT_EQ(run_ok(spec).out, "PLATFORM_TEST_OUTER=outer\nPLATFORM_TEST_SAME=new\nPLATFORM_TEST_ADDED=x\n");
}

TEST(WindowsProcess, ReportsExitCodes) {
  for (int code : platform::testing::kExitCases) {
    EXPECT_EQ(run_ok(self_child("exit", {std::to_string(code)})).exit_code, code);
  }
}

TEST(WindowsProcess, CapturesBothStreamsInAWorkingFolder) {
  auto spec = self_child("streams");
  // The streams child prints its current folder, which must be the working_dir given here.
  spec.working_dir = platform::folders::temp_dir();
  spec.hide_window = true;
  auto captured = run_ok(spec);
  EXPECT_EQ(captured.out, spec.working_dir + "\n");
  EXPECT_EQ(captured.err, "oops\n");
  EXPECT_EQ(captured.exit_code, 0);
}

TEST(WindowsProcess, SinksReceiveAllOfALargeOutput) {
  // 4 MiB on stdout and 1 MiB on stderr; every byte must arrive in order.
  const size_t out_size = 4u << 20, err_size = 1u << 20;
  auto captured = run_ok(self_child("flood", {std::to_string(out_size), std::to_string(err_size)}));
  EXPECT_TRUE(captured.out == pattern(out_size, 0)) << captured.out.size() << " bytes";
  EXPECT_TRUE(captured.err == pattern(err_size, 1)) << captured.err.size() << " bytes";
}

TEST(WindowsProcess, StartFailsForAProgramThatCannotRun) {
  const std::string folder = platform::folders::temp_dir();
  const std::string missing = folder + "\\platform-test-missing.exe";
  const std::string text = folder + "\\platform-test-text.exe";
  FILE* f = std::fopen(text.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("echo hi\r\n", f);
  std::fclose(f);
  // The cases are a missing file, a folder, a text file named .exe, and a bare name with no
  // folder. Each must fail at start with "start <program>: ".
  for (const std::string& program : {missing, folder, text, std::string("cmd.exe")}) {
    auto child = platform::ChildProcess::start(program_only(program));
    ASSERT_FALSE(child) << program;
    EXPECT_THAT(child.error().message(), StartsWith("start " + program + ": ")) << child.error().message();
  }
  std::remove(text.c_str());
  auto absent = platform::run_captured(program_only(missing));
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(), HasSubstr("file"));
}

TEST(WindowsProcess, RefusesBadSpecs) {
  const std::string self = platform::folders::executable_path();
  // bad[0] is a default spec with no program. The others carry an argument with an embedded NUL, a
  // variable name containing '=', and an empty variable name.
  std::vector<platform::ProcessSpec> bad(4);
  bad[1].program = self;
  bad[1].args = {std::string("a\0b", 3)};
  bad[2].program = self;
  bad[2].env = {{"A=B", "c"}};
  bad[3].program = self;
  bad[3].env = {{"", "c"}};
  for (const auto& spec : bad) EXPECT_FALSE(platform::ChildProcess::start(spec)) << spec.program;
}

TEST(WindowsProcess, KillEndsTheWholeJobIncludingAGrandchild) {
  Collector out;
  auto child = platform::ChildProcess::start(self_child("grandchild"), out.sink());
  ASSERT_TRUE(child) << child.error().message();
  // wait_for_line blocks until the child prints the grandchild's pid.
  const DWORD grandchild = std::stoul(out.wait_for_line());
  EXPECT_TRUE(running(grandchild));
  (*child)->kill();
  // A killed child reports exit code 1.
  EXPECT_EQ((*child)->wait(), 1);
  EXPECT_TRUE(ends(grandchild)) << "the grandchild outlived the kill";
}

TEST(WindowsProcess, ATiedChildEndsWithTheProcessThatStartedIt) {
  Collector out;
  auto parent = platform::ChildProcess::start(self_child("grandchild", {"tied"}), out.sink());
  ASSERT_TRUE(parent) << parent.error().message();
  const DWORD grandchild = std::stoul(out.wait_for_line());
  // Its parent ends without a word, as a crashed service does: only the
  // parent, not its job.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, (*parent)->pid());
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(running(grandchild));
  ::TerminateProcess(process, 9);
  ::CloseHandle(process);
  EXPECT_EQ((*parent)->wait(), 9);
  EXPECT_TRUE(ends(grandchild)) << "the tied child outlived its parent";
}

TEST(WindowsProcess, CancellingTheScopeKillsTheChild) {
  auto scope = platform::CancelScope::make();
  // Empty sinks; only the scope matters here.
  auto child = platform::ChildProcess::start(self_child("sleep"), {}, {}, scope);
  ASSERT_TRUE(child) << child.error().message();
  // try_wait has no value while the child runs.
  EXPECT_FALSE((*child)->try_wait());
  scope->cancel();
  EXPECT_EQ((*child)->wait(), 1);
  EXPECT_EQ((*child)->try_wait(), 1);
  // A scope that has been cancelled refuses any later start.
  EXPECT_FALSE(platform::ChildProcess::start(self_child("exit", {"0"}), {}, {}, scope)) << "started in a cancelled scope";
}

TEST(WindowsProcess, DestructorEndsARunningChild) {
  DWORD pid;
  {
    // A sink that drops every chunk.
    auto child = platform::ChildProcess::start(self_child("sleep"), [](std::string_view) {});
    ASSERT_TRUE(child) << child.error().message();
    pid = (*child)->pid();
    EXPECT_TRUE(running(pid));
  }
  EXPECT_FALSE(running(pid));
}

// A grandchild that keeps the output pipe open must not hold wait() until
// it ends.
TEST(WindowsProcess, WaitReturnsWhileADescendantHoldsTheOutputOpen) {
  Collector out;
  auto child = platform::ChildProcess::start(self_child("grandchild"), out.sink());
  ASSERT_TRUE(child) << child.error().message();
  const DWORD grandchild = std::stoul(out.wait_for_line());
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, (*child)->pid());
  ASSERT_NE(process, nullptr);
  ::TerminateProcess(process, 5);
  ::CloseHandle(process);
  auto start = std::chrono::steady_clock::now();
  // The grandchild sleeps 30 s, so returning within 20 s shows wait did not wait for the pipe to
  // close.
  EXPECT_EQ((*child)->wait(), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(running(grandchild)) << "still holding the pipe";
  (*child)->kill();  // its job still holds the grandchild
  EXPECT_TRUE(ends(grandchild));
}

// The block is asked for before the child starts and goes once it has ended;
// a block that cannot be had keeps the child from starting.
TEST(WindowsProcess, AnEnginesBlockIsInForceForItsLifeOnly) {
  auto guard = std::make_shared<platform::reach::RecordingGuard>();
  auto spec = self_child("exit", {"0"});
  spec.end_with_parent = true;
  spec.reach = guard;
  spec.reach_allowed = {{platform::reach::Allowed::Protocol::Tcp, "127.0.0.1", 5000}};
  auto child = platform::ChildProcess::start(spec);
  ASSERT_TRUE(child) << child.error().message();
  // The guard records "add" with the program and the allowed target before the child runs, then
  // "remove" once it has ended, matched by the same number.
  EXPECT_EQ(guard->lines(), std::vector<std::string>{"add 0 " + spec.program + " tcp:127.0.0.1:5000"});
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_EQ(guard->lines().size(), 2u);
  EXPECT_EQ(guard->lines().back(), "remove 0");

  // A guard whose add always fails; start reports its message after a fixed prefix.
  struct Refusing : platform::reach::Guard {
    platform::Result<std::unique_ptr<platform::reach::Block>> add(const platform::reach::Target&,
                                                                   const std::vector<platform::reach::Allowed>&) override {
      return platform::Error("filter engine unavailable");
    }
    void remove_stale() override {}
  };
  spec.reach = std::make_shared<Refusing>();
  auto refused = platform::ChildProcess::start(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "start " + spec.program +
                                           ": the engine's block of this machine could not be set up: "
                                           "filter engine unavailable");
}

TEST(WindowsProcess, AskToStopLeavesAnEndedChildAlone) {
  auto child = platform::ChildProcess::start(self_child("exit", {"5"}));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ((*child)->wait(), 5);
  (*child)->ask_to_stop();
  EXPECT_EQ((*child)->try_wait(), 5);
}

// Both a child on this process's console and a hidden one, on a console of
// its own, get the break and end by their own handler.
TEST(WindowsProcess, NotUnderWineAskToStopSendsAConsoleBreakToTheChildsGroup) {
  SKIP_UNDER_WINE("Wine delivers no console break to a process without a console window");
  // One pass shares this process's console, and the other hides the child on a console of its own.
  for (bool hidden : {false, true}) {
    Collector out;
    auto spec = self_child("break");
    spec.hide_window = hidden;
    auto child = platform::ChildProcess::start(spec, out.sink());
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_EQ(out.wait_for_line(), "ready");
    (*child)->ask_to_stop();
    EXPECT_EQ((*child)->wait(), 0) << "the child's handler ends it";
    // Only "ready" and "break" appear, because the handler exits with 0 before the child's
    // ExitProcess(3) is reached.
    EXPECT_EQ(out.text, "ready\nbreak\n");
  }
}

}  // namespace
