// Maps of a file on a mounted file system: the pages are the process's own
// copy, read through the file system at the map's offset, zero past the end.
#include <gtest/gtest.h>

#include <string>

#include "kernel/fs/file.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

namespace f = sched::f;
namespace mb = sys::mapbits;
constexpr u64 T = 1;
constexpr u64 P = sys::PAGE;

class FileMap : public ofs_world::Disk {
   protected:
    void SetUp() override {
        Disk::SetUp();
        ASSERT_NE(arena.base(), 0u);
        fake::boot_memory(arena, kd);
        fresh(2, 4096);
        if (!fs::ready(kd)) ASSERT_TRUE(fs::mount(kd));
        ASSERT_TRUE(vfs::mount_root(kd));
        // The file is one page of 'a' followed by 100 bytes of 'b', so its second page holds only
        // 100 bytes of data.
        text = std::string(P, 'a') + std::string(100, 'b');
        put("/data", text);
        sched::tset(kd, T, f::kind, sched::KIND_PROCESS);
        sched::tset(kd, T, f::state, sched::RUNNING);
        // Builds the address space of task T and records its root in the task, which the later
        // calls on T work against.
        u64 root = proc::space_build(kd, T);
        ASSERT_NE(root, 0u);
        sched::tset(kd, T, f::page_root, root);
    }
    // A descriptor of the task on /data, opened with these flags.
    u64 open(u64 flags) {
        u64 e = file::open_alloc(kd, file::K_VFS_NODE, fs::path(kd, "/data"), flags);
        file::open_set_mnt(kd, e, 0);
        u64 fd = file::fd_alloc(kd, T, 0);
        EXPECT_TRUE(file::fd_set(kd, T, fd, e));
        return fd;
    }
    std::string user(u64 va, u64 n) {
        std::string r;
        // Each byte is translated on its own, so a range that crosses a page boundary, such as
        // a+P-1 to a+P, still reads the right physical pages.
        for (u64 i = 0; i < n; ++i) r += static_cast<char>(*reinterpret_cast<u8*>(proc::translate(kd, T, va + i)));
        return r;
    }

    fake::Arena arena{16 * 1024 * 1024};
    std::string text;
};

TEST_F(FileMap, PagesHoldTheFileFromTheOffsetAndZerosAfterIt) {
    u64 fd = open(file::RDONLY);
    // A private, read-only map of two pages from offset 0; the second page covers the file's last
    // 100 bytes and the space past its end.
    u64 a = sys::do_map(kd, T, 0, 2 * P, mb::read, mb::priv, fd, 0);
    // Errors come back as negated errno values, which as u64 lie above WINDOW_END; printing as i64
    // shows the errno.
    ASSERT_LT(a, sys::WINDOW_END) << static_cast<i64>(a);
    EXPECT_EQ(user(a, 3), "aaa");
    EXPECT_EQ(user(a + P, 100), std::string(100, 'b'));
    EXPECT_EQ(user(a + P + 100, 4), std::string(4, '\0')) << "past the end of the file";
    EXPECT_FALSE(proc::user_writable(kd, T, a, 1)) << "mapped without PROT_WRITE";
    // Offset P starts the map at the second page of the file, so its first bytes are 'b'.
    u64 b = sys::do_map(kd, T, 0, P, mb::read | mb::write, mb::priv, fd, P);
    ASSERT_LT(b, sys::WINDOW_END);
    EXPECT_EQ(user(b, 2), "bb");
    EXPECT_TRUE(proc::user_writable(kd, T, b, 1));
}

TEST_F(FileMap, Refusals) {
    u64 ro = open(file::RDONLY), wo = open(file::WRONLY);
    const u64 INVAL = errno_::neg(errno_::einval);
    EXPECT_EQ(sys::do_map(kd, T, 0, P, mb::read, mb::priv, ro, 100), INVAL) << "offset not page aligned";
    EXPECT_EQ(sys::do_map(kd, T, 0, P, mb::read, mb::priv, wo, 0), errno_::neg(errno_::eacces));
    EXPECT_EQ(sys::do_map(kd, T, 0, P, mb::read | mb::write, mb::shared, ro, 0), errno_::neg(errno_::enodev))
        << "a shared writable map would lose its writes";
    EXPECT_EQ(sys::do_map(kd, T, 0, P, mb::read, mb::priv, 9, 0), errno_::neg(errno_::ebadf));
    // This is the highest page-aligned offset, so adding even one page of length to it overflows.
    EXPECT_EQ(sys::do_map(kd, T, 0, P, mb::read, mb::priv, ro, ~0ull & ~(P - 1)), errno_::neg(errno_::eoverflow));
    EXPECT_EQ(sys::map_bottom(kd, T), sys::SMALL_TOP) << "no refusal moved the area";
}

}  // namespace
