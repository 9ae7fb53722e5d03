// The hold meter's bookkeeping: the longest stretch with interrupts off and
// the longest hold of a CPU another task waited for, each per CPU with the
// tag of what began it; nested disables, switches and ticks that see nobody
// waiting.
#include <gtest/gtest.h>

#include <string>

#include "kernel/arch/cpu.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/meter.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/fslock.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

using meter::Cpu;
using meter::HOLD;
using meter::OFF;

constexpr u64 A = meter::TAG_CALL | 9, B = meter::TAG_CALL | 11, C = meter::TAG_TRAP | 0x20;
constexpr u64 LNG = 50;

struct Step {
    enum What { off_, on_, tick_, switch_ } what;
    u64 at;
    bool flag;  // off/on: interrupts were on before; tick: another task waits
    u64 tag;
};

Cpu run(std::initializer_list<Step> steps) {
    Cpu c{};
    for (const Step& s : steps) {
        switch (s.what) {
            case Step::off_: meter::off(c, s.at, s.flag, s.tag); break;
            case Step::on_: meter::on(c, s.at, s.flag, LNG); break;
            case Step::tick_: meter::tick(c, s.at, s.flag, s.tag, LNG); break;
            case Step::switch_: meter::switched(c, s.at, s.tag, LNG); break;
        }
    }
    return c;
}

struct Case {
    const char* why;
    std::initializer_list<Step> steps;
    u64 off_most, off_tag, hold_most, hold_tag;
};

TEST(Meter, KeepsTheLongestOfEachSortWithTheTagThatBeganIt) {
    const Case cases[] = {
        {"the longer of two stretches, with its own tag",
         {{Step::off_, 100, true, A}, {Step::on_, 130, false, 0}, {Step::off_, 200, true, B}, {Step::on_, 290, false, 0},
          {Step::off_, 300, true, A}, {Step::on_, 310, false, 0}},
         90, B, 0, 0},
        {"a nested disable keeps the outer start and tag; only the outer enable ends it",
         {{Step::off_, 100, true, A}, {Step::off_, 150, false, C}, {Step::off_, 160, false, B}, {Step::on_, 400, false, 0}},
         300, A, 0, 0},
        {"a stretch whose end went unseen (interrupts were on again) starts anew",
         {{Step::off_, 100, true, A}, {Step::off_, 1000, true, B}, {Step::on_, 1040, false, 0}},
         40, B, 0, 0},
        {"an enable while already on ends nothing",
         {{Step::off_, 100, true, A}, {Step::on_, 120, false, 0}, {Step::on_, 900, true, 0}},
         20, A, 0, 0},
        {"a switch with interrupts off ends the old task's part; the new one goes on under its tag",
         {{Step::off_, 100, true, A}, {Step::switch_, 300, false, B}, {Step::on_, 700, false, 0}},
         400, B, 0, 0},
        {"a switch ends a hold: from the first tick that saw a task waiting",
         {{Step::tick_, 100, false, A}, {Step::tick_, 200, true, A}, {Step::tick_, 300, true, B},
          {Step::switch_, 350, false, C}},
         0, 0, 150, A},
        {"ticks that see nobody waiting hold nothing, however long the task runs",
         {{Step::tick_, 100, false, A}, {Step::tick_, 5000, false, A}, {Step::switch_, 9000, false, B}},
         0, 0, 0, 0},
        {"a hold ends where a task was last seen waiting once nobody waits",
         {{Step::tick_, 100, true, A}, {Step::tick_, 180, true, A}, {Step::tick_, 900, false, A},
          {Step::switch_, 2000, false, B}},
         0, 0, 80, A},
        {"after a switch a new hold starts at the next tick that sees a task waiting",
         {{Step::tick_, 100, true, A}, {Step::switch_, 120, false, B}, {Step::tick_, 500, true, B},
          {Step::switch_, 530, false, A}},
         0, 0, 30, B},
    };
    for (const Case& k : cases) {
        Cpu c = run(k.steps);
        EXPECT_EQ(c.most[OFF], k.off_most) << k.why;
        EXPECT_EQ(c.most_tag[OFF], k.off_tag) << k.why;
        EXPECT_EQ(c.most[HOLD], k.hold_most) << k.why;
        EXPECT_EQ(c.most_tag[HOLD], k.hold_tag) << k.why;
    }
}

TEST(Meter, KeepsLongStretchesByTagAndCountsThoseWithoutRoom) {
    Cpu c{};
    meter::record(c, OFF, 60, A, LNG);
    meter::record(c, OFF, 80, A, LNG);
    meter::record(c, OFF, 70, B, LNG);
    meter::record(c, OFF, 50, C, LNG);  // not past the threshold
    meter::record(c, HOLD, 90, C, LNG);
    EXPECT_EQ(c.longs[OFF][0].tag, A);
    EXPECT_EQ(c.longs[OFF][0].most, 80u);
    EXPECT_EQ(c.longs[OFF][0].count, 2u);
    EXPECT_EQ(c.longs[OFF][1].tag, B);
    EXPECT_EQ(c.longs[OFF][1].count, 1u);
    EXPECT_EQ(c.longs[OFF][2].count, 0u);
    EXPECT_EQ(c.longs[HOLD][0].tag, C);
    EXPECT_EQ(c.most[OFF], 80u);
    for (u64 t = 0; t < meter::LONG_TAGS + 3; ++t) meter::record(c, HOLD, 100, meter::TAG_KIND | t, LNG);
    EXPECT_EQ(c.long_lost[HOLD], 4u) << "C and eleven kinds fill the rows; four kinds find none";
    EXPECT_EQ(c.long_lost[OFF], 0u);
}

TEST(Meter, NamesCallsTrapsAndKernelTasks) {
    const struct {
        u64 tag;
        const char* text;
    } rows[] = {
        {meter::TAG_CALL | 9, "call 9 mmap"},       {meter::TAG_CALL | 57, "call 57 fork"},
        {meter::TAG_CALL | 4321, "call 4321"},      {meter::TAG_TRAP | 0x20, "trap 0x20"},
        {meter::TAG_TRAP | 14, "trap 0xe"},         {meter::TAG_KIND | sched::KIND_NET, "task net"},
        {meter::TAG_KIND | sched::KIND_BOOT, "task boot"}, {meter::TAG_NONE, "-"},
    };
    for (const auto& r : rows) {
        char text[48];
        meter::tag_text(r.tag, text);
        EXPECT_EQ(std::string(text), r.text);
    }
}

// Disk reads count per hold of the state lock: the most in one hold, with
// the tag and site of its take; reads outside a hold count nowhere.
TEST(Meter, CountsTheMostDiskReadsInOneStateLockHold) {
    struct Hold {
        u64 reads, tag, site;
    };
    const struct {
        const char* why;
        std::initializer_list<Hold> holds;
        u64 outside;  // reads after the last hold, with the lock free
        u64 most, tag, site;
    } cases[] = {
        {"the hold with the most reads, with its own tag and site",
         {{3, A, 0x10}, {7, B, 0x20}, {5, C, 0x30}}, 0, 7, B, 0x20},
        {"an equal count later keeps the first",
         {{4, A, 0x10}, {4, B, 0x20}}, 0, 4, A, 0x10},
        {"reads with the lock free count nowhere",
         {{2, A, 0x10}}, 40, 2, A, 0x10},
        {"a hold without reads records nothing", {{0, A, 0x10}}, 9, 0, 0, 0},
    };
    for (const auto& k : cases) {
        Cpu c{};
        for (const Hold& h : k.holds) {
            meter::lock_taken(c, h.tag, h.site);
            for (u64 i = 0; i < h.reads; ++i) meter::disk_read(c);
            meter::lock_given(c);
        }
        for (u64 i = 0; i < k.outside; ++i) meter::disk_read(c);
        EXPECT_EQ(c.most_reads, k.most) << k.why;
        EXPECT_EQ(c.most_reads_tag, k.tag) << k.why;
        EXPECT_EQ(c.most_reads_site, k.site) << k.why;
    }
    // A hold still open shows its reads so far.
    Cpu c{};
    meter::lock_taken(c, A, 0x40);
    for (u64 i = 0; i < 6; ++i) meter::disk_read(c);
    EXPECT_EQ(c.most_reads, 6u);
}

// Disk reads count per stretch with interrupts off too, across the
// holds inside it; a switch starts the new task's count.
TEST(Meter, CountsTheMostDiskReadsInOneStretchWithInterruptsOff) {
    Cpu c{};
    meter::off(c, 100, true, A, 0x10);
    for (int hold = 0; hold < 3; ++hold) {
        meter::lock_taken(c, A, 0x20);
        for (int i = 0; i < 4; ++i) meter::disk_read(c);
        meter::lock_given(c);
    }
    meter::on(c, 200, false, LNG);
    EXPECT_EQ(c.most_reads, 4u);
    EXPECT_EQ(c.most_off_reads, 12u);
    EXPECT_EQ(c.most_off_reads_tag, A);
    EXPECT_EQ(c.most_off_reads_site, 0x10u);
    for (int i = 0; i < 20; ++i) meter::disk_read(c);  // interrupts on: nowhere
    meter::off(c, 300, true, B, 0x30);
    for (int i = 0; i < 5; ++i) meter::disk_read(c);
    meter::switched(c, 310, C, LNG);
    for (int i = 0; i < 9; ++i) meter::disk_read(c);
    meter::off(c, 320, false, B, 0x40);  // nested: counts on
    for (int i = 0; i < 4; ++i) meter::disk_read(c);
    EXPECT_EQ(c.most_off_reads, 13u);
    EXPECT_EQ(c.most_off_reads_tag, C);
}

// Waiting for a polled disk's answer is the disk's time: it leaves the
// stretch's and the hold's lengths and shows as the longest wait in one
// stretch; the writes and flushes in a stretch are counted instead.
TEST(Meter, LeavesDiskWaitsOutOfLengthsAndCountsTheWrites) {
    Cpu c{};
    meter::off(c, 100, true, A, 0x10);
    meter::disk_write(c);
    meter::disk_waited(c, 300);
    meter::disk_write(c);
    meter::disk_waited(c, 200);
    meter::on(c, 1000, false, LNG);
    EXPECT_EQ(c.most[OFF], 400u);  // 900 less 500 of waits
    EXPECT_EQ(c.most_wait, 500u);
    EXPECT_EQ(c.most_wait_tag, A);
    EXPECT_EQ(c.most_off_writes, 2u);
    EXPECT_EQ(c.most_off_writes_site, 0x10u);
    // A wait with interrupts on counts in no stretch; the next stretch
    // starts its own sum and count.
    meter::disk_waited(c, 5000);
    meter::disk_write(c);
    meter::off(c, 2000, true, B, 0x20);
    meter::disk_waited(c, 100);
    meter::on(c, 2700, false, LNG);
    EXPECT_EQ(c.most[OFF], 600u);
    EXPECT_EQ(c.most_tag[OFF], B);
    EXPECT_EQ(c.most_wait, 500u);
    EXPECT_EQ(c.most_off_writes, 2u);
    // A switch ends the stretch with its waits; the new task's part
    // starts from none.
    meter::off(c, 3000, true, A, 0x30);
    meter::disk_waited(c, 650);
    meter::switched(c, 3700, B, LNG);
    meter::on(c, 3750, false, LNG);
    EXPECT_EQ(c.most_wait, 650u);
    EXPECT_EQ(c.most[OFF], 600u);  // 50 each side of the switch
    // A wait longer than the stretch it is in leaves nothing, not a wrap.
    Cpu d{};
    meter::off(d, 100, true, A, 0);
    meter::disk_waited(d, 500);
    meter::on(d, 200, false, LNG);
    EXPECT_EQ(d.most[OFF], 0u);
}

TEST(Meter, LeavesDiskWaitsOutOfAHold) {
    Cpu c{};
    meter::tick(c, 100, true, A, LNG);
    meter::disk_waited(c, 400);
    meter::tick(c, 900, true, A, LNG);
    meter::switched(c, 1000, B, LNG);
    EXPECT_EQ(c.most[HOLD], 500u);
    // The next hold starts without the last one's waits.
    meter::tick(c, 2000, true, B, LNG);
    meter::tick(c, 2800, true, B, LNG);
    meter::tick(c, 2900, false, B, LNG);  // the hold ended at the last tick that saw one waiting
    EXPECT_EQ(c.most[HOLD], 800u);
    EXPECT_EQ(c.most_tag[HOLD], B);
}

// The kernel's meter through the scheduler: without the word nothing is
// recorded; with it, a task that keeps the CPU past its turn while another
// waits is held until it switches, and a call's tag comes from its entry.
class MeterSched : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd();
        fake::m().cycle_step = 0;
        serial::state_reset();
        sched::state_reset();
        meter::state_reset();
        sched::init(kd());
        static u64 vectors[86];
        vectors[55] = reinterpret_cast<u64>(+[](u64, u64) {});
        kstate::set(kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
        put(1, sched::KIND_IDLE, sched::READY);
        cpu::set(kd(), 0, cpu::IDLE, 1);
        put(2, sched::KIND_PROCESS, sched::RUNNING);
        cpu::set(kd(), 0, cpu::CURRENT, 2);
        sched::tset(kd(), 0, sched::f::state, sched::WAITING);
        sched::preempt_set(kd(), 0);
    }
    void TearDown() override { meter::state_reset(); }
    fake::Kdata k;
    u64 kd() { return k.kd(); }
    void put(u64 slot, u64 kind, u64 state) {
        sched::tset(kd(), slot, sched::f::kind, kind);
        sched::tset(kd(), slot, sched::f::state, state);
        sched::tset(kd(), slot, sched::f::prio, 2);
        if (sched::slot_high_water(kd()) <= slot) kstate::set(kd(), layout::SCHED_WORDS, slot + 1);
    }
    void at(u64 t) { fake::m().cycles = t; }
    // The timer's tick as the trap path runs it: the hold is the call's,
    // not the tick's.
    void tick() {
        u64 saved = meter::trap_begin(kd(), 0x20, false);
        sched::on_tick(kd());
        meter::trap_end(kd(), saved, false);
    }
    void arm() {
        meter::start(kd());
        ASSERT_TRUE(meter::enabled());
    }
};

TEST_F(MeterSched, RecordsNothingWithoutTheWord) {
    put(3, sched::KIND_WORKER, sched::READY);
    at(1000);
    sched::on_tick(kd());
    meter::call_begin(kd(), 9);
    at(900000);
    meter::call_end(kd());
    EXPECT_FALSE(meter::enabled());
    EXPECT_EQ(meter::cpu_record(0).hold_from, 0u);
    EXPECT_EQ(meter::cpu_record(0).most[OFF], 0u);
}

TEST_F(MeterSched, ATaskKeptPastItsTurnIsHeldUntilItSwitches) {
    arm();
    at(1000);
    sched::on_tick(kd());  // nobody waits
    EXPECT_EQ(meter::cpu_record(0).hold_from, 0u);
    put(3, sched::KIND_WORKER, sched::READY);
    meter::call_begin(kd(), 57);
    at(2000);
    tick();  // without preemption the call keeps the CPU
    at(3000);
    tick();
    at(5000);
    sched::yield_now(kd());
    EXPECT_EQ(sched::current(kd()), 3u);
    EXPECT_EQ(meter::cpu_record(0).most[HOLD], 3000u);
    EXPECT_EQ(meter::cpu_record(0).most_tag[HOLD], meter::TAG_CALL | 57);
    EXPECT_EQ(meter::cpu_record(0).hold_from, 0u);
}

TEST_F(MeterSched, ACallRunsWithInterruptsOffFromItsEntryToItsReturn) {
    arm();
    at(1000);
    meter::call_begin(kd(), 11);
    at(1500);
    meter::irq_off_hook(false, 0x1234);  // a lock taken inside the call
    at(1800);
    meter::irq_on_hook(false);  // and let go: interrupts come on
    at(1900);
    meter::irq_off_hook(true, 0x5678);
    at(4000);
    meter::call_end(kd());
    EXPECT_EQ(meter::cpu_record(0).most[OFF], 2100u);
    EXPECT_EQ(meter::cpu_record(0).most_tag[OFF], meter::TAG_CALL | 11);
    u64 saved = meter::trap_begin(kd(), 0x20, true);
    at(9000);
    meter::trap_end(kd(), saved, true);
    EXPECT_EQ(meter::cpu_record(0).most[OFF], 5000u);
    EXPECT_EQ(meter::cpu_record(0).most_tag[OFF], meter::TAG_TRAP | 0x20);
    EXPECT_EQ(meter::tag_now(kd()), meter::TAG_KIND | sched::KIND_PROCESS);
}

// A task killed inside a trap never reaches the trap's end: the next task
// made in its slot is not taken for one inside that trap.
TEST_F(MeterSched, ATaskInASlotWhoseTaskEndedInATrapBeginsUntagged) {
    arm();
    put(4, sched::KIND_PROCESS, sched::RUNNING);
    cpu::set(kd(), 0, cpu::CURRENT, 4);
    meter::trap_begin(kd(), 0xe, true);
    EXPECT_EQ(meter::tag_now(kd()), meter::TAG_TRAP | 0xe);
    cpu::set(kd(), 0, cpu::CURRENT, 2);
    sched::tset(kd(), 4, sched::f::state, sched::FREE);
    ASSERT_TRUE(sched::claim_at(kd(), 4));
    sched::tset(kd(), 4, sched::f::kind, sched::KIND_WORKER);
    cpu::set(kd(), 0, cpu::CURRENT, 4);
    EXPECT_EQ(meter::tag_now(kd()), meter::TAG_KIND | sched::KIND_WORKER);
}

// The state lock's outermost take and release bound a hold: a nested take
// inside it neither starts a new count nor ends it.
TEST_F(MeterSched, TheStateLockCountsTheDiskReadsOfItsOutermostHold) {
    arm();
    meter::call_begin(kd(), 2);
    u64 outer = fslock::enter(kd());
    meter::disk_read_hook();
    meter::disk_read_hook();
    u64 inner = fslock::enter(kd());
    meter::disk_read_hook();
    fslock::leave(kd(), inner);
    meter::disk_read_hook();
    fslock::leave(kd(), outer);
    meter::disk_read_hook();  // the lock is free: nothing counts
    meter::call_end(kd());
    EXPECT_EQ(meter::cpu_record(0).most_reads, 4u);
    EXPECT_EQ(meter::cpu_record(0).most_reads_tag, meter::TAG_CALL | 2);
    EXPECT_NE(meter::cpu_record(0).most_reads_site, 0u);
    u64 t = 0;
    ASSERT_TRUE(fslock::try_enter(kd(), &t));
    for (int i = 0; i < 5; ++i) meter::disk_read_hook();
    fslock::leave(kd(), t);
    EXPECT_EQ(meter::cpu_record(0).most_reads, 5u);
    EXPECT_EQ(meter::cpu_record(0).most_reads_tag, meter::TAG_KIND | sched::KIND_PROCESS);
    // The first user program sets the boot's count apart.
    meter::users_begin(kd());
    EXPECT_EQ(meter::boot_record(0).most_reads, 5u);
    EXPECT_EQ(meter::cpu_record(0).most_reads, 0u);
}

// The boot's figures are set apart when the first user program starts; the
// users' count from there.
TEST_F(MeterSched, TheBootsFiguresStandApartFromTheUsers) {
    arm();
    at(1000);
    meter::irq_off_hook(true, 0x1234);
    at(901000);
    meter::irq_on_hook(false);
    meter::users_begin(kd());
    EXPECT_EQ(meter::boot_record(0).most[OFF], 900000u);
    EXPECT_EQ(meter::boot_record(0).most_site, 0x1234u);
    EXPECT_EQ(meter::cpu_record(0).most[OFF], 0u);
    EXPECT_EQ(meter::cpu_record(0).most_site, 0u);
    meter::call_begin(kd(), 4);
    at(951000);
    meter::call_end(kd());
    EXPECT_EQ(meter::cpu_record(0).most[OFF], 50000u);
    EXPECT_EQ(meter::cpu_record(0).most_tag[OFF], meter::TAG_CALL | 4);
    EXPECT_EQ(meter::boot_record(0).most[OFF], 900000u);
}

}  // namespace
