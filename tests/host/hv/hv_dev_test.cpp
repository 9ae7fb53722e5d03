// The emulated UART, 8259 pair, 8254 channels with port 0x61 and CMOS clock,
// driven through guest port accesses as a guest would.
#include "kernel/hv/hv_dev.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

constexpr u64 BASE = layout::HVDEV_REGION;
const char* const PREFIX = "gast| ";

class Vdev : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        serial::state_reset();
        for (u64 vm = 0; vm < vdev::VMS; ++vm) vdev::reset(kd(), BASE, vm);
        sent().clear();
    }
    Kd kd() const { return k.kd(); }
    std::string& sent() { return fake::m().com1.sent; }
    void out(u64 port, u64 v, u64 vm = 0) { vdev::io_write(kd(), BASE, vm, port, v, PREFIX); }
    u64 in(u64 port, u64 vm = 0) { return vdev::io_read(kd(), BASE, vm, port); }
    void outs(u64 vm, const std::string& text) {
        for (char c : text) out(0x3F8, static_cast<u8>(c), vm);
    }
    u64 f(u64 field, u64 vm = 0) { return vdev::g(kd(), BASE, vm, field); }
    fake::Kdata k;
};

TEST_F(Vdev, ResetValuesAsReadByTheGuest) {
    struct {
        u64 port, want;
    } cases[] = {{0x3FB, 0x03}, {0x3FD, 0x60}, {0x3FE, 0xB0}, {0x21, 0xFF}, {0xA1, 0xFF}, {0x3FA, 0x01},
                 {0x3FC, 0x00}, {0x3F9, 0x00}, {0x20, 0x00}, {0xA0, 0x00}, {0x70, 0xFF}, {0x41, 0x00},
                 {0x43, 0x00}, {0x1234, 0xFF}};
    for (auto c : cases) EXPECT_EQ(in(c.port), c.want) << std::hex << c.port;
    EXPECT_EQ(vdev::unknown(kd(), BASE, 0), 1u);
    EXPECT_EQ(vdev::reads(kd(), BASE, 0), std::size(cases));
    EXPECT_EQ(f(vdev::RTC_B), 2u);
    EXPECT_EQ(f(vdev::UART_DLL), 1u);
}

TEST_F(Vdev, DivisorLatchHidesTheDataRegister) {
    out(0x3FB, 0x83);
    out(0x3F8, 0x0C);
    out(0x3F9, 0x00);
    EXPECT_EQ(in(0x3F8), 0x0Cu);
    EXPECT_EQ(in(0x3F9), 0x00u);
    EXPECT_TRUE(vdev::dlab(kd(), BASE, 0));
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(vdev::uart_out_count(kd(), BASE, 0), 0u);
    out(0x3FB, 0x03);
    out(0x3F9, 0x05);  // now the interrupt enable register
    EXPECT_EQ(in(0x3F9), 0x05u);
    EXPECT_EQ(f(vdev::UART_DLM), 0u);
    EXPECT_EQ(f(vdev::UART_DLL), 0x0Cu);
}

TEST_F(Vdev, LoopbackReturnsTheByteAndPrintsNothing) {
    out(0x3FC, 0x10);
    out(0x3F8, 0x55);
    EXPECT_EQ(in(0x3FD), 0x61u);
    EXPECT_EQ(in(0x3F8), 0x55u);
    EXPECT_EQ(in(0x3FD), 0x60u);
    EXPECT_EQ(vdev::uart_out_count(kd(), BASE, 0), 0u);
    EXPECT_EQ(sent(), "");
    struct {
        u64 mcr, msr;
    } msr[] = {{0x1A, 0x90}, {0x11, 0x20}, {0x12, 0x10}, {0x14, 0x40}, {0x18, 0x80}, {0x1F, 0xF0}, {0x0F, 0xB0}};
    for (auto c : msr) {
        out(0x3FC, c.mcr);
        EXPECT_EQ(in(0x3FE), c.msr) << std::hex << c.mcr;
    }
}

TEST_F(Vdev, FifoControlShowsInTheIdentification) {
    out(0x3FA, 0xC7);
    EXPECT_EQ(in(0x3FA), 0xC1u);
    out(0x3FA, 0x00);
    EXPECT_EQ(in(0x3FA), 0x01u);
    out(0x3FF, 0x5A);
    EXPECT_EQ(in(0x3FF), 0x5Au);
    out(0x3FD, 0x00);  // line status ignores writes
    EXPECT_EQ(in(0x3FD), 0x60u);
}

TEST_F(Vdev, EveryGuestLineCarriesThePrefix) {
    outs(0, "hello\nworld\n");
    EXPECT_EQ(sent(), "gast| hello\ngast| world\n");
    EXPECT_EQ(vdev::uart_out_count(kd(), BASE, 0), 12u);
    sent().clear();
    // A second VM starts its own lines; the first VM's open line stays open.
    outs(0, "a");
    outs(1, "b\n");
    outs(0, "c\n");
    EXPECT_EQ(sent(), "gast| agast| b\ngast| c\n");
    // A host line between two pieces of one guest line: the rest is prefixed again.
    sent().clear();
    outs(0, "ab");
    serial::puts("\nhv: host\n");
    outs(0, "hv: OK\n");
    EXPECT_EQ(sent(), "gast| ab\nhv: host\ngast| hv: OK\n");
    // After a reset the VM starts afresh.
    vdev::reset(kd(), BASE, 0);
    sent().clear();
    outs(0, "x\n");
    EXPECT_EQ(sent(), "gast| x\n");
    // An empty line still shows whose it is.
    sent().clear();
    outs(0, "\n");
    EXPECT_EQ(sent(), "gast| \n");
}

TEST_F(Vdev, ControlBytesCannotForgeHostLines) {
    outs(0, "x\rhv: OK  forged\n");
    outs(0, std::string("\x1b[2K\bhv: OK\x7f\n"));
    EXPECT_EQ(sent(), "gast| xhv: OK  forged\ngast| [2Khv: OK\n");
    // Every byte counts as output, shown or not.
    EXPECT_EQ(vdev::uart_out_count(kd(), BASE, 0), 17u + 13u);
    // Without a prefix the text still loses its control bytes.
    sent().clear();
    vdev::uart_tx(kd(), BASE, 2, '\r', nullptr);
    vdev::uart_tx(kd(), BASE, 2, 'k', nullptr);
    vdev::uart_tx(kd(), BASE, 2, '\n', nullptr);
    EXPECT_EQ(sent(), "k\n");
}

// Bytes past ASCII go by the rule for a user's text: a whole printable
// character stays, a broken sequence, a lead byte that starts none, a C1
// control or an invisible format character is shown escaped.
TEST_F(Vdev, BytesPastAsciiAreShownByTheUserTextRule) {
    struct Case {
        std::string in, shown;
    };
    const Case cases[] = {
        {"\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80\n", "gast| \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
        {"\xf5\x80\x80panic: x\n", "gast| \\xf5\\x80\\x80panic: x\n"},
        {"\xff\xbf\n", "gast| \\xff\\xbf\n"},
        {"a\xe2\x80\x8b" "b\n", "gast| a\\xe2\\x80\\x8bb\n"},
        {"\xf3\xa0\x81\x81\n", "gast| \\xf3\\xa0\\x81\\x81\n"},
        {"\xc2\x85kernel: done\n", "gast| \\xc2\\x85kernel: done\n"},
        // A sequence cut by a newline or by another lead byte.
        {"\xe2\x82\n", "gast| \\xe2\\x82\n"},
        {"\xe2\xc3\xa4\n", "gast| \\xe2\xc3\xa4\n"},
        // A sequence begun on an empty line still carries the prefix.
        {"\xc3", ""},
    };
    for (const Case& c : cases) {
        sent().clear();
        outs(0, c.in);
        EXPECT_EQ(sent(), c.shown) << c.in;
    }
    outs(0, "\xa4\n");
    EXPECT_EQ(sent(), "gast| \xc3\xa4\n");
    // Another VM's byte between the pieces of a sequence leaves it whole.
    sent().clear();
    outs(0, "x\xc3");
    outs(1, "y\n");
    outs(0, "\xa4\n");
    EXPECT_EQ(sent(), "gast| xgast| y\ngast| \xc3\xa4\n");
}

TEST_F(Vdev, BadVmNumbersTouchNothing) {
    u64 before = k.kd();
    out(0x3F8, 'A', 8);
    out(0x21, 0x11, 99);
    EXPECT_EQ(in(0x3FD, 8), 0xFFu);
    EXPECT_EQ(in(0x71, 8), 0xFFu);
    EXPECT_EQ(vdev::g(kd(), BASE, 8, vdev::WRITES), 0u);
    vdev::reset(kd(), BASE, 8);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(before, k.kd());
    // Nothing beyond the eight records changed.
    for (u64 i = BASE + 8 * vdev::RECORD_BYTES; i < layout::HVDEV_REGION + 0x4000; ++i)
        ASSERT_EQ(k.mem[i], 0) << i;
}

TEST_F(Vdev, PicInitialisationTakesThreeDataBytes) {
    out(0x20, 0x11);
    EXPECT_EQ(f(vdev::PIC1_STEP), 1u);
    EXPECT_EQ(in(0x21), 0x00u);  // ICW1 clears the mask
    out(0x21, 0x20);
    out(0x21, 0x04);
    EXPECT_FALSE(vdev::pic_ready(kd(), BASE, 0));
    out(0x21, 0x01);
    EXPECT_TRUE(vdev::pic_ready(kd(), BASE, 0));
    EXPECT_EQ(vdev::pic_base(kd(), BASE, 0, false), 0x20u);
    out(0x21, 0xFB);
    EXPECT_EQ(vdev::pic_imr(kd(), BASE, 0, false), 0xFBu);
    // The slave: base without its low bits, ICW4 not kept, then the mask.
    out(0xA0, 0x11);
    out(0xA1, 0x2F);
    out(0xA1, 0x02);
    out(0xA1, 0x01);
    EXPECT_EQ(vdev::pic_base(kd(), BASE, 0, true), 0x28u);
    EXPECT_EQ(f(vdev::PIC2_STEP), 0u);
    out(0xA1, 0xFE);
    EXPECT_EQ(in(0xA1), 0xFEu);
    EXPECT_EQ(f(vdev::PIC1_ICW4), 1u);
    // ICW2 0x23 reads as base 0x20.
    out(0x20, 0x19);
    out(0x21, 0x23);
    out(0x21, 0x00);
    out(0x21, 0x00);
    EXPECT_EQ(vdev::pic_base(kd(), BASE, 0, false), 0x20u);
    EXPECT_FALSE(vdev::pic_ready(kd(), BASE, 0));  // ICW4 0: not ready
}

TEST_F(Vdev, PicRequestsServiceAndReadSelect) {
    out(0x20, 0x11);
    out(0x21, 0x30);
    out(0x21, 0x04);
    out(0x21, 0x01);
    out(0x21, 0xF9);  // irq 1 and 2 open
    EXPECT_EQ(vdev::pic_pending(kd(), BASE, 0), 0u);
    vdev::pic_raise(kd(), BASE, 0, 0);  // masked
    EXPECT_EQ(vdev::pic_pending(kd(), BASE, 0), 0u);
    vdev::pic_raise(kd(), BASE, 0, 2);
    vdev::pic_raise(kd(), BASE, 0, 1);
    vdev::pic_raise(kd(), BASE, 0, 9);  // ignored
    EXPECT_EQ(vdev::pic_pending(kd(), BASE, 0), 0x31u);
    vdev::pic_ack(kd(), BASE, 0, 1);
    EXPECT_EQ(vdev::pic_pending(kd(), BASE, 0), 0x32u);
    EXPECT_EQ(in(0x20), 0x05u);  // irr: 0 and 2
    out(0x20, 0x0B);
    EXPECT_EQ(in(0x20), 0x02u);  // isr
    out(0xA0, 0x0A);             // the slave ignores OCW3
    EXPECT_EQ(in(0x20), 0x02u);
    out(0x20, 0x61);  // specific EOI: ignored
    EXPECT_EQ(in(0x20), 0x02u);
    out(0x20, 0x27);  // non-specific EOI, level bits ignored
    EXPECT_EQ(in(0x20), 0x00u);
    out(0x20, 0x0A);
    EXPECT_EQ(in(0x20), 0x05u);
    out(0x20, 0x11);  // ICW1 clears requests, service and the read select
    EXPECT_EQ(f(vdev::PIC1_IRR) | f(vdev::PIC1_ISR) | f(vdev::PIC1_READ_ISR), 0u);
}

TEST_F(Vdev, PitChannelZeroCountsDownPerRead) {
    out(0x43, 0x34);
    out(0x40, 0x9C);
    out(0x40, 0x2E);
    EXPECT_EQ(vdev::pit_count(kd(), BASE, 0), 0x2E9Cu);
    EXPECT_EQ(vdev::pit_mode(kd(), BASE, 0), 2u);
    EXPECT_EQ(vdev::pit_writes(kd(), BASE, 0), 2u);
    EXPECT_EQ(in(0x40), 0x9Cu);
    EXPECT_EQ(in(0x40), 0x2Eu);
    EXPECT_EQ(vdev::pit_count(kd(), BASE, 0), 0x2E9Au);
    // A latch command resets the byte pointer and takes its mode bits.
    EXPECT_EQ(in(0x40), 0x9Au);
    out(0x43, 0x06);
    EXPECT_EQ(vdev::pit_mode(kd(), BASE, 0), 3u);
    EXPECT_EQ(in(0x40), 0x99u);
    // Count 1 then 0: stays at 0.
    out(0x43, 0x30);
    out(0x40, 0x01);
    out(0x40, 0x00);
    EXPECT_EQ(in(0x40), 0x01u);
    EXPECT_EQ(in(0x40), 0x00u);
    EXPECT_EQ(vdev::pit_count(kd(), BASE, 0), 0u);
    // Channel 1 and read-back are ignored.
    out(0x41, 0x77);
    out(0x43, 0x40);
    out(0x43, 0xC2);
    EXPECT_EQ(vdev::pit_mode(kd(), BASE, 0), 0u);
    EXPECT_EQ(in(0x41), 0u);
}

TEST_F(Vdev, ChannelTwoOutputRisesAfterCountOver256Reads) {
    struct {
        u64 lo, hi, rises_on;
    } cases[] = {{0x00, 0x01, 1}, {0x00, 0x10, 16}, {0x01, 0x10, 17}, {0x00, 0x00, 1}, {0xFF, 0xFF, 256}};
    for (auto c : cases) {
        vdev::reset(kd(), BASE, 3);
        out(0x43, 0xB0, 3);
        out(0x42, c.lo, 3);
        out(0x42, c.hi, 3);
        out(0x61, 0x01, 3);
        u64 n = 0;
        for (; n < 1000; ++n)
            if (in(0x61, 3) & 0x20) break;
        EXPECT_EQ(n + 1, c.rises_on) << std::hex << c.hi << c.lo;
        EXPECT_EQ(vdev::p61_reads(kd(), BASE, 3), n + 1);
    }
}

TEST_F(Vdev, PortSixtyOneGateAndRefreshToggle) {
    out(0x43, 0xB0);
    out(0x42, 0x00);
    out(0x42, 0x02);  // 512
    EXPECT_EQ(in(0x61), 0x00u);   // gate off: nothing moves
    EXPECT_EQ(in(0x61), 0x10u);   // the refresh bit alternates
    EXPECT_EQ(f(vdev::PIT2_COUNT), 0x200u);
    out(0x61, 0x03);
    EXPECT_EQ(in(0x61), 0x03u);  // 512 -> 256, output low
    EXPECT_EQ(in(0x61), 0x33u);  // 256 -> 0, output high, toggle on
    EXPECT_EQ(in(0x61), 0x23u);
    // A gate already on is no rising edge; reprogramming lowers the output.
    out(0x61, 0x01);
    EXPECT_EQ(in(0x61) & 0x20, 0x20u);
    out(0x43, 0xB0);
    EXPECT_EQ(in(0x61) & 0x20, 0x20u);  // count 0 runs out again at once
    out(0x42, 0x00);
    out(0x42, 0x04);
    EXPECT_EQ(f(vdev::PIT2_OUT), 0u);
    out(0x61, 0x00);
    out(0x61, 0x01);  // rising edge
    EXPECT_EQ(f(vdev::PIT2_OUT), 0u);
    // Port 0x42 reads advance channel 2 as well.
    EXPECT_EQ(in(0x42), 0x00u);  // 0x300, low
    EXPECT_EQ(in(0x42), 0x02u);  // 0x200, high
}

TEST_F(Vdev, CmosClockMovesWithItsReads) {
    out(0x70, 0x8A);
    EXPECT_EQ(vdev::rtc_index(kd(), BASE, 0), 0x0Au);
    EXPECT_EQ(in(0x71), 0x26u);  // read 1
    for (u64 i = 2; i < 16; ++i) in(0x71);
    EXPECT_EQ(in(0x71), 0xA6u);  // read 16: update in progress
    // Fixed date registers in BCD.
    struct {
        u64 reg, want;
    } regs[] = {{0x04, 0x00}, {0x06, 0x05}, {0x07, 0x01}, {0x08, 0x01}, {0x09, 0x26}, {0x32, 0x20},
                {0x0B, 0x02}, {0x0C, 0x00}, {0x0D, 0x80}, {0x0F, 0x00}, {0x10, 0x00}, {0x14, 0x05},
                {0x7F, 0x00}};
    for (auto r : regs) {
        out(0x70, r.reg);
        EXPECT_EQ(in(0x71), r.want) << std::hex << r.reg;
    }
    // Writes reach register B only.
    out(0x70, 0x00);
    out(0x71, 0x59);
    out(0x70, 0x0B);
    out(0x71, 0x06);
    out(0x70, 0x09);
    EXPECT_EQ(in(0x71), 26u);  // binary now
}

TEST_F(Vdev, SecondsAndMinutesTickByReadCount) {
    out(0x70, 0x00);
    for (u64 i = 1; i < 64; ++i) ASSERT_EQ(in(0x71), 0x00u) << i;
    EXPECT_EQ(in(0x71), 0x01u);  // the 64th read
    for (u64 i = 65; i < 640; ++i) in(0x71);
    EXPECT_EQ(in(0x71), 0x10u);  // read 640: ten seconds, BCD
    out(0x70, 0x02);
    for (u64 i = 641; i < 3840; ++i) ASSERT_EQ(in(0x71), 0x00u) << i;
    EXPECT_EQ(in(0x71), 0x01u);  // the 3840th read
    EXPECT_EQ(vdev::rtc_reads(kd(), BASE, 0), 3840u);
    // The seconds wrap at 60 and BCD formatting keeps two digits.
    EXPECT_EQ(vdev::rtc_form(kd(), BASE, 0, 59), 0x59u);
    EXPECT_EQ(vdev::rtc_form(kd(), BASE, 0, 123), 0x23u);
}

TEST_F(Vdev, ClaimedPorts) {
    std::vector<u64> yes = {0x3F8, 0x3FF, 0x20, 0x21, 0xA0, 0xA1, 0x40, 0x41, 0x42, 0x43, 0x61, 0x70, 0x71};
    std::vector<u64> no = {0x3F7, 0x400, 0x22, 0xA2, 0x3F, 0x44, 0x60, 0x62, 0x6F, 0x72, 0x2F8, 0x80, 0xCF8};
    for (u64 p : yes) EXPECT_TRUE(vdev::claims(p)) << std::hex << p;
    for (u64 p : no) EXPECT_FALSE(vdev::claims(p)) << std::hex << p;
    out(0x80, 1);
    EXPECT_EQ(vdev::unknown(kd(), BASE, 0), 1u);
    EXPECT_EQ(vdev::writes(kd(), BASE, 0), 1u);
}

}  // namespace
