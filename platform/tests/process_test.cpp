/*
 * Tests the POSIX child-process interface by running this test program itself as the child. A
 * static initializer checks PLATFORM_TEST_CHILD and, when it is set, does one small job and leaves
 * with _exit before any test runs: echoing its arguments, listing its open descriptors, sleeping,
 * starting a tied grandchild, or flooding both streams. Tests build specs with self_child, spec_of
 * or shell. They either run a child to its end through run_ok, or start it with sinks, often a
 * Collector, and then drive it with wait, kill, ask_to_stop or a cancel scope. Processes that
 * outlive their parent are checked through /proc.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/known_folders.h"
#include "process_cases.h"
#include "test_support.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using platform::testing::Collector;
using platform::testing::run_ok;

// This test program doubles as the child: with PLATFORM_TEST_CHILD set it
// does one small job and exits before the tests run.
std::vector<std::string> own_arguments() {
  // Reads the kernel's NUL-separated argument list instead of main's argv, because this runs
  // during static initialization before main. Splitting on NUL keeps empty arguments: "a\0\0b\0"
  // gives "a", "" and "b", which the empty-string cases rely on.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Gives a deterministic letter sequence so a receiver can compare byte for byte, and the seed
// keeps the two streams apart. Seed 0 starts "ahovc" (0, 7, 14, 21, 28%26=2), and seed 1 starts
// "bipwd".
std::string pattern(size_t size, size_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Loops because a write to a pipe may be partial. Any error or zero-length write ends the child
// with status 99 through _exit, so neither static destructors nor the test runner run in it.
void write_all(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) _exit(99);
    done += static_cast<size_t>(n);
  }
}

// Runs during static initialization. Without the variable it returns false and the program runs
// its tests as usual. With the variable set, every mode writes its result to descriptor 1 and ends
// with _exit(0), so the test runner never starts in the child.
const bool child_mode_ran = [] {
  const char* mode = std::getenv("PLATFORM_TEST_CHILD");
  if (!mode) return false;
  auto args = own_arguments();
  std::string out;
  if (std::string(mode) == "argv") {
    // args[0] is the program itself and is skipped. Each later argument is followed by a NUL, the
    // same form the tests build as their expected text.
    for (size_t i = 1; i < args.size(); ++i) out += args[i] + '\0';
  } else if (std::string(mode) == "fds") {
    // Lists every descriptor above 2 and skips "." and "..". It also skips the directory's own
    // descriptor, which opendir opened itself. An empty result therefore means nothing beyond the
    // standard streams was inherited.
    DIR* dir = opendir("/proc/self/fd");
    for (dirent* e; (e = readdir(dir));) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) out += std::string(e->d_name) + " ";
    }
    closedir(dir);
  } else if (std::string(mode) == "sleep") {
    // Writes nothing and exits 0 after 30 seconds. The tie mode starts this as its grandchild.
    sleep(30);
  } else if (std::string(mode) == "tie") {
    // Starts a tied grandchild from a thread that ends at once, prints its
    // pid and waits to be killed.
    pid_t grandchild = -1;
    // The thread is joined before the pid is printed, so grandchild is set by then, and a failed
    // start ends the child with 98. Releasing the unique_ptr means the ChildProcess object is
    // never destroyed, so its destructor neither kills nor reaps the grandchild.
    std::thread([&] {
      platform::ProcessSpec spec;
      spec.program = std::filesystem::read_symlink("/proc/self/exe").string();
      spec.env = {{"PLATFORM_TEST_CHILD", "sleep"}};
      spec.end_with_parent = true;
      auto started = platform::ChildProcess::start(spec);
      if (!started) _exit(98);
      grandchild = (*started)->pid();
      (void)started->release();  // left running, as a crashed service leaves it
    }).join();
    // The pid line ends with a newline so Collector::wait_for_line can return it. The child then
    // sleeps until the test kills it.
    std::string line = std::to_string(grandchild) + "\n";
    write_all(1, line);
    sleep(30);
  } else if (std::string(mode) == "flood") {
    // args[1] is the stdout size and args[2] is the stderr size. All of stderr is written before
    // any stdout, so a parent that drained only one stream at a time would leave the child stuck
    // on a full pipe.
    write_all(2, pattern(std::stoul(args.at(2)), 1));
    out = pattern(std::stoul(args.at(1)), 0);
  }
  write_all(1, out);
  _exit(0);
}();

// Only PLATFORM_TEST_CHILD is added to the spec's environment; the rest is inherited, as the
// environment test shows.
platform::ProcessSpec self_child(const std::string& mode, std::vector<std::string> args = {}) {
  platform::ProcessSpec spec;
  spec.program = platform::folders::executable_path();
  spec.args = std::move(args);
  spec.env = {{"PLATFORM_TEST_CHILD", mode}};
  return spec;
}

platform::ProcessSpec spec_of(std::string program, std::vector<std::string> args = {},
                              std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = std::move(env);
  return spec;
}

// Used where a test needs shell features: background jobs, $!, traps, or a script that kills
// itself.
platform::ProcessSpec shell(const std::string& script) { return spec_of("/bin/sh", {"-c", script}); }

// Polls /proc up to 500 times at 10 ms, about five seconds. It returns true once the stat file can
// no longer be read (the process is gone) or its state is zombie, and false if neither happens in
// time.
bool gone_or_zombie(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter comes two characters after the last ')', because the command name in
    // parentheses may itself hold spaces or parentheses. In "123 (sleep) Z 1 ...", rfind finds ")
    // " and +2 lands on 'Z'.
    if (line.substr(line.rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The grandchild was started with end_with_parent from a thread that has already ended. It must
// still be alive 300 ms later, yet it must end once its parent is SIGKILLed and reaped.
TEST(Process, ATiedChildOutlivesTheStartingThreadButNotTheProcess) {
  Collector out;
  auto parent = platform::ChildProcess::start(self_child("tie"), out.sink());
  ASSERT_TRUE(parent) << parent.error().message();
  const pid_t grandchild = std::stoi(out.wait_for_line());
  ASSERT_GT(grandchild, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the thread that started it has ended, the child must not";
  ::kill((*parent)->pid(), SIGKILL);
  (*parent)->wait();
  EXPECT_TRUE(gone_or_zombie(grandchild)) << "the tied child outlived its parent";
}

// Each argument holds something a shell would expand, split or redirect. Matching the echoed bytes
// proves the argument went into argv unchanged.
TEST(Process, ArgumentsReachTheChildVerbatimWithoutAShell) {
  const std::vector<std::string> args = {"plain", "with space", "\"double\"", "'single'", "", "$HOME",
                                         "a;b",   "`id`",       "*",          "back\\slash", "x > y"};
  auto captured = run_ok(self_child("argv", args));
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(captured.out, expected);
  EXPECT_EQ(captured.exit_code, 0);
}

// The cases the Windows form is tested on too.
TEST(Process, SharedArgumentCasesReachTheChildVerbatim) {
  platform::testing::check_argument_cases([](const auto& args) { return self_child("argv", args); });
}

// Codes from 0 up to 255 come back unchanged as exit_code.
TEST(Process, SharedExitCases) {
  for (int code : platform::testing::kExitCases) {
    EXPECT_EQ(run_ok(shell("exit " + std::to_string(code))).exit_code, code);
  }
}

// ScopedEnv sets the variables in this process for the child to inherit. The spec then replaces
// PLATFORM_TEST_SAME and adds PLATFORM_TEST_ADDED. Only PLATFORM_TEST_ lines are compared, since
// the rest of the environment varies from machine to machine.
TEST(Process, EnvironmentEntriesReplaceSameNamedOnes) {
  platform::testing::ScopedEnv outer("PLATFORM_TEST_OUTER", "outer");
  platform::testing::ScopedEnv same("PLATFORM_TEST_SAME", "old");
  auto spec = spec_of("/usr/bin/env", {}, {{"PLATFORM_TEST_SAME", "new"}, {"PLATFORM_TEST_ADDED", "x"}});
  auto captured = run_ok(spec);
  std::vector<std::string> ours;
  std::istringstream lines(captured.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("PLATFORM_TEST_")) ours.push_back(line);
  }
  EXPECT_THAT(ours, ::testing::UnorderedElementsAre("PLATFORM_TEST_OUTER=outer", "PLATFORM_TEST_SAME=new",
                                                    "PLATFORM_TEST_ADDED=x"));
}

// The streams carry 8 MiB and 3 MiB. More than one stdout chunk shows the sink is called as data
// arrives, not once at the end.
TEST(Process, SinksReceiveAllOfALargeOutputInChunks) {
  const size_t out_size = 8u << 20, err_size = 3u << 20;
  std::string out, err;
  int out_chunks = 0;
  auto child = platform::ChildProcess::start(
      self_child("flood", {std::to_string(out_size), std::to_string(err_size)}),
      [&](std::string_view c) {
        out.append(c);
        ++out_chunks;
      },
      [&](std::string_view c) { err.append(c); });
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ((*child)->wait(), 0);
  // wait() returned, so both sinks have seen everything.
  EXPECT_TRUE(out == pattern(out_size, 0)) << "stdout differs, " << out.size() << " bytes";
  EXPECT_TRUE(err == pattern(err_size, 1)) << "stderr differs, " << err.size() << " bytes";
  EXPECT_GT(out_chunks, 1);
}

// A death by signal is reported as 128 plus the signal number, so SIGTERM gives 143 and SIGKILL
// gives 137.
TEST(Process, ReportsExitStatusAndSignal) {
  const struct {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    EXPECT_EQ(run_ok(shell(c.script)).exit_code, c.status) << c.script;
  }
}

// The shell prints its folder, writes to stderr and exits 3. The test checks that the working
// folder was applied and that the two streams and the status are kept apart.
TEST(Process, CapturesBothStreamsInAWorkingFolder) {
  platform::testing::TempFolder dir;
  auto spec = shell("pwd; echo oops >&2; exit 3");
  spec.working_dir = dir.path();
  auto captured = run_ok(spec);
  EXPECT_EQ(captured.out, std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(captured.err, "oops\n");
  EXPECT_EQ(captured.exit_code, 3);
}

// Four programs cannot run: a missing file, a folder, a file without execute permission, and an
// executable without an interpreter line. Each must fail at start with "start <path>: ", not
// produce a child that exits with some status.
TEST(Process, StartFailsForAProgramThatCannotRun) {
  platform::testing::TempFolder dir;
  platform::testing::write_text(dir / "plain", "echo hi\n");
  platform::testing::write_text(dir / "no-format", "echo hi\n");
  chmod((dir / "no-format").c_str(), 0755);  // no #! line: must not fall back to a shell
  for (const std::string& program : {dir / "missing", dir.path(), dir / "plain", dir / "no-format"}) {
    auto child = platform::ChildProcess::start(spec_of(program));
    ASSERT_FALSE(child) << program;
    EXPECT_THAT(child.error().message(), StartsWith("start " + program + ": ")) << child.error().message();
  }
  // The missing program also fails through run_captured, and the error text names the cause.
  auto missing = platform::run_captured(spec_of(dir / "missing"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file"));
}

// These specs are refused: an empty program, an argument with an embedded NUL (a C argv cannot
// carry one), an environment name containing '=', and an empty name.
TEST(Process, RefusesBadSpecs) {
  const platform::ProcessSpec bad[] = {
      spec_of(""),
      spec_of("/bin/true", {std::string("a\0b", 3)}),
      spec_of("/bin/true", {}, {{"A=B", "c"}}),
      spec_of("/bin/true", {}, {{"", "c"}}),
  };
  for (const auto& spec : bad) EXPECT_FALSE(platform::ChildProcess::start(spec)) << spec.program;
}

// The shell prints the background sleep's pid and waits for it. kill must reach the whole process
// group, so the sleep ends too, and wait reports SIGKILL for the shell.
TEST(Process, KillEndsTheWholeGroupIncludingAGrandchild) {
  Collector out;
  auto child = platform::ChildProcess::start(shell("sleep 300 & echo $!; wait"), out.sink());
  ASSERT_TRUE(child) << child.error().message();
  pid_t grandchild = std::stoi(out.wait_for_line());
  (*child)->kill();
  EXPECT_EQ((*child)->wait(), 128 + SIGKILL);
  EXPECT_TRUE(gone_or_zombie(grandchild));
}

// The child's own handler runs (its teardown), and it ends with its own
// status rather than by a signal.
TEST(Process, AskToStopLetsTheChildRunItsOwnTeardown) {
  Collector out;
  auto child = platform::ChildProcess::start(
      shell("trap 'echo tearing down; exit 3' TERM; echo ready; while :; do sleep 0.05; done"), out.sink());
  ASSERT_TRUE(child) << child.error().message();
  // Waiting for "ready" makes sure the trap is installed before TERM is sent. A signal sent
  // earlier would kill the shell with 143 instead of running the handler.
  EXPECT_EQ(out.wait_for_line(), "ready");
  (*child)->ask_to_stop();
  EXPECT_EQ((*child)->wait(), 3);
  EXPECT_EQ(out.text, "ready\ntearing down\n");
  (*child)->ask_to_stop();  // reaped: nothing is signalled
}

// try_wait returns nothing while the child runs and the status once it has ended. A cancelled
// scope kills its running child and refuses any later start.
TEST(Process, CancellingTheScopeKillsTheChild) {
  auto scope = platform::CancelScope::make();
  auto child = platform::ChildProcess::start(shell("sleep 300"), {}, {}, scope);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE((*child)->try_wait());
  scope->cancel();
  EXPECT_EQ((*child)->wait(), 128 + SIGKILL);
  EXPECT_EQ((*child)->try_wait(), 128 + SIGKILL);
  EXPECT_FALSE(platform::ChildProcess::start(shell("true"), {}, {}, scope)) << "started in a cancelled scope";
}

// The descriptor is opened without close-on-exec, so only the start code can keep it from the
// child. The fds child must report nothing above descriptor 2.
TEST(Process, NoDescriptorLeaksIntoTheChild) {
  int leaky = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  auto captured = run_ok(self_child("fds"));
  close(leaky);
  EXPECT_EQ(captured.out, "");
}

// The child goes out of scope while still sleeping. waitpid then failing with ECHILD shows the
// destructor both killed it and already reaped it.
TEST(Process, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto child = platform::ChildProcess::start(shell("sleep 300"), [](std::string_view) {});
    ASSERT_TRUE(child) << child.error().message();
    pid = (*child)->pid();
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A descendant that leaves the child's end and keeps its output pipe open
// must not hold wait() until it ends.
TEST(Process, WaitReturnsWhileADescendantHoldsTheOutputOpen) {
  // The shell exits 0 at once while the background sleep still holds the stdout pipe. wait must
  // return on the shell's exit, well within 10 seconds, not on end-of-file of the pipe.
  auto child = platform::ChildProcess::start(shell("sleep 30 & echo started"), [](std::string_view) {});
  ASSERT_TRUE(child) << child.error().message();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::kill(-(*child)->pid(), SIGKILL);  // the sleep left behind, still in the group
}

}  // namespace
