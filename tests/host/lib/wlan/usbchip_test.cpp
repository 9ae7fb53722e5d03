// The table of recognised wireless sticks and the line the USB core prints
// for one.
#include "lib/wlan/usbchip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"
#include "tests/host/fake/fake_machine.hpp"

namespace {

// Fills a zeroed buffer of NAME_BYTES through name_get and checks that the byte at the returned
// length is zero, so the count and the terminated text agree. It builds the string from exactly
// that count.
std::string name(u64 vid, u64 pid) {
    u8 b[usbchip::NAME_BYTES] = {};
    u64 n = usbchip::name_get(vid, pid, b);
    EXPECT_EQ(b[n], 0);
    return std::string(reinterpret_cast<const char*>(b), n);
}

// Both ids must match a listed pair. A known vendor with an unknown product (0BDA:1234) and a
// known product under an unknown vendor (1234:8179) both fall to family 0 and the fallback name,
// as does product 0.
TEST(UsbChip, KnownPairsNameTheirChip) {
    struct Case {
        u64 vid, pid, family;
        const char* chip;
    } cases[] = {
        {0x0BDA, 0x8179, 1, "Realtek RTL8188EU"}, {0x0BDA, 0xC82A, 1, "Realtek RTL8821CU"},
        {0x2357, 0x0115, 1, "Realtek RTL8821AU"}, {0x0E8D, 0x7650, 2, "MediaTek MT7612U"},
        {0x148F, 0x5370, 3, "Ralink RT5370"},     {0x0CF3, 0x7010, 4, "Atheros AR7010"},
        {0x0A5C, 0xBD17, 5, "Broadcom BCM43xx"},  {0x0BDA, 0x1234, 0, "WLAN-Stick (?)"},
        {0x1234, 0x8179, 0, "WLAN-Stick (?)"},    {0x0BDA, 0x0000, 0, "WLAN-Stick (?)"},
    };
    for (const Case& c : cases) {
        // The hex ids streamed after the check label a failing case with its pair.
        EXPECT_EQ(usbchip::familie(c.vid, c.pid), c.family) << std::hex << c.vid << ":" << c.pid;
        EXPECT_EQ(name(c.vid, c.pid), c.chip);
    }
    u8 b[usbchip::NAME_BYTES];
    // family_name_get returns the length without the terminator but writes one, since the buffer
    // is then read as a C string. Family 7 lies outside the families named here and falls back to
    // the 9-letter name.
    EXPECT_EQ(usbchip::family_name_get(7, b), 9u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b), "unbekannt");
    EXPECT_EQ(usbchip::family_name_get(2, b), 8u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b), "MediaTek");
}

TEST(UsbChip, ListingHoldsFortyRecognisedPairs) {
    ASSERT_EQ(usbchip::entry_count(), 40u);
    // Every listed entry must also pass ist_wlan_stick, so the listing and the recogniser cannot
    // drift apart.
    for (u64 i = 0; i < 40; ++i) EXPECT_TRUE(usbchip::ist_wlan_stick(usbchip::entry_vid(i), usbchip::entry_pid(i)));
    EXPECT_EQ(usbchip::entry_vid(37), 0x0CF3u);
    // Index 100 lies past the 40 entries and yields the same ids as the end of the listing.
    EXPECT_EQ(usbchip::entry_vid(100), 0x0CF3u);
    EXPECT_EQ(usbchip::entry_pid(39), 0x7015u);
    EXPECT_EQ(usbchip::entry_pid(100), 0x7015u);
    // 0BDA:C82A gets a name from name_get above, yet no listed entry carries its pid.
    for (u64 i = 0; i < 40; ++i) EXPECT_NE(usbchip::entry_pid(i), 0xC82Au);
}

TEST(UsbChip, CoreReportsOnlyRecognisedSticks) {
    // Clears the captured serial text, so the expected string below is all that the two calls
    // printed.
    fake::reset();
    serial::state_reset();
    usb::wlan_melden(0x0BDA, 0x8179);
    // An unrecognised pair, which must add nothing to the output.
    usb::wlan_melden(0x0BDA, 0x1234);
    EXPECT_EQ(fake::m().com1.sent, "wifi-usb: Realtek RTL8188EU (0bda:8179), kein Treiber\n");
}

}  // namespace
