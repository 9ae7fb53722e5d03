// The EHCI path's pure pieces: data toggles after a transfer, HID usages to
// set-1 scan codes, and boot-keyboard reports turned into key presses.
#include "kernel/drv/usb/ehci.hpp"

#include <gtest/gtest.h>

#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/tasks.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

// Worked: 31 bytes at 512 is one packet and flips 0 to 1; 1024 is two full packets and leaves 1; 0
// bytes still counts as one packet; 513 is two packets; 8 at 8 is one packet and flips 1 to 0;
// with mps 0 the toggle here stays 1.
TEST(Ehci, ToggleAfterCountsPacketsOfTheRequestedLength) {
    struct Case {
        u64 len, mps, toggle, after;
    } cases[] = {{31, 512, 0, 1}, {1024, 512, 1, 1}, {0, 512, 0, 1}, {513, 512, 0, 0}, {13, 0, 1, 1}, {8, 8, 1, 0}};
    for (const Case& c : cases) EXPECT_EQ(ehci::toggle_after(c.len, c.mps, c.toggle), c.after) << c.len;
}

// 0 means no scan code: usages 0x2F, 0x00 and 0xE0 all give 0.
TEST(Ehci, UsagesMapToSetOneCodes) {
    struct Case {
        u64 usage, code;
    } cases[] = {{0x04, 0x1E}, {0x1D, 0x2C}, {0x1E, 0x02}, {0x26, 0x0A}, {0x27, 0x0B}, {0x28, 0x1C},
                 {0x2C, 0x39}, {0x38, 0x35}, {0x2F, 0},    {0x00, 0},    {0xE0, 0}};
    for (const Case& c : cases) EXPECT_EQ(ehci::usage_to_scan(c.usage), c.code) << c.usage;
}

// A report's byte 0 carries modifier bits and bytes 2 onward the pressed usages.
TEST(Ehci, KeyboardReportPressesAndReleasesEachListedKey) {
    fake::reset();
    serial::state_reset();
    kbd::state_reset();
    fake::Kdata k;
    Kd kd = k.kd();
    // The report buffer sits at a fixed offset inside the kernel data block, where kbd_report
    // reads it.
    u8* r = reinterpret_cast<u8*>(kd + layout::EHCI_REPORT);
    // Modifier 2 with usages 0x04 and 0x05: both keys land in key_ring as 0x1E and 0x30 and read
    // back as uppercase 'A' and 'B'.
    const u8 shift_a[8] = {2, 0, 0x04, 0x05, 0, 0, 0, 0};
    for (u64 i = 0; i < 8; ++i) r[i] = shift_a[i];
    ehci::kbd_report(kd);
    EXPECT_EQ(ehci::st(kd).keys, 2u);
    EXPECT_EQ(ehci::st(kd).key_ring[0], 0x1Eu);
    EXPECT_EQ(ehci::st(kd).key_ring[1], 0x30u);
    EXPECT_EQ(kbd::take(kd), static_cast<u64>('A'));
    EXPECT_EQ(kbd::take(kd), static_cast<u64>('B'));
    // An all-zero report releases every key and clears the remembered modifiers; reports counts
    // both reports.
    for (u64 i = 0; i < 8; ++i) r[i] = 0;
    ehci::kbd_report(kd);
    EXPECT_EQ(ehci::st(kd).prev_mods, 0u);
    EXPECT_EQ(ehci::st(kd).reports, 2u);
}

// The idle loop polls the boot keyboard: a completed report becomes keys
// and the transfer is armed again, on a register block that mirrors the
// schedule-enable bits into the status register as the controller does.
struct IdleKeyboard : ::testing::Test {
    fake::Kdata k;
    Kd kd = k.kd();
    // A fake operational register block: 64 words in host memory whose address is given to the
    // driver as its op base.
    u32 regs[64] = {};
    static constexpr u64 USBCMD = 0, USBSTS = 4;
    // The status word of the keyboard's transfer descriptor, at a fixed place in the descriptor
    // area; bit 0x80 set means the transfer is armed.
    u64 token() const { return *reinterpret_cast<const u32*>(kd + layout::EHCI_QTDS + 8 * 64 + 8); }
    void SetUp() override {
        fake::reset();
        fake::m().kdata = kd;
        serial::state_reset();
        kbd::state_reset();
        u64 op = reinterpret_cast<u64>(regs);
        // Accesses outside regs return false so they fall through to the rest of the fake machine;
        // a USBSTS read yields USBCMD's 0x30 bits shifted up by 10, so USBCMD 0x10 reads back as
        // status 0x4000.
        fake::m().dev_read = [this, op](u64 a, int, u64* v) {
            if (a < op || a >= op + sizeof regs) return false;
            if (a == op + USBSTS) *v = (regs[0] & 0x30) << 10;
            else *v = regs[(a - op) / 4];
            return true;
        };
        fake::m().dev_write = [this, op](u64 a, int, u64 v) {
            if (a < op || a >= op + sizeof regs) return false;
            regs[(a - op) / 4] = static_cast<u32>(v);
            return true;
        };
        // Marks the controller up with a keyboard at device 0, address 1, interrupt IN endpoint 1,
        // without running any enumeration.
        ehci::State& s = ehci::st(kd);
        s.op = op;
        s.ready = 1;
        s.keyboard = 1;
        ehci::dev(kd, 0).addr = 1;
        ehci::dev(kd, 0).int_in = 1;
    }
    // The hooks capture this fixture's regs, so they are removed before the fixture goes away.
    void TearDown() override {
        fake::m().dev_read = nullptr;
        fake::m().dev_write = nullptr;
    }
    void report(std::initializer_list<u8> bytes) {
        u8* r = reinterpret_cast<u8*>(kd + layout::EHCI_REPORT);
        u64 i = 0;
        for (u8 b : bytes) r[i++] = b;
        *reinterpret_cast<u32*>(kd + layout::EHCI_QTDS + 8 * 64 + 8) = 0;  // done, no error
    }
};

TEST_F(IdleKeyboard, KeysArriveWhileTheCpuIdles) {
    report({0, 0, 0x0B, 0, 0, 0, 0, 0});  // 'h'
    fake::m().irq = true;
    // One idle pass takes the finished report, flips the IN toggle once, rearms the descriptor,
    // sets USBCMD bit 0x10 and leaves irq set.
    tasks::idle_pass(kd, false);
    EXPECT_EQ(kbd::take(kd), static_cast<u64>('h'));
    EXPECT_EQ(ehci::st(kd).reports, 1u);
    EXPECT_EQ(ehci::dev(kd, 0).in_toggle, 1u);
    EXPECT_NE(token() & 0x80, 0u);  // armed again
    EXPECT_NE(regs[USBCMD] & 0x10, 0u);
    EXPECT_TRUE(fake::m().irq);
    // Nothing new while the transfer is still active.
    tasks::idle_pass(kd, false);
    // The second pass polls again, but the descriptor is still active, so reports and the toggle
    // stay as they were.
    EXPECT_EQ(ehci::st(kd).reports, 1u);
    EXPECT_EQ(ehci::st(kd).polls, 2u);
    EXPECT_EQ(ehci::dev(kd, 0).in_toggle, 1u);
}

TEST_F(IdleKeyboard, AFailedTransferIsCountedAndArmedAgain) {
    report({0, 0, 0x0B, 0, 0, 0, 0, 0});
    *reinterpret_cast<u32*>(kd + layout::EHCI_QTDS + 8 * 64 + 8) = 0x40;  // babble
    // poll returns true even for a failed transfer: the error is counted, no keys are taken and
    // the descriptor is rearmed.
    EXPECT_TRUE(ehci::poll(kd));
    EXPECT_EQ(ehci::st(kd).errors, 1u);
    EXPECT_EQ(ehci::st(kd).reports, 0u);
    EXPECT_NE(token() & 0x80, 0u);
}

TEST_F(IdleKeyboard, NoControllerNoPoll) {
    // With ready cleared, idle_pass never polls, so polls stays 0.
    ehci::st(kd).ready = 0;
    tasks::idle_pass(kd, false);
    EXPECT_EQ(ehci::st(kd).polls, 0u);
}

}  // namespace
