// Reboot's refusals and reports, the walk statistics and the user status
// block (the power-off and restart paths end the run: boot-tested).
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/ipc/perm.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/susp.hpp"
#include "kernel/sys/sys.hpp"
#include "tests/host/fs/io_world.hpp"

namespace {

using namespace io_world;

class UserCalls : public World {
   public:
    // denied reads the counter of permission refusals, ids sets ME's real and effective uid, and
    // word reads the i-th 8-byte word at USER straight from host memory.
    u64 denied() { return kstate::get(kd(), layout::PERM_COUNTERS + perm::c::denied); }
    void ids(u64 uid, u64 euid) {
        sched::tset(kd(), ME, f::uid, uid);
        sched::tset(kd(), ME, f::euid, euid);
    }
    u64 word(u64 i) {
        u64 v;
        std::memcpy(&v, at(USER + 8 * i), 8);
        return v;
    }
};

TEST_F(UserCalls, RebootRefusesOthersAndAnswersUnknownCommandsAfterItsReports) {
    // With uid and euid both 1000 the call is refused, counted once and prints nothing.
    ids(1000, 1000);
    u64 before = denied();
    EXPECT_EQ(sys::do_reboot(kd(), ME, 0x4321FEDC), err(errno_::eperm));
    EXPECT_EQ(denied(), before + 1);
    EXPECT_EQ(out(), "");
    ids(1000, 0);  // root by its effective id
    EXPECT_EQ(sys::do_reboot(kd(), ME, 0), err(errno_::einval));
    // Command 0 is rejected only after the reports are printed. Each line is searched from where
    // the previous one was found, so they must appear in this order.
    const char* lines[] = {"k13: ofsver=", "mu: walks=", "nv: dropped=", "power: init sagt ab\n"};
    u64 at_ = 0;
    for (const char* l : lines) {
        u64 p = out().find(l, at_);
        EXPECT_NE(p, std::string::npos) << l;
        if (p != std::string::npos) at_ = p;
    }
    out().clear();
    // The 64-bit word is compared whole: the low half alone is no command.
    EXPECT_EQ(sys::do_reboot(kd(), ME, 0x1'4321FEDCull), err(errno_::einval));
    out().clear();
    // A machine measured without S3 cannot suspend.
    susp::rec(kd()).measured = 1;
    susp::rec(kd()).why = susp::miss::no_s3;
    EXPECT_EQ(sys::do_reboot(kd(), ME, 0x53335333), err(errno_::enosys));
    EXPECT_EQ(out(), "");
}

TEST_F(UserCalls, WalkStatisticsBySelector) {
    // Selector s reads the word at PERM_WALK_STATS + 8 * s: 3 gives offset 0x18 and 4 gives 0x20.
    // 5 and ~0 are EINVAL.
    kstate::set(kd(), layout::PERM_WALK_STATS + 0x18, 3);
    kstate::set(kd(), layout::PERM_WALK_STATS + 0x20, 9);
    EXPECT_EQ(sys::do_mustat(kd(), ME, 3), 3u);
    EXPECT_EQ(sys::do_mustat(kd(), ME, 4), 9u);
    EXPECT_EQ(sys::do_mustat(kd(), ME, 5), err(errno_::einval));
    EXPECT_EQ(sys::do_mustat(kd(), ME, ~0ull), err(errno_::einval));
}

TEST_F(UserCalls, UserStatusBlockShowsTheCallersIdsAndTheSystemsCounters) {
    ids(1000, 0);
    sched::tset(kd(), ME, f::gid, 100);
    sched::tset(kd(), ME, f::egid, 101);
    sched::tset(kd(), ME, f::suid, 1000);
    sched::tset(kd(), ME, f::umask, 022);
    kstate::set(kd(), layout::PERM_COUNTERS + perm::c::chmods, 4);
    // init_slot_set stores ME + 1, which word 7 reports back.
    sched::init_slot_set(kd(), ME + 1);
    ASSERT_EQ(sys::do_userinfo(kd(), ME, USER), 0u);
    EXPECT_EQ(word(3), 4u);
    EXPECT_EQ(word(7), ME + 1);
    EXPECT_EQ(word(10), 1000u);
    EXPECT_EQ(word(11), 0u);
    EXPECT_EQ(word(12), 100u);
    EXPECT_EQ(word(13), 101u);
    EXPECT_EQ(word(14), 1000u);
    EXPECT_EQ(word(15), 022u);
    EXPECT_EQ(word(16), 0u);
    EXPECT_EQ(word(17), sched::alive_count(kd()));
    // Sets the noperm bit in the mode bitmap, in word noperm / 64 at bit noperm % 64. This turns
    // word 16 from 0 to 1.
    u64 w = layout::MODE_BITMAP + (mode::noperm / 64) * 8;
    kstate::set(kd(), w, kstate::get(kd(), w) | 1ull << (mode::noperm % 64));
    ASSERT_EQ(sys::do_userinfo(kd(), ME, USER), 0u);
    EXPECT_EQ(word(16), 1u);
    // The whole block must be writable user memory.
    EXPECT_EQ(sys::do_userinfo(kd(), ME, RO_PAGE), err(errno_::efault));
    // The block from RO_PAGE - 100 runs into the read-only page, so the whole call fails rather
    // than writing part of it.
    EXPECT_EQ(sys::do_userinfo(kd(), ME, RO_PAGE - 100), err(errno_::efault));
    EXPECT_EQ(sys::do_userinfo(kd(), ME, UNMAPPED), err(errno_::efault));
}

}  // namespace
