// The mount calls and the file-type calls from a ring-3 process: user
// strings and records, the refusals in their order, and the rights they
// need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/desk/session.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/devfs.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/ftype.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/nidx.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/klog.hpp"
#include "kernel/sched/ctr.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

// Fixed user addresses in ME's DATA page that the helpers copy strings and records to, at separate
// offsets so a mount's source, target and type strings never overlap; OUT receives results, and
// walk's cursor reuses SRC's offset, so a walk overwrites the last mount source.
constexpr u64 SRC = DATA + 0x100, TGT = DATA + 0x200, TYP = DATA + 0x600, REC = DATA + 0x700,
              OUT = DATA + 0x800;

// Each test starts from a freshly formatted RAM disk image that the native file system mounts,
// with /proc, /dev and /mnt as directories and two files, then the VFS root is mounted; the
// helpers write into ME's user memory and call the sys entry points as ME would.
class FsCalls : public World {
   protected:
    // Backing store of the RAM block device: ram_init receives its raw address, so it must outlive
    // every call that reaches /dev/ram0, whose writes show up here.
    std::vector<u8> img;
    void SetUp() override {
        World::SetUp();
        klog::init(kd());
        // 2048 sectors of 512 bytes, the same count passed to ram_init on the next line.
        img.assign(2048 * 512, 0);
        blk::ram_init(kd(), reinterpret_cast<u64>(img.data()), 2048);
        ASSERT_TRUE(fs::format_as(kd(), 2, 128));
        // Mount only if format_as did not already leave the file system ready, so both outcomes
        // end mounted.
        if (!fs::ready(kd())) ASSERT_TRUE(fs::mount(kd()));
        // These must exist as directories: mounting on a file such as /note.txt is refused with
        // einval.
        for (const char* d : {"/proc", "/dev", "/mnt"}) ASSERT_NE(fs::create_path(kd(), d, fs::T_DIR), 0u);
        ASSERT_NE(fs::create_path(kd(), "/note.txt", fs::T_FILE), 0u);
        ASSERT_NE(fs::create_path(kd(), "/data", fs::T_FILE), 0u);
        ftype::init(kd());
        ASSERT_TRUE(vfs::mount_root(kd()));
    }
    // Copies s with its terminating NUL; only va is translated, so the string must end inside the
    // page va lies in.
    void str(u64 va, const std::string& s) {
        std::memcpy(reinterpret_cast<void*>(proc::translate(kd(), ME, va)), s.c_str(), s.size() + 1);
    }
    // The three strings go to their fixed slots before each call, so every call overwrites the
    // previous one's strings; flags pass through unchanged.
    u64 mount(const std::string& src, const std::string& tgt, const std::string& type, u64 flags = 0) {
        str(SRC, src);
        str(TGT, tgt);
        str(TYP, type);
        return sys::do_vfs_mount(kd(), ME, SRC, TGT, TYP, flags);
    }
    u64 umount(const std::string& tgt) {
        str(TGT, tgt);
        return sys::do_vfs_umount(kd(), ME, TGT);
    }
    // Only euid changes; the permission checks seen here follow it, as the eperm cases at 1000 and
    // the successes at 0 show.
    void as_user(u64 euid) { tset(kd(), ME, f::euid, euid); }
    // Field 100 + i of a mount answers the i-th byte of its path and 0 past the end; for "/dev",
    // fields 100 to 103 give '/', 'd', 'e', 'v' and 104 gives 0. The loop stops at 32 bytes.
    std::string mount_path(u64 slot) {
        std::string s;
        for (u64 i = 0; i < 32; ++i) {
            u64 c = sys::do_mntstat(kd(), slot, 100 + i);
            if (c == 0) break;
            s += static_cast<char>(c);
        }
        return s;
    }
    u8* user(u64 va) { return reinterpret_cast<u8*>(proc::translate(kd(), ME, va)); }
    // The names the whole directory walk (1807) hands this caller.
    std::vector<std::string> walk() {
        // Same address as SRC; the call advances this cursor in user memory, so it is zeroed once
        // and then left alone.
        constexpr u64 CUR = DATA + 0x100;
        std::vector<std::string> names;
        std::memset(user(CUR), 0, 8);
        // Each call fills OUT with n records of 64 bytes, the name at byte 32, and answers 0 when
        // the walk is done; a count above 63 stops the loop rather than reading past what was
        // checked.
        for (u64 n; (n = gfx::sys_wig(kd(), ME, 1807, CUR, OUT, 1000, 0, 0)) != 0;) {
            EXPECT_LE(n, 63u);
            if (n > 63) break;
            for (u64 i = 0; i < n; ++i) names.emplace_back(reinterpret_cast<char*>(user(OUT) + i * 64 + 32));
        }
        return names;
    }
    static bool has(const std::vector<std::string>& v, const char* s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
    // Reads the word at byte off of record i; memcpy avoids an unaligned read from the byte
    // buffer.
    u64 word(u64 i, u64 off) {
        u64 v;
        std::memcpy(&v, user(OUT) + i * 64 + off, 8);
        return v;
    }
    // The tests fill OUT with 0xEE first, so an all-zero record shows the call wrote zeros rather
    // than skipping it.
    bool blank(u64 i) {
        for (u64 b = 0; b < nidx::RECORD; ++b)
            if (user(OUT)[i * nidx::RECORD + b] != 0) return false;
        return true;
    }
};

TEST_F(FsCalls, MountAndUnmountWithTheirRefusals) {
    // Slots follow mount order: root holds 0, proc takes 1 and devfs 2.
    EXPECT_EQ(mount("none", "/proc", "proc"), 0u);  // the source of proc is not read
    EXPECT_EQ(mount("x", "/dev", "devfs", 1), 0u);
    EXPECT_EQ(sys::do_mntstat(kd(), 0, 7), 3u);
    EXPECT_EQ(sys::do_mntstat(kd(), 99, 7), 3u);
    EXPECT_EQ(sys::do_mntstat(kd(), 1, 1), vfs::K_PROC);
    EXPECT_EQ(sys::do_mntstat(kd(), 2, 5), 1u);
    EXPECT_EQ(sys::do_mntstat(kd(), 2, 8), 4u);
    EXPECT_EQ(mount_path(2), "/dev");
    // Slot 8 is einval while an empty slot 5 answers 0 for its fields, so an unused slot in range
    // reads as zeros rather than an error.
    EXPECT_EQ(sys::do_mntstat(kd(), 8, 1), err(errno_::einval));
    EXPECT_EQ(sys::do_mntstat(kd(), 5, 104), 0u);
    EXPECT_EQ(sys::do_mntstat(kd(), 5, 0), 0u);
    EXPECT_EQ(sys::do_mntstat(kd(), 1, 50), err(errno_::einval));

    // Even with type proc, whose source is otherwise not read, this 64-character source gives
    // efault, so the source is copied in before the type is looked at.
    const std::string long_source(64, 's');
    struct Case {
        const char* src;
        const char* tgt;
        const char* type;
        u64 flags;
        u64 want;
    } cases[] = {
        {"/dev/ram0", "/mnt", "ofs", 2, err(errno_::einval)},
        {"/dev/ram0", "/mnt", "FAT32", 0, err(errno_::enodev)},
        {"/dev/hda0", "/mnt", "vfat", 0, err(errno_::enodev)},
        {"/dev/nvme01", "/mnt", "vfat", 0, err(errno_::enodev)},
        {"/dev/hda1", "/mnt", "vfat", 0, err(errno_::enodev)},  // no such partition
        {"/dev/hda", "/mnt", "ofs", 0, err(errno_::enodev)},    // not the root window's device
        {"/dev/ram0", "/note.txt", "ofs", 0, err(errno_::einval)},
        {"/dev/ram0", "/proc", "ofs", 0, err(errno_::einval)},  // already a mount path
        {"/dev/ram0", "note.txt", "ofs", 0, err(errno_::einval)},  // relative: /note.txt
        {long_source.c_str(), "/mnt", "proc", 0, err(errno_::efault)},
    };
    // No row adds a mount: the count afterwards is still root, proc and devfs.
    for (const Case& c : cases) EXPECT_EQ(mount(c.src, c.tgt, c.type, c.flags), c.want) << c.src << " " << c.type;
    EXPECT_EQ(mnt::count(kd()), 3u);
    // The first row's source and target succeed with flags 0, so its einval came from flags 2.
    EXPECT_EQ(mount("/dev/ram0", "/mnt", "ofs"), 0u);
    // The new mount takes slot 3, after root, proc and devfs.
    EXPECT_EQ(sys::do_mntstat(kd(), 3, 4), 2048u);

    as_user(1000);
    // /mnt is now a mount path, which gives root einval; uid 1000 gets eperm instead, so the
    // rights check comes first.
    EXPECT_EQ(mount("none", "/mnt", "proc"), err(errno_::eperm));
    EXPECT_EQ(umount("/mnt"), err(errno_::eperm));
    as_user(0);
    EXPECT_EQ(umount("/nothere"), err(errno_::einval));
    // The relative "mnt" resolves against the working directory / to /mnt.
    EXPECT_EQ(umount("mnt"), 0u);  // relative to the working directory /
    EXPECT_EQ(umount("/"), err(errno_::ebusy));
    // Back to three after unmounting /mnt; the refusals changed nothing.
    EXPECT_EQ(mnt::count(kd()), 3u);
}

TEST_F(FsCalls, NativeFileSystemOnAndOffNeedsRoot) {
    // Argument 0 only reports: it answers 1 here, still 1 after the refused off at uid 5, 0 after
    // root's 2 and 1 again after 1.
    EXPECT_EQ(sys::do_mount(kd(), 0), 1u);
    as_user(5);
    EXPECT_EQ(sys::do_mount(kd(), 2), err(errno_::eperm));
    EXPECT_EQ(sys::do_mount(kd(), 0), 1u);
    as_user(0);
    EXPECT_EQ(sys::do_mount(kd(), 2), 0u);
    EXPECT_EQ(sys::do_mount(kd(), 0), 0u);
    EXPECT_EQ(sys::do_mount(kd(), 1), 1u);
    // After off and on again, the same image's /note.txt is still found.
    EXPECT_NE(fs::path(kd(), "/note.txt"), 0u);
    EXPECT_EQ(sys::do_mount(kd(), 3), err(errno_::einval));
}

TEST_F(FsCalls, ClassifyListAndRegister) {
    str(TGT, "/note.txt");
    std::memset(user(OUT), 0x77, 300);
    // Answers row 5, the row prog_of reads below; the buffer was filled with 0x77 to show which
    // bytes the call wrote.
    EXPECT_EQ(sys::do_ftype(kd(), ME, TGT, OUT, 300), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user(OUT)) + ftype::r::label), "text");
    // 300 bytes were allowed yet byte 128 is untouched, so at most 128 bytes are written.
    EXPECT_EQ(user(OUT)[128], 0x77);  // 128 bytes at most
    // A null output with length 0 still classifies.
    EXPECT_EQ(sys::do_ftype(kd(), ME, TGT, 0, 0), 5u);
    str(TGT, "/data");
    // /data exists but matches no row, so the answer is enoexec, distinct from enoent for a
    // missing path.
    EXPECT_EQ(sys::do_ftype(kd(), ME, TGT, 0, 0), err(errno_::enoexec));
    str(TGT, "/gone.txt");
    EXPECT_EQ(sys::do_ftype(kd(), ME, TGT, 0, 0), err(errno_::enoent));
    EXPECT_EQ(sys::do_ftype(kd(), ME, 0, 0, 0), err(errno_::efault));

    EXPECT_EQ(sys::do_flist(kd(), ME, 0, OUT, 128), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user(OUT)) + ftype::r::label), "elf");
    // Row 8 is empty before any registration (it is the first row freg fills); 32 lies past the
    // table, which holds rows up to 31.
    EXPECT_EQ(sys::do_flist(kd(), ME, 8, OUT, 128), err(errno_::enoent));
    EXPECT_EQ(sys::do_flist(kd(), ME, 32, OUT, 128), err(errno_::enoent));
    EXPECT_EQ(sys::do_flist(kd(), ME, 3, 0x1000, 128), err(errno_::efault));

    // memset clears the previous record's leftovers before the action word and both strings are
    // written at their offsets.
    auto record = [&](const char* ext, const char* prog) {
        std::memset(user(REC), 0, 128);
        u64 action = 2;
        std::memcpy(user(REC) + ftype::r::action, &action, 8);
        std::strcpy(reinterpret_cast<char*>(user(REC)) + ftype::r::ext, ext);
        std::strcpy(reinterpret_cast<char*>(user(REC)) + ftype::r::prog, prog);
    };
    record(".txt", "/bin/mine");
    // 127, one byte short of the record, is einval.
    EXPECT_EQ(sys::do_freg(kd(), ME, REC, 127), err(errno_::einval));
    as_user(1000);
    // .txt is built-in row 5; a non-root user may not replace it, and its program stays /bin/edit.
    EXPECT_EQ(sys::do_freg(kd(), ME, REC, 128), err(errno_::eperm));  // a built-in row
    EXPECT_STREQ(ftype::prog_of(kd(), 5), "/bin/edit");
    record(".pic", "/bin/view");
    EXPECT_EQ(sys::do_freg(kd(), ME, REC, 128), 8u);  // a new row: anyone
    record(".pic", "/bin/view2");
    // The same extension replaces row 8 rather than taking row 9, which is why the fill loop
    // starts at 9.
    EXPECT_EQ(sys::do_freg(kd(), ME, REC, 128), 8u);  // and replacing it
    as_user(0);
    record(".txt", "/bin/mine");
    EXPECT_EQ(sys::do_freg(kd(), ME, REC, 128), 5u);
    EXPECT_STREQ(ftype::prog_of(kd(), 5), "/bin/mine");
    // Rows 9 to 31 take one new extension each, filling the table, so the next new extension is
    // enospc.
    for (u64 i = 9; i < 32; ++i) {
        record((".x" + std::to_string(i)).c_str(), "/bin/x");
        EXPECT_EQ(sys::do_freg(kd(), ME, REC, 128), i);
    }
    record(".full", "/bin/x");
    EXPECT_EQ(sys::do_freg(kd(), ME, REC, 128), err(errno_::enospc));
    EXPECT_EQ(sys::do_freg(kd(), ME, 0x1000, 128), err(errno_::efault));
}

TEST_F(FsCalls, ChangeRecordsSeeCreatesWritesAndUnlinks) {
    // Starts the change records, so the create, 5-byte write and unlink give ADDED, RESIZED with
    // size 5 and REMOVED.
    nidx::init(kd());
    u64 ino = fs::create_path(kd(), "/seen", fs::T_FILE);
    std::string data = "12345";
    fs::write_at(kd(), ino, 0, reinterpret_cast<u64>(data.data()), 5);
    ASSERT_TRUE(fs::unlink_path(kd(), "/seen"));
    // A count of 0 answers 0 and writes nothing, even with a valid buffer.
    EXPECT_EQ(sys::do_jrnl(kd(), ME, 0, OUT, 0), 0u);
    EXPECT_EQ(sys::do_jrnl(kd(), ME, 0, 0x1000, 10), err(errno_::efault));
    u64 n = sys::do_jrnl(kd(), ME, 0, OUT, 10);
    ASSERT_GE(n, 3u);
    EXPECT_EQ(word(0, nidx::r::kind), nidx::ADDED);
    EXPECT_EQ(word(1, nidx::r::kind), nidx::RESIZED);
    EXPECT_EQ(word(1, nidx::r::size), 5u);
    // The removal, followed by the freed file's truncation to 0.
    EXPECT_EQ(word(2, nidx::r::kind), nidx::REMOVED);
    EXPECT_EQ(word(2, nidx::r::inode), ino);
    // The first argument is a sequence number: starting at n, past the last record, answers 0.
    EXPECT_EQ(sys::do_jrnl(kd(), ME, n, OUT, 10), 0u);
    // The router's argument after OUT's predecessor is the same start; from sequence 1 it answers
    // one record fewer than from 0.
    EXPECT_EQ(gfx::sys_wig(kd(), ME, 1808, 1, OUT, 10, 0, 0), n - 1) << "the GUI router reaches it";
    for (u64 i = 0; i < 100; ++i) fs::create_path(kd(), ("/f" + std::to_string(i)).c_str(), fs::T_FILE);
    // After 100 creates there are more than 64 records; the count caps the answer.
    EXPECT_EQ(sys::do_jrnl(kd(), ME, 0, OUT, 64), 64u);
    // A user sees the entries of directories it may list and the sizes of
    // its own files; every other record comes back as 64 zero bytes, so
    // the count still moves the reader on.
    u64 hidden = fs::create_path(kd(), "/geheim", fs::T_DIR);
    ASSERT_TRUE(fs::set_meta(kd(), hidden, 0700, 0, 0));
    // Taken after /geheim is made, so the records from s0 begin with the entry inside it.
    u64 s0 = nidx::seq(kd());
    ASSERT_NE(fs::create_path(kd(), "/geheim/verborgen", fs::T_FILE), 0u);
    u64 mine = fs::create_path(kd(), "/offen", fs::T_FILE);
    ASSERT_TRUE(fs::set_meta(kd(), mine, 0644, 1000, 0));
    fs::write_at(kd(), mine, 0, reinterpret_cast<u64>(data.data()), 3);
    u64 theirs = fs::create_path(kd(), "/fremd", fs::T_FILE);
    fs::write_at(kd(), theirs, 0, reinterpret_cast<u64>(data.data()), 4);
    as_user(1000);
    std::memset(user(OUT), 0xEE, 6 * nidx::RECORD);
    // Five records: the entry in /geheim, /offen added and resized to 3, /fremd added and resized
    // to 4; six records were prefilled so any extra write would show.
    ASSERT_EQ(sys::do_jrnl(kd(), ME, s0, OUT, 64), 5u);
    EXPECT_TRUE(blank(0)) << "the entry in /geheim";
    EXPECT_EQ(word(1, nidx::r::kind), nidx::ADDED);
    EXPECT_EQ(word(2, nidx::r::kind), nidx::RESIZED) << "the user's own file";
    EXPECT_EQ(word(2, nidx::r::size), 3u);
    EXPECT_EQ(word(3, nidx::r::kind), nidx::ADDED);
    EXPECT_TRUE(blank(4)) << "the size of root's file";
    // The router applies the same per-user filtering.
    EXPECT_EQ(gfx::sys_wig(kd(), ME, 1808, s0, OUT, 64, 0, 0), 5u) << "the GUI router reaches it";
    EXPECT_TRUE(blank(0));
    as_user(0);
    EXPECT_EQ(sys::do_jrnl(kd(), ME, s0, OUT, 64), 5u);
    // Record 0, blank for uid 1000, is visible to root.
    EXPECT_EQ(word(0, nidx::r::kind), nidx::ADDED) << "root sees every record";
}

TEST_F(FsCalls, TheWalkLeavesOutDirectoriesTheCallerMayNotList) {
    u64 hidden = fs::create_path(kd(), "/geheim", fs::T_DIR);
    ASSERT_TRUE(fs::set_meta(kd(), hidden, 0700, 0, 0));
    ASSERT_NE(fs::create_path(kd(), "/geheim/verborgen", fs::T_FILE), 0u);
    u64 open_dir = fs::create_path(kd(), "/offen", fs::T_DIR);
    ASSERT_TRUE(fs::set_meta(kd(), open_dir, 0755, 0, 0));
    ASSERT_NE(fs::create_path(kd(), "/offen/da", fs::T_FILE), 0u);
    // Open itself, but below a directory the user may not pass.
    u64 inner = fs::create_path(kd(), "/geheim/innen", fs::T_DIR);
    ASSERT_TRUE(fs::set_meta(kd(), inner, 0755, 0, 0));
    ASSERT_NE(fs::create_path(kd(), "/geheim/innen/tief", fs::T_FILE), 0u);
    constexpr u64 CUR = DATA + 0x100;
    std::vector<std::string> root = walk();
    EXPECT_TRUE(has(root, "verborgen"));
    EXPECT_TRUE(has(root, "da"));
    EXPECT_TRUE(has(root, "tief"));
    as_user(1000);
    std::vector<std::string> mine = walk();
    EXPECT_FALSE(has(mine, "verborgen"));
    EXPECT_FALSE(has(mine, "tief"));
    EXPECT_TRUE(has(mine, "da"));
    EXPECT_TRUE(has(mine, "geheim")) << "the directory itself stands in a listable one";
    // Root's walk has exactly the three names the user's lacks.
    EXPECT_EQ(root.size(), mine.size() + 3) << "verborgen, innen and tief";
    // A bad cursor address and a bad output address are both efault; a count of 0 ends the walk at
    // once.
    EXPECT_EQ(gfx::sys_wig(kd(), ME, 1807, 0x1000, OUT, 4, 0, 0), err(errno_::efault));
    EXPECT_EQ(gfx::sys_wig(kd(), ME, 1807, CUR, 0x1000, 4, 0, 0), err(errno_::efault));
    EXPECT_EQ(gfx::sys_wig(kd(), ME, 1807, CUR, OUT, 0, 0, 0), 0u);
}

// Root inside a container passes every permission check, yet sees of the
// native file system only what lies under its container's root: in the
// walk and in the change records alike. A root that is not a directory of
// this file system leaves nothing in view.
TEST_F(FsCalls, AContainerMemberSeesOnlyItsContainersTree) {
    nidx::init(kd());
    ASSERT_NE(fs::create_path(kd(), "/box", fs::T_DIR), 0u);
    ASSERT_NE(fs::create_path(kd(), "/box/drin", fs::T_FILE), 0u);
    ASSERT_NE(fs::create_path(kd(), "/box/sub", fs::T_DIR), 0u);
    ASSERT_NE(fs::create_path(kd(), "/box/sub/tiefer", fs::T_FILE), 0u);
    ASSERT_NE(fs::create_path(kd(), "/boxer", fs::T_DIR), 0u);
    ASSERT_NE(fs::create_path(kd(), "/boxer/nebenan", fs::T_FILE), 0u);
    // Taken after the tree is built, so the records since s0 are exactly the three entries made
    // next, in that order.
    u64 s0 = nidx::seq(kd());
    ASSERT_NE(fs::create_path(kd(), "/draussen", fs::T_FILE), 0u);
    ASSERT_NE(fs::create_path(kd(), "/box/sub/neu", fs::T_FILE), 0u);
    ASSERT_NE(fs::create_path(kd(), "/boxer/auch", fs::T_FILE), 0u);
    as_user(0);
    std::vector<std::string> host = walk();
    for (const char* n : {"drin", "tiefer", "nebenan", "draussen", "note.txt"}) EXPECT_TRUE(has(host, n)) << n;
    // alloc answers 0 when it cannot give a container, hence the check.
    u64 c = ctr::alloc(kd());
    ASSERT_NE(c, 0u);
    ctr::set_ctr(kd(), ME, c);
    struct Row {
        const char* root;
        std::vector<const char*> seen, unseen;
        bool new_entry_seen;
    };
    // /boxer against /box shows the root is matched by whole path components, not by prefix; a
    // missing root and a file root leave nothing in view, and a root's own name is not listed.
    const Row rows[] = {
        {"/box", {"drin", "sub", "tiefer", "neu"}, {"box", "nebenan", "auch", "draussen", "note.txt"}, true},
        {"/box/sub", {"tiefer", "neu"}, {"drin", "sub", "nebenan", "draussen"}, true},
        {"/boxer", {"nebenan", "auch"}, {"drin", "tiefer", "neu", "draussen"}, false},
        {"/nirgends", {}, {"drin", "tiefer", "nebenan", "draussen", "note.txt"}, false},
        {"/box/drin", {}, {"drin", "tiefer", "nebenan", "draussen", "note.txt"}, false},
    };
    for (const Row& r : rows) {
        // Each row replaces the container's root; jail_needed confirms ME counts as confined
        // before the walk.
        ASSERT_TRUE(ctr::root_set(kd(), c, reinterpret_cast<u64>(r.root)));
        ASSERT_TRUE(ctr::jail_needed(kd(), ME));
        std::vector<std::string> seen = walk();
        for (const char* n : r.seen) EXPECT_TRUE(has(seen, n)) << r.root << ": " << n;
        for (const char* n : r.unseen) EXPECT_FALSE(has(seen, n)) << r.root << ": " << n;
        // The three entries made after s0: /draussen, /box/sub/neu, /boxer/auch.
        std::memset(user(OUT), 0xEE, 3 * nidx::RECORD);
        ASSERT_EQ(sys::do_jrnl(kd(), ME, s0, OUT, 64), 3u) << r.root;
        EXPECT_TRUE(blank(0)) << r.root << ": /draussen";
        // /box/sub/neu lies under /box and /box/sub only, /boxer/auch only under /boxer, and
        // /draussen under none.
        EXPECT_EQ(!blank(1), r.new_entry_seen) << r.root << ": /box/sub/neu";
        EXPECT_EQ(!blank(2), std::string(r.root) == "/boxer") << r.root << ": /boxer/auch";
    }
    // Leaving the container restores the whole tree.
    ctr::set_ctr(kd(), ME, 0);
    EXPECT_EQ(walk().size(), host.size()) << "out of the container, the whole tree again";
}

// The console is the seat's; /dev/tty is the caller's terminal, which the
// console is only while the caller holds one of its descriptors.
TEST_F(FsCalls, ConsoleAndTtyOpenOnlyForTheirOwners) {
    // devfs must be mounted for /dev/console and /dev/tty to resolve.
    ASSERT_EQ(mount("none", "/dev", "devfs"), 0u);
    const u64 acces = err(errno_::eacces), nxio = err(errno_::enxio), OK = 0;
    struct Case {
        const char* path;
        // seat is the session's uid and stdio whether init_task gives the task its standard
        // descriptors before the open.
        u64 euid, ctr, seat, stdio, want;
    };
    const Case cases[] = {
        {"/dev/console", 0, 0, 0, 1, OK},
        {"/dev/console", 0, 0, 0, 0, OK},
        {"/dev/console", 1000, 0, 0, 1, acces},
        {"/dev/console", 1000, 0, 1000, 0, OK},  // the seat owner
        {"/dev/console", 1001, 0, 1000, 1, acces},
        {"/dev/console", 1000, 1, 1000, 1, acces},  // the same uid in a container
        {"/dev/console", 0, 1, 0, 1, acces},        // a container's root
        {"/dev/tty", 1000, 0, 0, 1, OK},
        {"/dev/tty", 1000, 0, 0, 0, nxio},
        {"/dev/tty", 0, 0, 0, 0, nxio},
        {"/dev/tty", 1000, 0, 1000, 0, nxio},
    };
    for (const Case& c : cases) {
        // Every descriptor is closed first, so a row holds console descriptors only when its stdio
        // asks for them.
        for (u64 fd = 0; fd < file::FDS; ++fd) sys::do_close(kd(), ME, fd);
        if (c.stdio) file::init_task(kd(), ME);
        as_user(c.euid);
        ctr::set_ctr(kd(), ME, c.ctr);
        session::set(kd(), session::f::session_uid, c.seat);
        u64 r = sys::open_named(kd(), ME, c.path, file::WRONLY);
        // A successful open is checked only as not an error, since its descriptor number varies by
        // row.
        if (c.want == OK) EXPECT_FALSE(errno_::is_error(r)) << c.path << " " << c.euid << " " << r;
        else EXPECT_EQ(r, c.want) << c.path << " " << c.euid;
    }
    // An open console is a terminal: its holder opens /dev/tty, and writes.
    for (u64 fd = 0; fd < file::FDS; ++fd) sys::do_close(kd(), ME, fd);
    as_user(0);
    ctr::set_ctr(kd(), ME, 0);
    session::set(kd(), session::f::session_uid, 0);
    u64 con = sys::open_named(kd(), ME, "/dev/console", file::WRONLY);
    // With every descriptor closed, the console takes descriptor 0.
    ASSERT_EQ(con, 0u);
    as_user(1000);
    // Held by the caller, the console is its terminal, so /dev/tty opens as descriptor 1 even at
    // uid 1000.
    EXPECT_EQ(sys::open_named(kd(), ME, "/dev/tty", file::WRONLY), 1u);
    str(SRC, "line\n");
    EXPECT_EQ(sys::do_write(kd(), ME, con, SRC, 5), 5u);
}

TEST_F(FsCalls, ReadAndWriteReachVfsNodesThroughDescriptors) {
    ASSERT_EQ(mount("none", "/dev", "devfs"), 0u);
    ASSERT_EQ(mount("none", "/proc", "proc"), 0u);
    // Builds a descriptor by hand: the mount slot and node for the path, an open file of kind
    // K_VFS_NODE tied to that mount, the mount's open count raised, and a descriptor from 3 up;
    // the raised count keeps /dev busy below.
    auto open_node = [&](const char* path, u64 flags) {
        u64 slot = vfs::mount_for(kd(), path);
        u64 node = vfs::node_for(kd(), slot, path);
        EXPECT_NE(node, 0u) << path;
        u64 of = file::open_alloc(kd(), file::K_VFS_NODE, node, flags);
        file::open_set_mnt(kd(), of, slot);
        mnt::open_inc(kd(), slot);
        u64 fd = file::fd_alloc(kd(), ME, 3);
        EXPECT_TRUE(file::fd_set(kd(), ME, fd, of));
        return fd;
    };
    u64 up = open_node("/proc/uptime", file::RDONLY);
    // 12345 ticks read as text beginning "123.45": a 4-byte read gives "123." and the next 2-byte
    // read continues at the offset with "45".
    kstate::set(kd(), layout::TICKS, 12345);
    EXPECT_EQ(sys::do_read(kd(), ME, up, OUT, 4), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user(OUT)), 4), "123.");
    EXPECT_EQ(sys::do_read(kd(), ME, up, OUT, 2), 2u);  // continues at the offset
    EXPECT_EQ(std::string(reinterpret_cast<char*>(user(OUT)), 2), "45");
    // The node was opened read-only, so the write is ebadf.
    EXPECT_EQ(sys::do_write(kd(), ME, up, OUT, 2), err(errno_::ebadf));
    u64 ram = open_node("/dev/ram0", file::RDWR);
    str(SRC, "written");
    EXPECT_EQ(sys::do_write(kd(), ME, ram, SRC, 7), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(img.data()), 7), "written");
    // The write left the offset at 7, so this read returns image bytes 7 to 9.
    EXPECT_EQ(sys::do_read(kd(), ME, ram, OUT, 3), 3u);
    EXPECT_EQ(std::memcmp(user(OUT), img.data() + 7, 3), 0);
    u64 zero = open_node("/dev/zero", file::RDONLY);
    // Two below the top of u64, an 8-byte read would pass its end, so it is eoverflow.
    file::open_set_off(kd(), file::fd_of(kd(), ME, zero), ~0ull - 2);
    EXPECT_EQ(sys::do_read(kd(), ME, zero, OUT, 8), err(errno_::eoverflow));
    // The mount is busy until its last open file goes.
    EXPECT_EQ(umount("/dev"), err(errno_::ebusy));
    sys::do_close(kd(), ME, ram);
    // /dev/zero is still open on /dev; uptime lies on /proc and does not count.
    EXPECT_EQ(umount("/dev"), err(errno_::ebusy));
    sys::do_close(kd(), ME, zero);
    EXPECT_EQ(umount("/dev"), 0u);
}

}  // namespace
