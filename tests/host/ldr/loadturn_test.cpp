// A long load and the loader's lock: a program whose segment spans many
// pages loads with interrupts on and lets a ready task run between its
// pages; the lock is taken in the order of arrival, a task that gave it
// back comes behind the ones already waiting, and a task that ends holding
// it gives it to the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/fake/two_cpus.hpp"
#include "tests/host/ldr/elf_image.hpp"
#include "tests/host/sys/spawn_world.hpp"

namespace {

using namespace spawn_world;

constexpr u64 RIVAL = 5, IDLE = 31;
constexpr u64 PAGES = 32;

class LoadTurn : public OfsWorld {
   protected:
    void SetUp() override {
        OfsWorld::SetUp();
        fs::set_mode(kd(), fs::create_path(kd(), "/bin", fs::T_DIR), 0755);
        fslock::init(kd());
        sleepers(IDLE, 3);
    }

    // One executable segment of PAGES pages, all of it from the file.
    void big(const char* path) {
        std::vector<u8> img(0x1000 + PAGES * 4096, 0);
        elf_image::header(img, 2, elf_image::TEXT, 1);
        elf_image::ph(img, 0, 1, 5, 0x1000, elf_image::TEXT, PAGES * 4096, PAGES * 4096);
        for (u64 p = 0; p < PAGES; ++p) img[0x1000 + p * 4096] = static_cast<u8>(0x40 + p);
        u64 ino = fs::create_path(kd(), path, fs::T_FILE);
        ASSERT_NE(ino, 0u);
        ASSERT_EQ(fs::write_at(kd(), ino, 0, reinterpret_cast<u64>(img.data()), img.size()), img.size());
        fs::set_mode(kd(), ino, 0755);
    }
    u64 build(const char* path) {
        elf::Hold hold(kd());
        u64 area = elf::arg_area(kd());
        std::memcpy(reinterpret_cast<void*>(area), "p", 2);
        return elf::build(kd(), reinterpret_cast<u64>(path), area, 1, 2);
    }
};

// The load of a program the size its writer chose keeps no interrupts off
// for longer than a page's work, and a ready task runs meanwhile.
TEST_F(LoadTurn, ABigSegmentLoadsWithInterruptsOnAndGivesWayBetweenPages) {
    big("/bin/big");
    rival(RIVAL, sched::READY);
    u64 ran = 0;
    sws.hook = [&](u64) {
        ++ran;
        tset(kd(), RIVAL, f::state, sched::READY);
    };
    fake::m().irq = true;
    fake::m().off_words = fake::m().off_words_max = 0;
    u64 s = build("/bin/big");
    sws.hook = nullptr;
    tset(kd(), RIVAL, f::state, sched::FREE);
    ASSERT_NE(s, 0u) << elf::reason(kd());
    EXPECT_TRUE(fake::m().irq);
    EXPECT_LE(fake::m().off_words_max, 2 * 512u) << "words written in one stretch with interrupts off";
    EXPECT_GE(ran, PAGES - 1) << "the ready task ran between the pages";
    for (u64 p = 0; p < PAGES; ++p)
        EXPECT_EQ(*reinterpret_cast<const u8*>(proc::translate(kd(), s, elf_image::TEXT + p * 4096)), 0x40 + p);
    proc::discard(kd(), s);
}

// The lock waiters on three CPUs: task 3 holds it on CPU 1, tasks 5 and 6
// come on CPUs 0 and 2, one after the other.
class LoadTurns : public LoadTurn {
   protected:
    void SetUp() override {
        LoadTurn::SetUp();
        // A calibrated clock that stands still: waiters spin, and never reach
        // the sleep that needs a scheduler the host does not have.
        kstate::set(kd(), layout::TSC_KHZ, 1000000);
        fake::m().cycle_step = 0;
        for (u64 s : {3u, 5u, 6u}) {
            tset(kd(), s, f::kind, sched::KIND_PROCESS);
            tset(kd(), s, f::state, sched::RUNNING);
            tset(kd(), s, f::pid, 100 + s);
        }
        fake::m().on_pause = [this] { rounds[fake::apic_id_here].fetch_add(1); };
    }
    void TearDown() override {
        fake::m().on_pause = nullptr;
        LoadTurn::TearDown();
    }
    // The CPU spins: a task there waits.
    bool spins(u64 c) {
        u64 since = rounds[c].load();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rounds[c].load() < since + 2)
            if (std::chrono::steady_clock::now() > end) return false;
        return true;
    }
    // Task `slot` on CPU c takes the lock, notes its turn and gives it back.
    std::thread waiter(u64 c, u64 slot) {
        cpu::set(kd(), c, cpu::CURRENT, slot);
        return std::thread([this, c, slot] {
            fake::apic_id_here = static_cast<u32>(c);
            elf::Hold hold(kd());
            std::lock_guard<std::mutex> g(m);
            order.push_back(slot);
        });
    }
    bool got(u64 n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(m);
                if (order.size() >= n) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::yield();
        }
    }
    std::atomic<u64> rounds[3] = {};
    std::mutex m;
    std::vector<u64> order;
};

TEST_F(LoadTurns, WaitersGoInByTheirTurnsAndAGiverComesBackBehindThem) {
    fake::TwoCpus cpus(kd());
    cpu::set(kd(), 2, cpu::APIC_ID, 2);
    kstate::set(kd(), layout::CPU_COUNT, 3);
    cpu::set(kd(), 1, cpu::CURRENT, 3);
    std::thread a, b;
    {
        elf::Hold hold(kd());
        a = waiter(0, 5);
        ASSERT_TRUE(spins(0));
        b = waiter(2, 6);
        ASSERT_TRUE(spins(2));
        // Task 3 gives the lock back (below) and comes again at once.
    }
    {
        elf::Hold again(kd());
        std::lock_guard<std::mutex> g(m);
        order.push_back(3);
    }
    a.join();
    b.join();
    EXPECT_EQ(order, (std::vector<u64>{5, 6, 3}));
}

TEST_F(LoadTurns, ATaskThatEndsHoldingTheLockGivesItToTheNext) {
    fake::TwoCpus cpus(kd());
    cpu::set(kd(), 2, cpu::APIC_ID, 2);
    kstate::set(kd(), layout::CPU_COUNT, 3);
    cpu::set(kd(), 1, cpu::CURRENT, 3);
    // Task 3 ends inside its hold: its own give-back never runs.
    alignas(elf::Hold) unsigned char place[sizeof(elf::Hold)];
    auto* held = new (place) elf::Hold(kd());
    std::thread a = waiter(0, 5);
    ASSERT_TRUE(spins(0));
    release::run(kd(), 3, release::END);
    bool in = got(1);
    EXPECT_TRUE(in) << "the waiter never got the lock of the ended task";
    if (!in) held->~Hold();  // lets the waiter finish
    a.join();
    // Nobody holds it now: the next task takes it at once.
    cpu::set(kd(), 1, cpu::CURRENT, 6);
    elf::Hold next(kd());
    EXPECT_EQ(order, (std::vector<u64>{5}));
}

}  // namespace
