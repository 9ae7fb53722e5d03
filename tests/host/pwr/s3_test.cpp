// The suspend cycle on the fake machine: the wake code copied, the FACS
// waking vectors set, the PM1 writes of the sleep, and both ends of it (a
// sleep that does not take, and a wake through a stand-in for s3_save that
// returns a second time); the pattern and its checksum; the PCI, display and
// 8042 state written back; the refusals of the reboot call's entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/bus/pci.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/pwr/s3.hpp"
#include "kernel/pwr/susp.hpp"
#include "kernel/serial.hpp"
#include "tests/host/acpi/firmware.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

constexpr u64 FACS = 0x7FD0000;

std::string out() { return fake::m().com1.sent; }

// Stand-ins for s3_save: the first return, or the return after a wake.
u64 save_returns_0(u64 ctx) {
    kstate::set(ctx, s3::C_STAGE, 0);
    return 0;
}
u64 save_returns_after_wake(u64 ctx) {
    kstate::set(ctx, s3::C_WOKE, kstate::get(ctx, s3::C_WOKE) + 1);
    kstate::set(ctx, s3::C_STAGE, 4);
    return 1;
}

struct Cycle : ::testing::Test {
    fw::Memory mem;
    fw::Aml aml;
    Kd kd = aml.kd();
    std::vector<u64> vectors = std::vector<u64>(86, 0);
    u64 table[5] = {};
    std::vector<u8> code = std::vector<u8>(582), base = std::vector<u8>(4096), ctx = std::vector<u8>(4096);
    std::vector<u64> area = std::vector<u64>(3 * 512), page = std::vector<u64>(512);

    void SetUp() override {
        serial::state_reset();
        for (u64 i = 0; i < code.size(); ++i) code[i] = static_cast<u8>(i * 7 + 1);
        table[0] = reinterpret_cast<u64>(code.data());
        table[1] = table[0] + code.size();
        table[2] = reinterpret_cast<u64>(base.data());
        table[3] = reinterpret_cast<u64>(ctx.data());
        vectors[75] = reinterpret_cast<u64>(table);
        kstate::set(kd, layout::VECTORS, reinterpret_cast<u64>(vectors.data()));
        u64 f = fw::Memory::FADT;
        mem.header(f, "FACP", 0xF4);
        mem.put32(f + 0x30, 0xB2);
        mem.put8(f + 0x34, 0xF1);
        mem.put32(f + 0x38, 0x600);
        mem.put32(f + 0x40, 0x604);
        mem.sig(FACS, "FACS");
        mem.put32(FACS + 4, 64);
        mem.put32(FACS + 0x0C, 0x9F000);
        mem.put64(FACS + 0x18, 0x12345678);
        mem.put32(FACS + 0x10, 0xAA55);  // the global lock
        susp::Measurement& m = susp::rec(kd);
        m.measured = 1;
        m.fadt = f;
        m.facs = FACS;
        m.facs_len = 64;
        m.pm1a = 0x604;
        m.s3_ok = 1;
        m.s3_a = 5;
        m.s3_b = 5;
        fake::m().in_values[0x604] = 0x0001;  // SCI_EN
    }
    void save_with(u64 (*fn)(u64)) { table[4] = reinterpret_cast<u64>(fn); }
    u64 a() { return reinterpret_cast<u64>(area.data()); }
    u64 p() { return reinterpret_cast<u64>(page.data()); }
    std::vector<fake::PortWrite> writes_to(u16 port) {
        std::vector<fake::PortWrite> w;
        for (const auto& x : fake::m().writes)
            if (x.port == port) w.push_back(x);
        return w;
    }
};

TEST_F(Cycle, SleepThatDoesNotTake) {
    save_with(save_returns_0);
    fake::m().irq = true;
    EXPECT_EQ(s3::cycle(kd, 7, false, a(), p()), s3::result::failed);
    EXPECT_EQ(std::memcmp(base.data(), code.data(), code.size()), 0);
    u32 wake = 0;
    std::memcpy(&wake, mem.at(FACS + 0x0C), 4);
    EXPECT_EQ(wake, static_cast<u32>(reinterpret_cast<u64>(base.data())));
    u64 x = 1;
    std::memcpy(&x, mem.at(FACS + 0x18), 8);
    EXPECT_EQ(x, 0u);
    u32 lock = 0;
    std::memcpy(&lock, mem.at(FACS + 0x10), 4);
    EXPECT_EQ(lock, 0xAA55u);
    // WAK_STS cleared, then the sleep type without and with SLP_EN; no PM1b.
    auto evt = writes_to(0x600);
    ASSERT_EQ(evt.size(), 1u);
    EXPECT_EQ(evt[0].value, 0x8000u);
    EXPECT_EQ(evt[0].width, 2);
    auto cnt = writes_to(0x604);
    ASSERT_EQ(cnt.size(), 2u);
    EXPECT_EQ(cnt[0].value, 0x1401u);
    EXPECT_EQ(cnt[1].value, 0x3401u);
    EXPECT_EQ(out(), "s3: schlafe zyklus=7\ns3: schlaf griff nicht (SLP_EN)\n");
    EXPECT_TRUE(fake::m().irq) << "the interrupt flag comes back after a failed sleep";
}

TEST_F(Cycle, BrokenWakeCodeBeginsWithHlt) {
    save_with(save_returns_0);
    s3::cycle(kd, 1, true, a(), p());
    EXPECT_EQ(base[0], 0xF4);
    EXPECT_EQ(std::memcmp(base.data() + 1, code.data() + 1, code.size() - 1), 0);
}

TEST_F(Cycle, WakeRestoresAndReports) {
    save_with(save_returns_after_wake);
    fake::m().dispi.present = true;
    fake::m().dispi.regs[0] = 0xB0C5;
    fake::m().dispi.regs[1] = 1024;
    fake::m().dispi.regs[2] = 768;
    fake::m().dispi.regs[3] = 32;
    fake::m().dispi.regs[4] = 0x41;
    fake::m().irq = false;
    ASSERT_EQ(s3::cycle(kd, 5, false, a(), p()), s3::result::woke);
    std::string o = out();
    EXPECT_NE(o.find("s3: schlafe zyklus=5\ns3: wach zyklus=5 woke=1 stufe=4\n"), std::string::npos) << o;
    EXPECT_NE(o.find("s3: apic leitungen=0 danach-falsch=0\ns3: pci geraete=0 verloren=0 danach-falsch=0\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("s3: bildmodus=1 8042="), std::string::npos) << o;
    EXPECT_NE(o.find(" dispi-vorher=0x41 nach-wach=0x41 danach=0x41\n"), std::string::npos) << o;
    EXPECT_NE(o.find("s3: sci vor=1 nach=1\n"), std::string::npos) << o;
    // The pattern for cycle 5 written from the seed, the same sum twice.
    u64 seed = 5 + 0xC0FFEE00ull, sum = 0;
    for (u64 i = 0; i < 512; ++i) {
        seed = ((seed << 13) | (seed >> 51)) ^ (i << 17) ^ 0x5DEECE66Dull;
        ASSERT_EQ(page[i], seed) << i;
        sum = wrap_add<u64>((sum << 5) | (sum >> 59), page[i] ^ i);
    }
    char want[160];
    std::snprintf(want, sizeof want, "s3: speicher gleich=1 sum=0x%llx vor=0x%llx w5=0x%llx\n",
                  static_cast<unsigned long long>(sum), static_cast<unsigned long long>(sum),
                  static_cast<unsigned long long>(page[5]));
    EXPECT_NE(o.find(want), std::string::npos) << o;
    EXPECT_NE(o.find("s3: ticks in 200 ms=aus vorher-ges=0\n"), std::string::npos) << o;
    EXPECT_FALSE(fake::m().irq);
    // The display comes back off first, then its geometry, then ENABLE with bit 7.
    EXPECT_EQ(fake::m().dispi.regs[4], 0xC1);
    EXPECT_EQ(fake::m().dispi.regs[1], 1024);
    // Without the local APIC the PIT is the tick and is set to 100 Hz again.
    auto pit = writes_to(0x43);
    ASSERT_FALSE(pit.empty());
    EXPECT_EQ(pit.back().value, 0x36u);
    // No sleep was entered on this path.
    EXPECT_TRUE(writes_to(0x604).empty());
}

TEST(S3, PatternHelpers) {
    EXPECT_EQ(s3::rotl(0x8000000000000001ull, 1), 3u);
    EXPECT_EQ(s3::rotl(5, 0), 5u);
    EXPECT_EQ(s3::rotl(5, 64), 5u);
    std::vector<u64> pg(512);
    s3::fill(reinterpret_cast<u64>(pg.data()), 1);
    u64 s1 = s3::sum(reinterpret_cast<u64>(pg.data()));
    pg[300] ^= 1;
    EXPECT_NE(s3::sum(reinterpret_cast<u64>(pg.data())), s1);
}

TEST(S3, SuspendRefusals) {
    fake::Kdata k;
    fake::reset();
    fake::m().kdata = k.kd();
    susp::rec(k.kd()).measured = 1;
    susp::rec(k.kd()).why = susp::miss::no_s3;
    EXPECT_EQ(s3::suspend(k.kd()), s3::result::impossible);
    susp::rec(k.kd()).s3_ok = 1;
    EXPECT_EQ(s3::suspend(k.kd()), s3::result::impossible);  // no FACS
    susp::rec(k.kd()).facs = 0x1000;
    EXPECT_EQ(s3::suspend(k.kd()), s3::result::impossible);  // no PM1a
}

TEST(S3, PciRecordsRoundTrip) {
    fake::Kdata k;
    fake::reset();
    fake::m().kdata = k.kd();
    fake::PciFunction& f = fake::pci_add(fake::pci_bdf(0, 3, 0), 0x8086, 0x100E, 2, 0, 0);
    f.set32(0x10, 0xFEB00000);
    f.set32(0x14, 0xC001);
    f.writable[0x10 / 4] = 0xFFFFFFFF;
    f.writable[0x14 / 4] = 0xFFFFFFFF;
    f.writable[0x04 / 4] = 0xFFFF;
    f.set16(0x04, 0x0007);
    pci::scan(k.kd());
    std::vector<u64> area(3 * 512);
    u64 ar = reinterpret_cast<u64>(area.data());
    ASSERT_EQ(s3::pci_save(k.kd(), ar), pci::count(k.kd()));
    ASSERT_GE(pci::count(k.kd()), 1u);
    EXPECT_EQ(s3::pci_lost(k.kd(), ar, pci::count(k.kd())), 0u);
    // What a reset does: BARs and the enables gone.
    f.set32(0x10, 0);
    f.set32(0x14, 0);
    f.set16(0x04, 0);
    EXPECT_EQ(s3::pci_lost(k.kd(), ar, pci::count(k.kd())), 3u);
    EXPECT_EQ(s3::pci_restore(k.kd(), ar, pci::count(k.kd())), 0u);
    EXPECT_EQ(f.get32(0x10), 0xFEB00000u);
    EXPECT_EQ(f.get32(0x04) & 0xFFFF, 0x0007u);
    EXPECT_TRUE(s3::dma_active(k.kd()));  // bus mastering is on again
}

}  // namespace
