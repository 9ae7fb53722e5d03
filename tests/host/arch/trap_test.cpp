/*
 * Checks the trap code against the fake machine: how timer interrupts turn TSC time into ticks,
 * which addresses count as kernel code, the kernel stack trace by frame chain and by scan, the
 * register dump, end-of-interrupt before the local APIC is set, msr::catch_rip's pair lookup, and
 * the per-CPU records with both ways of finding the current CPU. The Tick fixture resets the fake
 * and the trap state, then feeds marken_nachfuehren chosen TSC values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/arch/msr.hpp"
#include "kernel/arch/x86_64/trap.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

class Tick : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        trap::state_reset();
        fake::m().cycle_step = 0;
    }
    fake::Kdata k;
    static constexpr u64 KHZ = 1000000;  // 1 GHz TSC: one 10 ms period is 10,000,000 cycles
    static constexpr u64 PERIOD = KHZ * 10;
    u64 ticks() { return kstate::get(k.kd(), layout::TICKS); }
    // Sets the fake TSC, then runs one interrupt's tick accounting at that time.
    void at(u64 tsc) {
        fake::m().cycles = tsc;
        trap::marken_nachfuehren(k.kd());
    }
};

}  // namespace

TEST_F(Tick, BeforeCalibrationEveryInterruptAddsOne) {
    // TSC_KHZ is still 0, so the TSC values are ignored and each interrupt adds exactly one tick.
    for (u64 i = 1; i <= 5; ++i) at(i * 123456789);
    EXPECT_EQ(ticks(), 5u);
    EXPECT_EQ(trap::ticks_lost(), 0u);
}

TEST_F(Tick, LateInterruptMakesUpMissedTicks) {
    kstate::set(k.kd(), layout::TSC_KHZ, KHZ);
    at(1000);  // first mark
    EXPECT_EQ(ticks(), 1u);
    // 25 ms past the mark is two whole periods, so two ticks are added and one counts as lost.
    at(1000 + PERIOD * 5 / 2);  // 25 ms later
    EXPECT_EQ(ticks(), 3u);
    EXPECT_EQ(trap::ticks_lost(), 1u);
    EXPECT_EQ(trap::ticks_lost_at(), 1u);
    at(1000 + PERIOD * 2 + PERIOD / 2 + PERIOD / 4);  // 2.5 ms after: less than one period past the mark
    EXPECT_EQ(ticks(), 4u);
}

TEST_F(Tick, TwoInterruptsFiveMillisecondsApartEachAddOne) {
    kstate::set(k.kd(), layout::TSC_KHZ, KHZ);
    at(1000);
    at(1000 + PERIOD / 2);
    // An interrupt adds one tick even when less than a period has passed. At exactly one period,
    // nothing counts as lost.
    at(1000 + PERIOD);
    EXPECT_EQ(ticks(), 3u);
    EXPECT_EQ(trap::ticks_lost(), 0u);
}

TEST_F(Tick, MoreThanASecondMissedAddsAHundred) {
    kstate::set(k.kd(), layout::TSC_KHZ, KHZ);
    at(1000);
    // 300 periods have passed, but at most 100 ticks, one second's worth, are added: 101 in all,
    // 99 of them lost.
    at(1000 + PERIOD * 300);  // 3 s
    EXPECT_EQ(ticks(), 101u);
    EXPECT_EQ(trap::ticks_lost(), 99u);
    at(1000 + PERIOD * 301);  // the mark moved to the interrupt's TSC
    EXPECT_EQ(ticks(), 102u);
}

TEST(Trap, HowCode) {
    struct {
        u64 v;
        bool code;
    } cases[] = {{0x3FFFFF, false}, {0x400000, true}, {0x4FFFFF, true}, {0x500000, false},
                 {0x400FFFFF, false}, {0x40100000, true}, {0x403FFFFF, true}, {0x40400000, false}};
    // Code means [0x400000, 0x500000) or [0x40100000, 0x40400000). The cases sit on each side of
    // those edges.
    for (auto& c : cases) EXPECT_EQ(trap::how_code(c.v), c.code) << std::hex << c.v;
}

TEST(Trap, FrameChainWalk) {
    trap::state_reset();
    // A stack whose frames climb: each frame is {saved rbp, return address}.
    alignas(16) u64 stack[64] = {};
    u64 base = reinterpret_cast<u64>(stack);
    stack[4] = base + 8 * 10;  // frame at 4 -> frame at 10
    stack[5] = 0x101234;
    stack[10] = base + 8 * 20;
    stack[11] = 0x105678;
    stack[20] = base + 8 * 12;  // goes down: the walk stops after recording 0x10abcd
    stack[21] = 0x10ABCD;
    // The arguments are the stack pointer, the first frame pointer and the end of kernel text.
    // Frames must be aligned, climb above the stack pointer and return below that end.
    trap::kspur_kette(base, base + 8 * 4, 0x200000);
    ASSERT_EQ(trap::kernel_trace_count(), 3u);
    EXPECT_EQ(trap::kernel_trace_at(0), 0x101234u);
    EXPECT_EQ(trap::kernel_trace_at(1), 0x105678u);
    EXPECT_EQ(trap::kernel_trace_at(2), 0x10ABCDu);

    // Below the stack pointer or misaligned: nothing.
    trap::state_reset();
    trap::kspur_kette(base + 8 * 8, base + 8 * 4, 0x200000);
    EXPECT_EQ(trap::kernel_trace_count(), 0u);
    trap::kspur_kette(base, base + 8 * 4 + 4, 0x200000);
    EXPECT_EQ(trap::kernel_trace_count(), 0u);
    // A return address outside the kernel text ends the walk.
    trap::kspur_kette(base, base + 8 * 4, 0x101000);
    EXPECT_EQ(trap::kernel_trace_count(), 0u);
}

TEST(Trap, ScanFallbackAndEmptyTrace) {
    fake::reset();
    trap::state_reset();
    fake::Kdata k;
    kstate::set(k.kd(), layout::KERNEL_END, 0x200000);
    alignas(16) u64 stack[600] = {};
    stack[3] = 0x150000;
    stack[7] = 0x7;
    stack[100] = 0x1FFFF8;
    u64 base = reinterpret_cast<u64>(stack);
    // With no frame pointer, the stack words are scanned. 0x150000 and 0x1FFFF8 are below
    // KERNEL_END and are taken, 0x7 is not, and method 2 marks the scan.
    trap::kspur_bauen(k.kd(), base, 0);  // no frame chain
    EXPECT_EQ(trap::kernel_trace_method(), 2u);
    ASSERT_EQ(trap::kernel_trace_count(), 2u);
    EXPECT_EQ(trap::kernel_trace_at(0), 0x150000u);
    EXPECT_EQ(trap::kernel_trace_at(1), 0x1FFFF8u);

    trap::kspur_bauen(k.kd(), 0x1000, 0);  // below 1 MiB: no trace at all
    EXPECT_EQ(trap::kernel_trace_method(), 0u);
    serial::state_reset();
    // An empty trace prints the (keine) line.
    trap::ktrace_say();
    EXPECT_EQ(fake::m().com1.sent, "  kspur:  (keine)\n");
}

TEST(Trap, RegistersFourPerLine) {
    fake::reset();
    serial::state_reset();
    u64 frame[22];
    for (u64 i = 0; i < 22; ++i) frame[i] = i;
    // With each word equal to its index, the dump shows r15 at word 0 up to rax at word 14, and
    // rsp at word 20. Words 15 to 19 and 21 are not printed.
    trap::registers(reinterpret_cast<u64>(frame));
    EXPECT_EQ(fake::m().com1.sent,
              "  rax=0x000000000000000e  rbx=0x000000000000000b  rcx=0x000000000000000d  rdx=0x000000000000000c\n"
              "  rsi=0x0000000000000009  rdi=0x0000000000000008  rbp=0x000000000000000a  rsp=0x0000000000000014\n"
              "  r8 =0x0000000000000007  r9 =0x0000000000000006  r10=0x0000000000000005  r11=0x0000000000000004\n"
              "  r12=0x0000000000000003  r13=0x0000000000000002  r14=0x0000000000000001  r15=0x0000000000000000\n");
}

TEST(Trap, EoiGoesToThePicsWhileTheApicIsOff) {
    fake::reset();
    fake::Kdata k;
    // A fresh kernel data area has no local APIC set. Vector 0x2C, a slave PIC IRQ, therefore
    // acknowledges 0xA0 and then 0x20.
    trap::eoi(k.kd(), 0x2C);
    ASSERT_EQ(fake::m().writes.size(), 2u);
    EXPECT_EQ(fake::m().writes[0].port, 0xA0);
    EXPECT_EQ(fake::m().writes[1].port, 0x20);
}

TEST(Msr, CatchRipFindsOnlyTheListedInstructions) {
    fake::Kdata k;
    u64 fixups[] = {0x111, 0x222, 0x333, 0x444, 0, 0, 0x555, 0x666};
    u64 vectors[86] = {};
    vectors[70] = reinterpret_cast<u64>(fixups);
    kstate::set(k.kd(), layout::VECTORS, reinterpret_cast<u64>(vectors));
    // Vector slot 70 points at pairs of instruction address and catch address, so 0x111 maps to
    // 0x222. The zero pair ends the list, so 0x555 after it is not found. A null list finds
    // nothing.
    EXPECT_EQ(msr::catch_rip(k.kd(), 0x111), 0x222u);
    EXPECT_EQ(msr::catch_rip(k.kd(), 0x333), 0x444u);
    EXPECT_EQ(msr::catch_rip(k.kd(), 0x555), 0u);  // past the end pair
    EXPECT_EQ(msr::catch_rip(k.kd(), 0x999), 0u);
    vectors[70] = 0;
    EXPECT_EQ(msr::catch_rip(k.kd(), 0x111), 0u);
}

TEST(Cpu, Records) {
    fake::reset();
    fake::Kdata k;
    EXPECT_EQ(cpu::here(k.kd()), 0u);
    cpu::set(k.kd(), 0, cpu::KSTACK, 0xABC0);
    cpu::set(k.kd(), 0, cpu::TICKS, 99);
    // The boot CPU's idle and current tasks were recorded before the probe.
    cpu::set(k.kd(), 0, cpu::IDLE, 1);
    cpu::set(k.kd(), 0, cpu::CURRENT, 3);
    // Registering the boot CPU keeps its stack and its idle and current tasks, but clears its tick
    // count.
    EXPECT_EQ(cpu::register_(k.kd(), 7), 0u);
    EXPECT_EQ(cpu::get(k.kd(), 0, cpu::KSTACK), 0xABC0u);
    EXPECT_EQ(cpu::get(k.kd(), 0, cpu::IDLE), 1u);
    EXPECT_EQ(cpu::get(k.kd(), 0, cpu::CURRENT), 3u);
    EXPECT_EQ(cpu::get(k.kd(), 0, cpu::TICKS), 0u);
    EXPECT_EQ(cpu::apic_id(k.kd(), 0), 7u);
    for (u64 id = 1; id < 8; ++id) EXPECT_EQ(cpu::register_(k.kd(), 10 + id), id);
    // A ninth CPU gets 8, past the last record, and the count stays at 8.
    EXPECT_EQ(cpu::register_(k.kd(), 99), 8u);
    EXPECT_EQ(cpu::count(k.kd()), 8u);
    cpu::set(k.kd(), 2, cpu::TICKS, 41);
    EXPECT_EQ(cpu::add(k.kd(), 2, cpu::TICKS, 1), 42u);

    // The LAPIC ID register picks the record.
    alignas(16) u32 lapic[16] = {};
    // The LAPIC ID register is the u32 at byte 0x20, with the ID in bits 24-31. APIC 13 is CPU 3,
    // and the unknown ID 200 falls back to 0.
    lapic[8] = 13u << 24;
    cpu::set_lapic(k.kd(), reinterpret_cast<u64>(lapic));
    EXPECT_EQ(cpu::here(k.kd()), 3u);
    lapic[8] = 200u << 24;
    EXPECT_EQ(cpu::here(k.kd()), 0u);

    cpu::set_online(k.kd(), 0, 1);
    cpu::set_online(k.kd(), 5, 1);
    EXPECT_EQ(cpu::online_count(k.kd()), 2u);
}

// The descriptor table a CPU has loaded names it, whatever its APIC would
// say; a table that is no CPU's own (the shared start-up one) leaves the
// answer to the APIC.
TEST(Cpu, HereIsTheCpuWhoseDescriptorTableIsLoaded) {
    fake::reset();
    fake::Kdata k;
    Kd kd = k.kd();
    for (u64 id = 0; id < 4; ++id) cpu::register_(kd, 10 + id);
    alignas(16) u32 lapic[16] = {};
    lapic[8] = 12u << 24;  // the APIC says CPU 2
    cpu::set_lapic(kd, reinterpret_cast<u64>(lapic));
    constexpr u64 BOOT = 0x7000, SHARED = 0x9000;
    kstate::set(kd, layout::GDT, BOOT);
    for (u64 i = 1; i < 4; ++i) cpu::set(kd, i, cpu::GDT_FRAME, 0x10000 * i);
    // The boot CPU's table is matched through layout::GDT and the others through their GDT_FRAME.
    // SHARED and 0 match none, so the APIC's CPU 2 is the answer.
    struct Case {
        u64 base;
        u64 want;
    } cases[] = {{BOOT, 0}, {0x10000, 1}, {0x20000, 2}, {0x30000, 3}, {SHARED, 2}, {0, 2}};
    alignas(8) u8 descriptor[10] = {};
    for (const Case& c : cases) {
        // The LGDT operand is a 2-byte limit followed by the 8-byte base.
        std::memcpy(descriptor + 2, &c.base, 8);
        machine::lgdt(reinterpret_cast<u64>(descriptor));
        EXPECT_EQ(cpu::here(kd), c.want) << std::hex << c.base;
        EXPECT_EQ(cpu::by_apic(kd), 2u);
    }
    // A frame beyond the CPUs counted names none of them.
    cpu::set(kd, 5, cpu::GDT_FRAME, 0x50000);
    u64 stale = 0x50000;
    std::memcpy(descriptor + 2, &stale, 8);
    EXPECT_EQ(cpu::here(kd), 2u);
    machine::lgdt(0);
}
