// The hardware and network words of the command line and the GPE switch-off
// of the firmware probes.
#include "kernel/diag/hw.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/host/fake/kdata.hpp"

namespace {

// Gives the kernel the address of s's characters as a u64, so s must stay alive and unchanged
// while the call that reads it runs.
u64 text(const std::string& s) { return reinterpret_cast<u64>(s.c_str()); }

// Words are looked for as substrings anywhere in the line, so one word can set several bits:
// "nicnoirq" contains "nic", "nicnoirq" and "noirq", while "noioapic" does not contain "noapic"
// and sets only NOIOAPIC.
TEST(HwWords, ModeWordMatchesSubstrings) {
    struct Case {
        const char* line;
        u64 mode;
    } cases[] = {
        {"", 0},
        {"nopci noapic", hw::NOPCI | hw::NOAPIC},
        {"noioapic", hw::NOIOAPIC},
        {"nicnoirq", hw::NIC | hw::NICNOIRQ | hw::NOIRQ},
        {"aesbench", hw::BENCH},
        {"nicnobm ahci", hw::NIC | hw::NICNOBM | hw::NOBM | hw::AHCI},
    };
    for (const Case& c : cases) {
        std::string s = c.line;
        EXPECT_EQ(hw::mode_of(text(s)), c.mode) << c.line;
    }
    // A zero line address counts as no line and gives no mode bits.
    EXPECT_EQ(hw::mode_of(0), 0u);
}

TEST(HwWords, NetworkValuesAndDefaults) {
    fake::Kdata k;
    // Parsing with no line leaves every value at its default, and cmd_copy returns 0.
    hw::parse(k.kd(), 0);
    EXPECT_EQ(hw::cmd_copy(k.kd()), 0u);
    EXPECT_EQ(hw::net_port(k.kd()), 7u);
    EXPECT_EQ(hw::net_bytes(k.kd()), 0x40000u);
    EXPECT_EQ(hw::net_prefix(k.kd()), 24u);
    EXPECT_EQ(hw::net_sack(k.kd()), 1u);

    // nport appears twice and the first value, 80, is the one kept; nsvc= with no digits reads as
    // 0.
    std::string s = "nip=10.0.2.15/16 ngw=10.0.2.2 nport=80 nport=81 nvfall=7 nzsack=0 nsvc=";
    hw::parse(k.kd(), text(s));
    EXPECT_EQ(hw::net_ip(k.kd()), 0x0A00020Fu);
    EXPECT_EQ(hw::net_prefix(k.kd()), 16u);
    EXPECT_EQ(hw::net_gw(k.kd()), 0x0A000202u);
    EXPECT_EQ(hw::net_port(k.kd()), 80u);
    EXPECT_EQ(hw::net_fallback(k.kd()), 0u);
    EXPECT_EQ(hw::net_sack(k.kd()), 0u);
    EXPECT_EQ(hw::net_ws(k.kd()), 1u);
    EXPECT_EQ(hw::net_svc(k.kd()), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(hw::cmd_copy(k.kd())), s.c_str());

    // The line before set the prefix to 16, yet these lines read back 24, so a length of 0 or
    // above 32 is not kept and the default stands.
    for (const char* bad : {"nip=10.0.2.15/33", "nip=10.0.2.15/0"}) {
        std::string b = bad;
        hw::parse(k.kd(), text(b));
        EXPECT_EQ(hw::net_prefix(k.kd()), 24u) << bad;
    }
    std::string partial = "nip=10.0.2", wide = "nip=300.1.1.1", huge = "nport=99999999999999999999";
    hw::parse(k.kd(), text(partial));
    // An address with only three octets is not completed, so the address stays 0.
    EXPECT_EQ(hw::net_ip(k.kd()), 0u);
    hw::parse(k.kd(), text(wide));
    // An octet above 255 is not refused but wraps, so 300 becomes 300 - 256 = 44 in the top byte.
    EXPECT_EQ(hw::net_ip(k.kd()) >> 24, 44u);
    hw::parse(k.kd(), text(huge));
    EXPECT_EQ(hw::net_port(k.kd()), ~0ull);  // saturates instead of stopping the kernel
}

// A 2000-byte line keeps only its first 1023 bytes in the saved copy.
TEST(HwWords, SavedCommandLineIsBounded) {
    fake::Kdata k;
    std::string s(2000, 'x');
    hw::parse(k.kd(), text(s));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hw::cmd_copy(k.kd()))), std::string(1023, 'x'));
}

TEST(HwProbe, GpeBlockOffClearsStatusAndEnables) {
    fake::Kdata k;
    fake::reset();
    fake::m().kdata = k.kd();
    // A one-byte block and a block at port 0 both report 0 GPEs.
    EXPECT_EQ(hw::gpe_block_off(k.kd(), 0xAFE0, 1), 0u);
    EXPECT_EQ(hw::gpe_block_off(k.kd(), 0, 16), 0u);
    // Status bytes take the first half of the block (ports 0x620 to 0x627) and enable bytes the
    // second half (0x628 to 0x62F); every status byte reads 0 except the two set below.
    for (u16 p = 0x620; p < 0x628; ++p) fake::m().in_values[p] = 0;
    fake::m().in_values[0x620] = 0x01;
    fake::m().in_values[0x623] = 0x24;
    // A 16-byte block holds 8 status bytes of 8 bits each, so the call reports 8 * 8 = 64 GPEs.
    EXPECT_EQ(hw::gpe_block_off(k.kd(), 0x620, 16), 64u);
    // The status captured before clearing gathers the set bytes, so 0x01 from the first byte and
    // 0x24 from the fourth give 0x25.
    EXPECT_EQ(hw::gpe_status(k.kd()), 0x25u);
    // Eight status bytes cleared with ones, eight enable bytes zeroed.
    u64 cleared = 0, zeroed = 0;
    for (const auto& w : fake::m().writes) {
        // Writing ones to a status byte clears its bits, so an 0xFF write counts as clearing that
        // byte.
        if (w.port >= 0x620 && w.port < 0x628 && w.value == 0xFF) ++cleared;
        if (w.port >= 0x628 && w.port < 0x630 && w.value == 0) ++zeroed;
    }
    EXPECT_EQ(cleared, 8u);
    EXPECT_EQ(zeroed, 8u);
}

}  // namespace
