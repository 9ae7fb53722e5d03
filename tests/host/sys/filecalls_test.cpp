// The file calls on a task with a real user address space over a RAM disk
// (or an ATA disk, whose commands are counted) holding a freshly formatted
// ofs: open and its refusals, reads and writes of native files, the stat
// record and the directory records against the host's own headers, the
// name calls, record locks between two processes, descriptor copies and the
// permission test as a user other than root.
#define _GNU_SOURCE 1
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/ofsj.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/ipc/async.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/klog.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sys/aio.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

const u64 NOENT = err(errno_::enoent), EXIST = err(errno_::eexist), NOTDIR = err(errno_::enotdir),
          ISDIR = err(errno_::eisdir), BADF = err(errno_::ebadf), INVAL = err(errno_::einval),
          FAULT = err(errno_::efault), ACCES = err(errno_::eacces), AGAIN = err(errno_::eagain),
          NOTEMPTY = err(errno_::enotempty), TOOLONG = err(errno_::enametoolong), SPIPE = err(errno_::espipe);

// ---- Records against the host's headers ----------------------------------------------

TEST(FileRecords, StatMatchesTheHostLayout) {
    EXPECT_EQ(sizeof(sys::StatRec), sizeof(struct stat));
    EXPECT_EQ(offsetof(sys::StatRec, dev), offsetof(struct stat, st_dev));
    EXPECT_EQ(offsetof(sys::StatRec, ino), offsetof(struct stat, st_ino));
    EXPECT_EQ(offsetof(sys::StatRec, nlink), offsetof(struct stat, st_nlink));
    EXPECT_EQ(offsetof(sys::StatRec, mode), offsetof(struct stat, st_mode));
    EXPECT_EQ(offsetof(sys::StatRec, uid), offsetof(struct stat, st_uid));
    EXPECT_EQ(offsetof(sys::StatRec, gid), offsetof(struct stat, st_gid));
    EXPECT_EQ(offsetof(sys::StatRec, rdev), offsetof(struct stat, st_rdev));
    EXPECT_EQ(offsetof(sys::StatRec, size), offsetof(struct stat, st_size));
    EXPECT_EQ(offsetof(sys::StatRec, blksize), offsetof(struct stat, st_blksize));
    EXPECT_EQ(offsetof(sys::StatRec, blocks), offsetof(struct stat, st_blocks));
    EXPECT_EQ(offsetof(sys::StatRec, atime), offsetof(struct stat, st_atim.tv_sec));
    EXPECT_EQ(offsetof(sys::StatRec, atime_nsec), offsetof(struct stat, st_atim.tv_nsec));
    EXPECT_EQ(offsetof(sys::StatRec, mtime), offsetof(struct stat, st_mtim.tv_sec));
    EXPECT_EQ(offsetof(sys::StatRec, ctime), offsetof(struct stat, st_ctim.tv_sec));
    EXPECT_EQ(offsetof(sys::StatRec, ctime_nsec), offsetof(struct stat, st_ctim.tv_nsec));
}

TEST(FileRecords, DirentMatchesTheHostLayout) {
    EXPECT_EQ(offsetof(sys::DirentHead, ino), offsetof(struct dirent64, d_ino));
    EXPECT_EQ(offsetof(sys::DirentHead, off), offsetof(struct dirent64, d_off));
    EXPECT_EQ(offsetof(sys::DirentHead, reclen), offsetof(struct dirent64, d_reclen));
    EXPECT_EQ(offsetof(sys::DirentHead, type), offsetof(struct dirent64, d_type));
    EXPECT_EQ(sys::DIRENT_NAME, offsetof(struct dirent64, d_name));
    EXPECT_EQ(4u, static_cast<u64>(DT_DIR));
    EXPECT_EQ(8u, static_cast<u64>(DT_REG));
    EXPECT_EQ(10u, static_cast<u64>(DT_LNK));
    const std::pair<u64, u64> lengths[] = {{1, 24}, {4, 24}, {5, 32}, {7, 32}, {12, 32}, {13, 40}, {255, 280}};
    for (auto [name, reclen] : lengths) EXPECT_EQ(sys::dirent_reclen(name), reclen) << name;
    EXPECT_LE(sys::dirent_reclen(255), sys::DIRENT_MAX);
}

TEST(FileRecords, OpenFlagsAreLinuxs) {
    EXPECT_EQ(sys::oflag::creat, static_cast<u64>(O_CREAT));
    EXPECT_EQ(sys::oflag::excl, static_cast<u64>(O_EXCL));
    EXPECT_EQ(sys::oflag::trunc, static_cast<u64>(O_TRUNC));
    EXPECT_EQ(file::APPEND, static_cast<u64>(O_APPEND));
    EXPECT_EQ(sys::oflag::directory, static_cast<u64>(O_DIRECTORY));
    EXPECT_EQ(file::WRONLY, static_cast<u64>(O_WRONLY));
    EXPECT_EQ(file::RDWR, static_cast<u64>(O_RDWR));
    EXPECT_EQ(file::ACCMODE, static_cast<u64>(O_ACCMODE));
    EXPECT_EQ(offsetof(struct flock, l_whence), 2u);
    EXPECT_EQ(offsetof(struct flock, l_start), 8u);
    EXPECT_EQ(offsetof(struct flock, l_len), 16u);
    EXPECT_EQ(offsetof(struct flock, l_pid), 24u);
}

// ---- A task over an ofs ----------------------------------------------------------------

constexpr u64 PATH = USER + 0x100;    // a path string
constexpr u64 PATH2 = USER + 0x500;   // a second one
constexpr u64 DATA = USER + 0x1000;   // a page of data
constexpr u64 REC = USER + 0x3000;    // stat, flock and listing records

class Files : public World {
   public:
    void SetUp() override {
        World::SetUp();
        klog::init(kd());
        img.assign(4096 * 512, 0);
        blk::ram_init(kd(), reinterpret_cast<u64>(img.data()), 4096);
        ASSERT_TRUE(fs::format_as(kd(), 3, 128));
        ASSERT_TRUE(fs::ready(kd()));
    }
    u64 path(const std::string& p, u64 at = PATH) {
        put(at, p + std::string(1, '\0'));
        return at;
    }
    u64 open(const std::string& p, u64 flags, u64 mode = 0666) { return sys::do_open(kd(), ME, path(p), flags, mode); }
    u64 wr(u64 fd, const std::string& text) {
        put(DATA, text);
        return sys::do_write(kd(), ME, fd, DATA, text.size());
    }
    std::string rd(u64 fd, u64 n) {
        u64 r = sys::do_read(kd(), ME, fd, DATA, n);
        return errno_::is_error(r) ? "err" : get(DATA, r);
    }
    sys::StatRec stat(const std::string& p, bool follow = true) {
        u64 r = follow ? sys::do_stat(kd(), ME, path(p), REC) : sys::do_lstat(kd(), ME, path(p), REC);
        EXPECT_EQ(r, 0u) << p;
        sys::StatRec s{};
        std::memcpy(&s, at(REC), sizeof s);
        return s;
    }
    u64 mkdir(const std::string& p) { return sys::do_mkdir(kd(), ME, path(p), 0777); }
    void as_user(u64 uid) {
        sched::tset(kd(), ME, f::euid, uid);
        sched::tset(kd(), ME, f::egid, uid);
    }

    std::vector<u8> img;
};

// A write of several pages is one call that commits page by page, one
// journal transaction each, and reads come back whole.
TEST_F(Files, AWriteOfManyPagesCommitsPageByPage) {
    kstate::mode_add(kd(), mode::jrnlfmt);
    ASSERT_TRUE(fs::format_as(kd(), 3, 128));
    ASSERT_TRUE(ofsj::enabled(kd()));
    u64 fd = open("/big", O_CREAT | O_RDWR);
    ASSERT_EQ(fd, 3u);
    std::string text(20000, '\0');
    for (u64 i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 509);
    put(DATA, text);
    auto pages = [](u64 n) { return (n + PAGE - 1) / PAGE; };
    u64 commits = ofsj::counter(kd(), ofsj::g::commits);
    EXPECT_EQ(sys::do_write(kd(), ME, fd, DATA, text.size()), text.size());
    EXPECT_EQ(ofsj::counter(kd(), ofsj::g::commits), commits + pages(text.size()));
    EXPECT_EQ(sys::do_pio(kd(), ME, fd, DATA, 9000, 100000, 1), 9000u);
    EXPECT_EQ(ofsj::counter(kd(), ofsj::g::commits), commits + pages(text.size()) + pages(9000));
    EXPECT_EQ(fs::inode_size(kd(), fs::path(kd(), "/big")), 109000u);
    put(DATA, std::string(text.size(), 'z'));
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 0, 0), 0u);
    EXPECT_EQ(rd(fd, text.size()), text);
    EXPECT_EQ(sys::do_pio(kd(), ME, fd, DATA, 9000, 100000, 0), 9000u);
    EXPECT_EQ(get(DATA, 9000), text.substr(0, 9000));
    EXPECT_EQ(sys::do_pio(kd(), ME, fd, DATA, 20000, 108000, 0), 1000u);  // up to the end only
    EXPECT_EQ(sys::do_pio(kd(), ME, fd, DATA, 5000, 50000, 0), 5000u);     // a hole reads as zeros
    EXPECT_EQ(get(DATA, 5000), std::string(5000, '\0'));
    // Past the user's pages nothing moves.
    EXPECT_EQ(sys::do_write(kd(), ME, fd, DATA, 40000), err(errno_::efault));
    EXPECT_EQ(fs::inode_size(kd(), fs::path(kd(), "/big")), 109000u);
}

// A transfer of a whole run on a disk, from a task that may sleep and runs
// with interrupts off as a call does: between its pages they come on, so no
// stretch with them off makes more than one page's disk commands (its
// blocks, the inode, the bitmap, the journal's own, the flushes), with the
// journal and without it; a second appender that writes between two pages
// keeps its bytes; and what was written reads back.
TEST_F(Files, ALongTransferLetsInterruptsInBetweenItsPages) {
    constexpr u64 BIG = 0x48000000, LEN = 128 * 1024, BLOCKS = 8192, IDLE = 31;
    // A page's blocks, its pointer blocks, the inode and the bitmap, twice
    // with the journal (its slot, then home), and the journal's own blocks
    // and flushes.
    constexpr u64 PAGE_IO = 6 * (PAGE / fs::BLOCK);
    for (u64 i = 0; i < LEN / PAGE; ++i) space.map(BIG + i * PAGE, true);
    fslock::init(kd());
    sched::tset(kd(), IDLE, f::kind, sched::KIND_IDLE);
    cpu::set(kd(), 0, cpu::IDLE, IDLE);
    ASSERT_TRUE(fslock::can_sleep(kd()));
    std::string text(LEN, '\0');
    for (u64 i = 0; i < LEN; ++i) text[i] = static_cast<char>(i * 7 + i / 509);
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal);
        fake::ata_disk(0, BLOCKS);
        blk::use_ata(kd(), BLOCKS);
        if (journal) kstate::mode_add(kd(), mode::jrnlfmt);
        ASSERT_TRUE(fs::format_as(kd(), 3, 128));
        ASSERT_EQ(ofsj::enabled(kd()), journal);
        u64 fd = open("/big", O_CREAT | O_RDWR);
        ASSERT_LT(fd, 16u);
        put(BIG, text);
        u64 commands = fake::ata().commands.size();
        fake::m().irq = false;
        fake::m().off_writes = fake::m().off_writes_max = 0;
        EXPECT_EQ(sys::do_write(kd(), ME, fd, BIG, LEN), LEN);
        EXPECT_GT(fake::ata().commands.size() - commands, LEN / fs::BLOCK);
        EXPECT_LE(fake::m().off_writes_max, PAGE_IO);
        // Read back from the disk itself, not from what the driver kept.
        blk::use_ata(kd(), BLOCKS);
        put(BIG, std::string(LEN, 'z'));
        EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 0, 0), 0u);
        commands = fake::ata().commands.size();
        fake::m().irq = false;
        fake::m().off_reads = fake::m().off_reads_max = 0;
        EXPECT_EQ(sys::do_read(kd(), ME, fd, BIG, LEN), LEN);
        EXPECT_GE(fake::ata().commands.size() - commands, LEN / PAGE);
        EXPECT_LE(fake::m().off_reads_max, PAGE_IO);
        EXPECT_TRUE(get(BIG, LEN) == text);
        // An append of two pages, and another descriptor's append of a few
        // bytes as the interrupts first come on between them.
        u64 app = open("/big", O_WRONLY | O_APPEND), other = open("/big", O_WRONLY | O_APPEND);
        ASSERT_LT(other, 16u);
        put(DATA, "other");
        u64 ino = fs::path(kd(), "/big");
        std::function<void()> between = [&] {
            if (fs::inode_size(kd(), ino) == LEN) {
                fake::m().on_irq_on = between;  // not yet between the two pages
                return;
            }
            EXPECT_EQ(sys::do_write(kd(), ME, other, DATA, 5), 5u);
        };
        fake::m().on_irq_on = between;
        EXPECT_EQ(sys::do_write(kd(), ME, app, BIG, 2 * PAGE), 2 * PAGE);
        fake::m().on_irq_on = nullptr;
        fake::m().irq = true;
        EXPECT_EQ(fs::inode_size(kd(), fs::path(kd(), "/big")), LEN + 2 * PAGE + 5);
        EXPECT_EQ(sys::do_pio(kd(), ME, fd, BIG, 2 * PAGE + 5, LEN, 0), 2 * PAGE + 5);
        EXPECT_TRUE(get(BIG, 2 * PAGE + 5) == text.substr(0, PAGE) + "other" + text.substr(PAGE, PAGE));
        EXPECT_EQ(sys::do_lseek(kd(), ME, app, 0, 1), LEN + 2 * PAGE + 5);
        for (u64 d : {fd, app, other}) EXPECT_EQ(sys::do_close(kd(), ME, d), 0u);
    }
}

// Two appenders at once: the second's bytes come in while the first's page
// still looks for its blocks (the interrupts come on between those steps),
// and the first's page still goes after them, not over them.
TEST_F(Files, AnAppendTakesItsPlaceInItsOwnHold) {
    constexpr u64 BIG = 0x48000000, BLOCKS = 8192, IDLE = 31;
    space.map(BIG, true);
    fslock::init(kd());
    sched::tset(kd(), IDLE, f::kind, sched::KIND_IDLE);
    cpu::set(kd(), 0, cpu::IDLE, IDLE);
    ASSERT_TRUE(fslock::can_sleep(kd()));
    fake::ata_disk(0, BLOCKS);
    blk::use_ata(kd(), BLOCKS);
    ASSERT_TRUE(fs::format_as(kd(), 3, 128));
    u64 app = open("/log", O_CREAT | O_WRONLY | O_APPEND);
    ASSERT_LT(app, 16u);
    put(DATA, "first");
    ASSERT_EQ(sys::do_write(kd(), ME, app, DATA, 5), 5u);
    std::string page(PAGE, '\0');
    for (u64 i = 0; i < PAGE; ++i) page[i] = static_cast<char>('a' + i % 26);
    put(BIG, page);
    // The other appender is another task, with its own buffer: its write
    // as the kernel makes it, at the size it finds in its hold.
    static char other[] = "other";
    u64 kb = reinterpret_cast<u64>(other);
    // The block search reads the disk again, with steps between its reads.
    blk::use_ata(kd(), BLOCKS);
    u64 came = 0, ino = fs::path(kd(), "/log");
    fake::m().on_irq_on = [&] {
        fake::m().on_irq_on = nullptr;
        came = fs::write_at(kd(), ino, fs::inode_size(kd(), ino), kb, 5);
    };
    fake::m().irq = false;
    EXPECT_EQ(sys::do_write(kd(), ME, app, BIG, PAGE), PAGE);
    fake::m().on_irq_on = nullptr;
    fake::m().irq = true;
    ASSERT_EQ(came, 5u) << "the other appender wrote while the page waited";
    ASSERT_EQ(fs::inode_size(kd(), ino), 10 + PAGE);
    u64 fd = open("/log", O_RDONLY);
    EXPECT_EQ(rd(fd, 10 + PAGE), "firstother" + page);
    EXPECT_EQ(sys::do_lseek(kd(), ME, app, 0, 1), 10 + PAGE);
    for (u64 d : {fd, app}) EXPECT_EQ(sys::do_close(kd(), ME, d), 0u);
}

// A write of several pages whose second page's transaction cannot be
// written: the first page's commit holds it, so it is answered and stays,
// and the offset moves by it alone.
TEST_F(Files, AManyPageWriteAnswersThePagesCommittedBeforeAFailedOne) {
    constexpr u64 BLOCKS = 4096;
    fake::ata_disk(0, BLOCKS);
    blk::use_ata(kd(), BLOCKS);
    kstate::mode_add(kd(), mode::jrnlfmt);
    ASSERT_TRUE(fs::format_as(kd(), 3, 128));
    ASSERT_TRUE(ofsj::enabled(kd()));
    u64 fd = open("/big", O_CREAT | O_RDWR);
    ASSERT_EQ(fd, 3u);
    std::string text(3 * PAGE, '\0');
    for (u64 i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 13 + i / 511);
    put(DATA, text);
    // The first page takes the journal's first ten slots (eight blocks, the
    // inode and the bitmap); the second page's pointer block takes one more.
    fake::ata().drive[0].bad.insert(ofsj::pay_blk(kd(), 10));
    u64 commits = ofsj::counter(kd(), ofsj::g::commits);
    EXPECT_EQ(sys::do_write(kd(), ME, fd, DATA, text.size()), PAGE);
    EXPECT_EQ(ofsj::counter(kd(), ofsj::g::commits), commits + 1);
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 0, 1), PAGE);
    EXPECT_EQ(fs::inode_size(kd(), fs::path(kd(), "/big")), PAGE);
    put(DATA, std::string(3 * PAGE, 'z'));
    EXPECT_EQ(sys::do_pio(kd(), ME, fd, DATA, 3 * PAGE, 0, 0), PAGE);
    EXPECT_TRUE(get(DATA, PAGE) == text.substr(0, PAGE));
}

// A user's write that waits for a check of the volume: the free counts its
// allocation needs, unknown since the mount, are counted once the check is
// over in steps of a few blocks with interrupts on between them, not in
// the write's own hold.
TEST_F(Files, AWriteThatWaitedForACheckCountsInSteps) {
    constexpr u64 BLOCKS = 8192, INODES = 4096, IDLE = 31;
    fslock::init(kd());
    sched::tset(kd(), IDLE, f::kind, sched::KIND_IDLE);
    cpu::set(kd(), 0, cpu::IDLE, IDLE);
    fake::ata_disk(0, BLOCKS);
    blk::use_ata(kd(), BLOCKS);
    ASSERT_TRUE(fs::format_as(kd(), 3, INODES));
    u64 fd = open("/f", O_CREAT | O_RDWR);
    ASSERT_EQ(fd, 3u);
    ASSERT_TRUE(fs::mount(kd()));
    fs::Rebuild r;
    ASSERT_TRUE(fs::rebuild_step(kd(), r));
    ASSERT_TRUE(fs::checking(kd()));
    // The check goes on to its end while the writer sleeps.
    u64 waits = 0;
    s.hook = [&](u64) {
        ++waits;
        fake::m().irq = true;
        while (fs::rebuild_step(kd(), r)) {
        }
        sched::poll_kick(kd());
        fake::m().irq = false;
    };
    as_user(1000);
    put(DATA, std::string(100, 'x'));
    fake::m().irq = false;
    fake::m().off_reads = fake::m().off_reads_max = 0;
    u64 reads = fake::ata().commands.size();
    EXPECT_EQ(sys::do_write(kd(), ME, fd, DATA, 100), 100u);
    fake::m().irq = true;
    EXPECT_EQ(waits, 1u);
    EXPECT_EQ(r.phase, fs::rb::DONE);
    EXPECT_GT(fake::ata().commands.size() - reads, INODES / fs::inodes_per_block(kd()) / 8);
    EXPECT_LE(fake::m().off_reads_max, 2 * fs::STEP_BLOCKS);
    EXPECT_EQ(fs::inode_size(kd(), fs::path(kd(), "/f")), 100u);
}

// Every call that makes or removes a name is one journal transaction: a new
// name is never on the disk without the ids and mode it was made with, and
// the disk sees one commit per call. A call that changes nothing commits
// nothing.
TEST_F(Files, EachNameCallIsOneTransaction) {
    kstate::mode_add(kd(), mode::jrnlfmt);
    ASSERT_TRUE(fs::format_as(kd(), 3, 128));
    ASSERT_TRUE(ofsj::enabled(kd()));
    sched::tset(kd(), ME, sched::f::umask, 022);
    ASSERT_EQ(mkdir("/d"), 0u);
    ASSERT_TRUE(fs::set_meta(kd(), fs::path(kd(), "/d"), 0777, 0, 0));
    sched::tset(kd(), ME, f::euid, 1000);
    sched::tset(kd(), ME, f::egid, 1001);
    put(USER + 0x2800, std::string("/d/f0") + '\0');
    std::string ln = "/d/ln0";
    struct Step {
        const char* what;
        std::function<u64()> call;
        const char* made;  // a path the step makes, with its ids checked
        u64 mode;
    };
    const Step steps[] = {
        {"create", [&] { return sys::do_close(kd(), ME, open("/d/f0", O_CREAT | O_RDWR, 0640)); }, "/d/f0", 0640},
        {"mkdir", [&] { return mkdir("/d/sub"); }, "/d/sub", 0755},
        {"symlink", [&] { return sys::do_symlink(kd(), ME, USER + 0x2800, path(ln)); }, nullptr, 0},
        {"unlink", [&] { return sys::do_unlink(kd(), ME, path("/d/f0")); }, nullptr, 0},
        {"rmdir", [&] { return sys::do_rmdir(kd(), ME, path("/d/sub")); }, nullptr, 0},
        {"unlink link", [&] { return sys::do_unlink(kd(), ME, path(ln)); }, nullptr, 0},
    };
    // Directly on the native file system, then with every path through the VFS.
    for (int via_vfs = 0; via_vfs < 2; ++via_vfs) {
        if (via_vfs == 1) {
            ASSERT_TRUE(vfs::mount_root(kd()));
            kstate::mode_add(kd(), mode::vfsall);
            ln = "/d/ln1";
        }
        for (const Step& s : steps) {
            // Through the VFS a lookup follows the final link, so a
            // dangling one cannot be named for unlink there.
            if (via_vfs == 1 && std::string(s.what) == "unlink link") continue;
            u64 before = ofsj::counter(kd(), ofsj::g::commits);
            EXPECT_EQ(s.call(), 0u) << s.what << " " << via_vfs;
            EXPECT_EQ(ofsj::counter(kd(), ofsj::g::commits), before + 1) << s.what << " " << via_vfs;
            if (s.made == nullptr) continue;
            u64 ino = fs::path(kd(), s.made);
            ASSERT_NE(ino, 0u) << s.what;
            EXPECT_EQ(fs::inode_mode(kd(), ino), s.mode) << s.what << " " << via_vfs;
            EXPECT_EQ(fs::inode_uid(kd(), ino), 1000u) << s.what << " " << via_vfs;
            EXPECT_EQ(fs::inode_gid(kd(), ino), 1001u) << s.what << " " << via_vfs;
        }
        EXPECT_EQ(fs::path_nofollow(kd(), "/d/f0"), 0u);
        EXPECT_EQ(fs::path_nofollow(kd(), "/d/sub"), 0u);
        // Refused calls write nothing.
        u64 before = ofsj::counter(kd(), ofsj::g::commits);
        EXPECT_EQ(mkdir("/d"), EXIST);
        EXPECT_EQ(open("/d/nodir/x", O_CREAT | O_RDWR), NOENT);
        EXPECT_EQ(ofsj::counter(kd(), ofsj::g::commits), before);
    }
}

TEST_F(Files, CreateWriteReadSeek) {
    u64 fd = open("/f", O_CREAT | O_RDWR);
    ASSERT_EQ(fd, 3u);
    EXPECT_EQ(wr(fd, "0123456789"), 10u);
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 0, 2), 10u);
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 0, 0), 0u);
    EXPECT_EQ(rd(fd, 100), "0123456789");
    EXPECT_EQ(rd(fd, 100), "");
    EXPECT_EQ(wr(fd, ""), 0u) << "nothing written is no full disk";
    // A file read moves what there is, page by page, in one call.
    std::string big(6000, 'x');
    sys::do_lseek(kd(), ME, fd, 0, 0);
    for (u64 i = 0; i < 6000; i += 1000) wr(fd, big.substr(0, 1000));
    sys::do_lseek(kd(), ME, fd, 0, 0);
    EXPECT_EQ(sys::do_read(kd(), ME, fd, DATA, 10000), 6000u);
    EXPECT_EQ(get(DATA, 6000), big);
    EXPECT_EQ(sys::do_read(kd(), ME, fd, DATA, 10000), 0u);
    // A failed copy leaves the offset where it was.
    sys::do_lseek(kd(), ME, fd, 0, 0);
    EXPECT_EQ(sys::do_read(kd(), ME, fd, RO_PAGE, 10), FAULT);
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 0, 1), 0u);
}

TEST_F(Files, AppendPositionedAndVectored) {
    u64 fd = open("/f", O_CREAT | O_RDWR);
    wr(fd, "abcdef");
    sys::do_lseek(kd(), ME, fd, 2, 0);
    u64 ap = open("/f", O_WRONLY | O_APPEND);
    EXPECT_EQ(wr(ap, "XY"), 2u);
    EXPECT_EQ(sys::do_lseek(kd(), ME, ap, 0, 1), 8u) << "the offset is left at the new end";
    EXPECT_EQ(sys::do_pio(kd(), ME, fd, DATA, 3, 4, 0), 3u);
    EXPECT_EQ(get(DATA, 3), "efX");
    EXPECT_EQ(sys::do_lseek(kd(), ME, fd, 0, 1), 2u) << "pread leaves the shared offset alone";
    put(DATA, "zz");
    EXPECT_EQ(sys::do_pio(kd(), ME, fd, DATA, 2, 10, 1), 2u);
    EXPECT_EQ(stat("/f").size, 12u) << "a write past the end extends the file";
    EXPECT_EQ(sys::do_pio(kd(), ME, fd, DATA, 2, ~0ull, 0), INVAL);
    auto [r, w] = std::pair<u64, u64>{0, 0};
    ASSERT_EQ(sys::do_pipe(kd(), ME, REC), 0u);
    r = get32(REC);
    EXPECT_EQ(sys::do_pio(kd(), ME, r, DATA, 1, 0, 0), SPIPE);
    (void)w;
    // writev: 5, 0 and 7 bytes in order.
    u64 v = open("/v", O_CREAT | O_RDWR);
    put(DATA, "hello world!!");
    u64 iov[6] = {DATA, 5, DATA, 0, DATA + 5, 7};
    std::memcpy(at(REC), iov, sizeof iov);
    EXPECT_EQ(sys::do_writev(kd(), ME, v, REC, 3, 1), 12u);
    EXPECT_EQ(sys::do_writev(kd(), ME, v, REC, 1025, 1), INVAL);
    EXPECT_EQ(sys::do_writev(kd(), ME, v, UNMAPPED, 2, 1), FAULT);
    EXPECT_EQ(stat("/v").size, 12u);
}

TEST_F(Files, OpenRefusals) {
    ASSERT_EQ(mkdir("/d"), 0u);
    u64 fd = open("/f", O_CREAT | O_RDWR);
    sys::do_close(kd(), ME, fd);
    const struct {
        const char* path;
        u64 flags, want;
    } cases[] = {
        {"/f", O_CREAT | O_EXCL | O_RDWR, EXIST}, {"/missing", O_RDONLY, NOENT},
        {"/nodir/x", O_CREAT | O_RDWR, NOENT},   {"/f/x", O_RDONLY, NOTDIR},
        {"/d", O_WRONLY, ISDIR},                 {"/f", O_RDONLY | O_DIRECTORY, NOTDIR},
        {"", O_RDONLY, NOENT},
    };
    for (const auto& c : cases) EXPECT_EQ(open(c.path, c.flags), c.want) << c.path;
    EXPECT_EQ(open("/" + std::string(300, 'n'), O_CREAT | O_RDWR), TOOLONG);
    EXPECT_EQ(open("/" + std::string(1100, 'n'), O_RDONLY), TOOLONG);
    EXPECT_EQ(sys::do_open(kd(), ME, UNMAPPED, O_RDONLY, 0), FAULT);
    EXPECT_EQ(sys::do_open(kd(), ME, sys::WINDOW_END, O_RDONLY, 0), FAULT);
    u64 d = open("/d", O_RDONLY);
    EXPECT_EQ(file::open_kind(kd(), file::fd_of(kd(), ME, d)), file::K_OFS_DIR);
    EXPECT_EQ(rd(d, 4), "err");
    // O_TRUNC empties the file; relative paths start at "/".
    u64 t = open("f", O_RDWR);
    wr(t, "abc");
    EXPECT_NE(open("/f", O_RDWR | O_TRUNC), NOENT);
    EXPECT_EQ(stat("/f").size, 0u);
}

TEST_F(Files, StatRecords) {
    u64 fd = open("/f", O_CREAT | O_RDWR);
    wr(fd, std::string(600, 'a'));
    sys::StatRec s = stat("/f");
    EXPECT_EQ(s.mode, 0100666u);
    EXPECT_EQ(s.size, 600u);
    EXPECT_EQ(s.blocks, 2u);
    EXPECT_EQ(s.blksize, 512u);
    EXPECT_EQ(s.nlink, 1u);
    EXPECT_EQ(s.dev, 1u);
    ASSERT_EQ(mkdir("/d"), 0u);
    EXPECT_EQ(stat("/d").mode, 040777u);
    ASSERT_EQ(sys::do_symlink(kd(), ME, path("/f", PATH2), path("/l")), 0u);
    EXPECT_EQ(stat("/l", false).mode, 0120777u);
    EXPECT_EQ(stat("/l", false).size, 2u);
    EXPECT_EQ(stat("/l").size, 600u);
    // The buffer is refused before the path is looked at.
    EXPECT_EQ(sys::do_stat(kd(), ME, path("/missing"), UNMAPPED), FAULT);
    EXPECT_EQ(sys::do_stat(kd(), ME, path("/missing"), REC), NOENT);
    EXPECT_EQ(sys::do_fstat(kd(), ME, 9, REC), BADF);
    ASSERT_EQ(sys::do_pipe(kd(), ME, PATH2), 0u);
    ASSERT_EQ(sys::do_fstat(kd(), ME, get32(PATH2), REC), 0u);
    sys::StatRec p{};
    std::memcpy(&p, at(REC), sizeof p);
    EXPECT_EQ(p.mode, 010666u);
    EXPECT_EQ(p.nlink, 1u);
}

TEST_F(Files, ListingRecords) {
    ASSERT_EQ(mkdir("/g"), 0u);
    sys::do_close(kd(), ME, open("/g/a", O_CREAT | O_RDWR));
    sys::do_close(kd(), ME, open("/g/bcdefgh", O_CREAT | O_RDWR));
    u64 fd = open("/g", O_RDONLY | O_DIRECTORY);
    // ".", "..", "a" take 24 bytes each, "bcdefgh" 32.
    EXPECT_EQ(sys::do_getdents(kd(), ME, fd, REC, 23), INVAL);
    EXPECT_EQ(sys::do_getdents(kd(), ME, fd, REC, 24), 24u);
    EXPECT_EQ(get(REC + 19, 2), std::string(".\0", 2));
    EXPECT_EQ(sys::do_getdents(kd(), ME, fd, REC, 1000), 80u);
    sys::DirentHead h{};
    std::memcpy(&h, at(REC + 48), sizeof h);
    EXPECT_EQ(h.reclen, 32u);
    EXPECT_EQ(h.type, 8u);
    EXPECT_EQ(get(REC + 48 + 19, 8), std::string("bcdefgh\0", 8));
    EXPECT_EQ(sys::do_getdents(kd(), ME, fd, REC, 1000), 0u);
    sys::do_lseek(kd(), ME, fd, 0, 0);
    EXPECT_EQ(sys::do_getdents(kd(), ME, fd, REC, 1000), 104u) << "a rewind lists again";
    // A removed entry leaves a hole that is skipped; d_off jumps over it.
    sys::do_unlink(kd(), ME, path("/g/a"));
    sys::do_lseek(kd(), ME, fd, 0, 0);
    EXPECT_EQ(sys::do_getdents(kd(), ME, fd, REC, 1000), 80u);
    std::memcpy(&h, at(REC + 48), sizeof h);
    EXPECT_EQ(h.off, 4u);
    EXPECT_EQ(sys::do_getdents(kd(), ME, open("/g/bcdefgh", O_RDONLY), REC, 1000), NOTDIR);
    EXPECT_EQ(sys::do_getdents(kd(), ME, 9, REC, 1000), BADF);
    EXPECT_EQ(sys::do_getdents(kd(), ME, fd, RO_PAGE, 100), FAULT);
}

TEST_F(Files, NameCalls) {
    ASSERT_EQ(mkdir("/d"), 0u);
    EXPECT_EQ(mkdir("/d"), EXIST);
    EXPECT_EQ(mkdir("/none/x"), NOENT);
    sys::do_close(kd(), ME, open("/d/f", O_CREAT | O_RDWR));
    EXPECT_EQ(sys::do_rmdir(kd(), ME, path("/d")), NOTEMPTY);
    EXPECT_EQ(sys::do_rmdir(kd(), ME, path("/d/f")), NOTDIR);
    EXPECT_EQ(sys::do_unlink(kd(), ME, path("/d")), ISDIR);
    EXPECT_EQ(sys::do_link(kd(), ME, path("/d/f"), path("/h", PATH2)), 0u);
    EXPECT_EQ(sys::do_link(kd(), ME, path("/d/f"), path("/h", PATH2)), EXIST);
    EXPECT_EQ(sys::do_rename(kd(), ME, path("/h"), path("/d/f", PATH2)), 0u) << "two names of one file: nothing to do";
    EXPECT_EQ(sys::do_rename(kd(), ME, path("/h"), path("/r", PATH2)), 0u);
    EXPECT_EQ(sys::do_unlink(kd(), ME, path("/d/f")), 0u);
    EXPECT_EQ(stat("/r").size, 0u) << "the second name keeps the file";
    EXPECT_EQ(sys::do_rmdir(kd(), ME, path("/d")), 0u);
    EXPECT_EQ(sys::do_rmdir(kd(), ME, path("/d")), NOENT);
    // readlink cuts without an error; its buffer is checked first.
    ASSERT_EQ(sys::do_symlink(kd(), ME, path("/bin/sh", PATH2), path("/l")), 0u);
    EXPECT_EQ(sys::do_symlink(kd(), ME, path("x", PATH2), path("/l")), EXIST);
    EXPECT_EQ(sys::do_readlink(kd(), ME, path("/l"), DATA, 4), 4u);
    EXPECT_EQ(get(DATA, 4), "/bin");
    EXPECT_EQ(sys::do_readlink(kd(), ME, path("/r"), DATA, 4), INVAL);
    EXPECT_EQ(sys::do_readlink(kd(), ME, path("/none"), DATA, 0), INVAL);
    // utimensat: both times, then the access time omitted.
    u64 ts[4] = {1000, 0, 2000, 0};
    std::memcpy(at(REC), ts, sizeof ts);
    ASSERT_EQ(sys::do_utimensat(kd(), ME, 0, path("/r"), REC, 0), 0u);
    u64 ctime = stat("/r").ctime;
    u64 omit[4] = {5, 0x3FFFFFFE, 3000, 0};
    std::memcpy(at(REC), omit, sizeof omit);
    ASSERT_EQ(sys::do_utimensat(kd(), ME, 0, path("/r"), REC, 0), 0u);
    sys::StatRec s = stat("/r");
    EXPECT_EQ(s.atime, 1000u);
    EXPECT_EQ(s.mtime, 3000u);
    EXPECT_EQ(s.ctime, ctime);
    // futimens: no path, the open file's own times.
    u64 fd = open("/r", O_RDONLY);
    u64 both[4] = {4000, 0, 5000, 0};
    std::memcpy(at(REC), both, sizeof both);
    ASSERT_EQ(sys::do_utimensat(kd(), ME, fd, 0, REC, 0), 0u);
    EXPECT_EQ(stat("/r").atime, 4000u);
    EXPECT_EQ(stat("/r").mtime, 5000u);
    EXPECT_EQ(sys::do_utimensat(kd(), ME, fd, 0, REC, 0x100), INVAL) << "no flag goes with a descriptor";
    EXPECT_EQ(sys::do_utimensat(kd(), ME, 0xFFFFFF9C, 0, REC, 0), FAULT) << "the working directory is no file";
    EXPECT_EQ(sys::do_utimensat(kd(), ME, 13, 0, REC, 0), BADF);
    sys::do_close(kd(), ME, fd);
    // A link named last gets a second name itself, also when it leads nowhere.
    ASSERT_EQ(sys::do_symlink(kd(), ME, path("/none", PATH2), path("/dangling")), 0u);
    EXPECT_EQ(sys::do_link(kd(), ME, path("/dangling"), path("/hard", PATH2)), 0u);
    EXPECT_EQ(fs::inode_type(kd(), fs::path_nofollow(kd(), "/hard")), fs::T_LINK);
    EXPECT_EQ(fs::inode_links(kd(), fs::path_nofollow(kd(), "/dangling")), 2u);
}

TEST_F(Files, PermissionsOfAnotherUser) {
    ASSERT_EQ(mkdir("/ro"), 0u);
    fs::set_mode(kd(), fs::path(kd(), "/ro"), 0755);
    u64 fd = open("/secret", O_CREAT | O_RDWR);
    fs::set_mode(kd(), fs::path(kd(), "/secret"), 0600);
    sys::do_close(kd(), ME, fd);
    ASSERT_EQ(mkdir("/priv"), 0u);
    fs::set_mode(kd(), fs::path(kd(), "/priv"), 0700);
    ASSERT_EQ(mkdir("/pub"), 0u);
    as_user(1000);
    EXPECT_EQ(open("/secret", O_RDONLY), ACCES);
    EXPECT_EQ(open("/ro/new", O_CREAT | O_RDWR), ACCES);
    EXPECT_EQ(open("/ro/missing", O_RDONLY), ACCES) << "a name to be made asks for write on its directory";
    EXPECT_EQ(mkdir("/ro/x"), ACCES);
    EXPECT_EQ(mkdir("/ro"), EXIST) << "an existing name is reported before the permission";
    EXPECT_EQ(sys::do_unlink(kd(), ME, path("/secret")), ACCES) << "the root directory is 0755 after format";
    EXPECT_EQ(sys::do_stat(kd(), ME, path("/priv/x"), REC), ACCES) << "no search permission on the way";
    u64 mine = open("/pub/mine", O_CREAT | O_RDWR);
    ASSERT_LT(mine, 16u);
    EXPECT_EQ(stat("/pub/mine").uid, 1000u) << "a new file belongs to its maker";
    EXPECT_EQ(sys::do_unlink(kd(), ME, path("/pub/mine")), 0u);
    // futimens asks what the path form asks: another user's 0600 file is refused.
    as_user(0);
    fd = open("/secret", O_RDONLY);
    as_user(1000);
    EXPECT_EQ(sys::do_utimensat(kd(), ME, fd, 0, 0, 0), ACCES);
}

TEST_F(Files, NewFilesTakeTheModeAskedForLessTheUmask) {
    sched::tset(kd(), ME, sched::f::umask, 022);
    sys::do_close(kd(), ME, open("/secret", O_CREAT | O_RDWR, 0600));
    sys::do_close(kd(), ME, open("/shared", O_CREAT | O_RDWR, 0666));
    EXPECT_EQ(fs::inode_mode(kd(), fs::path(kd(), "/secret")) & 07777, 0600u);
    EXPECT_EQ(fs::inode_mode(kd(), fs::path(kd(), "/shared")) & 07777, 0644u);
    as_user(1000);
    EXPECT_EQ(open("/secret", O_RDONLY), ACCES);
    EXPECT_LT(open("/shared", O_RDONLY), 16u);
}

TEST_F(Files, DescriptorCopiesKeepTheirRights) {
    u64 fd = open("/f", O_CREAT | O_RDWR);
    // A copy of fd passed with the read right alone.
    u64 ro = file::fd_pass(kd(), ME, ME, fd, handle::R_READ | handle::R_SEEK, 9);
    ASSERT_EQ(ro, 9u);
    for (u64 copy : {sys::do_dup(kd(), ME, ro), sys::do_dup2(kd(), ME, ro, 12), sys::do_fcntl(kd(), ME, ro, 0, 5)}) {
        ASSERT_LT(copy, 16u);
        EXPECT_EQ(wr(copy, "x"), BADF) << copy;
    }
    EXPECT_EQ(sys::do_fcntl(kd(), ME, fd, 0, 10), 10u) << "F_DUPFD takes the lowest at or above its minimum";
    EXPECT_EQ(sys::do_fcntl(kd(), ME, fd, 0, 16), INVAL);
    EXPECT_EQ(sys::do_fcntl(kd(), ME, fd, 3, 0), u64{O_RDWR | O_CREAT});
    EXPECT_EQ(sys::do_fcntl(kd(), ME, fd, 999, 0), INVAL);
    EXPECT_EQ(sys::do_fcntl(kd(), ME, 15, 1, 0), BADF);
}

// Asynchronous open and fsync, run in line without workers: the result
// arrives in the caller's completion queue.
TEST_F(Files, AsynchronousOpenAndFsync) {
    kstate::mode_add(kd(), mode::noawork);
    u64 rec[4] = {};
    auto done = [&]() {
        EXPECT_EQ(async::reap_one(kd(), ME, rec), 1u);
        return rec[2];
    };
    ASSERT_LT(sys::aio_submit(kd(), ME, async::OP_OPEN, 0, path("/a"), O_CREAT | O_RDWR, 7), u64{1} << 40);
    u64 fd = done();
    EXPECT_EQ(rec[1], 7u);
    ASSERT_LT(fd, 16u);
    EXPECT_EQ(file::open_kind(kd(), file::fd_of(kd(), ME, fd)), file::K_OFS_FILE);
    EXPECT_NE(fs::path(kd(), "/a"), 0u);
    sys::aio_submit(kd(), ME, async::OP_OPEN, 0, path("/missing"), O_RDONLY, 8);
    EXPECT_EQ(done(), NOENT);
    EXPECT_EQ(sys::aio_submit(kd(), ME, async::OP_OPEN, 0, path("/" + std::string(200, 'x')), O_RDONLY, 9), TOOLONG);
    EXPECT_EQ(sys::aio_submit(kd(), ME, async::OP_OPEN, 0, UNMAPPED, O_RDONLY, 9), FAULT);
    sys::aio_submit(kd(), ME, async::OP_FSYNC, fd, 0, 0, 10);
    EXPECT_EQ(done(), 0u);
    ASSERT_EQ(sys::do_pipe(kd(), ME, REC), 0u);
    sys::aio_submit(kd(), ME, async::OP_FSYNC, get32(REC), 0, 0, 11);
    EXPECT_EQ(done(), INVAL) << "a pipe has nothing to flush";
}

// ---- Record locks between two processes ------------------------------------------------

class Locks : public Files {
   public:
    void SetUp() override {
        Files::SetUp();
        fd = open("/f", O_CREAT | O_RDWR);
        ASSERT_LT(fd, 16u);
        // The second process shares the open file, as after a fork.
        u64 of = file::fd_of(kd(), ME, fd);
        file::open_ref(kd(), of);
        ASSERT_TRUE(file::fd_set(kd(), OTHER, fd, of));
    }
    // A flock record at REC in the task's memory (both tasks' calls read it
    // through the task under test's space: OTHER shares its tables here).
    u64 lock(u64 task, u64 cmd, u64 type, i64 start, i64 len, u64 whence = 0) {
        struct flock fl{};
        fl.l_type = static_cast<short>(type);
        fl.l_whence = static_cast<short>(whence);
        fl.l_start = start;
        fl.l_len = len;
        std::memcpy(at(REC), &fl, sizeof fl);
        return sys::do_fcntl(kd(), task, fd, cmd, REC);
    }
    struct flock answer() {
        struct flock fl{};
        std::memcpy(&fl, at(REC), sizeof fl);
        return fl;
    }
    u64 fd = 0;
};

TEST_F(Locks, ConflictsTestsAndReplacement) {
    sched::tset(kd(), OTHER, f::page_root, space.root);
    ASSERT_EQ(lock(ME, F_SETLK, F_WRLCK, 0, 100), 0u);
    EXPECT_EQ(lock(OTHER, F_SETLK, F_RDLCK, 50, 11), AGAIN);
    EXPECT_EQ(lock(OTHER, F_SETLKW, F_RDLCK, 50, 11), AGAIN) << "never waits";
    ASSERT_EQ(lock(OTHER, F_GETLK, F_RDLCK, 50, 11), 0u);
    struct flock a = answer();
    EXPECT_EQ(a.l_type, F_WRLCK);
    EXPECT_EQ(a.l_start, 0);
    EXPECT_EQ(a.l_len, 100);
    EXPECT_EQ(static_cast<u64>(a.l_pid), PID);
    // The owner's read lock on 50-60 replaces its whole 0-99 entry.
    ASSERT_EQ(lock(ME, F_SETLK, F_RDLCK, 50, 11), 0u);
    EXPECT_EQ(lock(OTHER, F_SETLK, F_WRLCK, 0, 10), 0u);
    EXPECT_EQ(lock(OTHER, F_SETLK, F_RDLCK, 55, 1), 0u) << "read locks share";
    EXPECT_EQ(lock(ME, F_SETLK, F_WRLCK, 55, 1), AGAIN);
    // Length 0 reaches to the end of the file however far it grows.
    ASSERT_EQ(lock(ME, F_SETLK, F_WRLCK, 1000, 0), 0u);
    ASSERT_EQ(lock(OTHER, F_GETLK, F_RDLCK, 1 << 30, 1), 0u);
    EXPECT_EQ(answer().l_len, 0);
    const struct {
        u64 type;
        i64 start, len;
        u64 whence, want;
    } bad[] = {{7, 0, 1, 0, INVAL}, {F_WRLCK, 0, 1, 2, INVAL}, {F_WRLCK, -1, 1, 0, INVAL},
               {F_WRLCK, 0, -5, 0, INVAL}, {F_WRLCK, INT64_MAX, 10, 0, err(errno_::eoverflow)}};
    for (const auto& b : bad) EXPECT_EQ(lock(ME, F_SETLK, b.type, b.start, b.len, b.whence), b.want) << b.start;
    EXPECT_EQ(sys::do_fcntl(kd(), ME, fd, F_SETLK, UNMAPPED), FAULT);
}

TEST_F(Locks, TheDescriptorMustBeOpenForTheAccessTheLockGuards) {
    const u64 rd = open("/f", O_RDONLY), wr = open("/f", O_WRONLY);
    ASSERT_LT(rd, 16u);
    ASSERT_LT(wr, 16u);
    const struct {
        u64 fd, cmd, type, want;
    } rows[] = {{rd, F_SETLK, F_WRLCK, BADF},  {rd, F_SETLKW, F_WRLCK, BADF}, {wr, F_SETLK, F_RDLCK, BADF},
                {wr, F_SETLKW, F_RDLCK, BADF}, {rd, F_SETLK, F_RDLCK, 0},      {wr, F_SETLK, F_WRLCK, 0},
                {rd, F_SETLK, F_UNLCK, 0},     {rd, F_GETLK, F_WRLCK, 0},      {fd, F_SETLK, F_WRLCK, 0},
                {fd, F_SETLK, F_RDLCK, 0}};
    i64 start = 0;
    for (const auto& r : rows) {
        struct flock fl{};
        fl.l_type = static_cast<short>(r.type);
        fl.l_start = start;
        fl.l_len = 1;
        std::memcpy(at(REC), &fl, sizeof fl);
        EXPECT_EQ(sys::do_fcntl(kd(), ME, r.fd, r.cmd, REC), r.want) << "fd " << r.fd << " type " << r.type;
        start += 10;
    }
    u64 held = 0;
    for (u64 i = 0; i < sys::LOCKS; ++i) held += sys::lock_at(kd(), i).object != 0 ? 1 : 0;
    EXPECT_EQ(held, 4u) << "the refused requests stored nothing";
}

TEST_F(Locks, PerProcessLimitTableFullAndDroppedWithTheProcess) {
    sched::tset(kd(), OTHER, f::page_root, space.root);
    const u64 own = sched::tget(kd(), ME, f::tgid);
    for (i64 i = 0; i < 16; ++i) ASSERT_EQ(lock(ME, F_SETLK, F_RDLCK, i * 10, 5), 0u) << i;
    EXPECT_EQ(lock(ME, F_SETLK, F_RDLCK, 5000, 5), err(37)) << "ENOLCK past the process's share";
    EXPECT_EQ(lock(ME, F_SETLK, F_WRLCK, 0, 5), 0u) << "replacing an own entry takes no new one";
    EXPECT_EQ(lock(OTHER, F_SETLK, F_RDLCK, 5000, 5), 0u) << "another process has its own share";
    EXPECT_EQ(lock(OTHER, F_SETLK, F_UNLCK, 5000, 5), 0u);
    // Three more processes fill the shared table; then even a fresh one is refused.
    for (u64 g = 0; g < 3; ++g) {
        sched::tset(kd(), ME, f::tgid, 900 + g);
        for (i64 i = 0; i < 16; ++i) ASSERT_EQ(lock(ME, F_SETLK, F_RDLCK, 10000 + i * 10, 5), 0u) << g << " " << i;
    }
    sched::tset(kd(), ME, f::tgid, 903);
    EXPECT_EQ(lock(ME, F_SETLK, F_RDLCK, 20000, 5), err(37)) << "ENOLCK: the table is full";
    sched::tset(kd(), ME, f::tgid, own);
    EXPECT_EQ(lock(OTHER, F_SETLK, F_WRLCK, 0, 1), AGAIN);
    sys::do_close(kd(), ME, fd);
    EXPECT_EQ(lock(OTHER, F_SETLK, F_WRLCK, 0, 1), AGAIN) << "closing does not drop locks";
    // Another task of the same process keeps them alive.
    process(KTASK, KTASK_PID, sched::READY);
    sched::tset(kd(), KTASK, f::tgid, PID);
    sys::release_locks(kd(), ME, release::END);
    EXPECT_EQ(lock(OTHER, F_SETLK, F_WRLCK, 0, 1), AGAIN);
    sched::tset(kd(), KTASK, f::state, sched::ZOMBIE);
    sys::release_locks(kd(), ME, release::END);
    EXPECT_EQ(lock(OTHER, F_SETLK, F_WRLCK, 0, 1), 0u) << "the last task of the process took them along";
}

}  // namespace
