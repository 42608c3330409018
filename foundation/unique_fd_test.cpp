#include "foundation/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <type_traits>
#include <unistd.h>

namespace nurak {

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// A fresh descriptor (close-on-exec, as the project opens them).
int OpenNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd> && std::is_nothrow_move_assignable_v<UniqueFd>);
static_assert(!std::is_convertible_v<int, UniqueFd>, "taking ownership is never implicit");

TEST(UniqueFd, EmptyHoldsNothingAndClosesNothing) {
  UniqueFd none;
  EXPECT_EQ(none.get(), -1);
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.close(), 0);
  none.reset();
  EXPECT_EQ(none.release(), -1);
}

TEST(UniqueFd, ClosesOnDestroyKeepsFlags) {
  int raw = OpenNull();
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), raw);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(IsClosed(raw));
}

TEST(UniqueFd, MoveHandsOnOwnershipAndClosesWhatItReplaces) {
  int a = OpenNull();
  int b = OpenNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd first(a);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
    EXPECT_EQ(second.get(), a);
    UniqueFd third(b);
    third = std::move(second);  // b is closed, a lives on in third
    EXPECT_TRUE(IsClosed(b));
    EXPECT_TRUE(IsOpen(a));
    EXPECT_EQ(third.get(), a);
    UniqueFd& alias = third;
    third = std::move(alias);  // a self-move keeps the descriptor
    EXPECT_TRUE(IsOpen(a));
  }
  EXPECT_TRUE(IsClosed(a));
}

TEST(UniqueFd, ReleaseKeepsOpenResetAndCloseClose) {
  int raw = OpenNull();
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_EQ(fd.release(), raw);
    EXPECT_FALSE(fd);
  }
  EXPECT_TRUE(IsOpen(raw));

  UniqueFd fd(raw);
  int other = OpenNull();
  ASSERT_GE(other, 0);
  fd.reset(other);
  EXPECT_TRUE(IsClosed(raw));
  EXPECT_EQ(fd.get(), other);
  fd.reset();
  EXPECT_TRUE(IsClosed(other));
  EXPECT_FALSE(fd);

  int last = OpenNull();
  ASSERT_GE(last, 0);
  fd.reset(last);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  EXPECT_TRUE(IsClosed(last));
}

TEST(UniqueFd, MakePipeFillsBothEndsAndKeepsThemOnFailure) {
  UniqueFd read_end, write_end;
  ASSERT_TRUE(MakePipe(&read_end, &write_end, O_CLOEXEC));
  EXPECT_TRUE(fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(write_end.get(), F_GETFD) & FD_CLOEXEC);
  char byte = 'x';
  ASSERT_EQ(write(write_end.get(), &byte, 1), 1);
  char got = 0;
  ASSERT_EQ(read(read_end.get(), &got, 1), 1);
  EXPECT_EQ(got, 'x');

  const int r = read_end.get();
  const int w = write_end.get();
  errno = 0;
  EXPECT_FALSE(MakePipe(&read_end, &write_end, -1));  // flags pipe2 refuses
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_end.get(), r);
  EXPECT_EQ(write_end.get(), w);
  EXPECT_TRUE(IsOpen(r));
  EXPECT_TRUE(IsOpen(w));
}

}  // namespace nurak
