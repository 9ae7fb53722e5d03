// The task part of the hibernation image on a fake ATA disk: two processes
// saved with their kernel stacks and pages, their slots emptied as a fresh
// boot finds them, then rebuilt; and the parts the rebuild must refuse
// before it touches anything (damaged blocks, another kernel build, a stack
// or page address no saved task may name, frames in use, the word "nowach").
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/hib.hpp"
#include "kernel/pwr/hibfmt.hpp"
#include "kernel/pwr/hibkey.hpp"
#include "kernel/pwr/hibtask.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "lib/crypto/blake2b.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/ata_fake.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using namespace hibfmt;
namespace tf = sched::f;

constexpr u64 DEV = 1, START = 100, DISK_BLOCKS = 4096;
constexpr u64 MARK = 0x5741434855534552ull;
constexpr u64 SERIAL = 9;

struct Saved {
    u64 slot, pid, state, low, sp;
    std::vector<u64> frames;
};

class HibTask : public ::testing::Test {
protected:
    fake::Arena arena{48 * 1024 * 1024};
    fake::Kdata k;
    Kd kd = k.kd();
    u8 buf[BLOCK] = {};
    std::vector<Saved> saved;

    void SetUp() override {
        fake::reset();
        serial::state_reset();
        sched::state_reset();
        fake::m().kdata = kd;
        fake::boot_memory(arena, kd);
        kstate::set(kd, layout::KERNEL_END, arena.at(fake::BootLayout::KERNEL_END));
        sched::init(kd);
        file::init(kd);
        kstate::set(kd, layout::SCHED_WORDS, 8);  // high-water mark
        cpu::set(kd, 0, cpu::CURRENT, 0);
        fake::ata_disk(0, DISK_BLOCKS);
        blk::probe_ata0(kd);
        // The machine's secret and counter as the key file gave them.
        for (u64 i = 0; i < KEY_LEN; ++i) kstate::set8(kd + layout::HIB_KEY + i, static_cast<u8>(0x31 * i + 7));
        kstate::set(kd + layout::HIB_KEY, 0x20, SERIAL);
        make(3, 40, sched::SLEEPING);
        make(5, 41, sched::STOPPED);
        ASSERT_EQ(wach::save_tasks(kd, DEV, START, b()), 1u);
        ASSERT_EQ(wach::tasks_in_image(kd), 2u);
        forget();
    }

    u64 b() { return reinterpret_cast<u64>(buf); }
    // The drive's read-ahead must not hide what a test changed on the disk.
    u64 restore(u64 serial_no = SERIAL) {
        blk::cache_invalidate(kd);
        return wach::restore_tasks(kd, DEV, START, b(), serial_no);
    }
    std::vector<u8>& disk() { return fake::ata().drive[0].disk; }

    // A process as the kernel leaves one it switched out: its own space with
    // the survivor's record in the data page, a kernel stack with a pattern.
    void make(u64 slot, u64 pid, u64 state) {
        sched::tset(kd, slot, tf::kind, sched::KIND_PROCESS);
        sched::tset(kd, slot, tf::state, state);
        sched::tset(kd, slot, tf::pid, pid);
        sched::tset(kd, slot, tf::prio, 2);
        sched::tset(kd, slot, tf::uid, 1000);
        sched::tset(kd, slot, tf::gid, 100);
        u64 root = proc::space_build(kd, slot);
        ASSERT_NE(root, 0u);
        sched::tset(kd, slot, tf::page_root, root);
        u64 run = mem::frame_run(kd, KSTACK_FRAMES);
        ASSERT_NE(run, 0u);
        u64 low = run + 4096;
        for (u64 a = run; a < low + KSTACK_BYTES; a += 8) kstate::set(a, 0, a ^ (pid << 48));
        sched::tset(kd, slot, tf::stack_low, low);
        sched::tset(kd, slot, tf::stack_top, low + KSTACK_BYTES);
        sched::tset(kd, slot, tf::saved_sp, low + KSTACK_BYTES - 0x90);
        u64 page = proc::translate(kd, slot, proc::WINDOW_LOW);
        ASSERT_NE(page, 0u);
        kstate::set(page, 0, MARK);
        kstate::set(page, 8, pid * 1000);
        Saved s{slot, pid, state, low, low + KSTACK_BYTES - 0x90, {}};
        for (u64 i = 0; i < proc::frame_count(kd, slot); ++i) s.frames.push_back(proc::frame_at(kd, slot, i));
        saved.push_back(s);
    }

    // What the next boot finds: empty slots, the stacks' frames free, the
    // user frames back in place and reserved by the image restore.
    void forget() {
        u64 n = 0;
        for (const Saved& s : saved) {
            for (u64 off = 0; off < tf::RECORD; off += 8) sched::tset(kd, s.slot, off, 0);
            mem::frame_free_run(kd, s.low - 4096, KSTACK_FRAMES);
            for (u64 a = s.low - 4096; a < s.low + KSTACK_BYTES; a += 8) kstate::set(a, 0, 0);
            for (u64 f : s.frames) kstate::set(kd + layout::HIB_FRAME_LIST, 8 * n++, f);
        }
        schlaf::s(kd, schlaf::f::frames_restored, n);
        sched::next_pid_set(kd, 7);
    }

    u64 hdr(u64 off) {
        u64 v = 0;
        std::memcpy(&v, disk().data() + START * BLOCK + off, 8);
        return v;
    }
    void set_hdr(u64 off, u64 v) { std::memcpy(disk().data() + START * BLOCK + off, &v, 8); }
    u8* block(u64 n) { return disk().data() + n * BLOCK; }

    // CRC and seal made again over the part as it now stands on the disk, as
    // only a writer holding the machine's secret could.
    void reseal() {
        u64 t = hdr(ph::tasks), p = hdr(ph::pages);
        u64 total = ceil_div(t * TASK_RECORD, BLOCK) + ceil_div(p * PAGE_ENTRY, BLOCK) + t * KSTACK_FRAMES * 8;
        u32 crc = 0xFFFFFFFFu;
        blake2b_state st;
        seal_start(&st, hibkey::secret(kd));
        for (u64 i = 0; i < total; ++i) {
            const u8* q = block(START + 1 + i);
            for (u64 j = 0; j < BLOCK; ++j) {
                crc ^= q[j];
                for (int r = 0; r < 8; ++r) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
            }
            seal_feed(&st, q);
        }
        set_hdr(ph::crc, ~crc);
        seal_header(&st, block(START), ph::seal);
        seal_end(&st, block(START) + ph::seal);
    }

    u64 rec_at(u64 t, u64 off) {
        u64 v = 0;
        std::memcpy(&v, block(START + 1) + t * TASK_RECORD + off, 8);
        return v;
    }
    void set_rec(u64 t, u64 off, u64 v) { std::memcpy(block(START + 1) + t * TASK_RECORD + off, &v, 8); }

    u64 live_processes() {
        u64 n = 0;
        for (u64 s = 0; s < sched::SLOTS; ++s)
            if (sched::tget(kd, s, tf::state) != sched::FREE && sched::tget(kd, s, tf::kind) == sched::KIND_PROCESS) ++n;
        return n;
    }

    void expect_refused(u64 why, u64 serial_no = SERIAL) {
        u64 free_before = mem::frames_free(kd);
        EXPECT_EQ(restore(serial_no), 0u);
        EXPECT_EQ(wach::g(kd, wach::o::why), why);
        EXPECT_EQ(live_processes(), 0u);
        EXPECT_EQ(mem::frames_free(kd), free_before);
        EXPECT_EQ(wach::tasks_back(kd), 0u);
    }
};

TEST_F(HibTask, PartOnDiskAsWritten) {
    EXPECT_EQ(hdr(ph::magic), PART_MAGIC);
    EXPECT_EQ(hdr(ph::tasks), 2u);
    EXPECT_EQ(hdr(ph::pages), saved[0].frames.size() + saved[1].frames.size());
    EXPECT_EQ(hdr(ph::kframes), 34u);
    EXPECT_EQ(rec_at(0, tr::magic), TASK_MAGIC);
    EXPECT_EQ(rec_at(0, tr::pid), 40u);
    EXPECT_EQ(rec_at(1, tr::pid), 41u);
    EXPECT_EQ(rec_at(1, tr::first), saved[0].frames.size());
    EXPECT_EQ(rec_at(0, tr::uid), 1000u);
}

TEST_F(HibTask, RebuildsBothWithTheirStacksPagesAndPids) {
    ASSERT_EQ(restore(), 1u) << wach::g(kd, wach::o::why);
    EXPECT_EQ(wach::tasks_back(kd), 2u);
    EXPECT_EQ(wach::g(kd, wach::o::krestored), 34u);
    for (const Saved& s : saved) {
        u64 slot = sched::find_pid(kd, s.pid);
        ASSERT_LT(slot, sched::SLOTS) << s.pid;
        // A sleeper comes back ready, a stopped process stopped.
        EXPECT_EQ(sched::tget(kd, slot, tf::state), s.state == sched::SLEEPING ? sched::READY : sched::STOPPED);
        EXPECT_EQ(sched::tget(kd, slot, tf::saved_sp), s.sp);
        EXPECT_EQ(sched::tget(kd, slot, tf::uid), 1000u);
        EXPECT_EQ(sched::tget(kd, slot, tf::euid), 1000u);
        EXPECT_EQ(sched::tget(kd, slot, tf::parent_slot), 0u);
        for (u64 a = s.low - 4096; a < s.low + KSTACK_BYTES; a += 8) {
            ASSERT_EQ(kstate::get(a, 0), a ^ (s.pid << 48)) << std::hex << a;
        }
        u64 page = proc::translate(kd, slot, proc::WINDOW_LOW);
        ASSERT_NE(page, 0u);
        EXPECT_EQ(kstate::get(page, 0), MARK);
        EXPECT_EQ(kstate::get(page, 8), s.pid * 1000);
        EXPECT_EQ(proc::frame_count(kd, slot), s.frames.size());
    }
    // The next process gets a pid above every restored one.
    EXPECT_GE(sched::next_pid(kd), 42u);
    // The slots are taken now: a second rebuild finds the first one used.
    EXPECT_EQ(restore(), 0u);
    EXPECT_EQ(wach::g(kd, wach::o::why), TASK_SLOT);
    EXPECT_EQ(wach::g(kd, wach::o::taken_pid), 40u);
}

TEST_F(HibTask, DamagedBlocksAreRefusedBeforeAnything) {
    const u64 t = 2, p = hdr(ph::pages);
    const u64 r = ceil_div(t * TASK_RECORD, BLOCK), l = ceil_div(p * PAGE_ENTRY, BLOCK);
    for (u64 at : {START + 1, START + 1 + r, START + 1 + r + l + 5, START + 1 + r + l + 2 * 136 - 1}) {
        block(at)[17] ^= 0x01;
        expect_refused(TASK_BAD);
        block(at)[17] ^= 0x01;
    }
    // A header byte outside the CRC's blocks breaks the seal.
    set_hdr(ph::tick, hdr(ph::tick) + 1);
    expect_refused(TASK_BAD);
}

TEST_F(HibTask, AnotherKernelBuildIsRefused) {
    block(START)[ph::tag + 3] ^= 0x20;
    reseal();
    expect_refused(TASK_BAD);
    // The same part sealed with this build's tag is taken.
    block(START)[ph::tag + 3] ^= 0x20;
    reseal();
    EXPECT_EQ(restore(), 1u);
}

TEST_F(HibTask, AnotherImageNumberOrSecretIsRefused) {
    EXPECT_EQ(hdr(ph::serial), SERIAL);
    // The part of an earlier image beside this one, or of a later one.
    expect_refused(TASK_BAD, SERIAL - 1);
    expect_refused(TASK_BAD, SERIAL + 1);
    // Another machine's secret: the seal no longer holds.
    u8 first = kstate::get8(kd + layout::HIB_KEY);
    kstate::set8(kd + layout::HIB_KEY, static_cast<u8>(first ^ 1));
    expect_refused(TASK_BAD);
    kstate::set8(kd + layout::HIB_KEY, first);
    EXPECT_EQ(restore(), 1u);
}

TEST_F(HibTask, EachTaskBackInItsOwnSlotOrNone) {
    EXPECT_EQ(rec_at(0, tr::slot), 3u);
    EXPECT_EQ(rec_at(1, tr::slot), 5u);
    // The second task's slot is taken in this boot: nothing is rebuilt, not
    // even the first, whose slot is free.
    sched::tset(kd, 5, tf::kind, sched::KIND_WORKER);
    sched::tset(kd, 5, tf::state, sched::READY);
    expect_refused(TASK_SLOT);
    EXPECT_EQ(sched::tget(kd, 3, tf::state), sched::FREE);
    sched::tset(kd, 5, tf::state, sched::FREE);
    // Lower slots free than the tasks had: each still takes its own.
    ASSERT_EQ(restore(), 1u);
    EXPECT_EQ(sched::tget(kd, 3, tf::pid), 40u);
    EXPECT_EQ(sched::tget(kd, 5, tf::pid), 41u);
    EXPECT_EQ(sched::tget(kd, 1, tf::state), sched::FREE);
}

TEST_F(HibTask, SealedButImplausibleRecordsAreRefused) {
    struct Row {
        u64 task, off, value;
    } rows[] = {
        {1, tr::low, 0x8000},                                         // guard page inside the kernel
        {1, tr::sp, 0},                                               // stack pointer outside the stack
        {0, tr::top, 0},                                              // not a 64 KiB stack
        {1, tr::kind, sched::KIND_WORKER},                            // not a ring-3 process
        {1, tr::npages, 449},                                         // past the page list
        {1, tr::magic, 0},
        {1, tr::slot, 0},                                             // the boot task's slot
        {1, tr::slot, sched::SLOTS},                                  // past the table
        {1, tr::slot, 3},                                             // the other task's slot
        {1, tr::pid, 40},                                             // the other task's pid
    };
    for (const Row& row : rows) {
        u64 old = rec_at(row.task, row.off);
        set_rec(row.task, row.off, row.value);
        reseal();
        expect_refused(TASK_BAD);
        set_rec(row.task, row.off, old);
    }
    // A page entry naming a frame the image did not bring back: kernel memory.
    u64 e = START + 1 + ceil_div(2 * TASK_RECORD, BLOCK);
    u64 old = 0;
    std::memcpy(&old, block(e) + 8, 8);
    u64 kernel_frame = kstate::get(kd, layout::PAGE_ROOT);
    std::memcpy(block(e) + 8, &kernel_frame, 8);
    reseal();
    expect_refused(TASK_BAD);
    std::memcpy(block(e) + 8, &old, 8);
    reseal();
    EXPECT_EQ(restore(), 1u) << wach::g(kd, wach::o::why);
}

TEST_F(HibTask, HeaderLimitsAndTheWordNowach) {
    set_hdr(ph::tasks, 9);
    expect_refused(TASK_BAD);
    set_hdr(ph::tasks, 2);
    set_hdr(ph::pages, 449);
    expect_refused(TASK_BAD);
    set_hdr(ph::pages, saved[0].frames.size() + saved[1].frames.size());
    kstate::mode_add(kd, mode::nowach);
    expect_refused(TASK_OFF);
}

TEST_F(HibTask, StackFramesInUseStopEveryTaskBeforeAnyIsBuilt) {
    // One frame of the second task's stack is the fresh kernel's now.
    u64 taken = saved[1].low - 4096 + 5 * 4096;
    ASSERT_EQ(mem::reserve_frame(kd, taken), 1u);
    kstate::set(taken, 0, 0x1234);
    expect_refused(TASK_TAKEN);
    EXPECT_EQ(wach::g(kd, wach::o::taken_pid), 41u);
    EXPECT_EQ(kstate::get(taken, 0), 0x1234u);
    // No frame of either stack stayed reserved by the refusal.
    for (const Saved& s : saved)
        for (u64 f = 0; f < KSTACK_FRAMES; ++f) {
            u64 a = s.low - 4096 + f * 4096;
            if (a != taken) EXPECT_EQ(mem::reserve_frame(kd, a), 1u) << s.pid << " " << f;
        }
}

// A pid a task of this boot already holds (a zombie's too) is not given
// to a rebuilt task: nothing is rebuilt, and the pid is named.
TEST_F(HibTask, ASavedPidThatLivesAgainStopsEveryTask) {
    for (u64 state : {sched::READY, sched::ZOMBIE}) {
        sched::tset(kd, 9, tf::kind, sched::KIND_PROCESS);
        sched::tset(kd, 9, tf::state, state);
        sched::tset(kd, 9, tf::pid, 41);
        u64 free_before = mem::frames_free(kd);
        EXPECT_EQ(restore(), 0u);
        EXPECT_EQ(wach::g(kd, wach::o::why), TASK_PID);
        EXPECT_EQ(wach::g(kd, wach::o::taken_pid), 41u);
        EXPECT_EQ(sched::tget(kd, 3, tf::state), sched::FREE);
        EXPECT_EQ(sched::tget(kd, 5, tf::state), sched::FREE);
        EXPECT_EQ(mem::frames_free(kd), free_before);
        EXPECT_EQ(wach::tasks_back(kd), 0u);
    }
    sched::tset(kd, 9, tf::state, sched::FREE);
    ASSERT_EQ(restore(), 1u) << wach::g(kd, wach::o::why);
    EXPECT_EQ(sched::find_pid(kd, 41), 5u);
}

// A task with an end of a pipe, a terminal or a socket is not saved: those
// tables are built afresh at the next boot. A plain file does not stop it.
TEST_F(HibTask, TasksHoldingPipeTerminalOrSocketEndsAreNotSaved) {
    make(7, 50, sched::SLEEPING);
    ASSERT_TRUE(wach::saveable(kd, 7));
    struct Row {
        u64 kind;
        bool saved;
    } rows[] = {{file::K_PIPE_R, false}, {file::K_PIPE_W, false}, {file::K_TTY, false},
                {file::K_SOCKET, false}, {file::K_UNIX, false},   {file::K_OFS_FILE, true}};
    for (const Row& r : rows) {
        u64 of = file::open_alloc(kd, r.kind, 0, 0);
        ASSERT_LT(of, file::NONE);
        ASSERT_TRUE(file::fd_set(kd, 7, 4, of));
        EXPECT_EQ(wach::saveable(kd, 7), r.saved) << r.kind;
        EXPECT_EQ(wach::collect(kd), r.saved ? 1u : 0u) << r.kind;
        file::fd_free(kd, 7, 4);
    }
    EXPECT_TRUE(wach::saveable(kd, 7));
}

}  // namespace
