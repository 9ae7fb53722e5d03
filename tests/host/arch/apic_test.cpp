/*
 * Exercises the APIC driver on the host against the fake machine: device windows mapped as 2 MiB
 * pages in a page directory the test owns, the timer and PM-timer arithmetic, the PIC, PIT and
 * IMCR port sequences, local APIC init and its calibration against the PIT, IO-APIC routing and
 * the suspend save area. Register accesses land in host memory mapped once at the fixed window
 * base, so a test presets registers through reg before a call and reads them after; tests needing
 * that skip when the range cannot be mapped. The Apic fixture resets the fake, points the page
 * root at its own PageTables and zeroes the first two windows before each test, and windows_only
 * puts both window addresses into the state without running init. Clockwork replaces the fake's
 * port and device hooks with one simulated clock, so the PIT window, the TSC and the APIC timer
 * advance together.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

constexpr u64 LAPIC_PHYS = 0xFEE00000;
// From the tests below, WINDOW_BASE is 0x3E000000 and each window is one 2 MiB page. Window 0 is
// therefore page-directory entry 0x3E000000 / 0x200000 = 0x1F0, and sixteen windows reach 0x1FF.
constexpr u64 LAPIC_WIN = apic::WINDOW_BASE;                       // first window taken by init
constexpr u64 IOAPIC_WIN = apic::WINDOW_BASE + apic::WINDOW_SIZE;  // second one
constexpr u64 WINDOW_SPAN = apic::WINDOWS * apic::WINDOW_SIZE;

// The device windows' virtual range backed by host memory, so the code's
// register accesses land somewhere a test can read and preset.
bool windows_backed() {
    // Runs once per process, and the mapping is never removed. MAP_FIXED_NOREPLACE fails rather
    // than replace something already there, and comparing the address also catches a kernel that
    // ignores the flag and places the mapping elsewhere.
    static bool ok = [] {
        void* p = mmap(reinterpret_cast<void*>(apic::WINDOW_BASE), WINDOW_SPAN, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        return p == reinterpret_cast<void*>(apic::WINDOW_BASE);
    }();
    return ok;
}

// The registers are plain memory here, so a read returns the last value stored, whether the test
// or the code stored it.
u32& reg(u64 win, u64 off) { return *reinterpret_cast<u32*>(win + off); }

// apic_state word offsets, in the record's order.
enum : u64 {
    // Byte offsets of words in the APIC_STATE record. S_TIMER_ON makes active true, timer_start
    // reads S_TIMER_RATE and records its count in S_INITIAL, and the window offsets hold the
    // addresses init maps.
    S_TIMER_ON = 0,
    S_LAPIC_WIN = 8,
    S_IOAPIC_WIN = 16,
    S_TIMER_RATE = 24,
    S_SPURIOUS = 32,
    S_LAPIC_PHYS = 40,
    S_INITIAL = 48,
    S_TSC_RATE = 56
};

// One PML4 entry leads to one PDPT entry and to a directory that maps the first GiB one to one
// with 2 MiB pages; 0x83 is present, writable and large page. Windows get 0x9B, which adds
// write-through and cache-disable.
struct PageTables {
    u64* pml4;
    u64* pdpt;
    u64* pd;
    PageTables() {
        pml4 = static_cast<u64*>(std::aligned_alloc(4096, 4096));
        pdpt = static_cast<u64*>(std::aligned_alloc(4096, 4096));
        pd = static_cast<u64*>(std::aligned_alloc(4096, 4096));
        std::memset(pml4, 0, 4096);
        std::memset(pdpt, 0, 4096);
        for (u64 i = 0; i < 512; ++i) pd[i] = i * 0x200000 | 0x83;
        pml4[0] = reinterpret_cast<u64>(pdpt) | 3;
        pdpt[0] = reinterpret_cast<u64>(pd) | 3;
    }
    ~PageTables() {
        std::free(pml4);
        std::free(pdpt);
        std::free(pd);
    }
    u64 root() const { return reinterpret_cast<u64>(pml4); }
};

class Apic : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        kstate::set(k.kd(), layout::PAGE_ROOT, pt.root());
        // The mapping outlives each test, so the two windows the tests preset are zeroed here.
        if (windows_backed())
            std::memset(reinterpret_cast<void*>(apic::WINDOW_BASE), 0, 2 * apic::WINDOW_SIZE);
    }
    Kd kd() const { return k.kd(); }
    u64 state(u64 off) const { return kstate::get(k.kd(), layout::APIC_STATE + off); }
    void set_state(u64 off, u64 v) { kstate::set(k.kd(), layout::APIC_STATE + off, v); }
    // Entry i of the device window table. The tests expect the region's 2 MiB base with bit 0 set,
    // and 0 for a free slot.
    u64 table(u64 i) const { return kstate::get(k.kd(), layout::DEVICE_WINDOW_TABLE + 8 * i); }

    // A machine whose CPUID reports a local APIC, enabled at 0xFEE00000,
    // answering with a version and a timer that ran 625,000 counts in 10 ms.
    void lapic_machine() {
        // Bit 9 of EDX from CPUID leaf 1 reports the local APIC.
        u32 a = 0, b = 0, c = 0, d = 1u << 9;
        fake::m().cpuid_values[1ull << 32] = {a, b, c, d};
        // MSR 0x1B is the APIC base; 0x900 adds the global enable bit 0x800 and the
        // bootstrap-processor bit 0x100.
        fake::m().msrs[0x1B] = LAPIC_PHYS | 0x900;
        reg(LAPIC_WIN, apic::R_VERSION) = 0x00050014;
        // 0x700 and 0x400 select ExtINT and NMI delivery on the LINT pins, the values a failed
        // init is expected to leave in place.
        reg(LAPIC_WIN, apic::R_LVT_LINT0) = 0x700;
        reg(LAPIC_WIN, apic::R_LVT_LINT1) = 0x400;
        // The current count reads 625000 below all ones, so a count started at 0xFFFFFFFF moved
        // 625000 in the 10 ms window, which is 62.5 MHz.
        reg(LAPIC_WIN, apic::R_TIMER_CURRENT) = 0xFFFFFFFFu - 625000;
        // The IO-APIC data register reads the version word. Bits 16 to 23 give the last entry,
        // 0x17, so there are 24 entries.
        reg(IOAPIC_WIN, 0x10) = 0x00170011;
    }
    void windows_only() {
        set_state(S_LAPIC_WIN, LAPIC_WIN);
        set_state(S_IOAPIC_WIN, IOAPIC_WIN);
    }

    std::vector<fake::PortWrite> port_writes(u16 port) const {
        std::vector<fake::PortWrite> out;
        for (const auto& w : fake::m().writes)
            if (w.port == port) out.push_back(w);
        return out;
    }

    fake::Kdata k;
    PageTables pt;
};

#define NEED_WINDOWS() \
    if (!windows_backed()) GTEST_SKIP() << "device-window range not free in this process"

}  // namespace

// ---- Device windows ----

TEST_F(Apic, MappingTheSameRegionTwiceSharesOneWindow) {
    // A second address in the same 2 MiB region reuses window 0 with its offset 0x300 kept, so
    // only one slot is counted.
    EXPECT_EQ(apic::map_device(kd(), 0xFEE00000), 0x3E000000u);
    EXPECT_EQ(apic::map_device(kd(), 0xFEE00300), 0x3E000300u);
    EXPECT_EQ(apic::window_slots(kd()), 1u);
    EXPECT_EQ(table(0), 0xFEE00001u);
    EXPECT_EQ(pt.pd[0x1F0], 0xFEE00000u | 0x9B);
    EXPECT_EQ(apic::win_pde(kd(), 0), 0x9Bu);
    EXPECT_EQ(apic::win_pde(kd(), 1), 0u);
    EXPECT_EQ(apic::win_pde(kd(), 16), 0u);
    // pde_at is expected to give the flags only inside a mapped window. Below the base, in the
    // empty window 1 and past the range, all give 0.
    EXPECT_EQ(apic::pde_at(kd(), 0x3DFFFFFF), 0u);
    EXPECT_EQ(apic::pde_at(kd(), 0x3E000300), 0x9Bu);
    EXPECT_EQ(apic::pde_at(kd(), 0x3E200000), 0u);
    EXPECT_EQ(apic::pde_at(kd(), 0x40000000), 0u);
    // Entries below the windows keep the identity map.
    EXPECT_EQ(pt.pd[0x1EF], 0x1EFull * 0x200000 | 0x83);
}

TEST_F(Apic, AnOffsetInsideTheRegionIsKept) {
    // 0xFEBF0010 rounds down to the 2 MiB region 0xFEA00000, leaving an offset of 0x1F0010 inside
    // window 0.
    EXPECT_EQ(apic::map_device(kd(), 0xFEBF0010), 0x3E000000u + 0x1F0010);
    EXPECT_EQ(table(0), 0xFEA00001u);
    EXPECT_EQ(pt.pd[0x1F0], 0xFEA00000u | 0x9B);
}

TEST_F(Apic, SixteenWindowsThenRefusal) {
    for (u64 i = 0; i < 16; ++i) {
        u64 phys = 0xC0000000 + i * 0x200000;
        EXPECT_EQ(apic::map_device(kd(), phys + 8), 0x3E000000 + i * 0x200000 + 8) << i;
        EXPECT_EQ(pt.pd[0x1F0 + i], phys | 0x9B) << i;
    }
    EXPECT_EQ(apic::window_slots(kd()), 16u);
    // A seventeenth region is refused with 0, while an address inside a region already held still
    // maps.
    EXPECT_EQ(apic::map_device(kd(), 0xFEE00000), 0u);
    EXPECT_EQ(apic::map_device(kd(), 0xC0000000 + 5 * 0x200000 + 0x40), 0x3E000000u + 5 * 0x200000 + 0x40);
    EXPECT_EQ(apic::window_slots(kd()), 16u);
}

TEST_F(Apic, AFreedWindowIsTakenAgainLowestFirst) {
    for (u64 i = 0; i < 3; ++i) apic::map_device(kd(), 0xC0000000 + i * 0x200000);
    // Clearing the table word frees the slot. The next region takes it, at 0x3E200000 and entry
    // 0x1F1, rather than a new slot.
    kstate::set(kd(), layout::DEVICE_WINDOW_TABLE + 8, 0);  // the framebuffer gave window 1 back
    EXPECT_EQ(apic::map_device(kd(), 0xFEE00000), 0x3E200000u);
    EXPECT_EQ(pt.pd[0x1F1], 0xFEE00000u | 0x9B);
}

TEST_F(Apic, NoDirectoryNoWindow) {
    kstate::set(kd(), layout::PAGE_ROOT, 0);
    // With neither a page root in the state nor a CR3, there is no directory to write, so nothing
    // maps.
    fake::m().cr3 = 0;
    EXPECT_EQ(apic::kernel_pd(kd()), 0u);
    EXPECT_EQ(apic::map_device(kd(), 0xFEE00000), 0u);
    EXPECT_EQ(apic::window_slots(kd()), 0u);
}

TEST_F(Apic, DirectoryFromCr3WhileTheStateHoldsNoRoot) {
    kstate::set(kd(), layout::PAGE_ROOT, 0);
    fake::m().cr3 = pt.root() | 0x18;  // flag bits of CR3 are not part of the address
    // kernel_pd falls back to CR3 and reaches the directory through the PML4 and PDPT entries.
    EXPECT_EQ(apic::kernel_pd(kd()), reinterpret_cast<u64>(pt.pd));
    EXPECT_EQ(apic::map_device(kd(), 0xFEC00000), 0x3E000000u);
}

TEST_F(Apic, MissingPdptOrDirectoryIsNone) {
    pt.pdpt[0] = 0;
    EXPECT_EQ(apic::kernel_pd(kd()), 0u);
    pt.pml4[0] = 0;
    EXPECT_EQ(apic::kernel_pd(kd()), 0u);
    EXPECT_EQ(apic::map_device(kd(), 0xFEE00000), 0u);
}

TEST_F(Apic, APhysicalAddressBeyondTheProcessorIsRefused) {
    // 1 << 52 lies past the architecture's 52-bit physical limit. The loop checks that no window
    // entry changed.
    EXPECT_EQ(apic::map_device(kd(), 1ull << 52), 0u);
    EXPECT_EQ(apic::map_device(kd(), ~0ull), 0u);
    EXPECT_EQ(apic::window_slots(kd()), 0u);
    for (u64 i = 0x1F0; i < 0x200; ++i) EXPECT_EQ(pt.pd[i], i * 0x200000 | 0x83);
}

// ---- Timer arithmetic ----

TEST(ApicMath, TimerCountFor100Hz) {
    // timer_count divides the rate by the frequency: 62500000 / 100 = 625000. A quotient of 0
    // becomes 1, and one past 32 bits is held at 0xFFFFFFFF, the largest value the initial-count
    // register takes.
    EXPECT_EQ(apic::timer_count(62500000, 100), 625000u);
    EXPECT_EQ(apic::timer_count(62760500, 100), 627605u);
    EXPECT_EQ(apic::timer_count(50, 100), 1u);  // slower than asked: as fast as it goes
    EXPECT_EQ(apic::timer_count(0, 100), 1u);
    EXPECT_EQ(apic::timer_count(0xFFFFFFFFull * 100, 1), 0xFFFFFFFFu);
}

TEST(ApicMathDeath, TimerRateZeroIsADivisionByZero) {
    // The panic text names the operation and the source file, and the pattern is anchored at its
    // start.
    EXPECT_DEATH(apic::timer_count(62500000, 0),
                 "^panic: division by zero in 'u64 / u64' at kernel/arch/x86_64/apic.cpp:");
}

TEST(ApicMath, PmTimerRate) {
    // 2 GHz measured over exactly 100 ms of the PM timer.
    u64 d = 200000000ull, e = 357954;
    // The PM timer runs at 3579545 Hz, so 357954 ticks are 100 ms, and 200,000,000 TSC cycles
    // within them give about 2 GHz. The result must equal the 128-bit product-then-quotient
    // exactly.
    unsigned __int128 exact = static_cast<unsigned __int128>(d) * 3579545 / e;
    EXPECT_EQ(apic::pm_rate(d, e), static_cast<u64>(exact));
    EXPECT_NEAR(static_cast<double>(apic::pm_rate(d, e)), 2e9, 2e4);
    EXPECT_EQ(apic::pm_rate(3579545, 3579545), 3579545u);
    EXPECT_EQ(apic::pm_rate(123, 0), 0u);
    EXPECT_EQ(apic::pm_rate(~0ull, 1), 0u);  // would overflow: refused, not a panic
}

TEST(ApicMath, RedirectionLowWord) {
    // The vector fills bits 0 to 7, and 0x1FF keeps only its low byte. The first flag sets bit 15
    // (0x8000, level trigger) and the second sets bit 13 (0x2000, active low).
    EXPECT_EQ(apic::redir_low(0x21, false, false), 0x21u);
    EXPECT_EQ(apic::redir_low(0x2D, true, true), 0xA02Du);
    EXPECT_EQ(apic::redir_low(0x25, true, false), 0x8025u);
    EXPECT_EQ(apic::redir_low(0x24, false, true), 0x2024u);
    EXPECT_EQ(apic::redir_low(0x1FF, false, false), 0xFFu);
}

TEST(ApicMath, SuspendReadBackIgnoresDeliveryStatusAndRemoteIrr) {
    // Bits 12 (0x1000, delivery status) and 14 (0x4000, remote IRR) are status bits the hardware
    // sets, so they are ignored. Any other difference, such as bit 16 or bit 15, counts as not
    // taken.
    EXPECT_TRUE(apic::s3_entry_took(0x1002D, 0x1002D));
    EXPECT_TRUE(apic::s3_entry_took(0x1002D, 0x1402D));
    EXPECT_TRUE(apic::s3_entry_took(0x1002D, 0x1102D));
    EXPECT_FALSE(apic::s3_entry_took(0x1002D, 0x0002D));
    EXPECT_FALSE(apic::s3_entry_took(0xA021, 0x2021));
}

TEST(ApicMath, SuspendRegisterOrder) {
    // The eight local registers in save order: TPR, LDR, DFR, LINT0, LINT1, the error LVT, the
    // timer divide and, last, the timer LVT. Any index past the table gives the last one.
    const u64 want[8] = {0x80, 0xD0, 0xE0, 0x350, 0x360, 0x370, 0x3E0, 0x320};
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(apic::s3_lreg(i), want[i]) << i;
    EXPECT_EQ(apic::s3_lreg(99), 0x320u);
}

TEST(ApicPorts, PmReadCutsTo24Bits) {
    fake::reset();
    // A 24-bit PM timer keeps only the low 24 bits of the 32 the port returns.
    fake::m().in_values[0x608] = 0xAB123456;
    EXPECT_EQ(apic::pm_read(0x608, 24), 0x123456u);
    EXPECT_EQ(apic::pm_read(0x608, 32), 0xAB123456u);
    EXPECT_EQ(apic::in32(0x608), 0xAB123456u);
}

TEST(ApicPorts, PmMeasurementWithoutAPortIsZero) {
    fake::reset();
    EXPECT_EQ(apic::tsc_gegen_pm(0, 24), 0u);
    EXPECT_EQ(apic::tsc_gegen_pm(0x10000, 24), 0u);
}

TEST(ApicPorts, PicOffMasksBothAndSelectsApicMode) {
    fake::reset();
    apic::pic_off();
    std::vector<std::pair<u16, u32>> got;
    // Only the order of the other writes is checked, so writes to port 0x80 may fall anywhere
    // between them.
    for (const auto& w : fake::m().writes)
        if (w.port != 0x80) got.emplace_back(w.port, w.value);
    // Both PIC data ports get 0xFF, masking every line. Then 0x70 selects the IMCR and 0x01 routes
    // interrupts to the APIC.
    std::vector<std::pair<u16, u32>> want = {{0x21, 0xFF}, {0xA1, 0xFF}, {0x22, 0x70}, {0x23, 0x01}};
    EXPECT_EQ(got, want);
}

TEST(ApicPorts, PitChannelTwoArmedForTenMilliseconds) {
    fake::reset();
    // With port 0x61 at 0x23, pit_arm clears bit 1 and sets bit 0, writing 0x21. 0xB0 picks
    // channel 2, low byte then high byte, mode 0. The count 0x2E9C is 11932 ticks of the 1193182
    // Hz PIT, which is 10 ms.
    fake::m().in_values[0x61] = 0x23;
    apic::pit_arm();
    std::vector<std::pair<u16, u32>> got;
    for (const auto& w : fake::m().writes) got.emplace_back(w.port, w.value);
    std::vector<std::pair<u16, u32>> want = {{0x61, 0x21}, {0x43, 0xB0}, {0x42, 0x9C}, {0x42, 0x2E}};
    EXPECT_EQ(got, want);
    // pit_wait reports whether bit 5 of port 0x61, the channel 2 output, is high: 0x23 has it and
    // 0x01 does not.
    EXPECT_TRUE(apic::pit_wait());
    fake::m().in_values[0x61] = 0x01;
    EXPECT_FALSE(apic::pit_wait());
}

TEST(ApicPorts, PresentFollowsCpuid) {
    fake::reset();
    fake::m().cpuid_values[1ull << 32] = {0, 0, 0, 1u << 9};
    EXPECT_TRUE(apic::present());
    fake::m().cpuid_values[1ull << 32] = {0, 0, 0, ~(1u << 9)};
    EXPECT_FALSE(apic::present());
}

// ---- Local APIC ----

TEST_F(Apic, NoLocalApicNoInit) {
    fake::m().cpuid_values[1ull << 32] = {0, 0, 0, 0};
    EXPECT_FALSE(apic::init(kd(), 100));
    EXPECT_EQ(apic::window_slots(kd()), 0u);
    EXPECT_FALSE(apic::active(kd()));
}

TEST_F(Apic, WithoutAWindowTheRegistersAreNotTouched) {
    // Nothing mapped: reads give 0 and writes go nowhere (not to low memory).
    EXPECT_EQ(apic::id(kd()), 0u);
    apic::eoi(kd());
    apic::timer_stop(kd());
    apic::ipi(kd(), 1, 0xC500);
    EXPECT_EQ(apic::calibrate(kd()), 0u);
    EXPECT_EQ(apic::ioapic_entries(kd()), 0u);
    // gsi_entry gives all ones for no entry, as it also does for a GSI out of range.
    EXPECT_EQ(apic::gsi_entry(kd(), 1), 0xFFFFFFFFu);
    apic::route(kd(), 1, 0x21, 0, false, false);
}

// PIT channel 2 of exactly 10 ms and an APIC timer at 62.5 MHz (1 GHz / 16)
// on one clock, the fake TSC at a cycle a nanosecond. Each port or timer
// access costs a microsecond. A test makes the machine stand still at
// either end of a window, as a busy host stops an emulated one.
struct Clockwork {
    // pit_end is the cycle at which the PIT output goes high, or ~0 while unarmed. pit_bytes
    // counts count bytes since the last mode write. windows counts mode writes, so the first
    // window is 1.
    u64 pit_end = ~0ull, pit_bytes = 0, windows = 0;
    // The last initial count written and the cycle it was written at, from which every
    // current-count read is derived.
    u64 init = 0, init_at = 0;
    // Makes the end stop apply once per window, at the first read that sees the output high.
    bool end_seen = false;
    std::map<u64, u64> stop_at_start, stop_at_end;  // window (from 1) -> ns
    // Off: the timer stands still once it is started periodic.
    bool periodic_counts = true, periodic = false;

    void install() {
        fake::m().cycle_step = 100;
        // Every port write, status read and timer read adds 1000 cycles, a microsecond at one
        // cycle a nanosecond.
        fake::m().port_out = [this](u16 port, u32, int) {
            u64& now = fake::m().cycles;
            now += 1000;
            if (port == 0x43) {
                ++windows;
                pit_bytes = 0;
                pit_end = ~0ull;
                end_seen = false;
            }
            // The second count byte arms the 10 ms deadline of 10,000,000 cycles, then adds this
            // window's start stop, if any.
            if (port == 0x42 && ++pit_bytes == 2) {
                pit_end = now + 10000000;
                now += stop_at_start[windows];
            }
            return false;  // the writes stay on record
        };
        fake::m().port_in = [this](u16 port, int, u32* v) {
            if (port != 0x61) return false;
            u64& now = fake::m().cycles;
            now += 1000;
            bool high = now >= pit_end;
            *v = high ? 0x21 : 0x01;
            if (high && !end_seen) {
                end_seen = true;
                now += stop_at_end[windows];
            }
            return true;
        };
        fake::m().dev_read = [this](u64 a, int, u64* v) {
            if (a != LAPIC_WIN + apic::R_TIMER_CURRENT) return false;
            u64& now = fake::m().cycles;
            now += 1000;
            if (periodic && !periodic_counts) {
                *v = 12345;
                return true;
            }
            // Counts down one per 16 cycles, 62.5 MHz, from the last initial count, and stops at
            // 0.
            u64 gone = (now - init_at) / 16;
            *v = init > gone ? init - gone : 0;
            return true;
        };
        fake::m().dev_write = [this](u64 a, int, u64 v) {
            if (a == LAPIC_WIN + apic::R_TIMER_INIT) {
                init = v;
                init_at = fake::m().cycles;
            }
            // Tracks whether the LVT was last written with the periodic value. Returning false
            // lets the write reach the register memory, which the checks after calibrate read.
            if (a == LAPIC_WIN + apic::R_LVT_TIMER) periodic = v == apic::LVT_TIMER_PERIODIC;
            return false;
        };
    }
};

TEST_F(Apic, CalibrationAgainstThePit) {
    NEED_WINDOWS();
    lapic_machine();
    windows_only();
    Clockwork c;
    c.install();
    // One clean window gives a rate near 62.5 MHz and a TSC rate near 1 GHz, each within a
    // thousandth.
    u64 rate = apic::calibrate(kd());
    EXPECT_NEAR(static_cast<double>(rate), 62.5e6, 62.5e3);
    EXPECT_EQ(apic::hz(kd()), rate);
    EXPECT_NEAR(static_cast<double>(apic::tsc_hz(kd())), 1e9, 1e6);
    EXPECT_EQ(c.windows, 1u);  // a clean window is taken at once
    // After measuring, the divide is 3 (divide by 16), the timer LVT is masked by bit 16 and the
    // count is 0.
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_TIMER_DIVIDE), 3u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_TIMER), 0x10000u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_TIMER_INIT), 0u);
    ASSERT_EQ(port_writes(0x42).size(), 2u);
    EXPECT_EQ(port_writes(0x43)[0].value, 0xB0u);
}

// Stops of the machine at a window's ends: the rate and the TSC rate stay
// within a thousandth, from the first window without a stop.
TEST_F(Apic, CalibrationMeasuresAgainWhenTheMachineStood) {
    NEED_WINDOWS();
    struct Row {
        const char* what;
        std::map<u64, u64> start, end;
        u64 windows;
    };
    // windows is how many windows the calibration uses. A stop in window 1 gives 2, stops in
    // windows 1 to 3 give 4, and stops in windows 1 and 2 give 3.
    const Row rows[] = {
        {"after the PIT ended", {}, {{1, 30000000}}, 2},
        {"after the PIT started", {{1, 8000000}}, {}, 2},
        {"short stops at both ends, three times", {{1, 200000}, {3, 100000}}, {{2, 300000}}, 4},
        {"a long stop, then a short one", {}, {{1, 60000000}, {2, 500000}}, 3},
    };
    Clockwork c;  // outlives the hooks it installs
    for (const Row& r : rows) {
        // SetUp runs again for each row to reset the fake and zero the windows. c is assigned in
        // place, so one object carries each row's hooks.
        SetUp();
        lapic_machine();
        windows_only();
        c = Clockwork{};
        c.stop_at_start = r.start;
        c.stop_at_end = r.end;
        c.install();
        u64 rate = apic::calibrate(kd());
        EXPECT_NEAR(static_cast<double>(rate), 62.5e6, 62.5e3) << r.what;
        EXPECT_NEAR(static_cast<double>(apic::tsc_hz(kd())), 1e9, 1e6) << r.what;
        EXPECT_EQ(c.windows, r.windows) << r.what;
    }
}

// A machine stopped in every window: the least disturbed one is kept.
TEST_F(Apic, CalibrationKeepsTheNarrowestWindow) {
    NEED_WINDOWS();
    lapic_machine();
    windows_only();
    Clockwork c;
    // Window 9's stop of 0.4 ms is the smallest, so every window is used and window 9's count is
    // kept.
    for (u64 w = 1; w <= 16; ++w) c.stop_at_end[w] = w == 9 ? 400000 : 40000000;
    c.install();
    u64 rate = apic::calibrate(kd());
    EXPECT_EQ(c.windows, 16u);
    // 10.4 ms counted as 10 ms, where every other window counted 50 ms.
    EXPECT_NEAR(static_cast<double>(rate), 62.5e6 * 1.04, 62.5e6 * 0.002);
}

TEST_F(Apic, CalibrationWithASilentPitStoresNothing) {
    NEED_WINDOWS();
    lapic_machine();
    windows_only();
    fake::m().in_values[0x61] = 0;
    EXPECT_EQ(apic::calibrate(kd()), 0u);
    EXPECT_EQ(apic::hz(kd()), 0u);
    EXPECT_EQ(apic::tsc_hz(kd()), 0u);
    EXPECT_EQ(port_writes(0x43).size(), 1u);  // a PIT that never ends is not asked again
}

TEST_F(Apic, ATimerThatDidNotCountHasRateZero) {
    NEED_WINDOWS();
    lapic_machine();
    windows_only();
    // A count still at all ones means the timer never moved, and that is retried until all 16
    // windows are used.
    reg(LAPIC_WIN, apic::R_TIMER_CURRENT) = 0xFFFFFFFF;
    EXPECT_EQ(apic::calibrate(kd()), 0u);
    EXPECT_EQ(apic::hz(kd()), 0u);
    EXPECT_EQ(port_writes(0x43).size(), 16u);  // asked again every time
}

TEST_F(Apic, TimerStartAndStop) {
    NEED_WINDOWS();
    windows_only();
    // At 62.5 MHz and 100 Hz the count is 625000. 0x20020 is the periodic bit 17 with vector 0x20.
    set_state(S_TIMER_RATE, 62500000);
    apic::timer_start(kd(), 100);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_TIMER_DIVIDE), 3u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_TIMER), 0x20020u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_TIMER_INIT), 625000u);
    EXPECT_EQ(state(S_INITIAL), 625000u);
    apic::timer_stop(kd());
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_TIMER), 0x10000u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_TIMER_INIT), 0u);
    // A rate of 99 gives a quotient of 0 at 100 Hz, which is held at 1.
    set_state(S_TIMER_RATE, 99);
    apic::timer_start(kd(), 100);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_TIMER_INIT), 1u);
}

TEST_F(Apic, InitFailsWhenThePitNeverFires) {
    NEED_WINDOWS();
    lapic_machine();
    fake::m().in_values[0x61] = 0;
    EXPECT_FALSE(apic::init(kd(), 100));
    EXPECT_FALSE(apic::active(kd()));
    // The two windows stay mapped and their addresses stay recorded after the failure.
    EXPECT_EQ(apic::window_slots(kd()), 2u);
    EXPECT_EQ(apic::lapic(kd()), LAPIC_WIN);
    EXPECT_EQ(apic::ioapic(kd()), IOAPIC_WIN);
    EXPECT_EQ(apic::lapic_phys(kd()), LAPIC_PHYS);
    // The PIC's virtual wire is given back, so the PIT keeps the tick.
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_LINT0), 0x700u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_LINT1), 0x400u);
}

TEST_F(Apic, InitFailsWhenTheTimerDoesNotRun) {
    NEED_WINDOWS();
    lapic_machine();
    Clockwork c;
    // The timer calibrates normally but stands still once started periodic. init therefore stops
    // it and fails, while hz keeps the measured rate.
    c.periodic_counts = false;
    c.install();
    EXPECT_FALSE(apic::init(kd(), 100));
    EXPECT_FALSE(apic::active(kd()));
    EXPECT_NEAR(static_cast<double>(apic::hz(kd())), 62.5e6, 62.5e3);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_TIMER), 0x10000u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_TIMER_INIT), 0u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_LINT0), 0x700u);
}

TEST_F(Apic, InitFailsOnASilentVersionRegister) {
    NEED_WINDOWS();
    lapic_machine();
    // A version register of all ones or of 0 makes init fail before any register is set. The
    // second init maps the same two regions and so reuses their slots.
    reg(LAPIC_WIN, apic::R_VERSION) = 0xFFFFFFFF;
    EXPECT_FALSE(apic::init(kd(), 100));
    reg(LAPIC_WIN, apic::R_VERSION) = 0;
    EXPECT_FALSE(apic::init(kd(), 100));
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_SVR), 0u);  // nothing was set up
    EXPECT_EQ(apic::window_slots(kd()), 2u);     // the same two windows both times
}

TEST_F(Apic, InitSetsTheEnableBitAndGivesItBackOnFailure) {
    NEED_WINDOWS();
    lapic_machine();
    fake::m().msrs[0x1B] = LAPIC_PHYS | 0x100;  // globally disabled
    fake::m().in_values[0x61] = 0;
    EXPECT_FALSE(apic::init(kd(), 100));
    EXPECT_EQ(fake::m().msrs[0x1B], LAPIC_PHYS | 0x100);
}

TEST_F(Apic, InitWithAZeroBaseFails) {
    lapic_machine();
    // With the enable bits set but a base of 0, init fails before mapping anything.
    fake::m().msrs[0x1B] = 0x900;
    EXPECT_FALSE(apic::init(kd(), 100));
    EXPECT_EQ(apic::window_slots(kd()), 0u);
}

TEST_F(Apic, InitRunsThePeriodicTimer) {
    NEED_WINDOWS();
    lapic_machine();
    fake::m().msrs[0x1B] = LAPIC_PHYS | 0x100;
    Clockwork c;
    c.install();
    ASSERT_TRUE(apic::init(kd(), 100));
    EXPECT_TRUE(apic::active(kd()));
    EXPECT_EQ(fake::m().msrs[0x1B], LAPIC_PHYS | 0x900);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_TPR), 0u);
    // TPR 0 accepts every priority, DFR all ones selects the flat model and LDR bit 24 is the
    // logical bit for CPU 0. The LINT and error LVTs are masked, SVR 0x12F enables the APIC with
    // spurious vector 0x2F, and the timer runs periodic at the calibrated 100 Hz count.
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_DFR), 0xFFFFFFFFu);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LDR), 0x01000000u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_LINT0), 0x10000u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_LINT1), 0x10000u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_ERROR), 0x10000u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_SVR), 0x12Fu);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_TIMER), 0x20020u);
    EXPECT_NEAR(static_cast<double>(reg(LAPIC_WIN, apic::R_TIMER_INIT)), 625000, 625);
    EXPECT_NEAR(static_cast<double>(apic::tsc_hz(kd())), 1e9, 1e6);
    EXPECT_EQ(apic::window_slots(kd()), 2u);
}

TEST_F(Apic, CoreInitOnAnApplicationProcessor) {
    NEED_WINDOWS();
    windows_only();
    fake::m().msrs[0x1B] = LAPIC_PHYS;
    reg(LAPIC_WIN, apic::R_LVT_TIMER) = 0x20020;
    apic::core_init(kd(), 3);
    // An application processor gets only the enable bit, not the bootstrap bit, and logical bit 24
    // + 3 = 27.
    EXPECT_EQ(fake::m().msrs[0x1B], LAPIC_PHYS | 0x800);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LDR), 1u << 27);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LVT_TIMER), 0x10000u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_SVR), 0x12Fu);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_DFR), 0xFFFFFFFFu);
    reg(LAPIC_WIN, apic::R_LDR) = 0x5;
    apic::core_init(kd(), 8);  // no logical bit beyond CPU 7
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_LDR), 0x5u);
}

TEST_F(Apic, EoiIdAndSpuriousCount) {
    NEED_WINDOWS();
    windows_only();
    reg(LAPIC_WIN, apic::R_EOI) = 0xFFFFFFFF;
    apic::eoi(kd());
    // EOI is a write of 0, and the id comes from bits 24 to 31.
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_EOI), 0u);
    reg(LAPIC_WIN, apic::R_ID) = 0x03000000;
    EXPECT_EQ(apic::id(kd()), 3u);
    EXPECT_EQ(apic::spurious_hit(kd()), 1u);
    EXPECT_EQ(apic::spurious_hit(kd()), 2u);
    EXPECT_EQ(apic::spurious(kd()), 2u);
    EXPECT_FALSE(apic::active(kd()));
    set_state(S_TIMER_ON, 1);
    EXPECT_TRUE(apic::active(kd()));
}

TEST_F(Apic, InterProcessorInterrupt) {
    NEED_WINDOWS();
    windows_only();
    reg(LAPIC_WIN, apic::R_ESR) = 0xEE;
    apic::ipi(kd(), 0x102, 0xFFF0C4400);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_ESR), 0u);
    // Destination 0x102 keeps only its low byte, in bits 24 to 31. 0xFFF0C4400 arrives as 0xC4400,
    // with every bit above bit 19 dropped, and ESR is left at 0.
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_ICR_HI), 0x02000000u);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_ICR_LO), 0xC4400u);
    // A delivery that never completes ends after the bounded poll.
    apic::ipi(kd(), 1, 0x1000 | 0x600 | 0x08);
    // The written word has bit 12 set and plain memory reads it back, so the busy bit never clears
    // and only the poll's bound ends the wait.
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_ICR_LO), 0x1608u);
}

// ---- IO-APIC ----

TEST_F(Apic, IoapicEntries) {
    NEED_WINDOWS();
    windows_only();
    reg(IOAPIC_WIN, 0x10) = 0x00170011;
    // The index register is at offset 0 and data at 0x10. The version word 0x00170011 gives 0x17 +
    // 1 = 24 entries, and all ones gives 0.
    EXPECT_EQ(apic::ioapic_entries(kd()), 24u);
    EXPECT_EQ(reg(IOAPIC_WIN, 0), 1u);  // the version register was selected
    reg(IOAPIC_WIN, 0x10) = 0xFFFFFFFF;
    EXPECT_EQ(apic::ioapic_entries(kd()), 0u);
}

TEST_F(Apic, RouteWritesHighThenLow) {
    NEED_WINDOWS();
    windows_only();
    apic::route(kd(), 1, 0x21, 0, false, false);
    // The last register selected is the low word (0x12), holding the vector.
    EXPECT_EQ(reg(IOAPIC_WIN, 0), 0x12u);
    EXPECT_EQ(reg(IOAPIC_WIN, 0x10), 0x21u);
    // GSI g uses registers 0x10 + 2g and 0x11 + 2g, and the low one is selected last.
    EXPECT_EQ(apic::gsi_entry(kd(), 1), 0x21u);
    apic::route(kd(), 11, 0x2D, 5, true, true);
    // GSI 11 selects 0x10 + 22 = 0x26 last, and the low word 0xA02D carries both flags.
    EXPECT_EQ(reg(IOAPIC_WIN, 0), 0x26u);
    EXPECT_EQ(reg(IOAPIC_WIN, 0x10), 0xA02Du);
}

TEST_F(Apic, MaskKeepsTheRestOfTheEntry) {
    NEED_WINDOWS();
    windows_only();
    apic::route(kd(), 13, 0x2D, 0, false, false);
    apic::mask_gsi(kd(), 13);
    // GSI 13 is register 0x2A, and masking adds bit 16 to the stored 0x2D.
    EXPECT_EQ(reg(IOAPIC_WIN, 0), 0x2Au);
    EXPECT_EQ(reg(IOAPIC_WIN, 0x10), 0x1002Du);
}

TEST_F(Apic, GsiBeyondTheIndexRegisterIsLeftAlone) {
    NEED_WINDOWS();
    windows_only();
    reg(IOAPIC_WIN, 0) = 0x55;
    reg(IOAPIC_WIN, 0x10) = 0x66;
    // GSI 120 would select register 0x100 & 0xFF: the IO-APIC's own id.
    apic::route(kd(), 120, 0x21, 0, false, false);
    apic::mask_gsi(kd(), 200);
    apic::route(kd(), 1ull << 62, 0x21, 0, false, false);
    EXPECT_EQ(reg(IOAPIC_WIN, 0), 0x55u);
    EXPECT_EQ(reg(IOAPIC_WIN, 0x10), 0x66u);
    EXPECT_EQ(apic::gsi_entry(kd(), 120), 0xFFFFFFFFu);
    // GSI 119 is the last that fits, with its low register at 0x10 + 238 = 0xFE.
    apic::route(kd(), 119, 0x21, 0, false, false);
    EXPECT_EQ(reg(IOAPIC_WIN, 0), 0xFEu);
}

// ---- Suspend state ----

TEST_F(Apic, SaveWhileInactiveSavesNothing) {
    NEED_WINDOWS();
    windows_only();
    std::vector<u64> area(apic::S3_AREA_WORDS, 0x77);
    u64 a = reinterpret_cast<u64>(area.data());
    // With the timer off, save writes only a count of 0. Restore with a count of 24 still touches
    // neither the MSR nor any port.
    EXPECT_EQ(apic::s3_save(kd(), a), 0u);
    EXPECT_EQ(area[0], 0u);
    EXPECT_EQ(area[1], 0x77u);
    fake::m().msrs[0x1B] = 0x1234;
    area[0] = 24;
    EXPECT_EQ(apic::s3_restore(kd(), a), 0u);
    EXPECT_EQ(fake::m().msrs[0x1B], 0x1234u);
    EXPECT_TRUE(fake::m().writes.empty());
}

TEST_F(Apic, SaveAndRestoreRoundTrip) {
    NEED_WINDOWS();
    windows_only();
    set_state(S_TIMER_ON, 1);
    fake::m().msrs[0x1B] = LAPIC_PHYS | 0x900;
    reg(LAPIC_WIN, apic::R_SVR) = 0x12F;
    reg(LAPIC_WIN, apic::R_TIMER_INIT) = 625000;
    const u64 regs[8] = {0x80, 0xD0, 0xE0, 0x350, 0x360, 0x370, 0x3E0, 0x320};
    for (u64 i = 0; i < 8; ++i) reg(LAPIC_WIN, regs[i]) = static_cast<u32>(0x100 + i);
    reg(IOAPIC_WIN, 0x10) = 0x00170011;  // plain memory: every register reads this

    std::vector<u64> area(apic::S3_AREA_WORDS, 0);
    u64 a = reinterpret_cast<u64>(area.data());
    // Word 0 holds the entry count, 1 the base MSR, 2 the SVR and 3 the timer initial count. Words
    // 4 to 11 hold the registers in s3_lreg order and 12 to 15 stay 0, then come two words per
    // entry from 0x10.
    EXPECT_EQ(apic::s3_save(kd(), a), 24u);
    EXPECT_EQ(area[0], 24u);
    EXPECT_EQ(area[1], LAPIC_PHYS | 0x900);
    EXPECT_EQ(area[2], 0x12Fu);
    EXPECT_EQ(area[3], 625000u);
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(area[4 + i], 0x100 + i) << i;
    for (u64 i = 12; i < 16; ++i) EXPECT_EQ(area[i], 0u);
    EXPECT_EQ(area[0x10], 0x00170011u);
    EXPECT_EQ(area[0x11 + 2 * 23], 0x00170011u);
    // Entry 24 would start at 0x10 + 48, and that word is left alone.
    EXPECT_EQ(area[0x10 + 2 * 24], 0u);

    // Resume: the registers came back at their reset values.
    for (u64 i = 0; i < 8; ++i) reg(LAPIC_WIN, regs[i]) = 0;
    reg(LAPIC_WIN, apic::R_SVR) = 0xFF;
    reg(LAPIC_WIN, apic::R_TIMER_INIT) = 0;
    fake::m().msrs[0x1B] = 0;
    EXPECT_EQ(apic::s3_restore(kd(), a), 0u);
    EXPECT_EQ(fake::m().msrs[0x1B], LAPIC_PHYS | 0x900);
    for (u64 i = 0; i < 8; ++i) EXPECT_EQ(reg(LAPIC_WIN, regs[i]), 0x100 + i) << i;
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_SVR), 0x12Fu);
    EXPECT_EQ(reg(LAPIC_WIN, apic::R_TIMER_INIT), 625000u);
    // The last writes to ports 0x21 and 0x23 mask the master PIC and select APIC mode through the
    // IMCR.
    EXPECT_EQ(port_writes(0x21).back().value, 0xFFu);
    EXPECT_EQ(port_writes(0x23).back().value, 1u);

    // An entry that reads back different (beyond bits 12 and 14) counts.
    area[0x10] = 0x1002D;
    EXPECT_EQ(apic::s3_restore(kd(), a), 1u);
}

TEST_F(Apic, SaveKeepsToTheAddressableEntries) {
    NEED_WINDOWS();
    windows_only();
    set_state(S_TIMER_ON, 1);
    reg(IOAPIC_WIN, 0x10) = 0x00FF0011;  // claims 256 entries
    std::vector<u64> area(apic::S3_AREA_WORDS, 0);
    u64 a = reinterpret_cast<u64>(area.data());
    // 120 entries is as far as the 8-bit index reaches: entry 119's second register is 0x10 + 239
    // = 0xFF.
    EXPECT_EQ(apic::s3_save(kd(), a), 120u);
    area[0] = 100000;  // a damaged count is cut, not followed
    apic::s3_restore(kd(), a);
    EXPECT_EQ(reg(IOAPIC_WIN, 0), 0x10u + 2 * 119);
}

TEST(ApicDeath, SuspendAreaIndexIsChecked) {
    std::vector<u64> area(apic::S3_AREA_WORDS, 0);
    u64 a = reinterpret_cast<u64>(area.data());
    // The first index past the area panics.
    EXPECT_DEATH(apic::s3_put(a, apic::S3_AREA_WORDS, 1), "^panic: index out of bounds in ");
}
