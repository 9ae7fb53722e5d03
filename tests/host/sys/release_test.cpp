// A descriptor is released by one path, resolved and emptied in one step
// under the file lock: a close on another CPU (an asynchronous close run by a
// worker, the owner's own close or dup2) finds the slot whole or empty, and
// never drops the reference of an entry that has since gone to someone else.
// Two host threads act as two CPUs.
#include <gtest/gtest.h>

#include "kernel/sys/sys.hpp"
#include "tests/host/fake/two_cpus.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

constexpr u64 FDS = USER + 0x40;
constexpr u64 OTHER_FD = 10;

class Release : public World {
   protected:
    // Runs `second` on CPU 0 while this thread, CPU 1, holds the file lock
    // and runs `first`; `second` finishes once the lock is given back.
    u64 race(const std::function<void()>& first, const std::function<u64()>& second) {
        fake::TwoCpus cpus(kd());
        u64 r = 0;
        {
            file::Guard held(kd());
            EXPECT_TRUE(cpus.waits_on_cpu0([&] { r = second(); })) << "CPU 0 ran through the file lock";
            first();
        }
        cpus.join();
        return r;
    }
    // An entry that takes the place of a released one, at a descriptor of
    // its own: the entry a stale release would tear down.
    u64 newcomer() {
        u64 e = file::open_alloc(kd(), file::K_TTY, 0, file::RDWR);
        EXPECT_TRUE(file::fd_set(kd(), ME, OTHER_FD, e));
        return e;
    }
};

TEST_F(Release, TwoClosesOfOneDescriptorReleaseItOnce) {
    ASSERT_EQ(sys::do_pipe(kd(), ME, FDS), 0u);
    u64 r = get32(FDS), x = file::fd_of(kd(), ME, r), e = 0;
    u64 second = race(
        [&] {
            EXPECT_EQ(sys::do_close(kd(), ME, r), 0u);
            e = newcomer();
        },
        [&] { return sys::do_close(kd(), ME, r); });
    EXPECT_EQ(second, err(errno_::ebadf));
    ASSERT_EQ(e, x) << "the entry was reused";
    EXPECT_TRUE(file::open_used(kd(), e)) << "the newcomer's entry survives";
    EXPECT_EQ(file::open_refs(kd(), e), 1u);
    EXPECT_EQ(file::fd_of(kd(), ME, OTHER_FD), e);
}

TEST_F(Release, Dup2OverAClosedDescriptorTakesNoReleasedEntry) {
    ASSERT_EQ(sys::do_pipe(kd(), ME, FDS), 0u);
    u64 r = get32(FDS), to = 12, e = 0;
    u64 second = race(
        [&] {
            EXPECT_EQ(sys::do_close(kd(), ME, r), 0u);
            e = newcomer();
        },
        [&] { return sys::do_dup2(kd(), ME, r, to); });
    EXPECT_EQ(second, err(errno_::ebadf)) << "the source was closed first";
    EXPECT_EQ(file::fd_handle(kd(), ME, to), 0u);
    EXPECT_EQ(file::open_refs(kd(), e), 1u) << "no reference taken on the newcomer";
}

}  // namespace
