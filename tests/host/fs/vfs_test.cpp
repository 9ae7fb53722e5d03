// The mount table, the VFS's dispatch and wrappers, and devfs, over a RAM
// disk holding a real ofs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/block/wechsel.hpp"
#include "kernel/bus/bus.hpp"
#include "kernel/fs/devfs.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/procfs.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fs/ofs_world.hpp"

namespace {

using ofs_world::a;

// ---- Mount table -------------------------------------------------------------

struct Mnt : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    // Each test starts from an empty mount table. mnt::init is the fixture's only setup, so no
    // disk or VFS stands behind these slots.
    void SetUp() override { mnt::init(kd); }
    // Copies exactly path_len bytes starting at path_at, so the comparison sees only the stored
    // path and never reads past it.
    std::string stored(u64 s) { return std::string(mnt::path_at(kd, s), mnt::path_len(kd, s)); }
};

// Each input is either normalised or refused. Repeated slashes collapse and trailing ones drop, so
// "//mnt//usb///" is stored as "/mnt/usb" at depth 2 and "///" becomes "/" at depth 0. p31 is 31
// bytes and fits. p32, at 32 bytes, is refused. p31s is also refused, although dropping its slash
// would leave p31, so the length limit applies to the input as given.
TEST_F(Mnt, SetPathNormalisesOrRefuses) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
        u64 depth;
    };
    const std::string p31 = "/" + std::string(30, 'a');
    const std::string p32 = "/" + std::string(31, 'a');
    const std::string p31s = p31 + "/";
    const Case cases[] = {
        {"//mnt//usb///", true, "/mnt/usb", 2},
        {"/", true, "/", 0},
        {"///", true, "/", 0},
        {"/mnt", true, "/mnt", 1},
        {"/a/b/c/", true, "/a/b/c", 3},
        {"mnt", false, "", 0},
        {"", false, "", 0},
        {p31.c_str(), true, p31.c_str(), 1},
        {p32.c_str(), false, nullptr, 0},
        {p31s.c_str(), false, nullptr, 0},
    };
    for (const Case& c : cases) {
        // Non-root allocations start at slot 1. The free at the end of each pass makes slot 1
        // available again, so this assertion holds on every case.
        ASSERT_EQ(mnt::alloc(kd, false), 1u);
        EXPECT_EQ(mnt::set_path(kd, 1, c.in), c.ok) << c.in;
        if (c.ok) {
            // Checked only for accepted inputs. A refused case may carry a null out, which must
            // not be turned into a std::string.
            EXPECT_EQ(stored(1), c.out) << c.in;
            EXPECT_EQ(mnt::depth(kd, 1), c.depth) << c.in;
        }
        mnt::free(kd, 1);
    }
}

// path_eq_prefix returns how many path bytes a mount covers, and only when the match ends at a
// component boundary. "/mnt/a" gives 4 because a '/' follows, while "/mntx" and "/mn" give 0. The
// root covers the first byte of any absolute path. path_is demands the exact stored text, so
// "/mnt/" is not "/mnt".
TEST_F(Mnt, PrefixCoversWholeComponentsAndEqualityIsExact) {
    ASSERT_EQ(mnt::alloc(kd, true), 0u);
    ASSERT_TRUE(mnt::set_path(kd, 0, "/"));
    ASSERT_EQ(mnt::alloc(kd, false), 1u);
    ASSERT_TRUE(mnt::set_path(kd, 1, "/mnt"));
    struct Case {
        u64 slot;
        const char* path;
        u64 prefix;
        bool is;
    } cases[] = {
        {1, "/mnt", 4, true},  {1, "/mnt/a", 4, false}, {1, "/mntx", 0, false}, {1, "/mn", 0, false},
        {1, "/mnt/", 4, false}, {1, "//mnt", 0, false}, {0, "/anything", 1, false}, {0, "/", 1, true},
        {0, "rel", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mnt::path_eq_prefix(kd, c.slot, c.path), c.prefix) << c.slot << " " << c.path;
        EXPECT_EQ(mnt::path_is(kd, c.slot, c.path), c.is) << c.slot << " " << c.path;
    }
    char name[8];
    // name_of writes the last component of the stored path into the 8-byte buffer and returns its
    // length. The root has no component, so it gives 0.
    EXPECT_EQ(mnt::name_of(kd, 1, name, sizeof name), 3u);
    EXPECT_STREQ(name, "mnt");
    EXPECT_EQ(mnt::name_of(kd, 0, name, sizeof name), 0u);
}

// Of the table's 8 slots, slot 0 is only for the root, so a second root allocation is refused.
// Ordinary allocations fill slots 1 to 7. A freed slot is handed out again before the table
// reports NONE.
TEST_F(Mnt, FullTableAnswersNoneAndFreeingMakesRoom) {
    EXPECT_EQ(mnt::alloc(kd, true), 0u);
    EXPECT_EQ(mnt::alloc(kd, true), mnt::NONE);  // the root slot is taken
    for (u64 s = 1; s < 8; ++s) EXPECT_EQ(mnt::alloc(kd, false), s);
    EXPECT_EQ(mnt::count(kd), 8u);
    EXPECT_EQ(mnt::alloc(kd, false), mnt::NONE);
    mnt::free(kd, 3);
    EXPECT_EQ(mnt::count(kd), 7u);
    EXPECT_EQ(mnt::alloc(kd, false), 3u);
    // open_dec on a count of zero leaves it at zero instead of wrapping around, so the following
    // increment reads back as exactly 1.
    mnt::open_dec(kd, 3);
    EXPECT_EQ(mnt::opens(kd, 3), 0u);
    mnt::open_inc(kd, 3);
    EXPECT_EQ(mnt::opens(kd, 3), 1u);
    // Index 8 is one past the table. get answers 0 and set writes nothing, so fstype still reads
    // 0.
    EXPECT_EQ(mnt::get(kd, 8, mnt::f::used), 0u);
    mnt::set(kd, 8, mnt::f::kind, 5);  // ignored, no write outside the table
    EXPECT_EQ(mnt::fstype(kd, 8), 0u);
}

// ---- VFS over ofs, procfs and devfs -----------------------------------------

class Vfs : public ofs_world::Disk {
   protected:
    // Mounts the ofs if fresh left it unmounted, then makes three mount-point directories and a
    // plain file. Finally it mounts the ofs at "/", so slot 0 is the root mount every test begins
    // with.
    void SetUp() override {
        Disk::SetUp();
        fresh(2, 4096);
        if (!fs::ready(kd)) ASSERT_TRUE(fs::mount(kd));
        ASSERT_NE(mk("/mnt", fs::T_DIR), 0u);
        ASSERT_NE(mk("/proc", fs::T_DIR), 0u);
        ASSERT_NE(mk("/dev", fs::T_DIR), 0u);
        ASSERT_NE(mk("/file"), 0u);
        ASSERT_TRUE(vfs::mount_root(kd));
    }
    // Maps a null result to "(none)" so that a failed strip still compares as text in the table
    // below.
    std::string rest(u64 slot, const char* p) {
        const char* r = vfs::rest_of(kd, slot, p, "/");
        return r == nullptr ? "(none)" : r;
    }
    // Asks for entries by index until v_readdir returns 0 and keeps each name. A name must fit the
    // 64-byte buffer.
    std::vector<std::string> listing(u64 slot, u64 dir) {
        std::vector<std::string> out;
        char name[64];
        for (u64 n = 0;; ++n) {
            if (vfs::v_readdir(kd, slot, dir, n, name) == 0) break;
            out.push_back(name);
        }
        return out;
    }
};

// The longest matching mount wins, and only at a component boundary. With nothing mounted at
// /mnt/usb, "/mnt/usb/a/b" goes to slot 1 with "/usb/a/b" left over. "/mntx" falls through to the
// root. A relative path reaches no mount at all.
TEST_F(Vfs, LongestPrefixChoosesTheMountAndStripsItsPath) {
    u64 m = vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, "/mnt", 0);
    ASSERT_EQ(m, 1u);
    struct Case {
        const char* path;
        u64 slot;
        const char* rest;
    } cases[] = {
        {"/mnt/x", 1, "/x"}, {"/mnt", 1, "/"}, {"/mntx", 0, "/mntx"}, {"/mnt/usb/a/b", 1, "/usb/a/b"},
        {"/", 0, "/"},       {"rel", vfs::NONE, "(none)"},
    };
    for (const Case& c : cases) {
        u64 s = vfs::mount_for(kd, c.path);
        EXPECT_EQ(s, c.slot) << c.path;
        if (s != vfs::NONE) EXPECT_EQ(rest(s, c.path), c.rest) << c.path;
    }
    // Seven lookups: the six mount_for calls plus the one inside mount_at. Three of them ended at
    // slot 1, namely "/mnt/x", "/mnt" and "/mnt/usb/a/b".
    EXPECT_EQ(vfs::counter(kd, vfs::c::lookups), 7u);  // the mount's own lookup too
    EXPECT_EQ(vfs::counter(kd, vfs::c::nonroot), 3u);
    // The same ofs at a second path: /mnt/file is /file.
    EXPECT_EQ(vfs::resolve(kd, "/mnt/file"), fs::path(kd, "/file"));
}

// A mount point must be an existing directory that holds no mount yet. Here /file is a file,
// /nothere is missing, and /proc already holds a mount. A K_FAT volume nobody recognises fails
// without taking a slot, so only the root and /proc count.
TEST_F(Vfs, MountRefusesNonDirectoriesDuplicatesAndAFullTable) {
    EXPECT_EQ(vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/file", 0), vfs::NONE);
    EXPECT_EQ(vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/nothere", 0), vfs::NONE);
    EXPECT_EQ(vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/proc", 0), 1u);
    EXPECT_EQ(vfs::mount_at(kd, vfs::K_DEV, 0, 0, 0, "/proc", 0), vfs::NONE);
    // A kind whose volume nobody recognises leaves no trace.
    EXPECT_EQ(vfs::mount_at(kd, vfs::K_FAT, 0, 0, 0, "/mnt", 0), vfs::NONE);
    EXPECT_EQ(mnt::count(kd), 2u);
    // These six mounts fill slots 2 to 7, which leaves the table full.
    for (u64 i = 0; i < 6; ++i) {
        std::string d = "/d" + std::to_string(i);
        ASSERT_NE(mk(d.c_str(), fs::T_DIR), 0u);
        EXPECT_EQ(vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, d.c_str(), 0), 2 + i);
    }
    ASSERT_NE(mk("/d6", fs::T_DIR), 0u);
    EXPECT_EQ(vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, "/d6", 0), vfs::NONE);  // ninth
    // /d3 went into slot 2 + 3 = 5. Unmounting it frees that slot, and the retried mount of /d6
    // lands there.
    EXPECT_EQ(vfs::umount_path(kd, "/d3"), 0u);
    EXPECT_EQ(vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, "/d6", 0), 5u);
}

// An unmount is refused while another mount lies below the slot or a file holds it open. "/mnt/"
// fails with a different code because path_is needs the exact stored path. The root is refused
// while slot 1 exists. Once only the root remains, the call returns 0 but slot 0 stays in use.
// Index 9 is out of range.
TEST_F(Vfs, UnmountRefusesBusyMountsAndKeepsTheRoot) {
    ASSERT_EQ(vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, "/mnt", 0), 1u);
    ASSERT_NE(mk("/in", fs::T_DIR), 0u);  // the same ofs, so /mnt/in is /in
    ASSERT_EQ(vfs::mount_at(kd, vfs::K_DEV, 0, 0, 0, "/mnt/in", 0), 2u);
    EXPECT_EQ(vfs::umount_index(kd, 1), 16u);  // a mount lies below
    EXPECT_EQ(vfs::umount_path(kd, "/mnt/"), 22u);
    mnt::open_inc(kd, 2);
    EXPECT_EQ(vfs::umount_path(kd, "/mnt/in"), 16u);
    mnt::open_dec(kd, 2);
    EXPECT_EQ(vfs::umount_path(kd, "/mnt/in"), 0u);
    EXPECT_EQ(vfs::umount_index(kd, 0), 16u);
    EXPECT_EQ(vfs::umount_index(kd, 1), 0u);
    EXPECT_EQ(vfs::umount_index(kd, 0), 0u);
    EXPECT_TRUE(mnt::used(kd, 0));
    EXPECT_EQ(vfs::umount_index(kd, 9), 22u);
}

// Each wrapper checks in a fixed order: a procfs node refuses writes, a read-only mount refuses
// changes, and an unused slot answers with its own error. v_write returns the error negated in its
// u64, so a success reads as a byte count. v_rename, v_unlink and v_trunc return plain codes
// instead.
TEST_F(Vfs, WrappersAnswerTheirErrorsInOrder) {
    ASSERT_EQ(vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/proc", 0), 1u);
    ASSERT_EQ(vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, "/mnt", 1), 2u);  // read-only
    ASSERT_EQ(vfs::mount_at(kd, vfs::K_DEV, 0, 0, 0, "/dev", 0), 3u);
    char b[4] = "abc";
    u64 f = fs::path(kd, "/file");
    EXPECT_EQ(vfs::v_write(kd, 1, procfs::node(2, 0, 1), 0, a(b), 3), errno_::neg(errno_::eperm));
    EXPECT_EQ(vfs::v_write(kd, 2, f, 0, a(b), 3), errno_::neg(errno_::erofs));
    EXPECT_EQ(vfs::v_write(kd, 6, f, 0, a(b), 3), errno_::neg(errno_::ebadf));
    EXPECT_EQ(vfs::v_write(kd, 0, f, 0, a(b), 3), 3u);
    // Slots 9 and 0 differ, so the cross-mount error comes back before slot 9 is ever checked for
    // range.
    EXPECT_EQ(vfs::v_rename(kd, 9, "/x", 0, "/y"), 18u);  // cross-mount first
    EXPECT_EQ(vfs::v_rename(kd, 6, "/x", 6, "/y"), 9u);
    EXPECT_EQ(vfs::v_rename(kd, 1, "/proc/a", 1, "/proc/b"), 1u);
    EXPECT_EQ(vfs::v_rename(kd, 2, "/mnt/file", 2, "/mnt/g"), 30u);
    EXPECT_EQ(vfs::v_rename(kd, 0, "/file", 0, "/g"), 0u);
    EXPECT_NE(fs::path(kd, "/g"), 0u);
    EXPECT_EQ(vfs::v_unlink(kd, 1, "/proc/x"), 1u);
    EXPECT_EQ(vfs::v_unlink(kd, 2, "/mnt/g"), 30u);
    EXPECT_EQ(vfs::v_unlink(kd, 0, "/missing"), 2u);
    EXPECT_EQ(vfs::v_unlink(kd, 3, "/elsewhere"), 1u);  // devfs cannot unlink
    // v_create returns 0 on the read-only mount and on procfs, and a nonzero result only on the
    // writable ofs at the root.
    EXPECT_EQ(vfs::v_create(kd, 2, "/mnt/new", 1), 0u);
    EXPECT_EQ(vfs::v_create(kd, 1, "/proc/new", 1), 0u);
    EXPECT_NE(vfs::v_create(kd, 0, "/new", 1), 0u);
    EXPECT_EQ(vfs::v_trunc(kd, 3, devfs::N_NULL), 0u);
    EXPECT_EQ(vfs::v_trunc(kd, 1, procfs::node(2, 0, 1)), 1u);
    EXPECT_EQ(vfs::v_trunc(kd, 2, f), 30u);
    EXPECT_FALSE(vfs::can(kd, 2, vfs::bit(vfs::op::write)));
    EXPECT_TRUE(vfs::can(kd, 2, vfs::bit(vfs::op::read)));
    // An unused slot reads 0 bytes here, while the write at slot 6 above answered with an error.
    EXPECT_EQ(vfs::v_read(kd, 7, f, 0, a(b), 3), 0u);
}

// Changing a name needs write and search permission on its parent directory. Owner 1000 with mode
// 0700 passes on /own. On /grp (0570) the owner class is chosen before the group class, so uid
// 1000 gets only r-x and is refused even though the group has rwx. Other failures: a missing or
// non-directory parent, procfs, a path with no parent left after the mount strips it ("/mnt" on
// slot 1), and the empty path.
TEST_F(Vfs, ChangingADirectoryNeedsWriteAndSearchOnIt) {
    ASSERT_EQ(vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, "/mnt", 0), 1u);
    ASSERT_EQ(vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/proc", 0), 2u);
    u64 own = mk("/own", fs::T_DIR), grp = mk("/grp", fs::T_DIR), other = mk("/other", fs::T_DIR);
    ASSERT_TRUE(fs::set_meta(kd, own, 0700, 1000, 50));
    ASSERT_TRUE(fs::set_meta(kd, grp, 0570, 1000, 50));
    ASSERT_TRUE(fs::set_meta(kd, other, 0755, 7, 7));
    const u64 T = 3;
    // Task 3's effective uid and gid are the credentials may_change checks against the
    // directories' owner and group.
    sched::tset(kd, T, sched::f::euid, 1000);
    sched::tset(kd, T, sched::f::egid, 50);
    struct Case {
        u64 slot;
        const char* path;
        u64 want;
    } cases[] = {
        {0, "/own/new", 0},        {0, "/own/a/", 0},         {0, "/other/x", 13},
        {1, "/mnt/other/x", 13},   {1, "/mnt/own/x", 0},      {0, "/grp/x", 13},  // the owner's bits, not the group's
        {0, "/missing/x", 2},      {0, "/file/x", 2},         {2, "/proc/x", 13},
        {1, "/mnt", 2},            {0, "", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(vfs::may_change(kd, T, c.slot, c.path), c.want) << c.path;
    // As uid 1001, the caller is no longer the owner of /grp, so group 50's rwx applies. On /own,
    // the same uid falls to the other class of 0700 and is refused.
    sched::tset(kd, T, sched::f::euid, 1001);
    EXPECT_EQ(vfs::may_change(kd, T, 0, "/grp/x"), 0u) << "group write and search";
    EXPECT_EQ(vfs::may_change(kd, T, 0, "/own/x"), 13u);
    // Euid 0 passes on /other even though its other bits lack write.
    sched::tset(kd, T, sched::f::euid, 0);
    EXPECT_EQ(vfs::may_change(kd, T, 0, "/other/x"), 0u);
}

// ---- devfs ----------------------------------------------------------------

TEST_F(Vfs, DevListingSkipsTheAbsentUsbNodeAndRawDisksAreRootOnly) {
    // hda and hdb are listed even though no disk sits behind hda. Only the usb node is left out,
    // and a lookup for it answers 0. A path going below a device node, such as "/dev/hda/x", also
    // answers 0.
    u64 s = vfs::mount_at(kd, vfs::K_DEV, 0, 0, 0, "/dev", 0);
    ASSERT_EQ(s, 1u);
    std::vector<std::string> want = {".",    "..",  "null", "zero", "random", "urandom", "tty",
                                     "console", "fb", "hda",  "hdb",  "ram0",   "nvme0",   "klog"};
    EXPECT_EQ(listing(s, devfs::ROOT), want);
    EXPECT_EQ(vfs::node_for(kd, s, "/dev"), devfs::ROOT);
    EXPECT_EQ(vfs::node_for(kd, s, "/dev/klog"), devfs::N_KLOG);
    // The kernel log is read and written by root alone.
    EXPECT_EQ(vfs::v_attr(kd, s, devfs::N_KLOG, vfs::attr::mode), 0600u);
    constexpr u64 T = 1;
    sched::tset(kd, T, sched::f::euid, 1000);
    EXPECT_FALSE(devfs::may_open(kd, T, devfs::N_KLOG, 4));
    EXPECT_FALSE(devfs::may_open(kd, T, devfs::N_KLOG, 2));
    sched::tset(kd, T, sched::f::euid, 0);
    EXPECT_TRUE(devfs::may_open(kd, T, devfs::N_KLOG, 6));
    EXPECT_EQ(vfs::node_for(kd, s, "/dev/usb"), 0u);
    EXPECT_EQ(vfs::node_for(kd, s, "/dev/hda/x"), 0u);
    u64 ram = vfs::node_for(kd, s, "/dev/ram0");
    EXPECT_EQ(vfs::v_attr(kd, s, ram, vfs::attr::type), vfs::N_BLK);
    // 4096 blocks of 512 bytes, which is 2,097,152 bytes, the size of the fixture's RAM disk.
    EXPECT_EQ(vfs::v_attr(kd, s, ram, vfs::attr::size), 4096u * 512);
    EXPECT_EQ(vfs::v_attr(kd, s, ram, vfs::attr::mode), 0600u);
    EXPECT_EQ(vfs::v_attr(kd, s, ram, vfs::attr::uid), 0u);
    EXPECT_EQ(vfs::v_attr(kd, s, devfs::N_NULL, vfs::attr::mode), 0666u);
    EXPECT_EQ(vfs::v_attr(kd, s, devfs::ROOT, vfs::attr::type), vfs::N_DIR);
    sched::tset(kd, T, sched::f::euid, 1000);
    // Raw disks and the framebuffer carry mode 0600 like the log node, so uid 1000 is refused and
    // root is let through.
    EXPECT_FALSE(devfs::may_open(kd, T, devfs::N_HDA, 4));
    // The screen is root's: no other user reads or writes it.
    EXPECT_FALSE(devfs::may_open(kd, T, devfs::N_FB, 4));
    EXPECT_FALSE(devfs::may_open(kd, T, devfs::N_FB, 2));
    sched::tset(kd, T, sched::f::euid, 0);
    EXPECT_TRUE(devfs::may_open(kd, T, devfs::N_HDA, 6));
    EXPECT_TRUE(devfs::may_open(kd, T, devfs::N_FB, 6));
}

// Offset 510 with 5 bytes crosses the sector boundary at 512, so one read draws from two sectors.
// A write starting 3 bytes before the end is cut to 3 bytes, and a read at the end returns 0. The
// 1024 bytes at 2055 touch sectors 4, 5 and 6, partly at both ends, and still arrive byte for byte
// in the image.
TEST_F(Vfs, DevBlockNodesReachTheDiskByteByByte) {
    u64 s = vfs::mount_at(kd, vfs::K_DEV, 0, 0, 0, "/dev", 0);
    u64 ram = devfs::N_RAM0;
    u64 size = 4096u * 512;
    char got[1100] = {};
    EXPECT_EQ(vfs::v_read(kd, s, ram, 510, a(got), 5), 5u);
    EXPECT_EQ(std::string(got, 5), std::string(reinterpret_cast<char*>(img.data()) + 510, 5));
    EXPECT_EQ(vfs::v_write(kd, s, ram, size - 3, a("xyzw"), 4), 3u);  // cut at the end
    EXPECT_EQ(std::string(reinterpret_cast<char*>(img.data()) + size - 3, 3), "xyz");
    EXPECT_EQ(vfs::v_read(kd, s, ram, size, a(got), 5), 0u);
    std::string data = ofs_world::pattern(1024);
    EXPECT_EQ(vfs::v_write(kd, s, ram, 2048 + 7, a(data.data()), 1024), 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(img.data()) + 2048 + 7, 1024), data);
    EXPECT_EQ(vfs::v_read(kd, s, ram, 2048 + 7, a(got), 1024), 1024u);
    EXPECT_EQ(std::string(got, 1024), data);
    // No disk behind hda: the first sector fails and nothing is transferred.
    EXPECT_EQ(vfs::v_read(kd, s, devfs::N_HDA, 0, a(got), 10), 0u);
}

// /dev/zero fills the buffer, which was preset to 0x55 so the zeros are visible. /dev/null reads
// nothing and takes every byte. The random node accepts no writes. A log write is logged line by
// line with a "prog: " prefix. The 200-byte line shows up as a log line holding 88 of its bytes,
// even though all 200 count as written.
TEST_F(Vfs, DevCharacterNodesAndTheLogNode) {
    u64 s = vfs::mount_at(kd, vfs::K_DEV, 0, 0, 0, "/dev", 0);
    char b[300];
    std::memset(b, 0x55, sizeof b);
    EXPECT_EQ(vfs::v_read(kd, s, devfs::N_ZERO, 0, a(b), 16), 16u);
    EXPECT_EQ(std::string(b, 16), std::string(16, '\0'));
    EXPECT_EQ(vfs::v_read(kd, s, devfs::N_NULL, 0, a(b), 16), 0u);
    EXPECT_EQ(vfs::v_write(kd, s, devfs::N_NULL, 0, a(b), 16), 16u);
    EXPECT_EQ(vfs::v_write(kd, s, devfs::N_RANDOM, 0, a(b), 16), 0u);
    EXPECT_EQ(vfs::v_write(kd, s, devfs::N_KLOG, 0, a("abc\ndef"), 7), 7u);
    EXPECT_NE(last_log().find("prog: abc\n"), std::string::npos) << last_log();
    std::string longline(200, 'q');
    EXPECT_EQ(vfs::v_write(kd, s, devfs::N_KLOG, 0, a(longline.data()), 200), 200u);
    EXPECT_NE(last_log().find("prog: " + std::string(88, 'q') + "\n"), std::string::npos) << last_log();
    // The log node reads as the lines of the log, from any offset.
    std::string all;
    // The log is read in 37-byte pieces at growing offsets until a short read, so the pieces must
    // join into whole lines no matter where each offset falls.
    for (u64 off = 0;; off += 37) {
        u64 n = vfs::v_read(kd, s, devfs::N_KLOG, off, a(b), 37);
        all.append(b, n);
        if (n < 37) break;
    }
    EXPECT_NE(all.find("I prog: abc\n"), std::string::npos);
    EXPECT_EQ(all.back(), '\n');
    EXPECT_GT(vfs::counter(kd, vfs::c::ticks), 0u);
}

}  // namespace

// A medium pulled out while files are open on it: the slot is "gone" (no
// path reaches it, no mount takes it, its files' I/O answers ENODEV) until
// the last of them closes, and only then free for the next mount.
TEST_F(Vfs, ARemovedMediumStaysGoneUntilItsLastFileCloses) {
    char b[4] = "abc";
    u64 f = fs::path(kd, "/file");
    // With 0 open files, drop frees the slot at once and the inner loop never runs. With 1 or 3,
    // the slot stays gone until the count reaches zero.
    for (u64 open_files : {0u, 1u, 3u}) {
        SCOPED_TRACE(open_files);
        ASSERT_EQ(vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, "/mnt", 0), 1u);
        for (u64 i = 0; i < open_files; ++i) mnt::open_inc(kd, 1);
        mnt::drop(kd, 1);
        for (u64 left = open_files; left > 0; --left) {
            EXPECT_TRUE(mnt::gone(kd, 1));
            EXPECT_FALSE(mnt::used(kd, 1));
            EXPECT_EQ(mnt::count(kd), 1u);
            EXPECT_EQ(mnt::opens(kd, 1), left);
            EXPECT_EQ(vfs::mount_for(kd, "/mnt/file"), 0u);
            EXPECT_FALSE(mnt::path_is(kd, 1, "/mnt"));
            // I/O through the gone slot answers ENODEV, and an unmount of it answers EINVAL. A new
            // mount skips it and takes slot 2.
            EXPECT_EQ(vfs::v_read(kd, 1, f, 0, a(b), 3), errno_::neg(errno_::enodev));
            EXPECT_EQ(vfs::v_write(kd, 1, f, 0, a(b), 3), errno_::neg(errno_::enodev));
            EXPECT_EQ(vfs::v_trunc(kd, 1, f), errno_::enodev);
            EXPECT_EQ(vfs::v_attr(kd, 1, f, vfs::attr::size), 0u);
            EXPECT_EQ(vfs::umount_index(kd, 1), errno_::einval);
            // A new mount takes another slot: the open files still name this one.
            ASSERT_EQ(vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/proc", 0), 2u);
            EXPECT_EQ(vfs::umount_index(kd, 2), 0u);
            mnt::open_dec(kd, 1);
        }
        EXPECT_FALSE(mnt::gone(kd, 1));
        EXPECT_EQ(mnt::get(kd, 1, mnt::f::used), mnt::FREE);
        EXPECT_EQ(mnt::opens(kd, 1), 0u);
        // Once the last open file closes, the slot is FREE. A read there returns 0 bytes rather
        // than ENODEV.
        EXPECT_EQ(vfs::v_read(kd, 1, f, 0, a(b), 3), 0u);  // a free slot reads nothing
    }
    // Dropping the root, a free slot or one out of range changes nothing.
    mnt::drop(kd, 0);
    mnt::drop(kd, 5);
    mnt::drop(kd, 9);
    EXPECT_TRUE(mnt::used(kd, 0));
    EXPECT_EQ(mnt::count(kd), 1u);
}

// The open-file layer: an entry on a gone mount reports it, and its
// teardown is the close that frees the slot.
TEST_F(Vfs, TheLastCloseOfAFileOnAGoneMountFreesIt) {
    // The Vfs fixture does not set up the open-file table, so this test does it here. Each entry
    // is tied to mount 1, and the mount's open count is raised by hand to match.
    file::init(kd);
    ASSERT_EQ(vfs::mount_at(kd, vfs::K_OFS, 0, 0, 0, "/mnt", 0), 1u);
    u64 ofs[2];
    for (u64& of : ofs) {
        of = file::open_alloc(kd, file::K_VFS_NODE, fs::path(kd, "/file"), file::RDONLY);
        ASSERT_LT(of, file::NONE);
        file::open_set_mnt(kd, of, 1);
        mnt::open_inc(kd, 1);
        EXPECT_FALSE(file::open_gone(kd, of));
    }
    mnt::drop(kd, 1);
    EXPECT_TRUE(file::open_gone(kd, ofs[0]));
    // Tearing down the first entry frees that entry, but the mount stays gone because the second
    // entry still holds it. The second teardown frees slot 1, so the next mount takes it again.
    file::open_teardown(kd, ofs[0]);
    EXPECT_FALSE(file::open_gone(kd, ofs[0]));  // the entry itself is free
    EXPECT_TRUE(file::open_gone(kd, ofs[1]));
    file::open_teardown(kd, ofs[1]);
    EXPECT_EQ(mnt::get(kd, 1, mnt::f::used), mnt::FREE);
    EXPECT_EQ(vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/proc", 0), 1u);
}

// The VFS's own operations behind removable media: a pulled stick leaves
// its mount gone while files are open on it, and an eject is refused then.
TEST_F(Vfs, APulledStickLeavesItsMountGoneThroughTheMediaOps) {
    // The mount's third argument, 9, matches the 9 in the stick's record and in geht, which ties
    // this mount to the stick.
    bus::init(kd);
    wechsel::init(kd);
    for (u64 open_files : {0u, 2u}) {
        SCOPED_TRACE(open_files);
        ASSERT_EQ(vfs::mount_at(kd, vfs::K_OFS, 9, 0, 0, "/mnt", 0), 1u);
        for (u64 i = 0; i < open_files; ++i) mnt::open_inc(kd, 1);
        wechsel::Record& r = wechsel::basis(kd);
        // Slot 0 of the record is filled and marked mounted directly, so geht finds a stick to
        // remove. With files open, auswerfen answers EBUSY. geht returns 1 either way, the mount
        // is gone only when files are open, and hat_dev reports the device absent.
        r.slot[0] = wechsel::Slot{1, 9, 1, 0, 100, wechsel::FS_FAT, "/medien/usb0"};
        r.mounted = 1;
        if (open_files != 0) EXPECT_EQ(wechsel::auswerfen(kd, 0), errno_::ebusy);
        EXPECT_EQ(wechsel::geht(kd, 9), 1u);
        EXPECT_EQ(mnt::gone(kd, 1), open_files != 0);
        EXPECT_FALSE(mnt::used(kd, 1));
        EXPECT_EQ(wechsel::hat_dev(kd, 9), 0u);
        for (u64 i = 0; i < open_files; ++i) mnt::open_dec(kd, 1);
        EXPECT_EQ(mnt::get(kd, 1, mnt::f::used), mnt::FREE);
    }
    // A stick whose mount is no longer its own leaves that mount alone.
    ASSERT_EQ(vfs::mount_at(kd, vfs::K_OFS, 5, 0, 0, "/mnt", 0), 1u);
    wechsel::basis(kd).slot[0] = wechsel::Slot{1, 9, 1, 0, 100, wechsel::FS_FAT, "/medien/usb0"};
    EXPECT_EQ(wechsel::geht(kd, 9), 1u);
    EXPECT_TRUE(mnt::used(kd, 1));
}
