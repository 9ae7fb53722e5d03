// The choice of one interface per USB device, its endpoints and interval
// exponents, and the found-device list, on configuration descriptors built
// here byte by byte.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/lib/kstate.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/usb/usb.hpp"
#include "tests/host/fake/fake_machine.hpp"
#include "tests/host/fake/kd_test.hpp"

namespace {

using Bytes = std::vector<u8>;

// Nine-byte interface descriptor: length 9, type 4, interface number, alternate setting, one
// endpoint declared, then class, subclass and protocol, and no string index.
Bytes iface(u8 num, u8 alt, u8 cls, u8 sub, u8 proto) { return {9, 4, num, alt, 1, cls, sub, proto, 0}; }
// Seven-byte endpoint descriptor of type 5. The packet size goes in little-endian, so 0x0808
// becomes the bytes 08 08.
Bytes ep(u8 addr, u8 attr, u16 mps, u8 interval) {
    return {7, 5, addr, attr, static_cast<u8>(mps), static_cast<u8>(mps >> 8), interval};
}
// HID class descriptor (type 0x21) naming one report descriptor (type 0x22), whose length is the
// last two bytes, little-endian. Cutting three bytes off the end therefore loses that type byte
// and the whole length.
Bytes hid(u16 report_len) { return {9, 0x21, 0x11, 1, 0, 1, 0x22, static_cast<u8>(report_len), static_cast<u8>(report_len >> 8)}; }
// Writes the total into bytes 2 and 3 only after every part is appended, so the count includes the
// nine-byte header: one interface alone gives 18.
Bytes config(std::initializer_list<Bytes> parts) {
    Bytes out = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    out[2] = static_cast<u8>(out.size());
    out[3] = static_cast<u8>(out.size() >> 8);
    return out;
}

// Parses into slot 0 of the fake machine and returns that slot. Tests reset the slot to a default
// Dev before each reparse, since every parse writes into the same record.
struct UsbClass : fake::KdTest {
    const usb::Dev& parse(Bytes b) {
        // Copied into the member first, so the address handed to usb::parse as an integer points
        // at storage that outlives this call.
        desc = b;
        usb::parse(kd, 0, reinterpret_cast<u64>(desc.data()), desc.size());
        return usb::dev(kd, 0);
    }
    Bytes desc;
};

// The keyboard wins whether it comes first or second. Its interrupt IN 0x82 gives index 2·2+1 = 5,
// and 0x83 in the second layout gives 7. The report length 63 is the keyboard's own HID entry, not
// the 52 of the interface before it.
TEST_F(UsbClass, BootKeyboardWinsOverConsumerControlInEitherOrder) {
    Bytes kbd = iface(0, 0, 3, 1, 1), cc = iface(1, 0, 3, 0, 0);
    // Without hidgen the generic HID interface would not rank at all, so the keyboard would have
    // no real contender.
    usb::gl(kd).hidgen = 1;
    const usb::Dev& a = parse(config({cc, hid(52), ep(0x81, 3, 8, 10), kbd, hid(63), ep(0x82, 3, 8, 10)}));
    EXPECT_EQ(a.driver, usb::DRV_KBD);
    EXPECT_EQ(a.iface, 0u);
    EXPECT_EQ(a.int_dci, 5u);
    EXPECT_EQ(a.rdesc_len, 63u);
    usb::dev(kd, 0) = usb::Dev{};
    const usb::Dev& b = parse(config({kbd, ep(0x83, 3, 8, 10), cc, ep(0x82, 3, 8, 10)}));
    EXPECT_EQ(b.int_dci, 7u);
}

// A boot mouse and a hub each beat storage. Storage needs subclass 6 with protocol 0x50, and an
// interface offered only as alternate setting 1 is not taken.
TEST_F(UsbClass, RankingTable) {
    struct Case {
        Bytes cfg;
        u64 driver, icls;
    } cases[] = {
        {config({iface(0, 0, 3, 1, 2), iface(1, 0, 8, 6, 0x50)}), usb::DRV_MOUSE, 3},
        {config({iface(0, 0, 8, 6, 0x50), iface(1, 0, 9, 0, 0)}), usb::DRV_HUB, 9},
        {config({iface(0, 0, 8, 6, 0x50)}), usb::DRV_MSC, 8},
        {config({iface(0, 0, 8, 2, 0x50)}), usb::DRV_NONE, 0},  // not SCSI over bulk-only
        {config({iface(0, 0, 3, 0, 0)}), usb::DRV_NONE, 0},     // generic HID without "hidgen"
        {config({iface(0, 1, 3, 1, 1)}), usb::DRV_NONE, 0},     // only an alternate setting
        {config({iface(0, 0, 7, 1, 2)}), usb::DRV_NONE, 0},
    };
    for (const Case& c : cases) {
        usb::dev(kd, 0) = usb::Dev{};
        const usb::Dev& r = parse(c.cfg);
        EXPECT_EQ(r.driver, c.driver);
        EXPECT_EQ(r.icls, c.icls);
    }
    // Each flag drops its class's rank to zero, and the flags stay set for the rest of the test.
    kstate::mode_add(kd, mode::nohub);
    EXPECT_EQ(usb::iface_rang(kd, 9, 0, 0), 0u);
    usb::gl(kd).no_hid = 1;
    EXPECT_EQ(usb::iface_rang(kd, 3, 1, 1), 0u);
    usb::gl(kd).no_msc = 1;
    EXPECT_EQ(usb::iface_rang(kd, 8, 6, 0x50), 0u);
}

// The self-test's count is the same with or without hidgen but falls to 1 once no_hid is set. It
// leaves slot 0 unused.
TEST_F(UsbClass, SelfTestFollowsTheFlags) {
    EXPECT_EQ(usb::rangtest(kd), 6u);
    usb::gl(kd).hidgen = 1;
    EXPECT_EQ(usb::rangtest(kd), 6u);
    usb::gl(kd).no_hid = 1;
    EXPECT_EQ(usb::rangtest(kd), 1u);
    EXPECT_EQ(usb::dev(kd, 0).used, 0u);
}

// Only endpoints after alternate setting 0 count. Bulk IN 0x81 gives 3 and bulk OUT 0x02 gives 4,
// the later bulk IN 0x83 does not replace the first, and 0x84 of alternate setting 1 is skipped.
TEST_F(UsbClass, EndpointsOfTheChosenInterfaceOnly) {
    const usb::Dev& r = parse(config({iface(0, 0, 8, 6, 0x50), ep(0x81, 2, 512, 0), ep(0x02, 2, 512, 0),
                                      ep(0x83, 2, 64, 0), iface(0, 1, 8, 6, 0x50), ep(0x84, 2, 1024, 0)}));
    EXPECT_EQ(r.bin_dci, 3u);
    EXPECT_EQ(r.bout_dci, 4u);
    EXPECT_EQ(r.bulk_mps, 64u);  // the last bulk endpoint's size stays
    usb::dev(kd, 0) = usb::Dev{};
    const usb::Dev& m = parse(config({iface(0, 0, 3, 1, 2), ep(0x81, 3, 0x0808, 10), ep(0x82, 3, 16, 1)}));
    EXPECT_EQ(m.int_mps, 8u);  // the high-bandwidth bits are not size
    EXPECT_EQ(m.int_dci, 3u);  // a second interrupt IN is ignored
    usb::dev(kd, 0) = usb::Dev{};
    // A boot keyboard's report length comes out 64 even though its endpoint declares 512.
    EXPECT_EQ(parse(config({iface(0, 0, 3, 1, 1), ep(0x81, 3, 512, 1)})).report_len, 64u);
}

// The header keeps the length computed before the cut, three bytes more than the buffer holds, so
// parsing must stop at the buffer's end. The interface is still chosen.
TEST_F(UsbClass, TruncatedDescriptorsReadNothingBeyondTheirEnd) {
    Bytes c = config({iface(0, 0, 3, 1, 1), hid(63)});
    c.resize(c.size() - 3);  // the HID entry is cut: its length reads as zero
    usb::gl(kd).hidgen = 1;
    EXPECT_EQ(parse(c).rdesc_len, 0u);
    EXPECT_EQ(usb::dev(kd, 0).driver, usb::DRV_KBD);
    usb::dev(kd, 0) = usb::Dev{};
    // The header claims 20 bytes while the buffer holds 19, and the descriptor after the header
    // gives its own length as 0. No interface is taken from it.
    Bytes zero_len = {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 1, 3, 1, 1, 0, 0};
    EXPECT_EQ(parse(zero_len).driver, usb::DRV_NONE);
}

// For speeds 1 and 2 the rows give the smallest e with 2^e ≥ 8·b, at least 3 and at most 10: 10 →
// 80 → 7, 255 → 10. For speed 3 they give b − 1, with 0 staying 0.
TEST_F(UsbClass, IntervalExponents) {
    struct Case {
        u64 speed, b, e;
    } cases[] = {{1, 0, 3},  {1, 1, 3},  {2, 2, 4},  {1, 4, 5},   {1, 10, 7}, {1, 33, 9},
                 {1, 64, 9}, {1, 65, 10}, {2, 255, 10}, {3, 0, 0}, {3, 4, 3},  {4, 20, 15}};
    for (const Case& c : cases) EXPECT_EQ(usb::interval_of(c.speed, c.b), c.e) << c.speed << " " << c.b;
    EXPECT_EQ(usb::mps0_of(1), 8u);
    EXPECT_EQ(usb::mps0_of(3), 64u);
    EXPECT_EQ(usb::mps0_of(5), 512u);
}

// Each tier's port fills the next four bits above those already used, so 0x3 followed by port 2
// gives 0x23.
TEST_F(UsbClass, HubRoutesAndPowerWaits) {
    EXPECT_EQ(usb::hub_route(0, 3), 0x3u);
    EXPECT_EQ(usb::hub_route(0x3, 2), 0x23u);
    EXPECT_EQ(usb::hub_route(0x54321, 7), 0x54321u);  // five tiers taken
    EXPECT_EQ(usb::hub_power_wait(25), 100000u);
    EXPECT_EQ(usb::hub_power_wait(100), 200000u);
    EXPECT_EQ(usb::hub_power_wait(250), 400000u);
}

// Eleven devices are found but only ten entries exist. The eleventh lands in entry 9, whose word 3
// then holds the last id, 0x100A, while the low byte of word 1 keeps the 10 from the tenth call.
TEST_F(UsbClass, FoundListKeepsTenEntriesAndTheLastIsShared) {
    for (u64 i = 0; i < 11; ++i) {
        u64 f = usb::found_new(kd, i + 1, 0, 3);
        usb::fund_id(kd, f, 0x1000 + i, 1);
    }
    EXPECT_EQ(usb::fund_count(kd), 10u);
    EXPECT_EQ(usb::fg(kd, 9, 3) >> 16, 0x100Au);
    EXPECT_EQ(usb::fg(kd, 9, 1) & 0xFF, 10u);
    // Flag 3 and driver DRV_MSC both end up in word 7, which reads back as 0x303.
    usb::fund_flag(kd, 9, 3);
    usb::fund_driver_set(kd, 9, usb::DRV_MSC);
    EXPECT_EQ(usb::fg(kd, 9, 7), 3u | 3u << 8);
    usb::fund_flag(kd, 12, 1);  // out of range: ignored
}

}  // namespace
