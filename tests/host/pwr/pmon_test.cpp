// The energy monitor on a hand-filled task table: floor learning, the
// attribution of the rate above it to tasks and programs, flushed ticks of
// exiting tasks, the program rows "system" and "other", days and windows,
// the options and the report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/pwr/batt.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

namespace s = pmon::s;
namespace f = sched::f;

class Pmon : public ::testing::Test {
   public:
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd();
        serial::state_reset();
        pmon::init(kd(), 0);
        // A battery as the firmware scan left it (the fake: refresh keeps it).
        bset(batt::o::present, 1);
        bset(batt::o::fake, 1);
        bset(batt::o::full, 3000);
        bset(batt::o::design, 4000);
        bset(batt::o::remaining, 1500);
        rate(3000);
    }
    Kd kd() const { return k.kd(); }
    void bset(u64 off, u64 v) { kstate::set(kd() + layout::BATT_RECORD, off, v); }
    void rate(u64 r) { bset(batt::o::rate, r); }
    void task(u64 slot, u64 pid, u64 kind = sched::KIND_PROCESS) {
        sched::tset(kd(), slot, f::state, sched::READY);
        sched::tset(kd(), slot, f::pid, pid);
        sched::tset(kd(), slot, f::kind, kind);
    }
    void run(u64 slot, u64 ticks) { kstate::add(sched::task_at(kd(), slot), f::ticks, ticks); }
    void at(u64 tick) { kstate::set(kd(), layout::TICKS, tick); }
    u64 sc(u64 i) { return pmon::scalar(kd(), i); }
    std::string prog(u64 row) {
        std::string n;
        for (u64 i = 0; i < pmon::NAME_BYTES && pmon::prog_name_at(kd(), row, i) != 0; ++i)
            n += static_cast<char>(pmon::prog_name_at(kd(), row, i));
        return n;
    }
    std::string out() { return fake::m().com1.sent; }

    fake::Kdata k;
};

// The floor is learned from a sample in which only the idle task ran; the rate above it is then
// shared per busy tick, and tasks, programs, the battery health and the sample log are checked.
TEST_F(Pmon, TheRateAboveTheFloorGoesToTheTasksThatRan) {
    task(0, 1, sched::KIND_IDLE);
    task(3, 42);
    // task_clear binds each slot to its pid before any ticks are counted.
    pmon::task_clear(kd(), 0, 1);
    pmon::task_clear(kd(), 3, 42);
    pmon::name_set(kd(), 3, "/bin/rechner");
    // An idle sample learns the floor 1000.
    rate(1000);
    at(10);
    run(0, 10);
    pmon::sample(kd());
    EXPECT_EQ(sc(s::base), 1000u);
    EXPECT_EQ(sc(s::baseok), 1u);
    EXPECT_EQ(sc(s::idle), 10u);
    EXPECT_EQ(sc(s::syse), 10000u);  // dt 10 from tick 0, all of it the floor
    // Rate 3000, the task ran 5 of 10 ticks: a = 2000.
    rate(3000);
    run(3, 5);
    run(0, 5);
    at(20);
    pmon::sample(kd());
    EXPECT_EQ(sc(s::attrib), 2000u);
    EXPECT_EQ(sc(s::busy), 5u);
    // Second window: the floor 1000 over all 10 ticks plus 2000 above it for each of the 5 busy
    // ticks, 10000 + 10000 + 10000.
    EXPECT_EQ(sc(s::syse), 10000u + 1000 * 10 + 2000 * 5);
    // Column 0 holds the task's ticks and column 1 its share, 2000 * 5.
    EXPECT_EQ(pmon::tget(kd(), 3, 0), 5u);
    EXPECT_EQ(pmon::tget(kd(), 3, 1), 10000u);
    EXPECT_EQ(sc(s::proce), 10000u);
    // The program row takes the base name of the path; column 4 of row 0 counts one task.
    EXPECT_EQ(prog(0), "rechner");
    EXPECT_EQ(pmon::prog_get(kd(), 0, 1), 10000u);
    EXPECT_EQ(pmon::prog_get(kd(), 0, 4), 1u);
    // Health is full over design as a percentage: 3000 * 100 / 4000 = 75.
    EXPECT_EQ(sc(s::health), 75u);
    EXPECT_EQ(sc(s::windows), 1u);
    // Log entry 1 keeps the second sample's rate and tick.
    EXPECT_EQ(pmon::sample_rate(kd(), 1), 3000u);
    EXPECT_EQ(pmon::sample_tick(kd(), 1), 20u);
}

TEST_F(Pmon, WithoutAFloorAndWithMoreBusyThanTimeNothingIsGivenTwice) {
    // With nofloor no floor is learned, so attrib is the whole rate, 3000.
    pmon::init(kd(), pmon::flag::nofloor);
    task(2, 7);
    pmon::task_clear(kd(), 2, 7);
    at(10);
    pmon::sample(kd());  // busy 0: would be a floor sample
    EXPECT_EQ(sc(s::baseok), 0u);
    run(2, 15);  // two CPUs' worth of ticks in 5
    at(15);
    pmon::sample(kd());
    EXPECT_EQ(sc(s::attrib), 3000u);
    // The first sample's 10 unbusy ticks at 3000; the second adds nothing:
    // floor 0, and busy 15 > dt 5 leaves no unbusy part.
    EXPECT_EQ(sc(s::syse), 30000u);
    // Every busy tick is charged, even though 15 exceeds dt 5: 3000 * 15.
    EXPECT_EQ(pmon::tget(kd(), 2, 1), 3000u * 15);
    EXPECT_EQ(prog(pmon::ROW_SYSTEM), "system");  // no program name
}

TEST_F(Pmon, ARateWiderThan32BitsIsNoReading) {
    task(2, 7);
    pmon::task_clear(kd(), 2, 7);
    run(2, 5);
    // A 2^40 rate, with full set to all ones, is counted as a miss and nothing is charged.
    rate(1ull << 40);
    bset(batt::o::full, ~0ull);
    at(10);
    pmon::sample(kd());
    EXPECT_EQ(sc(s::misses), 1u);
    EXPECT_EQ(sc(s::proce), 0u);
}

TEST_F(Pmon, MissesAttributeNothingButFlushedTicksWait) {
    task(4, 9);
    pmon::task_clear(kd(), 4, 9);
    pmon::name_set(kd(), 4, "kurz");
    pmon::arm(kd());
    run(4, 6);
    // flush moves the exiting task's 6 ticks into the flushed count and records one orphan.
    pmon::flush(kd(), 4);
    EXPECT_EQ(sc(s::flushed), 6u);
    EXPECT_EQ(sc(s::orphans), 1u);
    // An all-ones 32-bit rate also counts as a miss, and the flushed ticks stay pending.
    rate(0xFFFFFFFF);
    at(10);
    pmon::sample(kd());
    EXPECT_EQ(sc(s::misses), 1u);
    EXPECT_EQ(sc(s::rateok), 0u);
    EXPECT_EQ(sc(s::flushed), 6u);
    rate(2000);
    at(20);
    pmon::sample(kd());
    // The first good sample charges them at the whole rate, since no floor was learned: 6 * 2000
    // on program row 0.
    EXPECT_EQ(sc(s::flushed), 0u);
    EXPECT_EQ(pmon::prog_get(kd(), 0, 0), 6u);
    EXPECT_EQ(pmon::prog_get(kd(), 0, 1), 6u * 2000);
    EXPECT_EQ(pmon::tget(kd(), 4, 0), 0u);  // flushed ticks are the program's only
}

TEST_F(Pmon, FifteenthProgramIsOtherAndAResetWindowEmptiesTheTable) {
    // Fifteen named tasks run one tick each; rows 0 to 13 take p1 to p14 in slot order, and p15
    // falls into ROW_OTHER.
    for (u64 slot = 1; slot <= 15; ++slot) {
        task(slot, 100 + slot);
        pmon::task_clear(kd(), slot, 100 + slot);
        std::string name = "p" + std::to_string(slot);
        pmon::name_set(kd(), slot, name.c_str());
        run(slot, 1);
    }
    at(50);
    pmon::sample(kd());
    EXPECT_EQ(prog(13), "p14");
    EXPECT_EQ(prog(pmon::ROW_OTHER), "other");
    EXPECT_EQ(pmon::prog_get(kd(), pmon::ROW_OTHER, 0), 1u);
    // roll_day zeroes column 2 of a row but keeps column 0.
    pmon::roll_day(kd());
    EXPECT_EQ(pmon::prog_get(kd(), 0, 2), 0u);
    EXPECT_EQ(pmon::prog_get(kd(), 0, 0), 1u);
    // reset_window frees every row and zeroes proce, so the next sample fills from row 0 again.
    pmon::reset_window(kd());
    for (u64 r = 0; r < pmon::PROGRAMS; ++r) EXPECT_FALSE(pmon::prog_used(kd(), r)) << r;
    EXPECT_EQ(sc(s::proce), 0u);
    run(15, 1);
    at(60);
    pmon::sample(kd());
    EXPECT_EQ(prog(0), "p15");  // linked again from the front
}

TEST_F(Pmon, AReusedSlotIsClearedAndNamesAreBaseNames) {
    task(5, 11);
    pmon::task_clear(kd(), 5, 11);
    // Only the part after the last slash is kept, cut to 23 bytes: index 22 is the second 'm' of
    // "programm", and 23 is zero.
    pmon::name_set(kd(), 5, "/usr/lib/ein-sehr-langer-programmname");
    EXPECT_EQ(pmon::name_at(kd(), 5, 0), static_cast<u64>('e'));
    EXPECT_EQ(pmon::name_at(kd(), 5, 22), static_cast<u64>('m'));
    EXPECT_EQ(pmon::name_at(kd(), 5, 23), 0u);
    // Same slot with a new pid: the sample notices the change, takes pid 12 and clears the old
    // name.
    task(5, 12);
    at(10);
    pmon::sample(kd());
    EXPECT_EQ(pmon::task_pid(kd(), 5), 12u);
    EXPECT_EQ(pmon::name_at(kd(), 5, 0), 0u);
}

TEST_F(Pmon, AccessorsRefuseIndexesOutsideTheirTables) {
    // Index 38 lies outside the scalar table, so the write is dropped and the read returns 0; task
    // column 6, slot 32, program row 16 and bucket 11 read 0 likewise.
    pmon::set_scalar(kd(), 38, 5);
    EXPECT_EQ(pmon::scalar(kd(), 38), 0u);
    EXPECT_EQ(pmon::scalar(kd(), 39), 0u);
    EXPECT_EQ(pmon::tget(kd(), 0, 6), 0u);
    EXPECT_EQ(pmon::tget(kd(), 32, 0), 0u);
    EXPECT_EQ(pmon::prog_get(kd(), 16, 0), 0u);
    EXPECT_EQ(pmon::bucket_at(kd(), 10, 2), 100u);
    EXPECT_EQ(pmon::bucket_at(kd(), 11, 2), 0u);
    EXPECT_EQ(pmon::wigapp(kd()), 0u);
}

TEST_F(Pmon, OptionsFromTheCommandLine) {
    struct {
        const char* line;
        u64 flags, interval, halt;
        const char* app;
    } cases[] = {
        {"vesk wighalt=1234 wigapp=abc def", 0, 10, 900, "abc"},
        {"pmonfast pmonsay wighalt=x", pmon::flag::fast | pmon::flag::say, 1, 0, ""},
        {"nopowermon pmonnofloor wighalt=42", pmon::flag::nopowermon | pmon::flag::nofloor, 10, 42, ""},
    };
    // Cases run in turn on the same kernel data, and each reads back only its own flags, interval,
    // halt and app, so parse replaces what the previous line set; wigapp stops at the next space,
    // wighalt=x gives 0, and pmonfast turns interval 10 into 1.
    for (auto& c : cases) {
        std::string line = c.line;
        pmon::parse(kd(), reinterpret_cast<u64>(line.c_str()));
        EXPECT_EQ(pmon::mode_word(kd()), c.flags) << c.line;
        EXPECT_EQ(sc(s::interval), c.interval) << c.line;
        EXPECT_EQ(pmon::wighalt(kd()), c.halt) << c.line;
        u64 app = pmon::wigapp(kd());
        EXPECT_EQ(app == 0 ? std::string() : std::string(reinterpret_cast<const char*>(app)), c.app) << c.line;
    }
    // The last line set nopowermon, so arming records armed 1 but the monitor stays off.
    pmon::arm(kd());
    EXPECT_FALSE(pmon::on(kd()));
    EXPECT_EQ(sc(s::armed), 1u);
}

TEST_F(Pmon, TheReportOnlyWithItsWordAndOnlyRowsWithTicks) {
    task(6, 66);
    pmon::task_clear(kd(), 6, 66);
    run(6, 4);
    at(10);
    pmon::sample(kd());
    // Without the say flag report writes nothing.
    pmon::report(kd());
    EXPECT_EQ(out(), "");
    pmon::set_scalar(kd(), s::flags, pmon::flag::say);
    pmon::report(kd());
    EXPECT_NE(out().find("pmon: on=0\npmon: hz=100\npmon: samples=1\n"), std::string::npos);
    // Task line: slot 6, pid 66, 4 ticks, 12000 = 3000 * 4 (no floor was learned), and "-" for no
    // name; the line labelled p14 carries the unnamed task under "system" with one task.
    EXPECT_NE(out().find("pmon: t6 66 4 12000 -\n"), std::string::npos);
    EXPECT_NE(out().find("pmon: p14 4 12000 1 system\n"), std::string::npos);
    EXPECT_NE(out().find("pmon: unit=0\n"), std::string::npos);
}

}  // namespace
