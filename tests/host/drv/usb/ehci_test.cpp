// The EHCI path's pure pieces: data toggles after a transfer, HID usages to
// set-1 scan codes, and boot-keyboard reports turned into key presses.
#include "kernel/drv/usb/ehci.hpp"

#include <gtest/gtest.h>

#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

TEST(Ehci, ToggleAfterCountsPacketsOfTheRequestedLength) {
    struct Case {
        u64 len, mps, toggle, after;
    } cases[] = {{31, 512, 0, 1}, {1024, 512, 1, 1}, {0, 512, 0, 1}, {513, 512, 0, 0}, {13, 0, 1, 1}, {8, 8, 1, 0}};
    for (const Case& c : cases) EXPECT_EQ(ehci::toggle_after(c.len, c.mps, c.toggle), c.after) << c.len;
}

TEST(Ehci, UsagesMapToSetOneCodes) {
    struct Case {
        u64 usage, code;
    } cases[] = {{0x04, 0x1E}, {0x1D, 0x2C}, {0x1E, 0x02}, {0x26, 0x0A}, {0x27, 0x0B}, {0x28, 0x1C},
                 {0x2C, 0x39}, {0x38, 0x35}, {0x2F, 0},    {0x00, 0},    {0xE0, 0}};
    for (const Case& c : cases) EXPECT_EQ(ehci::usage_to_scan(c.usage), c.code) << c.usage;
}

TEST(Ehci, KeyboardReportPressesAndReleasesEachListedKey) {
    fake::reset();
    serial::state_reset();
    kbd::state_reset();
    fake::Kdata k;
    Kd kd = k.kd();
    u8* r = reinterpret_cast<u8*>(kd + layout::EHCI_REPORT);
    const u8 shift_a[8] = {2, 0, 0x04, 0x05, 0, 0, 0, 0};
    for (u64 i = 0; i < 8; ++i) r[i] = shift_a[i];
    ehci::kbd_report(kd);
    EXPECT_EQ(ehci::st(kd).keys, 2u);
    EXPECT_EQ(ehci::st(kd).key_ring[0], 0x1Eu);
    EXPECT_EQ(ehci::st(kd).key_ring[1], 0x30u);
    EXPECT_EQ(kbd::take(kd), static_cast<u64>('A'));
    EXPECT_EQ(kbd::take(kd), static_cast<u64>('B'));
    for (u64 i = 0; i < 8; ++i) r[i] = 0;
    ehci::kbd_report(kd);
    EXPECT_EQ(ehci::st(kd).prev_mods, 0u);
    EXPECT_EQ(ehci::st(kd).reports, 2u);
}

}  // namespace
