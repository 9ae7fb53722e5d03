// Power-off and reset: the \_S5_ byte scan over small DSDTs, the PM1 and
// reset-register writes on hand-built FADTs, and the reasons left behind.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/lib/layout.hpp"
#include "kernel/pwr/power.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// A DSDT: the 36-byte header with its length, then the AML bytes.
std::vector<u8> dsdt(const std::vector<u8>& aml, u64 len_override = 0) {
    // Builds 36 zero header bytes with "DSDT" at 0, then the AML and 8 trailing zeros; offset 4
    // gets either the real size or len_override, so the length checks can be tested.
    std::vector<u8> t(36, 0);
    std::memcpy(t.data(), "DSDT", 4);
    t.insert(t.end(), aml.begin(), aml.end());
    t.insert(t.end(), 8, 0);  // the scan stops 8 bytes before the end
    u32 len = static_cast<u32>(len_override != 0 ? len_override : t.size());
    std::memcpy(t.data() + 4, &len, 4);
    return t;
}

// Prefixes NameOp 0x08 and "_S5_" to the package bytes in tail.
std::vector<u8> s5(std::vector<u8> tail) {
    std::vector<u8> a = {0x08, '_', 'S', '5', '_'};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

struct S5Case {
    const char* what;
    std::vector<u8> table;
    bool ok;
    u64 a, b;
};

TEST(Power, S5ScanTakesTheFirstMatchAndReadsItsTwoElements) {
    std::vector<u8> method_first = {'_', 'S', '5', '_', 0x70};
    std::vector<u8> later = s5({0x12, 0x06, 0x04, 0x0A, 0x05, 0x0A, 0x05, 0x00});
    method_first.insert(method_first.end(), later.begin(), later.end());
    // 0x12 is PackageOp, followed by the package length, the element count and the elements; 0x00
    // and 0x01 are ZeroOp and OneOp, and 0x0A is BytePrefix followed by one byte. In the two-byte
    // case, lead 0x40 has bit 6 set, so one more length byte comes before count 2. A bare 0x0F is
    // read as 7. method_first puts a "_S5_" followed by 0x70 ahead of a good package, and only
    // that first match is examined. 0x23 is one byte short of the header.
    const S5Case cases[] = {
        {"zero and zero (ZeroOp)", dsdt(s5({0x12, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00})), true, 0, 0},
        {"OneOp and ZeroOp", dsdt(s5({0x12, 0x06, 0x04, 0x01, 0x00, 0x00, 0x00})), true, 1, 0},
        {"byte prefixes give whole bytes", dsdt(s5({0x12, 0x08, 0x02, 0x0A, 0x0D, 0x0A, 0x07})), true, 13, 7},
        {"two-byte package length", dsdt(s5({0x12, 0x40, 0x01, 0x02, 0x0A, 0x05, 0x0A, 0x06})), true, 5, 6},
        {"a plain constant keeps its low three bits", dsdt(s5({0x12, 0x06, 0x04, 0x0F, 0x00})), true, 7, 0},
        {"first match is no package", dsdt(method_first), false, 0, 0},
        {"no _S5_ at all", dsdt({0x08, '_', 'S', '4', '_', 0x12, 0x06, 0x04, 0x00, 0x00}), false, 0, 0},
        {"length below the header", dsdt(s5({0x12, 0x06, 0x04, 0x01, 0x01}), 0x23), false, 0, 0},
        {"length above 1 MiB", dsdt(s5({0x12, 0x06, 0x04, 0x01, 0x01}), 0x100001), false, 0, 0},
    };
    for (const S5Case& c : cases) {
        // Preset to 99 so that any value the scan did not write shows up as a mismatch.
        u64 pair[2] = {99, 99};
        bool ok = power::s5_values(reinterpret_cast<u64>(c.table.data()), pair);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok) {
            EXPECT_EQ(pair[0], c.a) << c.what;
            EXPECT_EQ(pair[1], c.b) << c.what;
        }
    }
    u64 pair[2];
    // Table address 0 is refused.
    EXPECT_FALSE(power::s5_values(0, pair));
}

// The table ends right after these 8 bytes, so the match lies in the last eight and is never
// reached.
TEST(Power, S5InTheLastEightBytesIsNotScanned) {
    std::vector<u8> t(36, 0);
    std::vector<u8> tail = {'_', 'S', '5', '_', 0x12, 0x06, 0x04, 0x01};
    t.insert(t.end(), tail.begin(), tail.end());
    u32 len = static_cast<u32>(t.size());
    std::memcpy(t.data() + 4, &len, 4);
    u64 pair[2];
    EXPECT_FALSE(power::s5_values(reinterpret_cast<u64>(t.data()), pair));
}

// Fixture: a 0x114-byte FADT with "FACP" and its length, the DSDT field at 0x28 zeroed, and a DSDT
// whose S5 values are 5 and 3, kept in host memory until dsdt_reachable copies it low.
class PowerFadt : public ::testing::Test {
   public:
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd();
        serial::state_reset();
        fadt.assign(0x114, 0);
        std::memcpy(fadt.data(), "FACP", 4);
        put32(4, 0x114);
        table = dsdt(s5({0x12, 0x08, 0x02, 0x0A, 0x05, 0x0A, 0x03}));
        put32(0x28, static_cast<u32>(0));
        fake::m().com1.sent.clear();
    }
    Kd kd() const { return k.kd(); }
    void put32(u64 off, u32 v) { std::memcpy(fadt.data() + off, &v, 4); }
    void put64(u64 off, u64 v) { std::memcpy(fadt.data() + off, &v, 8); }
    u64 f() { return reinterpret_cast<u64>(fadt.data()); }
    // The DSDT field is 32 bits: the table goes to memory below 2 GiB.
    void TearDown() override {
        // low stays null if dsdt_reachable was not called or mmap failed, so only a real mapping
        // is unmapped.
        if (low != nullptr) munmap(low, 4096);
    }
    bool dsdt_reachable() {
        // MAP_32BIT asks Linux for an address in the first 2 GiB so that it fits the 32-bit field
        // at 0x28; when none is given the tests skip.
        low = static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
        if (low == MAP_FAILED) low = nullptr;
        if (low != nullptr) std::memcpy(low, table.data(), table.size());
        return low != nullptr;
    }
    void name_dsdt() { put32(0x28, static_cast<u32>(reinterpret_cast<u64>(low))); }
    std::vector<fake::PortWrite> writes() { return fake::m().writes; }
    std::string out() { return fake::m().com1.sent; }

    fake::Kdata k;
    std::vector<u8> fadt, table;
    u8* low = nullptr;
};

// Refusals in order: no FADT (code 2), PM1a_CNT_BLK at 0x40 still zero (code 4), then PM1a set but
// no DSDT so no S5 values (code 3); none reaches a port.
TEST_F(PowerFadt, PowerOffRefusalsWriteNothingAndSayWhy) {
    EXPECT_EQ(power::off_with(kd(), 0), 0u);
    EXPECT_EQ(power::off_reason(kd()), power::off::no_fadt);
    EXPECT_EQ(out(), "power: acpi off no 2\n");
    fake::m().com1.sent.clear();
    EXPECT_EQ(power::off_with(kd(), f()), 0u);  // PM1a_CNT_BLK is 0
    EXPECT_EQ(power::off_reason(kd()), power::off::no_pm1a);
    EXPECT_EQ(out(), "power: acpi off no 4\n");
    fake::m().com1.sent.clear();
    put32(0x40, 0x604);  // no DSDT named
    EXPECT_EQ(power::off_with(kd(), f()), 0u);
    EXPECT_EQ(power::off_reason(kd()), power::off::no_s5);
    EXPECT_EQ(out(), "power: acpi off no 3\n");
    EXPECT_TRUE(writes().empty());
}

TEST_F(PowerFadt, PowerOffWritesSleepTypeAndEnableInOneWritePerBlock) {
    if (!dsdt_reachable()) GTEST_SKIP() << "no memory below 2 GiB";
    name_dsdt();
    put32(0x40, 0x604);
    EXPECT_EQ(power::off_with(kd(), f()), 0u);
    EXPECT_EQ(power::off_reason(kd()), power::off::written);
    EXPECT_EQ(out(), "power: acpi pm1a=0x604 s5typ=5\n");
    auto w = writes();
    ASSERT_EQ(w.size(), 1u);  // no PM1b block
    EXPECT_EQ(w[0].port, 0x604);
    EXPECT_EQ(w[0].width, 2);  // bytes
    // SLP_TYP 5 is shifted to bit 10 and combined with SLP_EN 0x2000 in one 16-bit write.
    EXPECT_EQ(w[0].value, (5u << 10) | 0x2000u);
    fake::m().writes.clear();
    // With PM1b_CNT_BLK at 0x44 set, a second write goes there, using the package's second value
    // 3.
    put32(0x44, 0x608);
    power::off_with(kd(), f());
    w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].port, 0x608);
    EXPECT_EQ(w[1].value, (3u << 10) | 0x2000u);
}

TEST_F(PowerFadt, APortBeyondSixteenBitsIsNotWritten) {
    if (!dsdt_reachable()) GTEST_SKIP() << "no memory below 2 GiB";
    name_dsdt();
    // A PM1a address above 0xFFFF is no I/O port and gets no write.
    put32(0x40, 0x10604);
    power::off_with(kd(), f());
    EXPECT_TRUE(writes().empty());
}

TEST_F(PowerFadt, ResetTriesTheFadtRegisterThenCf9ThenThe8042) {
    // Flags at 0x70 carry 0x400 (RESET_REG_SUP); the reset register's address space sits at 0x74
    // (1 is I/O), its address at 0x78 and the value at 0x80.
    put32(0x70, 0x400);
    fadt[0x74] = 1;
    put64(0x78, 0xCF9);
    fadt[0x80] = 6;
    EXPECT_EQ(power::reset_with(kd(), f()), 0u);
    EXPECT_EQ(power::reset_reason(kd()), power::reset::kbc);
    // On the fake nothing resets, so all tries run: the FADT write of 6 to 0xCF9, then 2 and 6 to
    // 0xCF9, then 0xFE to port 0x64, and reset_with returns 0 with reason kbc.
    EXPECT_EQ(out(), "power: reset fadt reg=0xcf9 wert=6\npower: reset 0xCF9\npower: reset 8042\n");
    auto w = writes();
    ASSERT_EQ(w.size(), 4u);
    const u32 want[4][2] = {{0xCF9, 6}, {0xCF9, 2}, {0xCF9, 6}, {0x64, 0xFE}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(w[i].port, want[i][0]) << i;
        EXPECT_EQ(w[i].value, want[i][1]) << i;
        EXPECT_EQ(w[i].width, 1) << i;  // bytes
    }
}

TEST_F(PowerFadt, ResetSkipsAnUnusableFadtRegister) {
    struct Case {
        const char* what;
        u32 len, flags;
        u8 space;
        u64 addr;
    } cases[] = {
        {"short FADT", 0x80, 0x400, 1, 0xCF9},
        {"no RESET_REG_SUP", 0x114, 0, 1, 0xCF9},
        {"zero address", 0x114, 0x400, 1, 0},
    };
    // Each case spoils one condition: a length of 0x80 does not cover the value at 0x80,
    // RESET_REG_SUP is clear, or the address is 0. The FADT try is then skipped without a log
    // line, and only the three fallback writes remain.
    for (const Case& c : cases) {
        fake::m().writes.clear();
        fake::m().com1.sent.clear();
        put32(4, c.len);
        put32(0x70, c.flags);
        fadt[0x74] = c.space;
        put64(0x78, c.addr);
        power::reset_with(kd(), f());
        EXPECT_EQ(out(), "power: reset 0xCF9\npower: reset 8042\n") << c.what;
        EXPECT_EQ(writes().size(), 3u) << c.what;
    }
    fake::m().writes.clear();
    fake::m().com1.sent.clear();
    // Without a FADT the same fallback sequence runs.
    power::reset_with(kd(), 0);
    EXPECT_EQ(out(), "power: reset 0xCF9\npower: reset 8042\n");
}

TEST_F(PowerFadt, ResetRegisterInMemoryOrAnotherSpace) {
    u8 reg = 0;
    put32(0x70, 0x400);
    fadt[0x74] = 0;
    // Space 0 is system memory: the value is stored as a byte at the address, visible in reg and
    // absent from the port log.
    put64(0x78, reinterpret_cast<u64>(&reg));
    fadt[0x80] = 0x0E;
    power::reset_with(kd(), f());
    EXPECT_EQ(reg, 0x0E);
    EXPECT_EQ(writes().size(), 3u);  // the memory store is no port write
    fake::m().writes.clear();
    reg = 0;
    fadt[0x74] = 2;  // PCI configuration space: not written
    power::reset_with(kd(), f());
    EXPECT_EQ(reg, 0);
    EXPECT_EQ(writes().size(), 3u);
    // The FADT attempt is logged even when its space is not written.
    EXPECT_NE(out().find("power: reset fadt reg="), std::string::npos);
}

}  // namespace
