// A child is started without running the fork handlers other libraries of
// this process registered: they belong to the parent's state, and in the
// child between fork and exec nothing may take a lock or touch that state.
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

// Where the handler leaves its mark; -1 while no test listens.
std::atomic<int> probe{-1};

void mark_in_child() {
  const int fd = probe.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, "h", 1);
  }
}

// Registers the handler once and gives a pipe whose read end is empty
// unless a child ran it.
platform::Pipe listen_for_handler() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, mark_in_child); });
  platform::Pipe marks;
  EXPECT_TRUE(platform::open_pipe(marks, O_CLOEXEC | O_NONBLOCK));
  probe = marks.write.get();
  return marks;
}

// Marks left, once the child has ended.
size_t marks_left(platform::Pipe& marks) {
  probe = -1;
  marks.write.reset();
  char buf[16];
  ssize_t n = ::read(marks.read.get(), buf, sizeof buf);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

TEST(Spawn, RunsNoForkHandlerOfThisProcessInTheChild) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "ended with the parent" : "on its own");
    platform::Pipe marks = listen_for_handler();
    platform::ProcessSpec spec;
    spec.program = "/bin/true";
    spec.end_with_parent = tied;
    auto ran = platform::run_captured(spec);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_EQ(marks_left(marks), 0u);
  }
}

// What the check above would see of a start with plain fork: the handler
// runs in the child before its exec.
TEST(Spawn, PlainForkWouldRunTheHandler) {
  platform::Pipe marks = listen_for_handler();
  const pid_t child = ::fork();
  if (child == 0) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv(argv[0], argv);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(platform::retry_on_eintr([&] { return ::waitpid(child, &status, 0); }), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(marks_left(marks), 1u);
}

}  // namespace
