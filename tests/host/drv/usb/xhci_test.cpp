// The xHCI driver and the USB core against a register-level fake controller
// (tests/host/drv/usb/xhci_fake.hpp): bring-up, the BIOS handover, ring and
// event-ring wraps, enumeration, boot-keyboard reports and LEDs, stall
// recovery, and bulk-only sticks that QEMU's model cannot make misbehave.
#include "kernel/drv/usb/xhci.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kernel/block/blk.hpp"
#include "kernel/bus/pci.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/serial.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/usb/usb.hpp"
#include "tests/host/drv/usb/xhci_fake.hpp"
#include "tests/host/fake/arena.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace {

// Sizes the fixture's 16 MiB arena, which holds the boot memory the driver allocates its rings and
// frames from.
constexpr u64 MiB = 1024 * 1024;
using xfake::Controller;

struct Xhci : ::testing::Test {
    fake::Arena arena{16 * MiB};
    fake::Kdata k;
    Kd kd = k.kd();
    Controller hc;
    u64 buf = 0;

    void SetUp() override {
        fake::reset();
        serial::state_reset();
        kbd::state_reset();
        fake::m().kdata = kd;
        ASSERT_NE(arena.base(), 0u);
        fake::boot_memory(arena, kd);
        // The only PCI function on the bus, with BAR 0 at the Controller's register window;
        // pci::scan must run after it is added so the driver can find it.
        fake::pci_add(fake::pci_bdf(0, 4, 0), 0x1B36, 0x000D, 0x0C, 0x03, 0x30).mem_bar(0, xfake::BAR0, xfake::BAR_SIZE);
        pci::scan(kd);
        // The TSC runs at 1 MHz: every read of it (1000 cycles) is a millisecond.
        kstate::set(kd, layout::APIC_STATE + 7 * 8, 1000000);
        // An MMIO read inside the BAR window goes to the Controller at its offset from REGS. Any
        // other address returns false, so the access is left to the rest of the fake machine.
        fake::m().dev_read = [this](u64 a, int, u64* out) {
            return a >= xfake::REGS && a < xfake::REGS + xfake::BAR_SIZE && hc.read(a - xfake::REGS, out);
        };
        fake::m().dev_write = [this](u64 a, int, u64 v) {
            return a >= xfake::REGS && a < xfake::REGS + xfake::BAR_SIZE && hc.write(a - xfake::REGS, v);
        };
        // The Controller advances only when the driver pauses, so each busy-wait in the driver is
        // what lets commands and transfers complete.
        fake::m().on_pause = [this] { hc.tick(); };
        // One frame from the arena serves as the data buffer for bulk and block transfers; the
        // tests use its first 512 bytes.
        buf = mem::frame_alloc(kd);
    }
    // Resetting the machine drops the lambdas that capture this fixture before it is destroyed.
    void TearDown() override { fake::m() = fake::Machine{}; }

    std::string& sent() { return fake::m().com1.sent; }
    // The newline is part of the search, so the text has to end a line of serial output and not
    // just appear somewhere inside one.
    bool said(const std::string& line) { return sent().find(line + "\n") != std::string::npos; }
    // Clearing ready first makes every call of usb::versuch start from the not-ready state, even
    // when a test calls this twice.
    u64 take_in_use() {
        usb::gl(kd).ready = 0;
        return usb::versuch(kd, 0, 0);
    }
};

// ---- bring-up ----

TEST_F(Xhci, BringsTheControllerUpWithItsRings) {
    // With three scratchpads asked for, the array below must hold three non-null entries and a
    // zero after them.
    hc.scratch = 3;
    ASSERT_EQ(xhci::init_at(kd, 0, 0), 1u);
    EXPECT_TRUE(xhci::ready(kd));
    // Worked example: 4 slots × 32 contexts × 32 bytes = 4096, which is one page.
    EXPECT_EQ(hc.config, 4u);  // four device contexts of 32 x 32 bytes fit the page
    EXPECT_EQ(hc.dcbaap, kd + layout::XHCI_DCBAA);
    EXPECT_EQ(hc.crcr, (kd + layout::XHCI_CMD_RING) | 1);
    EXPECT_EQ(hc.ev_seg, kd + layout::XHCI_EVENT_RING);
    EXPECT_EQ(hc.ev_size, 256u);
    EXPECT_EQ(hc.imod, 4000u);
    EXPECT_EQ(hc.iman & 2, 0u);  // polled: the interrupt stays off
    EXPECT_EQ(hc.usbcmd, 0x0Du);
    u64 arr = xfake::rd<u64>(kd + layout::XHCI_DCBAA);
    EXPECT_EQ(arr, kd + layout::XHCI_SCRATCH);
    for (u64 i = 0; i < 3; ++i) EXPECT_NE(xfake::rd<u64>(arr + 8 * i), 0u);
    EXPECT_EQ(xfake::rd<u64>(arr + 24), 0u);
    xhci::teardown(kd);
    EXPECT_FALSE(xhci::ready(kd));
    EXPECT_EQ(hc.usbsts & 1, 1u);
    EXPECT_EQ(xhci::usbsts(kd), 0u);
}

// With csz set, contexts are 64 bytes, so 2 × 32 × 64 = 4096 leaves room for two slots. The third
// argument of 1 turns the interrupt enable on, where 0 left it off.
TEST_F(Xhci, BigContextsHalveTheSlotsAndTooManyScratchpadsFail) {
    hc.csz = 1;
    ASSERT_EQ(xhci::init_at(kd, 0, 1), 1u);
    EXPECT_EQ(hc.config, 2u);
    EXPECT_EQ(hc.iman & 2, 2u);
    // 513 scratchpads make init_at return 0 and leave the driver not ready, while 3 succeed.
    hc.scratch = 513;
    EXPECT_EQ(xhci::init_at(kd, 0, 0), 0u);
    EXPECT_FALSE(xhci::ready(kd));
}

TEST_F(Xhci, NoSecondControllerIsFound) {
    EXPECT_EQ(xhci::count_hc(kd), 1u);
    // pci::CAPACITY is the not-found value for an index past the last controller.
    EXPECT_EQ(xhci::nth_hc(kd, 1), pci::CAPACITY);
    EXPECT_EQ(xhci::init_at(kd, 1, 0), 0u);
}

TEST_F(Xhci, HandoverWaitsForTheBiosOrTakesTheControllerByForce) {
    hc.legacy = true;
    hc.legsup = 0x10001;
    hc.legctl = 0xE0000011;
    ASSERT_EQ(xhci::init_at(kd, 0, 0), 1u);
    EXPECT_EQ(xhci::st(kd).leg_cap, xfake::XECP);
    EXPECT_EQ(xhci::st(kd).leg_wait, 0u);
    EXPECT_EQ(xhci::st(kd).leg_forced, 0u);
    EXPECT_EQ(hc.legsup, 0x1000001u);
    EXPECT_EQ(hc.legctl & 0xE011, 0u);  // SMI enables off

    // The BIOS now never releases ownership, so the driver waits the full time (leg_wait 1000) and
    // then takes ownership by force.
    hc.bios_lets_go = false;
    hc.legsup = 0x10001;
    ASSERT_EQ(xhci::init_at(kd, 0, 0), 1u);
    EXPECT_EQ(xhci::st(kd).leg_wait, 1000u);
    EXPECT_EQ(xhci::st(kd).leg_forced, 1u);
    EXPECT_EQ(xhci::st(kd).leg_after, 0x1000001u);
}

TEST_F(Xhci, HandoverSelfTestPassesBothCases) {
    // legtest runs both handover cases on its own and reports them on the serial line.
    xhci::legtest(kd);
    EXPECT_TRUE(said("usbleg: gut=2 schlecht=0")) << sent();
}

// ---- rings ----

TEST_F(Xhci, CommandRingWrapsThroughItsLinkTrb) {
    ASSERT_EQ(xhci::init_at(kd, 0, 0), 1u);
    // After 127 commands the enqueue reaches the link TRB at entry 127, wraps to 0 and toggles the
    // producer cycle from 1 to 0.
    for (u64 i = 0; i < 127; ++i) ASSERT_EQ(xhci::evaluate_context(kd, 1), 1u);
    EXPECT_EQ(xhci::st(kd).cmd_enq, 0u);
    EXPECT_EQ(xhci::st(kd).cmd_cycle, 0u);
    u32 link = xfake::rd<u32>(kd + layout::XHCI_CMD_RING + 127 * 16 + 12);
    EXPECT_EQ(link, 0x1803u);  // Link with Toggle Cycle, written with the old cycle 1
    // 300 commands in all: the event ring wraps too, and every command still
    // sees its own completion.
    for (u64 i = 0; i < 173; ++i) ASSERT_EQ(xhci::evaluate_context(kd, 1), 1u);
    EXPECT_EQ(hc.commands, 300u);
    EXPECT_EQ(xhci::st(kd).cmd_done, 300u);
    EXPECT_EQ(xhci::st(kd).ev_deq, 300u - 256u);
    EXPECT_EQ(xhci::st(kd).ev_cycle, 0u);
    EXPECT_EQ(xhci::errors(kd), 0u);
}

TEST_F(Xhci, OnlyOneCpuWalksTheEventRing) {
    ASSERT_EQ(xhci::init_at(kd, 0, 0), 1u);
    // One completion event waits on the event ring before drain is tried.
    hc.post(0, 1u << 24, 33u << 10);
    xhci::st(kd).walking = 1;  // another CPU is in its walk
    // While walking is set, drain consumes nothing and returns 0, and the pending completion stays
    // in place for the CPU holding the walk.
    EXPECT_EQ(xhci::drain(kd), 0u);
    EXPECT_EQ(xhci::st(kd).cmd_done, 0u);
    xhci::st(kd).walking = 0;
    EXPECT_EQ(xhci::drain(kd), 1u);
    EXPECT_EQ(xhci::st(kd).cmd_done, 1u);
}

TEST_F(Xhci, CommandWithoutCompletionTimesOut) {
    ASSERT_EQ(xhci::init_at(kd, 0, 0), 1u);
    hc.cmd_cycle ^= 1;  // the controller no longer sees the producer's TRBs
    // The wait gives up with NO_COMPLETION and counts one error instead of blocking forever.
    EXPECT_EQ(xhci::evaluate_context(kd, 1), xhci::NO_COMPLETION);
    EXPECT_EQ(xhci::errors(kd), 1u);
}

TEST_F(Xhci, EndpointRecordsAreReusedAndLimited) {
    ASSERT_EQ(xhci::init_at(kd, 0, 0), 1u);
    // Records are keyed by slot and endpoint: opening the same pair again returns the same record,
    // and its seq of 5 is kept.
    u64 a = xhci::ep_open(kd, 1, 1);
    xhci::ep(kd, a).seq = 5;
    EXPECT_EQ(xhci::ep_open(kd, 1, 1), a);
    EXPECT_EQ(xhci::ep_seq(kd, a), 5u);
    // forget_slot frees every record of slot 1, so the search afterwards returns EPS, the
    // not-found value.
    xhci::forget_slot(kd, 1);
    EXPECT_EQ(xhci::ep_find(kd, 1, 1), xhci::EPS);
    // EPS − 1 records for slot 2 all open. The next open, for slot 3, is refused with EPS.
    for (u64 i = 1; i < xhci::EPS; ++i) EXPECT_LT(xhci::ep_open(kd, 2, i + 1), xhci::EPS);
    EXPECT_EQ(xhci::ep_open(kd, 3, 1), xhci::EPS);
    // An endpoint that was never opened reads as state 0 and not halted, and a bulk transfer on
    // one returns −1.
    EXPECT_EQ(xhci::ep_state(kd, 9, 1), 0u);
    EXPECT_FALSE(xhci::ep_halted(kd, 9, 1));
    EXPECT_EQ(xhci::bulk(kd, 7, 3, buf, 512), -1);
}

TEST_F(Xhci, PortResetsCountFailuresAndPreEnabledPorts) {
    ASSERT_EQ(xhci::init_at(kd, 0, 0), 1u);
    hc.plug(1, std::make_shared<xfake::Keyboard>());
    // On an empty port the reset finishes without enabling anything; this returns 0 but is not
    // counted as a failure.
    EXPECT_EQ(xhci::port_reset(kd, 2), 0u);  // empty port: the reset completes, nothing is enabled
    EXPECT_EQ(xhci::reset_fails(kd), 0u);
    EXPECT_EQ(xhci::port_reset(kd, 1), 1u);
    EXPECT_EQ(xhci::port_reset(kd, 1), 1u);  // now enabled before the reset
    EXPECT_EQ(xhci::reset_vorbelegt(kd), 1u);
    // With usbnoreset an already enabled port is left alone and reported as enabled, even though
    // its reset would never complete.
    kstate::mode_add(kd, mode::usbnoreset);
    hc.reset_never_completes = true;
    EXPECT_EQ(xhci::port_reset(kd, 1), 1u);  // left as it is, not counted
    EXPECT_EQ(xhci::reset_vorbelegt(kd), 1u);
    EXPECT_EQ(xhci::reset_fails(kd), 0u);
    // Port 3 is not enabled yet, so it is still reset. The reset never completes, so it counts as
    // a failure.
    hc.plug(3, std::make_shared<xfake::Keyboard>());
    EXPECT_EQ(xhci::port_reset(kd, 3), 0u);
    EXPECT_EQ(xhci::reset_fails(kd), 1u);
}

// ---- enumeration and HID ----

TEST_F(Xhci, BootKeyboardIsEnumeratedAndDeliversKeys) {
    auto kb = std::make_shared<xfake::Keyboard>();
    hc.plug(2, kb);
    // take_in_use returns 8 with one boot keyboard attached.
    EXPECT_EQ(take_in_use(), 8u);
    EXPECT_TRUE(said("usb: port=2 route=0 speed=3 slot=1 id=0627:0001 class=03:01:01 driver=kbd")) << sent();
    EXPECT_EQ(kb->config, 1u);
    EXPECT_EQ(usb::gl(kd).keyboard, 1u);
    EXPECT_EQ(usb::dev(kd, 0).int_dci, 3u);
    EXPECT_EQ(usb::fund_count(kd), 1u);
    EXPECT_EQ(usb::fg(kd, 0, 7), 0xFu | 1u << 8);  // addressed, described, configured, bound: kbd
    // SET_PROTOCOL boot and SET_IDLE went to interface 0.
    bool proto = false, idle = false;
    // HID class requests to the interface have type 0x21: 0x0B with value 0 selects the boot
    // protocol and 0x0A sets the idle rate.
    for (const auto& r : kb->requests) {
        if (r.type == 0x21 && r.req == 0x0B && r.value == 0) proto = true;
        if (r.type == 0x21 && r.req == 0x0A) idle = true;
    }
    EXPECT_TRUE(proto && idle);

    kb->reports.push_back({0, 0, 4, 0, 0, 0, 0, 0});  // 'a' down
    hc.tick();
    usb::poll(kd);
    kb->reports.push_back({0, 0, 0, 0, 0, 0, 0, 0});
    hc.tick();
    usb::poll(kd);
    // Both reports arrive, but only the one with a key down counts as a key and as a raw report.
    EXPECT_EQ(usb::gl(kd).reports, 2u);
    EXPECT_EQ(usb::gl(kd).keys, 1u);
    EXPECT_EQ(usb::dev(kd, 0).raw_reps, 1u);
    // The first three report bytes {0, 0, 4} packed with byte 0 lowest give 0x040000.
    EXPECT_EQ(usb::dev(kd, 0).last_raw, 0x040000u);
    EXPECT_EQ(kbd::take(kd), static_cast<u64>('a'));
    EXPECT_EQ(usb::selftest(kd), 8u);
    EXPECT_EQ(usb::dev_reps(kd, 0), 2u);
    EXPECT_EQ(usb::dev_rohw(kd, 0), 0x040000u);
    EXPECT_EQ(usb::dev_epstate(kd, 0), 1u);  // running
    // Device indexes with no device behind them read as 0.
    EXPECT_EQ(usb::dev_reps(kd, 4), 0u);
    EXPECT_EQ(usb::dev_roh(kd, 0, 64), 0u);
    EXPECT_EQ(usb::kbd_dev(kd), 1u);
    EXPECT_EQ(usb::stat(kd, 2), 1u);
    EXPECT_EQ(usb::stat(kd, 24), 0u);
}

TEST_F(Xhci, LockKeysGoToTheKeyboardLeds) {
    auto kb = std::make_shared<xfake::Keyboard>();
    hc.plug(1, kb);
    take_in_use();
    // Caps Lock reaches the keyboard on the next usb::poll as a one-byte output report.
    kbd::lock_toggle(kbd::CAPSLOCK);
    usb::poll(kd);
    ASSERT_EQ(kb->out_data.size(), 1u);
    EXPECT_EQ(kb->out_data[0], std::vector<u8>{2});
    EXPECT_EQ(usb::gl(kd).led_sent, 1u);
    // beat_leds sends only when the LED byte differs from the one sent last; the repeated call
    // below sends nothing.
    usb::beat_leds(kd, 1);
    ASSERT_EQ(kb->out_data.size(), 2u);
    EXPECT_EQ(kb->out_data[1], std::vector<u8>{6});
    usb::beat_leds(kd, 1);  // no change, nothing sent
    EXPECT_EQ(kb->out_data.size(), 2u);
}

TEST_F(Xhci, StalledInterruptEndpointIsHealedAndReArmed) {
    auto kb = std::make_shared<xfake::Keyboard>();
    hc.plug(1, kb);
    take_in_use();
    // Exactly one transfer completes with a stall before the keyboard behaves normally again.
    kb->fail_next = xhci::CC_STALL;
    hc.tick();
    usb::poll(kd);
    EXPECT_EQ(usb::dev(kd, 0).errors, 1u);
    EXPECT_EQ(usb::dev(kd, 0).heals, 1u);
    EXPECT_EQ(usb::gl(kd).heals, 1u);
    bool cleared = false;
    // The standard CLEAR_FEATURE request (type 0x02, request 1) has to reach endpoint 0x81, the
    // keyboard's IN endpoint.
    for (const auto& r : kb->requests)
        if (r.type == 0x02 && r.req == 1 && r.index == 0x81) cleared = true;
    EXPECT_TRUE(cleared);
    // A report after the heal is delivered, so the endpoint was armed again.
    kb->reports.push_back({0, 0, 5, 0, 0, 0, 0, 0});
    hc.tick();
    usb::poll(kd);
    EXPECT_EQ(usb::gl(kd).reports, 1u);
    EXPECT_EQ(usb::gl(kd).keys, 1u);
}

TEST_F(Xhci, FifthDeviceFindsNoSlotAndDeviceWithoutWantedInterfaceIsDropped) {
    // Six ports for five keyboards and one other device, while the device context page holds only
    // four slots.
    hc.ports = 6;
    hc.portsc.assign(6, 0x2A0);
    for (u64 p = 1; p <= 5; ++p) hc.plug(p, std::make_shared<xfake::Keyboard>());
    auto printer = std::make_shared<xfake::Keyboard>();
    // Offset 14 is the interface class byte: a 9-byte configuration descriptor, then offset 5 in
    // the interface descriptor.
    printer->cfg_desc[14] = 7;  // class 7: nobody wants it
    hc.plug(6, printer);
    take_in_use();
    EXPECT_EQ(usb::count(kd), 4u);
    EXPECT_EQ(usb::gl(kd).fails, 2u);  // ports 5 and 6: no usable slot above 4
    // A device that was dropped is still recorded as having been present on its port.
    EXPECT_TRUE(usb::was_there(kd, 6));
}

TEST_F(Xhci, UnwantedInterfaceKeepsItsFoundEntry) {
    auto printer = std::make_shared<xfake::Keyboard>();
    printer->cfg_desc[14] = 7;
    hc.plug(1, printer);
    take_in_use();
    EXPECT_EQ(usb::count(kd), 0u);
    EXPECT_EQ(usb::fund_count(kd), 1u);
    EXPECT_EQ(usb::fg(kd, 0, 7), 3u);
    EXPECT_EQ(usb::fg(kd, 0, 5), 0x070101u);
    // The slot opened to read the descriptors is given back once no driver takes the interface.
    EXPECT_EQ(hc.slots.size(), 0u);  // its slot was disabled again
}

// ---- hot plug and the watchdog ----

TEST_F(Xhci, PluggedDeviceIsAttachedAndPulledOneTornDown) {
    auto st = std::make_shared<xfake::Stick>(16);
    hc.plug(1, st);
    take_in_use();
    // The stick is attached first, so the later steps can check that it is torn down.
    EXPECT_EQ(usb::msc_gen(kd), 1u);
    hc.plug(3, std::make_shared<xfake::Keyboard>());
    usb::port_watch(kd);
    EXPECT_EQ(hc.portsc[2] & 0x00FE0000, 0u);  // the change was acknowledged
    // port_watch only acknowledges the change and queues it; the device is enumerated by
    // hotplug_work.
    usb::hotplug_work(kd);
    EXPECT_EQ(usb::count(kd), 2u);
    EXPECT_EQ(usb::gl(kd).hotplugs, 1u);
    EXPECT_EQ(usb::gl(kd).keyboard, 2u);
    // The stick is pulled: its slot is freed for the media watcher.
    hc.portsc[0] = (hc.portsc[0] & ~3u) | 1u << 17;
    usb::port_watch(kd);
    usb::hotplug_work(kd);
    EXPECT_TRUE(said("usb: unplug port=1 driver=msc")) << sent();
    EXPECT_EQ(usb::msc_ready(kd), 0u);
    EXPECT_EQ(usb::msc_weg(kd), 1u);
    EXPECT_EQ(usb::count(kd), 1u);
    EXPECT_FALSE(usb::was_there(kd, 1));
    // Once the stick is gone, its block device refuses reads.
    EXPECT_EQ(blk::read_on(kd, blk::DEV_USB0, 0, buf), 0u);
    // unplug_now removes the keyboard that remains, bringing unplugs to 2 and freeing every slot.
    usb::unplug_now(kd);
    EXPECT_EQ(usb::unplugs(kd), 2u);
    EXPECT_EQ(usb::gl(kd).keyboard, 0u);
    EXPECT_EQ(hc.slots.size(), 0u);
}

TEST_F(Xhci, SystemCallsReadFiguresAndUnplugEverything) {
    hc.plug(1, std::make_shared<xfake::Keyboard>());
    hc.plug(2, std::make_shared<xfake::Stick>(8));
    take_in_use();
    // Call 1701 reads the figure chosen by its last argument; call 1702 unplugs every device,
    // after which the device count is 0.
    EXPECT_EQ(sys::usb_call(kd, 1, 1701, 1), 2u);
    EXPECT_EQ(sys::usb_call(kd, 1, 1701, 5), 8u);
    EXPECT_EQ(sys::usb_call(kd, 1, 1701, 19), 4u);
    EXPECT_EQ(sys::usb_call(kd, 1, 1702, 0), 2u);
    EXPECT_EQ(usb::count(kd), 0u);
    EXPECT_EQ(sys::usb_call(kd, 1, 1701, 4), 0u);
}

TEST_F(Xhci, BusyOrSafeModeLeavesPortChangesAlone) {
    take_in_use();
    hc.plug(2, std::make_shared<xfake::Keyboard>());
    // While the core is busy, the change is neither queued nor acknowledged.
    usb::gl(kd).busy = 1;
    usb::port_watch(kd);
    EXPECT_EQ(usb::gl(kd).pending, 0u);
    usb::gl(kd).busy = 0;
    kstate::mode_add(kd, mode::usbsafe);
    usb::port_watch(kd);
    EXPECT_EQ(usb::gl(kd).pending, 0u);
    // The change bit is still set in both cases, so the change is picked up once the block is
    // lifted.
    EXPECT_NE(hc.portsc[1] & 1u << 17, 0u);
}

TEST_F(Xhci, SilentKeyboardIsReArmedThreeTimesAtMost) {
    auto kb = std::make_shared<xfake::Keyboard>();
    hc.plug(1, kb);
    take_in_use();
    u64 arms = usb::dev(kd, 0).arms;
    // Over 100 quiet checks the keyboard is re-armed only three times, although nearly every check
    // still drains the event ring.
    for (u64 i = 0; i < 100; ++i) usb::silence_check(kd);
    EXPECT_EQ(usb::gl(kd).wd_rearms, 3u);
    EXPECT_EQ(usb::dev(kd, 0).arms, arms + 3);
    EXPECT_GE(usb::gl(kd).wd_drains, 99u);
    kb->reports.push_back({0, 0, 6, 0, 0, 0, 0, 0});
    hc.tick();
    usb::silence_check(kd);  // quiet before this check: drains and delivers
    EXPECT_EQ(usb::gl(kd).reports, 1u);
}

// ---- mass storage ----

struct Msc : Xhci {
    // 64 blocks of 512 bytes, matching the blocks=64 the driver reports.
    std::shared_ptr<xfake::Stick> st = std::make_shared<xfake::Stick>(64);
    void start() {
        hc.plug(3, st);
        take_in_use();
    }
};

// The vendor field "Fake\x01St\x7F" prints without its control bytes.
TEST_F(Msc, StickBecomesBlockDeviceFourAndMovesBlocks) {
    start();
    EXPECT_TRUE(said("usb: msc blocks=64  bsize=512  inq=36 FakeSt")) << sent();
    EXPECT_EQ(usb::msc_ready(kd), 1u);
    EXPECT_EQ(blk::blocks_on(kd, blk::DEV_USB0), 64u);
    EXPECT_EQ(blk::present_on(kd, 6), 0u);
    // Thirty blocks each way: the bulk rings wrap several times.
    for (u64 lba = 0; lba < 30; ++lba) {
        ASSERT_EQ(blk::read_on(kd, blk::DEV_USB0, lba, buf), 1u) << lba;
        ASSERT_EQ(std::memcmp(reinterpret_cast<void*>(buf), st->disk.data() + lba * 512, 512), 0) << lba;
        // Block 33 + lba is filled with (i + lba) & 0xFF. For lba 29, block 62 byte 7 is 36.
        for (u64 i = 0; i < 512; ++i) kstate::set8(buf + i, (i + lba) & 0xFF);
        ASSERT_EQ(blk::write_on(kd, blk::DEV_USB0, 33 + lba, buf), 1u);
        EXPECT_EQ(st->disk[(33 + lba) * 512 + 7], (7 + lba) & 0xFF);
    }
    // Block 64 is one past the last block, so the read fails.
    EXPECT_EQ(blk::read_on(kd, blk::DEV_USB0, 64, buf), 0u);
    EXPECT_EQ(usb::gl(kd).msc_errors, 0u);
    EXPECT_EQ(xhci::errors(kd), 0u);
}

TEST_F(Msc, UnitThatBecomesReadyLateIsStartedAfterSenseEachTime) {
    // The first four TEST UNIT READY commands fail, and each is followed by a REQUEST SENSE
    // (opcode 0x03) before the unit is ready.
    st->tur_failures = 4;
    start();
    EXPECT_EQ(usb::msc_ready(kd), 1u);
    u64 senses = 0;
    for (u64 op : st->opcodes) senses += op == 0x03;
    EXPECT_EQ(senses, 4u);
}

TEST_F(Msc, UnitNeverReadyOrWithBigBlocksGetsNoSlot) {
    // With five failures the unit never becomes ready, yet the device stays bound to the msc
    // driver.
    st->tur_failures = 5;
    start();
    EXPECT_EQ(usb::msc_ready(kd), 0u);
    EXPECT_EQ(usb::dev(kd, 0).driver, usb::DRV_MSC);

    // The fixture is run again to give the second stick a fresh machine and controller.
    Xhci::TearDown();
    Xhci::SetUp();
    st = std::make_shared<xfake::Stick>(64);
    st->block_size = 4096;
    start();
    EXPECT_TRUE(said("usb: msc unusable bsize=4096")) << sent();
    EXPECT_EQ(usb::msc_ready(kd), 0u);
}

TEST_F(Msc, StalledDataStageIsClearedAndTheNextCommandWorks) {
    start();
    st->stall_data_once = 1;
    EXPECT_EQ(usb::msc_read_at(kd, 0, 5, buf), 0u);
    EXPECT_EQ(usb::gl(kd).msc_errors, 1u);
    // The recovery has to issue Reset Endpoint and then Set TR Dequeue Pointer, as its last two
    // commands, before the next read can succeed.
    auto& t = hc.cmd_types;
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], 14u);  // Reset Endpoint
    EXPECT_EQ(t.back(), 16u);         // Set TR Dequeue Pointer
    ASSERT_EQ(usb::msc_read_at(kd, 0, 5, buf), 1u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(buf), st->disk.data() + 5 * 512, 512), 0);
}

// A stick pulled while a read waits for it: the controller drops the
// transfer without an event, and the wait (with interrupts off in a block
// request) ends on the port's word instead of the whole poll budget.
TEST_F(Msc, ReadOfAPulledStickFailsAsSoonAsItsPortIsEmpty) {
    start();
    // Counting writes to this runtime register shows how often the driver drains the event ring
    // while it waits.
    u64 erdp = xfake::REGS + xfake::RT + 0x38, drains = 0;
    auto through = fake::m().dev_write;
    fake::m().dev_write = [&](u64 a, int w, u64 v) {
        drains += a == erdp;
        return through(a, w, v);
    };
    hc.unplug(3);
    EXPECT_EQ(usb::msc_read_at(kd, 0, 5, buf), 0u);
    EXPECT_GE(xhci::errors(kd), 1u);
    // The bound shows the wait ended early on the empty port and did not run out its whole poll
    // budget.
    EXPECT_LT(drains, 8 * xhci::GONE_POLLS);
}

TEST_F(Msc, FailedStatusShortBlockAndHugeLbaAreFailures) {
    start();
    // A failed CSW status and a short data stage each make the read fail.
    st->csw_status = 2;
    EXPECT_EQ(usb::msc_read_at(kd, 0, 1, buf), 0u);
    st->short_read = 12;
    EXPECT_EQ(usb::msc_read_at(kd, 0, 1, buf), 0u);
    u64 sent_before = st->opcodes.size();
    // An LBA above 32 bits is refused before any command is sent; truncating it would have written
    // block 5.
    EXPECT_EQ(usb::msc_write_at(kd, 0, (1ull << 32) + 5, buf), 0u);
    EXPECT_EQ(st->opcodes.size(), sent_before);  // never sent as block 5
    // The reads with 1 and 9 as the second argument fail.
    EXPECT_EQ(usb::msc_read_at(kd, 1, 0, buf), 0u);
    EXPECT_EQ(usb::msc_read_at(kd, 9, 0, buf), 0u);
}

}  // namespace
