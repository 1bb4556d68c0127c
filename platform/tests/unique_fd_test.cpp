/*
 * Tests UniqueFd, which owns one descriptor and closes it at most once, along with open_pipe and
 * retry_on_eintr. The tests check ownership through the destructor, release, move, reset and
 * close. Each open number is checked with fcntl, so "closed" means the kernel no longer knows that
 * number. A few cases rely on POSIX handing out the lowest free number, to show that an owner
 * never closes a number it has already given up.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::UniqueFd;

// F_GETFD fails with -1 (EBADF) for a number that is not open, so this sees the kernel's own
// table.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // ADD_FAILURE instead of ASSERT because the function returns a value; the caller then gets -1.
  if (fd < 0) ADD_FAILURE() << "open /dev/null failed";
  return fd;
}

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoes) {
  int fd = open_null();
  { UniqueFd owner(fd); EXPECT_TRUE(is_open(fd)); }
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, EmptyHoldsNothing) {
  UniqueFd empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);
  EXPECT_EQ(empty.close(), 0);
  // A negative number is stored as -1: -5 reads back as -1, so the owner holds nothing.
  UniqueFd negative(-5);
  EXPECT_EQ(negative.get(), -1);
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpUnclosed) {
  int fd = open_null();
  int released;
  {
    UniqueFd owner(fd);
    released = owner.release();
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_EQ(released, fd);
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(UniqueFd, MoveHandsOwnershipOver) {
  int fd = open_null();
  UniqueFd first(fd);
  UniqueFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), fd);
  // The moved-from owner holds -1, so assigning an empty one over it closes nothing.
  first = UniqueFd();
  EXPECT_TRUE(is_open(fd));

  int other = open_null();
  UniqueFd third(other);
  // Move assignment closes third's own descriptor before it takes over second's.
  third = std::move(second);
  EXPECT_FALSE(is_open(other)) << "the descriptor assigned over is closed";
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(is_open(fd));
}

TEST(UniqueFd, SelfMoveKeepsTheDescriptor) {
  int fd = open_null();
  UniqueFd owner(fd);
  UniqueFd& same = owner;
  // Going through a reference makes this a real self-move. The descriptor must stay held and open,
  // not be closed as an "old" one.
  owner = std::move(same);
  EXPECT_EQ(owner.get(), fd);
  EXPECT_TRUE(is_open(fd));
}

TEST(UniqueFd, ResetClosesTheOldOneButNeverTheSame) {
  int fd = open_null();
  UniqueFd owner(fd);
  // Resetting to the number already held must not close it, or the owner would keep a closed
  // number.
  owner.reset(fd);
  EXPECT_TRUE(is_open(fd));
  int next = open_null();
  owner.reset(next);
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(owner.get(), next);
  owner.reset();
  EXPECT_FALSE(is_open(next));
  EXPECT_EQ(owner.get(), -1);
}

// A descriptor number is reused by the next open; an owner that closed its
// descriptor must not close the number again, whoever holds it now.
TEST(UniqueFd, NeverClosesAReusedNumberAgain) {
  // let_go is called twice on the same owner. The second call, after the number has been reused,
  // must touch nothing.
  struct Case {
    const char* name;
    void (*let_go)(UniqueFd&);
  };
  const std::vector<Case> cases{
      {"close", [](UniqueFd& o) { EXPECT_EQ(o.close(), 0); }},
      {"reset", [](UniqueFd& o) { o.reset(); }},
      {"assigned an empty one", [](UniqueFd& o) { o = UniqueFd(); }},
      {"moved from, the new owner gone", [](UniqueFd& o) { UniqueFd taker(std::move(o)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reused;
    {
      UniqueFd owner(open_null());
      const int number = owner.get();
      c.let_go(owner);
      EXPECT_FALSE(is_open(number));
      reused = open_null();
      // POSIX gives the lowest free number, so the just-freed number comes back; without that the
      // check proves nothing and the test stops.
      ASSERT_EQ(reused, number) << "the lowest free number is handed out again";
      c.let_go(owner);
    }
    // By this point owner's destructor has also run, a third chance to close the reused number.
    EXPECT_TRUE(is_open(reused)) << "the reused number was closed a second time";
    ::close(reused);
  }
}

TEST(UniqueFd, PipeEndsAreOwnedAndCarryTheFlags) {
  platform::Pipe pipe;
  ASSERT_TRUE(platform::open_pipe(pipe, O_CLOEXEC));
  EXPECT_TRUE(::fcntl(pipe.read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pipe.write.get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pipe.read.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  const int read_end = pipe.read.get();
  // Assigning a fresh Pipe closes both ends of the old one.
  pipe = platform::Pipe();
  EXPECT_FALSE(is_open(read_end));
}

TEST(RetryOnEintr, RetriesOnlyAnInterruptedCall) {
  struct Case {
    std::vector<int> errors;  // errno of each failing call before the last
    int last;                 // result of the last call (-1 fails with EAGAIN)
    int calls;
    int result;
  };
  // Trace of {{EINTR, EINTR, EINTR}, 0, 4, 0}: three -1 results with EINTR are retried, and the
  // fourth call returns 0. With {{EAGAIN}, 7, 1, -1}, the first failure is not EINTR, so -1 comes
  // back after one call.
  const std::vector<Case> cases{
      {{}, 7, 1, 7},
      {{EINTR}, 7, 2, 7},
      {{EINTR, EINTR, EINTR}, 0, 4, 0},
      {{EINTR}, -1, 2, -1},
      {{EAGAIN}, 7, 1, -1},
  };
  for (const Case& c : cases) {
    int calls = 0;
    int result = platform::retry_on_eintr([&]() -> int {
      const size_t i = static_cast<size_t>(calls++);
      if (i < c.errors.size()) {
        errno = c.errors[i];
        return -1;
      }
      // Setting EAGAIN matters because a failing last call would otherwise leave errno at EINTR
      // from the call before. retry_on_eintr would then call again forever, as in {{EINTR}, -1, 2,
      // -1}.
      if (c.last == -1) errno = EAGAIN;
      return c.last;
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
