// The eBPF receive hook: loading through the verifier, attaching, verdicts
// and counters, the master switch, and reloads that fail.
#include "tests/host/net/ebpf_world.hpp"

namespace {

using namespace ebpf_world;

// Runs the receive hook over a 64-byte frame that starts zeroed; no test here writes into it, so
// verdicts come only from the attached program's r0.
class Hooks : public World {
   public:
    u8 frame[64] = {};
    u64 xdp() { return ebpfhook::xdp(kd, reinterpret_cast<u64>(frame), sizeof(frame)); }
};

TEST_F(Hooks, FreshStartPassesUncounted) {
    EXPECT_EQ(xdp(), ebpfhook::PASS);
    EXPECT_EQ(ebpfhook::seen(kd), 0u);
    EXPECT_EQ(ebpfhook::attached(kd, 1), ebpfhook::NONE);
    EXPECT_EQ(ebpfhook::on(kd), 1u);
}

TEST_F(Hooks, VerdictsAndCounters) {
    struct Case {
        u64 r0, verdict;
    };
    // Each round reloads slot 1 and attaches it to hook 1, then runs two frames. Only r0 = 1
    // drops; 0, 2 and 3 pass. Four rounds of two frames give seen 8, drops 2 (the r0 = 1 round)
    // and passes 6. Every successful reload counts, so loaded is 4.
    for (Case c : {Case{1, ebpfhook::DROP}, Case{2, ebpfhook::PASS}, Case{0, ebpfhook::PASS}, Case{3, ebpfhook::PASS}}) {
        ASSERT_EQ(load(1, {mov64(0, c.r0), exit_()}), 0u);
        ASSERT_EQ(ebpfhook::attach(kd, 1, 1), 1u);
        EXPECT_EQ(xdp(), c.verdict) << c.r0;
        EXPECT_EQ(xdp(), c.verdict) << c.r0;
    }
    EXPECT_EQ(ebpfhook::seen(kd), 8u);
    EXPECT_EQ(ebpfhook::drops(kd), 2u);
    EXPECT_EQ(ebpfhook::passes(kd), 6u);
    EXPECT_EQ(ebpfhook::aborts(kd), 0u);
    EXPECT_EQ(ebpfhook::loaded(kd), 4u);
}

TEST_F(Hooks, AbortedRunPasses) {
    // Same program as the verifier's "pointer wraps 28 bits" row: accepted at load, stopped at run
    // time. The aborted run is counted under aborts, and the frame is also counted as a pass.
    Prog wrap = {mov64r(2, 10), insn(0x07, 2, 0, 0, 0x10000000), insn(0x79, 0, 2, neg(8), 0), exit_()};
    ASSERT_EQ(load(0, wrap), 0u);
    ASSERT_EQ(ebpfhook::attach(kd, 1, 0), 1u);
    EXPECT_EQ(xdp(), ebpfhook::PASS);
    EXPECT_EQ(ebpfhook::aborts(kd), 1u);
    EXPECT_EQ(ebpfhook::passes(kd), 1u);
    EXPECT_EQ(ebpfhook::seen(kd), 1u);
}

TEST_F(Hooks, FailedReloadKeepsTheAttachment) {
    ASSERT_EQ(load(2, {mov64(0, 1), exit_()}), 0u);
    ASSERT_EQ(ebpfhook::attach(kd, 1, 2), 1u);
    EXPECT_EQ(xdp(), ebpfhook::DROP);
    // Reading r3 before writing it is refused. The attachment still names slot 2, yet the next run
    // aborts with E_SLOT and the frame passes.
    EXPECT_EQ(load(2, {mov64r(0, 3), exit_()}), ebpfver::V_UNINIT);
    EXPECT_EQ(ebpfhook::failed_loads(kd), 1u);
    EXPECT_EQ(ebpfhook::attached(kd, 1), 2u);
    EXPECT_EQ(xdp(), ebpfhook::PASS);
    EXPECT_EQ(ebpfhook::aborts(kd), 1u);
    EXPECT_EQ(ebpf::err_of(kd), ebpf::E_SLOT);
    // Slot 4 is refused with V_LENGTH and is not counted as a failed load. loaded counts only the
    // first load of slot 2.
    EXPECT_EQ(ebpfhook::load(kd, 4, 1, 2), ebpfver::V_LENGTH);
    EXPECT_EQ(ebpfhook::failed_loads(kd), 1u) << "slot 4 counts nothing";
    EXPECT_EQ(ebpfhook::loaded(kd), 1u);
}

TEST_F(Hooks, AttachDetachUnload) {
    // Hooks 1 and 2 take programs; hooks 0 and 3 and slot 4 are refused. Detaching hook 2 succeeds
    // even with nothing attached there.
    EXPECT_EQ(ebpfhook::attach(kd, 1, 0), 0u) << "not loaded";
    ASSERT_EQ(load(0, {mov64(0, 1), exit_()}), 0u);
    EXPECT_EQ(ebpfhook::attach(kd, 1, 4), 0u);
    EXPECT_EQ(ebpfhook::attach(kd, 3, 0), 0u);
    EXPECT_EQ(ebpfhook::attach(kd, 0, 0), 0u);
    EXPECT_EQ(ebpfhook::detach(kd, 2), 1u);
    EXPECT_EQ(ebpfhook::detach(kd, 3), 0u);
    EXPECT_EQ(ebpfhook::attach(kd, 1, 0), 1u);
    EXPECT_EQ(ebpfhook::attach(kd, 2, 0), 1u);
    EXPECT_EQ(ebpfhook::prog_of(kd, 2), 0u);
    // Unloading slot 0 clears both hooks that used it, so the next frame passes without being
    // counted.
    EXPECT_EQ(ebpfhook::unload(kd, 0), 1u);
    EXPECT_EQ(ebpfhook::attached(kd, 1), ebpfhook::NONE);
    EXPECT_EQ(ebpfhook::attached(kd, 2), ebpfhook::NONE);
    EXPECT_EQ(ebpfhook::unload(kd, 4), 0u);
    EXPECT_EQ(xdp(), ebpfhook::PASS);
    EXPECT_EQ(ebpfhook::seen(kd), 0u);
}

TEST_F(Hooks, MasterSwitchAndSocketHook) {
    ASSERT_EQ(load(0, {mov64(0, 1), exit_()}), 0u);
    ASSERT_EQ(ebpfhook::attach(kd, 1, 0), 1u);
    ASSERT_EQ(ebpfhook::attach(kd, 2, 0), 1u);
    // With the switch off, the hook passes frames and counts nothing. The socket hook runs hook
    // 2's program and counts in both sock_runs and seen.
    ebpfhook::set_on(kd, 0);
    EXPECT_EQ(xdp(), ebpfhook::PASS);
    EXPECT_EQ(ebpfhook::seen(kd), 0u);
    ebpfhook::set_on(kd, 1);
    EXPECT_EQ(ebpfhook::sock(kd, reinterpret_cast<u64>(frame), 4), ebpfhook::DROP);
    EXPECT_EQ(ebpfhook::sock_runs(kd), 1u);
    EXPECT_EQ(ebpfhook::seen(kd), 1u);
    // The reset clears programs, maps, attachments and counters.
    ebpfhook::init(kd);
    EXPECT_EQ(xdp(), ebpfhook::PASS);
    EXPECT_EQ(ebpfhook::seen(kd), 0u);
    EXPECT_EQ(ebpf::slot_word(kd, 0, ebpf::H_LOADED), 0u);
}

}  // namespace
