// The eBPF verifier: one row per refusal reason and per accepted pattern,
// with the index it reports, and the agreement with the interpreter on the
// cases where an accepted program still fails at run time.
#include "tests/host/net/ebpf_world.hpp"

namespace {

using namespace ebpf_world;

class Verifier : public World {};

// error is verify's result, with 0 meaning accepted. index is what why_line reports afterwards,
// and accepted rows expect 0.
struct Case {
    const char* name;
    Prog p;
    u64 error, index;
};

// r3 = r1 + 14; if r3 > r2 goto +1: the fall-through path has 14 bytes proven.
Prog bound14(std::initializer_list<u64> then) {
    // r0 is written first so that the closing exit reads an initialised register. The conditional
    // jump skips one word when r1 + 14 > r2. The words of then start at index 4, and exit follows
    // them.
    Prog p = {mov64(0, 0), mov64r(3, 1), insn(0x07, 3, 0, 0, 14), insn(0x2D, 3, 2, 1, 0)};
    p.insert(p.end(), then);
    p.push_back(exit_());
    return p;
}

// Each row fails at the word its index names. For example, ja(1) at word 0 lands on word 2, the
// second half of the 64-bit load at 1, so the row gives V_TARGET at 0. In "within the bound", a
// 2-byte load at offset 12 ends at 14 and fits. The 4-byte load of "beyond the bound" ends at 16
// and is refused at word 4. After ja(0), the bound is gone at word 5.
const Case CASES[] = {
    {"accepted", {mov64(0, 1), exit_()}, 0, 0},
    {"jump to itself", {mov64(0, 0), ja(neg(1)), exit_()}, ebpfver::V_BACK, 1},
    {"backward jump", {mov64(0, 0), mov64(1, 0), insn(0x15, 1, 0, neg(2), 0), exit_()}, ebpfver::V_BACK, 2},
    {"target wraps below 0", {mov64(0, 0), ja(neg(5)), exit_()}, ebpfver::V_TARGET, 1},
    {"target beyond the end", {mov64(0, 0), ja(100), exit_()}, ebpfver::V_TARGET, 1},
    {"conditional target beyond", {mov64(0, 0), insn(0x15, 0, 0, 1, 0), exit_()}, ebpfver::V_TARGET, 1},
    {"target in a 64-bit load", cat({{ja(1)}, ld64(0, 1), {exit_()}}), ebpfver::V_TARGET, 0},
    {"no exit at the end", {mov64(0, 0), mov64(0, 1)}, ebpfver::V_NO_EXIT, 1},
    {"falls into the end", {mov64(0, 0), exit_(), insn(0xB7, 0, 0, 0, 1), exit_()}, 0, 0},
    {"uninitialised read", {mov64r(0, 3), exit_()}, ebpfver::V_UNINIT, 0},
    {"exit without r0", {exit_()}, ebpfver::V_UNINIT, 0},
    {"add to unwritten dst", {insn(0x07, 4, 0, 0, 1), mov64(0, 0), exit_()}, ebpfver::V_UNINIT, 0},
    {"compare unwritten", {mov64(0, 0), insn(0x15, 5, 0, 0, 0), exit_()}, ebpfver::V_UNINIT, 1},
    {"store of unwritten", {insn(0x7B, 10, 7, neg(8), 0), mov64(0, 0), exit_()}, ebpfver::V_UNINIT, 0},
    {"write to r10", {mov64(10, 0), mov64(0, 0), exit_()}, ebpfver::V_R10, 0},
    {"load into r10", {insn(0x79, 10, 10, neg(8), 0), mov64(0, 0), exit_()}, ebpfver::V_R10, 0},
    {"unknown kernel function", {mov64(0, 0), call(99), exit_()}, ebpfver::V_CALL, 1},
    {"kernel function 0", {mov64(0, 0), call(0), exit_()}, ebpfver::V_CALL, 1},
    {"atomic add", {insn(0xDB, 0, 0, 0, 0), exit_()}, ebpfver::V_OPCODE, 0},
    {"byte swap", {mov64(0, 0), insn(0xD4, 0, 0, 0, 16), exit_()}, ebpfver::V_OPCODE, 1},
    {"register 11", {insn(0xB7, 11, 0, 0, 0), exit_()}, ebpfver::V_OPCODE, 0},
    {"LD ABS", {insn(0x20, 0, 0, 0, 0), exit_()}, ebpfver::V_OPCODE, 0},
    {"jump nibble 0xf0", {mov64(0, 0), insn(0xF5, 0, 0, 0, 0), exit_()}, ebpfver::V_OPCODE, 1},
    {"64-bit load as last word", {mov64(0, 0), insn(0x18, 0, 0, 0, 0)}, ebpfver::V_LENGTH, 1},
    {"stack beyond the top", {insn(0x79, 0, 10, 256, 0), exit_()}, ebpfver::V_STACK, 0},
    {"stack crosses the top", {insn(0x79, 0, 10, neg(4), 0), exit_()}, ebpfver::V_STACK, 0},
    {"stack below the base", {insn(0x71, 0, 10, neg(513), 0), exit_()}, ebpfver::V_STACK, 0},
    {"whole stack", {insn(0x7A, 10, 0, neg(512), 1), insn(0x71, 0, 10, neg(1), 0), exit_()}, 0, 0},
    {"packet without a bound", {insn(0x71, 0, 1, 0, 0), exit_()}, ebpfver::V_MEM, 0},
    {"through a scalar", {mov64(3, 4096), insn(0x71, 0, 3, 0, 0), exit_()}, ebpfver::V_MEM, 1},
    {"through the packet end", {insn(0x71, 0, 2, neg(1), 0), exit_()}, ebpfver::V_MEM, 0},
    {"within the bound", bound14({insn(0x69, 0, 1, 12, 0)}), 0, 0},
    {"beyond the bound", bound14({insn(0x61, 0, 1, 12, 0)}), ebpfver::V_MEM, 4},
    {"bound lost by JA", bound14({ja(0), insn(0x69, 0, 1, 12, 0)}), ebpfver::V_MEM, 5},
    {"taken branch unbounded", {mov64(0, 0), mov64r(3, 1), insn(0x07, 3, 0, 0, 14), insn(0x2D, 3, 2, 1, 0),
                                exit_(), insn(0x71, 0, 1, 0, 0), exit_()},
     ebpfver::V_MEM, 5},
    {"unreachable word not examined", {mov64(0, 0), exit_(), insn(0xDB, 0, 0, 0, 0), exit_()}, 0, 0},
    {"pointer wraps 28 bits", {mov64r(2, 10), insn(0x07, 2, 0, 0, 0x10000000), insn(0x79, 0, 2, neg(8), 0), exit_()}, 0, 0},
    {"call 2 without r3", {mov64(1, 0), call(2), exit_()}, ebpfver::V_UNINIT, 1},
    {"arguments cleared by a call", {call(4), call(1), exit_()}, ebpfver::V_UNINIT, 1},
    {"load through a lookup", {mov64(1, 0), mov64(2, 0), call(1), insn(0x79, 0, 0, 0, 0), exit_()},
     ebpfver::V_MAPVAL, 3},
    {"lookup result copied", {mov64(1, 0), mov64(2, 0), call(1), mov64r(1, 0), insn(0x79, 0, 1, 0, 0), exit_()},
     ebpfver::V_MAPVAL, 4},
    {"lookup result moved", {mov64(1, 0), mov64(2, 0), call(1), insn(0x07, 0, 0, 0, 0), insn(0x79, 0, 0, 0, 0), exit_()},
     ebpfver::V_MEM, 4},
    {"lookup tested against 0", {mov64(1, 0), mov64(2, 0), call(1), insn(0x15, 0, 0, 1, 0), mov64(0, 1), exit_()}, 0, 0},
    {"two stack offsets merge to scalar",
     {mov64(0, 0), mov64r(3, 10), insn(0x15, 0, 0, 1, 0), insn(0x17, 3, 0, 0, 8), insn(0x79, 0, 3, neg(8), 0), exit_()},
     ebpfver::V_MEM, 4},
    {"uninitialised on one path", {mov64(0, 0), insn(0x15, 0, 0, 1, 0), mov64(4, 1), mov64r(0, 4), exit_()},
     ebpfver::V_UNINIT, 3},
};

TEST_F(Verifier, Table) {
    // The failure counter grows by exactly one per refused program. checked counts every verify
    // call, so after the loop it equals the number of rows.
    for (const Case& c : CASES) {
        u64 failed = ebpfver::failures(kd);
        EXPECT_EQ(verify(c.p), c.error) << c.name;
        EXPECT_EQ(ebpfver::why_line(kd), c.index) << c.name;
        EXPECT_EQ(ebpfver::failures(kd), failed + (c.error != 0 ? 1 : 0)) << c.name;
    }
    EXPECT_EQ(ebpfver::checked(kd), sizeof(CASES) / sizeof(CASES[0]));
}

TEST_F(Verifier, Lengths) {
    // Lengths 0 and 513 are refused before any word is examined, so the reported index is 0.
    EXPECT_EQ(ebpfver::verify(kd, ebpf::prog_at(kd, 0), 0), ebpfver::V_LENGTH);
    EXPECT_EQ(ebpfver::verify(kd, ebpf::prog_at(kd, 0), 513), ebpfver::V_LENGTH);
    EXPECT_EQ(ebpfver::why_line(kd), 0u);
    // 511 register moves and EXIT: the longest program.
    Prog p(511, mov64(0, 1));
    p.push_back(exit_());
    // 512 words is the longest length accepted. Each executed word uses one tick, so the run uses
    // 512 ticks and returns 1.
    EXPECT_EQ(verify(p), 0u);
    raw(0, p);
    EXPECT_EQ(ebpf::run(kd, 0, 0, 0), 1u);
    EXPECT_EQ(ebpf::ticks_used(kd), 512u);
}

TEST_F(Verifier, AcceptedProgramsTheInterpreterStillStops) {
    // The verifier sees the wrapped offset, the run the real address.
    Prog wrap = {mov64r(2, 10), insn(0x07, 2, 0, 0, 0x10000000), insn(0x79, 0, 2, neg(8), 0), exit_()};
    // The load passes the verifier, but the run stops with E_BOUNDS and returns 0.
    ASSERT_EQ(load(0, wrap), 0u);
    EXPECT_EQ(ebpf::run(kd, 0, 0, 0), 0u);
    EXPECT_EQ(ebpf::err_of(kd), ebpf::E_BOUNDS);
    // A bound proven by a 32-bit comparison counts like the 64-bit one;
    // the run still tests each access against the real frame.
    u8 frame[8] = {};
    u64 f = reinterpret_cast<u64>(frame);
    Prog j32 = {mov64(0, 0), mov64r(3, 1), insn(0x07, 3, 0, 0, 14), insn(0x3E, 3, 2, 1, 0), insn(0x69, 0, 1, 12, 0), exit_()};
    ASSERT_EQ(load(0, j32), 0u);
    // Replaces the verified program with an unverified 2-byte load at offset 12. The frame spans
    // only f to f + 8, so the run's own check stops it with E_BOUNDS.
    raw(0, {mov64(0, 0), insn(0x69, 0, 1, 12, 0), exit_()});
    ebpf::run(kd, 0, f, f + 8);
    EXPECT_EQ(ebpf::err_of(kd), ebpf::E_BOUNDS);
}

}  // namespace
