// The power calls: what answers before the probe and without a battery,
// root's settings with their refusals, the battery text's size rule, and
// the energy monitor's sub-operations.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/acpi/acpiev.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/pwr/batt.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/pwr/pwr.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

// The error returns as u64, compared with results directly.
const u64 NODEV = err(errno_::enodev), INVAL = err(errno_::einval), PERM = err(errno_::eperm);

class PwrCalls : public World {
   public:
    // A battery of 3000 full with 1500 left, used at a rate of 750, plus the text "LION" in text
    // slot 2.
    void battery() {
        u64 b = kd() + layout::BATT_RECORD;
        kstate::set(b, batt::o::present, 1);
        kstate::set(b, batt::o::full, 3000);
        kstate::set(b, batt::o::remaining, 1500);
        kstate::set(b, batt::o::rate, 750);
        // The text slot is written as a C string, terminator included.
        std::strcpy(reinterpret_cast<char*>(batt::text_at(kd(), 2)), "LION");
    }
    // Call 1750 reads one selector; the last three arguments are unused for reads.
    u64 get(u64 sel) { return sys::pwr_call(kd(), ME, 1750, sel, 0, 0); }
};

TEST_F(PwrCalls, BeforeTheProbeOnlyTheFirstAndLastSelectorsAnswer) {
    // Before the probe, selector 0 gives 0 and selector 55 returns 55; every other read, setting
    // and text call gives ENODEV.
    EXPECT_EQ(get(0), 0u);
    EXPECT_EQ(get(55), 55u);
    EXPECT_EQ(get(1), NODEV);
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1751, 0, 1, 0), NODEV);
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1752, 0, USER, 64), NODEV);
    pwr::probe(kd());
    pwr::set_profile(kd(), 1);
    // After the probe, selector 0 gives 1 and selector 1 the profile just set.
    EXPECT_EQ(get(0), 1u);
    EXPECT_EQ(get(1), 1u);
    // Without a battery, battery selectors and unknown selectors alike give ENODEV.
    EXPECT_EQ(get(25), NODEV);  // no battery anywhere
    EXPECT_EQ(get(99), NODEV);
    battery();
    EXPECT_EQ(get(24), 1u);
    // 1500 of 3000 left is 50 percent.
    EXPECT_EQ(get(25), 50u);
    // 1500 left at a rate of 750 is 2 hours, given as 120 minutes.
    EXPECT_EQ(get(26), 120u);
    EXPECT_EQ(get(28), 750u);
    // With a battery present, an unknown selector gives EINVAL instead of ENODEV.
    EXPECT_EQ(get(99), INVAL);
}

TEST_F(PwrCalls, SettingsAreRootsAndRangeChecked) {
    pwr::probe(kd());
    // A non-root effective uid is refused with EPERM even for a valid profile.
    sched::tset(kd(), ME, f::euid, 1000);
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1751, 0, 1, 0), PERM);
    sched::tset(kd(), ME, f::euid, 0);
    // Profiles run from 0 to 2.
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1751, 0, 3, 0), INVAL);
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1751, 0, 2, 0), 0u);
    EXPECT_EQ(get(1), 2u);
    // Throttled: the highest allowed profile is taken, and still 0 returned.
    pwr::set_value(kd(), pwr::o::tzraw, 3632);
    pwr::throttle_check(kd());
    // The request for profile 2 still succeeds with 0, and the profile read back is 0, the highest
    // the throttle allows.
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1751, 0, 2, 0), 0u);
    EXPECT_EQ(get(1), 0u);
    // Setting 1 takes 0 to 100; 101 is refused, while a valid 50 fails with ENODEV for lack of a
    // framebuffer.
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1751, 1, 101, 0), INVAL);
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1751, 1, 50, 0), NODEV);  // no framebuffer
    // Setting 2 gives ENODEV and setting 3 is refused as out of range.
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1751, 2, 1, 0), NODEV);
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1751, 3, 0, 0), INVAL);
}

// Selector 54 reads the pending button event and 53 the change bits.
TEST_F(PwrCalls, OnlyTheHostRootTakesButtonAndChangeEventsOthersPeek) {
    pwr::probe(kd());
    acpiev::st(kd()).button = 1;
    acpiev::st(kd()).change = 0x6;
    sched::tset(kd(), ME, f::euid, 1000);
    // A non-root caller reads both three times and sees the same values each time, so its reads
    // take nothing.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get(54), 1u) << i;
        EXPECT_EQ(get(53), 0x6u) << i;
    }
    // After those reads both events are still pending in acpiev.
    EXPECT_EQ(acpiev::button_pending(kd()), 1u);
    EXPECT_EQ(acpiev::changed(kd()), 0x6u);
    // Root of a container is not the power service.
    sched::tset(kd(), ME, f::euid, 0);
    // Root inside container 3 also only peeks: two reads give the button both times.
    ctr::set_ctr(kd(), ME, 3);
    EXPECT_EQ(get(54), 1u);
    EXPECT_EQ(get(54), 1u);
    // Back in container 0, root takes the events: the first read returns each one and the second
    // returns 0.
    ctr::set_ctr(kd(), ME, 0);
    EXPECT_EQ(get(54), 1u);
    EXPECT_EQ(get(54), 0u);
    EXPECT_EQ(get(53), 0x6u);
    EXPECT_EQ(get(53), 0u);
    // After root took them, a non-root reader finds nothing either.
    sched::tset(kd(), ME, f::euid, 1000);
    EXPECT_EQ(get(54), 0u);
}

// Call 1752 takes a text slot, a user buffer and its length, and returns the text length without
// the terminator.
TEST_F(PwrCalls, ABatteryTextNeedsRoomForItsTerminator) {
    pwr::probe(kd());
    // Without a battery the text call gives ENODEV.
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1752, 2, USER, 64), NODEV);
    battery();
    // Slot 4 is refused.
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1752, 4, USER, 64), INVAL);
    // Four bytes hold "LION" but not its terminator, so the call is refused.
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1752, 2, USER, 4), INVAL);
    // The buffer is pre-filled so the bytes past the terminator can be checked as untouched.
    put(USER, "xxxxxx");
    // Five bytes fit the four characters and the NUL; the sixth byte keeps its 'x'.
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1752, 2, USER, 5), 4u);
    EXPECT_EQ(World::get(USER, 6), std::string("LION\0x", 6));
    // A read-only buffer gives EFAULT.
    EXPECT_EQ(sys::pwr_call(kd(), ME, 1752, 2, RO_PAGE, 64), err(errno_::efault));
}

// do_pmon takes a sub-operation and two arguments.
TEST_F(PwrCalls, EnergyMonitorSubOperations) {
    // The monitor is initialised and its sample count set to 7.
    pmon::init(kd(), 0);
    pmon::set_scalar(kd(), pmon::s::samples, 7);
    // Sub-operation 0 reads scalar 2, the sample count, and refuses index 39.
    EXPECT_EQ(sys::do_pmon(kd(), ME, 0, 0, 2), 7u);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 0, 0, 39), INVAL);
    // Sub-operation 1 gives ESRCH for slot 32; for the caller, field 7 is 1 and field 11 is
    // refused.
    EXPECT_EQ(sys::do_pmon(kd(), ME, 1, 32, 0), err(errno_::esrch));
    EXPECT_EQ(sys::do_pmon(kd(), ME, 1, ME, 7), 1u);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 1, ME, 11), INVAL);
    // Sub-operations 3, 4 and 6 bound their first argument at 256, 11 and 16; sub-operation 4 with
    // (10, 2) gives 100.
    EXPECT_EQ(sys::do_pmon(kd(), ME, 3, 256, 0), INVAL);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 4, 10, 2), 100u);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 4, 11, 0), INVAL);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 6, 16, 0), INVAL);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 8, 0, 0), INVAL);
    // Sub-operation 5 changes settings and needs root: with an effective uid of 1000 it gives
    // EPERM.
    sched::tset(kd(), ME, f::euid, 1000);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 5, 2, 5), PERM);
    sched::tset(kd(), ME, f::euid, 0);
    // Setting 2, the sampling interval, takes 1 to 1000 inclusive.
    EXPECT_EQ(sys::do_pmon(kd(), ME, 5, 2, 0), INVAL);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 5, 2, 1001), INVAL);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 5, 2, 1000), 0u);
    EXPECT_EQ(pmon::scalar(kd(), pmon::s::interval), 1000u);
    // Setting 3 with 1 turns the monitor on.
    EXPECT_EQ(sys::do_pmon(kd(), ME, 5, 3, 1), 0u);
    EXPECT_TRUE(pmon::on(kd()));
    // Setting 0 with value 0 still leaves the days scalar at 1; setting 9 is refused.
    EXPECT_EQ(sys::do_pmon(kd(), ME, 5, 0, 0), 0u);
    EXPECT_EQ(pmon::scalar(kd(), pmon::s::days), 1u);
    EXPECT_EQ(sys::do_pmon(kd(), ME, 5, 9, 0), INVAL);
}

}  // namespace
