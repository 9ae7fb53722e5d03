// CPU discovery from the MADT, the start code's parameter block and its
// table of addresses, the option words, the phase numbering and the
// arithmetic of the SMP self-tests, and the GS self-test of an AP.
#include "kernel/arch/x86_64/smp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/acpi/acpi.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/arch/x86_64/user.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Address of the string's characters, valid only while the string lives.
u64 text(const std::string& s) { return reinterpret_cast<u64>(s.c_str()); }

void put8(u64 a, u64 v) { kstate::set8(a, v); }
void put32(u64 a, u64 v) {
    for (u64 i = 0; i < 4; ++i) put8(a + i, (v >> (8 * i)) & 0xFF);
}
void put64(u64 a, u64 v) {
    put32(a, v & 0xFFFFFFFF);
    put32(a + 4, v >> 32);
}
// Copies the characters without the terminating zero.
void sig(u64 a, const char* s) {
    for (u64 i = 0; s[i] != 0; ++i) put8(a + i, static_cast<u8>(s[i]));
}
// Sets the checksum byte at cs so [a, a + len) sums to 0.
void seal(u64 a, u64 len, u64 cs) {
    // The old checksum byte is zeroed so it does not count. If the bytes sum to 0x37 mod 256, 0xC9
    // is written. A sum of 0 writes 0.
    put8(a + cs, 0);
    u64 sum = 0;
    for (u64 i = 0; i < len; ++i) sum += kstate::get8(a + i);
    put8(a + cs, (256 - sum % 256) & 0xFF);
}

// Firmware tables built in the fake physical arena, addresses below 4 GiB.
class Tables {
   public:
    explicit Tables(fake::Arena& ar) : ar_(ar) {}
    // Each table has its own 4 KiB slot in the arena, from the RSDP at 0x1000 to the unrelated
    // table at 0x5000.
    u64 rsdp() const { return ar_.at(0x1000); }
    u64 rsdt() const { return ar_.at(0x2000); }
    u64 xsdt() const { return ar_.at(0x3000); }
    u64 madt() const { return ar_.at(0x4000); }
    u64 other() const { return ar_.at(0x5000); }

    // Type 0 makes a local APIC entry. Type 1 makes an I/O APIC entry whose id field carries its
    // address. Any other type makes an x2APIC entry. enabled is not used for type 1.
    struct Entry {
        u64 type, id, enabled;
    };
    void build(const std::vector<Entry>& entries, u64 rev = 0, bool xsdt_too = false) {
        // Clears arena 0x1000 through 0x5FFF, all five slots, so any field not written below reads
        // as zero.
        std::memset(reinterpret_cast<void*>(rsdp()), 0, 0x5000);
        sig(rsdp(), "RSD PTR ");
        // In the RSDP, the checksum at 8 covers 20 bytes, the revision is at 15 and the 32-bit
        // RSDT address at 16. Revision 2 adds the length at 20, the XSDT address at 24 and a
        // checksum at 32.
        put8(rsdp() + 15, rev);
        put32(rsdp() + 16, rsdt());
        if (rev >= 2) {
            put32(rsdp() + 20, 36);
            put64(rsdp() + 24, xsdt_too ? xsdt() : 0);
            seal(rsdp(), 36, 32);
        }
        seal(rsdp(), 20, 8);
        // An unrelated table first, then the MADT.
        table(other(), "FACP", 44);
        // Headers are 36 bytes, with the length at 4 and the checksum at 9. RSDT entries are
        // 32-bit addresses, XSDT entries 64-bit.
        table_start(rsdt(), "RSDT", 36 + 8);
        put32(rsdt() + 36, other());
        put32(rsdt() + 40, madt());
        seal(rsdt(), 44, 9);
        if (xsdt_too) {
            table_start(xsdt(), "XSDT", 36 + 8);
            put64(xsdt() + 36, madt());
            seal(xsdt(), 44, 9);
        }
        // Entries start at 44, after the header, the local APIC address at 36 and the zero flags
        // word at 40.
        u64 off = 44;
        for (const Entry& e : entries) {
            u64 a = madt() + off;
            if (e.type == 0) {
                put8(a, 0), put8(a + 1, 8), put8(a + 2, 0), put8(a + 3, e.id), put32(a + 4, e.enabled);
                off += 8;
            } else if (e.type == 1) {
                put8(a, 1), put8(a + 1, 12), put32(a + 4, e.id), put32(a + 8, 0);
                off += 12;
            } else {
                put8(a, 9), put8(a + 1, 16), put32(a + 4, e.id), put32(a + 8, e.enabled), put32(a + 12, 0);
                off += 16;
            }
        }
        table_start(madt(), "APIC", off);
        put32(madt() + 36, 0xFEE00000);
        seal(madt(), off, 9);
        madt_len_ = off;
    }
    u64 madt_len() const { return madt_len_; }
    void table(u64 a, const char* s, u64 len) {
        table_start(a, s, len);
        seal(a, len, 9);
    }

   private:
    void table_start(u64 a, const char* s, u64 len) {
        sig(a, s);
        put32(a + 4, len);
    }
    fake::Arena& ar_;
    u64 madt_len_ = 0;
};

class Smp : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        kd = k.kd();
        fake::m().kdata = kd;
    }
    fake::Kdata k;
    u64 kd = 0;
    fake::Arena ar{0x100000};
};

TEST_F(Smp, MadtListsEnabledProcessorsInOrder) {
    Tables t(ar);
    t.build({{0, 0, 1}, {0, 1, 1}, {0, 2, 0}, {1, 0xFEC00000, 0}, {0, 3, 1}});
    // The disabled APIC 2 and the I/O APIC entry are not CPUs. That leaves APIC IDs 0, 1 and 3 in
    // table order.
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), acpi::REACH), 3u);
    EXPECT_TRUE(acpi::valid(kd));
    EXPECT_EQ(acpi::revision(kd), 0u);
    EXPECT_EQ(acpi::cpus(kd, 0), 0u);
    EXPECT_EQ(acpi::cpus(kd, 1), 1u);
    EXPECT_EQ(acpi::cpus(kd, 2), 3u);
    EXPECT_EQ(acpi::cpus(kd, 3), acpi::NO_CPU);
    EXPECT_EQ(acpi::cpus(kd, 9), acpi::NO_CPU);
    EXPECT_EQ(acpi::madt(kd), t.madt());
    EXPECT_EQ(acpi::lapic_addr(kd), 0xFEE00000u);
    EXPECT_EQ(acpi::ioapic_addr(kd), 0xFEC00000u);
}

TEST_F(Smp, X2apicEntriesSkipDuplicatesAndHighIds) {
    Tables t(ar);
    t.build({{0, 4, 1}, {9, 4, 1}, {9, 300, 1}, {9, 255, 1}, {9, 7, 1}, {9, 8, 0}});
    // Kept are local APIC 4 and x2APIC 7. Dropped are the repeated 4, the IDs 300 and 255, and the
    // disabled 8.
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), acpi::REACH), 2u);
    EXPECT_EQ(acpi::cpus(kd, 0), 4u);
    EXPECT_EQ(acpi::cpus(kd, 1), 7u);
}

TEST_F(Smp, AtMostEightProcessorsAreKept) {
    Tables t(ar);
    std::vector<Tables::Entry> e;
    for (u64 i = 0; i < 12; ++i) e.push_back({0, i, 1});
    t.build(e);
    // Of twelve enabled entries, the first eight in table order are kept, so slot 7 holds APIC 7.
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), acpi::REACH), 8u);
    EXPECT_EQ(acpi::cpus(kd, 7), 7u);
}

TEST_F(Smp, BadChecksumsFindNothing) {
    Tables t(ar);
    t.build({{0, 0, 1}, {0, 1, 1}});
    // Flipping one bit of the checksum byte spoils the MADT's sum. Nothing is found and the ACPI
    // area is marked invalid.
    put8(t.madt() + 9, kstate::get8(t.madt() + 9) ^ 1);
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), acpi::REACH), 0u);
    EXPECT_FALSE(acpi::valid(kd));
    t.build({{0, 0, 1}});
    put8(t.rsdp() + 8, kstate::get8(t.rsdp() + 8) ^ 1);
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), acpi::REACH), 0u);
    EXPECT_EQ(acpi::find_at(kd, 0, acpi::REACH), 0u);
}

TEST_F(Smp, TablesOutOfReachAreNotRead) {
    Tables t(ar);
    t.build({{0, 0, 1}, {0, 1, 1}});
    // Reach is an exclusive end. A MADT running past it is not read at all, while one ending
    // exactly on it is.
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), t.madt() + 8), 0u);
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), t.madt() + t.madt_len()), 2u);
}

TEST_F(Smp, MalformedMadtEntriesStopTheScan) {
    Tables t(ar);
    t.build({{0, 0, 1}, {0, 1, 1}, {0, 2, 1}});
    // The second entry claims length 0: the scan must end, not loop.
    put8(t.madt() + 44 + 8 + 1, 0);
    // Resealing keeps the checksum good, so only the zero length decides the result.
    seal(t.madt(), t.madt_len(), 9);
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), acpi::REACH), 1u);
    // An entry longer than the table is not read.
    t.build({{0, 0, 1}, {0, 1, 1}});
    // The second entry claims 200 bytes in a table of 44 + 2 * 8 = 60.
    put8(t.madt() + 44 + 8 + 1, 200);
    seal(t.madt(), t.madt_len(), 9);
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), acpi::REACH), 1u);
}

TEST_F(Smp, XsdtIsUsedFromRevisionTwoWithRsdtFallback) {
    Tables t(ar);
    t.build({{0, 0, 1}, {0, 5, 1}}, 2, true);
    // The RSDT lists the MADT too, so both builds give two CPUs. The first also records revision
    // 2.
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), acpi::REACH), 2u);
    EXPECT_EQ(acpi::revision(kd), 2u);
    // No XSDT address: the RSDT still finds the MADT.
    t.build({{0, 0, 1}, {0, 5, 1}}, 2, false);
    EXPECT_EQ(acpi::find_at(kd, t.rsdp(), acpi::REACH), 2u);
}

TEST_F(Smp, RegistrationSkipsTheBootCpuAndEmptySlots) {
    Tables t(ar);
    t.build({{0, 0, 1}, {0, 1, 1}, {0, 2, 1}});
    u64 n = acpi::find_at(kd, t.rsdp(), acpi::REACH);
    // The boot CPU is APIC 2 here: it becomes CPU 0 and is not listed twice.
    EXPECT_EQ(smp::register_all(kd, 2, n), 3u);
    EXPECT_EQ(cpu::apic_id(kd, 0), 2u);
    EXPECT_EQ(cpu::apic_id(kd, 1), 0u);
    EXPECT_EQ(cpu::apic_id(kd, 2), 1u);
    EXPECT_TRUE(cpu::online(kd, 0));
    EXPECT_FALSE(cpu::online(kd, 1));
    // An empty slot of the list is skipped.
    fake::Kdata k2;
    fake::m().kdata = k2.kd();
    for (u64 i = 0; i < acpi::MAX_CPUS; ++i)
        kstate::set(k2.kd(), layout::ACPI_AREA + acpi::A_CPUS + 8 * i, acpi::NO_CPU);
    kstate::set(k2.kd(), layout::ACPI_AREA + acpi::A_CPUS + 8, 3);
    EXPECT_EQ(smp::register_all(k2.kd(), 0, 4), 2u);
    EXPECT_EQ(cpu::apic_id(k2.kd(), 1), 3u);
    fake::m().kdata = kd;
}

TEST_F(Smp, NoMoreThanEightCpusAreRegistered) {
    Tables t(ar);
    std::vector<Tables::Entry> e;
    for (u64 i = 0; i < 12; ++i) e.push_back({0, 20 + i, 1});
    t.build(e);
    u64 n = acpi::find_at(kd, t.rsdp(), acpi::REACH);
    EXPECT_EQ(n, 8u);
    // The boot CPU is not among the first eight entries: 7 of them fit.
    EXPECT_EQ(smp::register_all(kd, 5, n), 8u);
    EXPECT_EQ(cpu::apic_id(kd, 7), 26u);
}

TEST_F(Smp, ParameterBlockHoldsWhatTheStartCodeReads) {
    u64 p = ar.at(0x8F00);
    // fill_common writes the values shared by every AP at 0x00, 0x10 and 0x18. fill_one writes the
    // per-AP values at 0x08 and 0x20.
    smp::fill_common(p, 0x1000, kd, 0x123456);
    machine::atomic_store(p + smp::P_FLAG, 1);
    smp::fill_one(p, 0x7F1000, 3);
    EXPECT_EQ(kstate::get(p, 0x00), 0x1000u);
    EXPECT_EQ(kstate::get(p, 0x08), 0x7F1000u);
    EXPECT_EQ(kstate::get(p, 0x10), 0x123456u);
    EXPECT_EQ(kstate::get(p, 0x18), kd);
    EXPECT_EQ(kstate::get(p, 0x20), 3u);
    EXPECT_EQ(kstate::get(p, 0x28), 0u);
    // The block lies 0xF00 into the start code's page, above the code. That page is page 8, the
    // number a startup IPI carries as its vector.
    EXPECT_EQ(smp::AP_PARAM - smp::AP_BASE, 0xF00u);
    EXPECT_GE(smp::AP_PARAM, smp::AP_BASE + smp::START_CODE_BYTES);
    EXPECT_EQ(smp::AP_BASE >> 12, 8u);
    EXPECT_EQ(smp::STACK_RUN, 68u * 1024);
}

TEST_F(Smp, OptionWords) {
    EXPECT_EQ(smp::mode_of(0), 0u);
    EXPECT_EQ(smp::mode_of(text("quiet")), 0u);
    EXPECT_EQ(smp::mode_of(text("nosmp")), smp::OPT_NOSMP);
    // nolockall implies nolock and fsblind implies fsrace. Words combine across the whole line.
    EXPECT_EQ(smp::mode_of(text("x nolockall")), smp::OPT_NOLOCK | smp::OPT_NOLOCKALL);
    EXPECT_EQ(smp::mode_of(text("fsblind")), smp::OPT_FSRACE | smp::OPT_FSBLIND);
    EXPECT_EQ(smp::mode_of(text("smplong lograce")), smp::OPT_SMPLONG | smp::OPT_LOGRACE);
    smp::parse(kd, text("smplong"));
    EXPECT_TRUE(smp::on(kd, smp::OPT_SMPLONG));
    // smplong makes the step four times the default, 32,000,000 against 8,000,000. Parsing an
    // empty line restores the default.
    EXPECT_EQ(smp::step_size(kd), 32000000u);
    smp::parse(kd, text(""));
    EXPECT_EQ(smp::step_size(kd), 8000000u);
    std::string line = "abc nolock";
    // Returns the address where the word starts, here offset 4, or 0 when the word is absent.
    EXPECT_EQ(smp::find(text(line), "nolock", 6), text(line) + 4);
    EXPECT_EQ(smp::find(text(line), "nolockall", 9), 0u);
}

TEST_F(Smp, PhasesPickTheirBodies) {
    // Phases 0 to 6 each pick their own body. Phases 7 and 63 pick glyph, and 64 and 71 pick
    // frames.
    EXPECT_EQ(smp::body_for(0), smp::Body::none);
    EXPECT_EQ(smp::body_for(1), smp::Body::bench);
    EXPECT_EQ(smp::body_for(2), smp::Body::stress);
    EXPECT_EQ(smp::body_for(3), smp::Body::frames);
    EXPECT_EQ(smp::body_for(4), smp::Body::join);
    EXPECT_EQ(smp::body_for(5), smp::Body::fsrace);
    EXPECT_EQ(smp::body_for(6), smp::Body::lograce);
    EXPECT_EQ(smp::body_for(7), smp::Body::glyph);
    EXPECT_EQ(smp::body_for(63), smp::Body::glyph);
    EXPECT_EQ(smp::body_for(64), smp::Body::frames);
    EXPECT_EQ(smp::body_for(71), smp::Body::frames);
}

TEST_F(Smp, OnePhaseOnTheBootCpuAloneCountsItsShare) {
    // CPU 0 is the only one registered and online, so every total below is its share alone.
    cpu::register_(kd, 0);
    cpu::set_online(kd, 0, 1);
    smp::run_phase(kd, 0, smp::PH_STRESS);
    EXPECT_EQ(smp::sget(kd, smp::S_PHASE), smp::PH_STRESS);
    EXPECT_EQ(smp::sget(kd, smp::S_DONE), 1u);
    EXPECT_EQ(smp::sget(kd, smp::S_STRESS), smp::STRESS_ROUNDS);
    // The next phase resets the count before it is published.
    smp::sset(kd, smp::S_BENCH_NEXT, 0);
    smp::run_phase(kd, 0, smp::PH_BENCH);
    EXPECT_EQ(smp::sget(kd, smp::S_DONE), 1u);
    EXPECT_EQ(cpu::get(kd, 0, cpu::BENCH_UNITS), smp::BENCH_UNITS);
    EXPECT_EQ(smp::sget(kd, smp::S_JOINED), 0u);
}

TEST_F(Smp, ArithmeticOfTheReports) {
    // The shortfall never drops below zero: 3000 - 2883 = 117, but 3001 against 3000 gives 0.
    EXPECT_EQ(smp::lost_of(3000, 2883), 117u);
    EXPECT_EQ(smp::lost_of(3000, 3001), 0u);
    // 5,000,000 cycles at 1,000,000,000 per second are 5 ms. Rates of 0 and 999 give 0 instead of
    // a division fault.
    EXPECT_EQ(smp::ms_of(5000000, 1000000000), 5u);
    EXPECT_EQ(smp::ms_of(5000000, 0), 0u);
    EXPECT_EQ(smp::ms_of(5000000, 999), 0u);
    u64 cycles = 0;
    // Rate 0 falls back to 1,000,000 pauses. Rate 2,000,000,000 with 10000 returns no pauses and a
    // cycle budget of 20,000,000 instead.
    EXPECT_EQ(smp::pauses_for(0, 10000, &cycles), 1000000u);
    EXPECT_EQ(smp::pauses_for(2000000000, 10000, &cycles), 0u);
    EXPECT_EQ(cycles, 20000000u);
    // The grinder's mixing function.
    EXPECT_EQ(smp::grind(0), 0x243F6A8885A308D3ull);
    // grind(1) is one step on from grind(0): a wrapping multiply and add, then x ^= x >> 33.
    u64 x = wrap_add<u64>(wrap_mul<u64>(0x243F6A8885A308D3ull, 0x5851F42D4C957F2Dull), 0x14057B7EF767814Full);
    x ^= x >> 33;
    EXPECT_EQ(smp::grind(1), x);
}

TEST_F(Smp, FrameRaceCountsDuplicatesAndZeros) {
    u64 base = kd + layout::SMP_AREA + smp::S_FRAME_TABLE;
    u64 vals[] = {0x1000, 0x2000, 0x1000, 0, 0x3000, 0x2000};
    for (u64 j = 0; j < 6; ++j) kstate::set(base, 8 * j, vals[j]);
    u64 zero = 0, freed = 0;
    // 0x1000 and 0x2000 each appear twice, so there are 2 duplicates. One slot is 0. The three
    // distinct nonzero frames count as freed.
    EXPECT_EQ(smp::frames_check(kd, 6, &zero, &freed, false), 2u);
    EXPECT_EQ(zero, 1u);
    EXPECT_EQ(freed, 3u);
}

TEST_F(Smp, GuardPagesOfTheApStacks) {
    u64 run = ar.at(0x10000);
    // Paints [run, run + 4096) and makes run CPU 2's stack base, so that range is checked as its
    // guard.
    smp::wache_malen(run, run + 4096);
    smp::stack_base_set(2, run);
    EXPECT_EQ(smp::wache_brueche(kd), 0u);
    // A write into the guard's last word counts as one breach. Once CPU 2's base is cleared, its
    // guard is no longer checked.
    kstate::set(run, 4088, 7);
    EXPECT_EQ(smp::wache_brueche(kd), 1u);
    smp::stack_base_set(2, 0);
    EXPECT_EQ(smp::wache_brueche(kd), 0u);
}

TEST_F(Smp, GsLieMakesApsFailTheirCheck) {
    // All eight CPUs start reported good. With gs_lie set, CPUs 1 and 2 each fail the GS check
    // against their own record.
    for (u64 c = 0; c < 8; ++c) sched::gs_melden(c, true);
    sched::ring3_all_set(1);
    sched::r3blind_set(0);
    sched::gs_lie_set(1);
    for (u64 c = 1; c <= 2; ++c) {
        user::gs_set(cpu::record(kd, c));
        smp::gs_test(kd, c);
    }
    EXPECT_EQ(sched::gs_error(), 2u);
    EXPECT_FALSE(sched::gs_ready(1));
    sched::tset(kd, 5, sched::f::kind, sched::KIND_PROCESS);
    // The process may enter ring 3 only on CPU 0, whose check was not rerun. The failing CPUs
    // refuse it.
    EXPECT_TRUE(sched::darf_ring3(kd, 5, 0));
    EXPECT_FALSE(sched::darf_ring3(kd, 5, 1));
    EXPECT_FALSE(sched::darf_ring3(kd, 5, 2));
    sched::gs_lie_set(0);
    user::gs_set(cpu::record(kd, 1));
    smp::gs_test(kd, 1);
    EXPECT_TRUE(sched::gs_ready(1));
    EXPECT_TRUE(sched::darf_ring3(kd, 5, 1));
    for (u64 c = 0; c < 8; ++c) sched::gs_melden(c, true);
}

}  // namespace
