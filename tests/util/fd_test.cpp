// The descriptor owner: it closes what it holds exactly once, and hands it on when told.
#include "util/fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

int open_null()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, ClosesWhatItHoldsWhenItGoesOrTakesAnother)
{
    int first = -1;
    int second = -1;
    {
        util::Fd fd(open_null());
        first = fd.get();
        ASSERT_TRUE(fd);
        fd.reset(open_null());
        second = fd.get();
        EXPECT_FALSE(is_open(first));
        EXPECT_TRUE(is_open(second));
    }
    EXPECT_FALSE(is_open(second));
}

TEST(Fd, AMoveHandsTheDescriptorOnAndClosesTheOneReplaced)
{
    util::Fd a(open_null());
    util::Fd b(open_null());
    const int held_by_a = a.get();
    const int held_by_b = b.get();
    b = std::move(a);
    EXPECT_FALSE(is_open(held_by_b));
    EXPECT_EQ(b.get(), held_by_a);
    EXPECT_FALSE(a); // NOLINT(bugprone-use-after-move): a moved-from owner holds none
    util::Fd c(std::move(b));
    EXPECT_EQ(c.get(), held_by_a);
    EXPECT_TRUE(is_open(held_by_a));
}

TEST(Fd, AReleasedDescriptorStaysOpenAndCloseReportsOnce)
{
    util::Fd fd(open_null());
    const int raw = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_TRUE(is_open(raw));
    EXPECT_TRUE(fd.close()); // nothing held: nothing to fail

    fd.reset(raw);
    EXPECT_TRUE(fd.close());
    EXPECT_FALSE(fd);
    EXPECT_FALSE(is_open(raw));

    // A descriptor closed behind the owner's back: its close fails with the cause.
    fd.reset(open_null());
    ASSERT_EQ(::close(fd.get()), 0);
    errno = 0;
    EXPECT_FALSE(fd.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(fd);
}

} // namespace
