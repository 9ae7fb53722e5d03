// The eBPF interpreter against hand-assembled programs: every ALU operation
// in both widths with edge values (division by zero, shifts by the width or
// more, sign extension), every jump in both classes, loads and stores at the
// edges of the packet and stack windows, the kernel functions, and each run
// error with its counters. Slots are marked loaded by hand, so programs the
// verifier would refuse reach the interpreter's own checks.
#include "tests/host/net/ebpf_world.hpp"

#include "kernel/lib/layout.hpp"
#include "kernel/net/ebpfmap.hpp"

namespace {

using namespace ebpf_world;

class Interp : public World {};

struct AluCase {
    u64 op;  // operation nibble
    u64 a, b;
    u64 want64, want32;
};

// Results as Linux computes them, except MOD64 by zero, which gives 0 here.
const AluCase ALU[] = {
    {0x00, 0xFFFFFFFFFFFFFFFF, 2, 1, 1},
    {0x00, 0x7FFFFFFF, 1, 0x80000000, 0x80000000},
    {0x10, 5, 7, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFE},
    {0x20, 0x100000001, 0x100000001, 0x200000001, 1},
    {0x30, 7, 0, 0, 0},
    {0x30, 0x100000007, 2, 0x80000003, 3},
    {0x40, 0xF0F0000000000000, 0x0F, 0xF0F000000000000F, 0x0F},
    {0x50, 0xFFFFFFFF12345678, 0xFFFF0000FFFF0000, 0xFFFF000012340000, 0x12340000},
    {0x60, 1, 65, 2, 2},
    {0x60, 1, 33, 0x200000000, 2},
    {0x60, 0x80000001, 63, 0x8000000000000000, 0x80000000},
    {0x70, 0x8000000000000000, 64, 0x8000000000000000, 0},
    {0x70, 0xF00000000, 36, 0, 0},
    {0x80, 1, 99, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF},
    {0x90, 17, 5, 2, 2},
    {0x90, 0x1234567890, 0, 0, 0x34567890},
    {0xa0, 0xFF00FF00FF00FF00, 0xFFFFFFFFFFFFFFFF, 0x00FF00FF00FF00FF, 0x00FF00FF},
    {0xb0, 0, 0xAABBCCDD11223344, 0xAABBCCDD11223344, 0x11223344},
    {0xc0, 0xFFFFFFFFFFFFFFF0, 2, 0xFFFFFFFFFFFFFFFC, 0xFFFFFFFC},
    {0xc0, 0x0000000080000000, 31, 1, 0xFFFFFFFF},
    {0xc0, 0x8000000000000000, 127, 0xFFFFFFFFFFFFFFFF, 0},
};

TEST_F(Interp, AluBothWidthsRegisterSource) {
    for (const AluCase& c : ALU) {
        for (bool wide : {true, false}) {
            Prog p = cat({ld64(0, c.a), ld64(1, c.b), {insn((wide ? 0x0F : 0x0C) | c.op, 0, 1, 0, 0), exit_()}});
            EXPECT_EQ(run_raw(p), wide ? c.want64 : c.want32) << "op " << c.op << (wide ? " 64" : " 32");
            EXPECT_EQ(err(), ebpf::E_NONE);
        }
    }
}

TEST_F(Interp, ImmediatesAreSignExtended) {
    // ADD64 r0, -1 subtracts one from the whole register.
    EXPECT_EQ(run_raw(cat({ld64(0, 0x100000000), {insn(0x07, 0, 0, 0, neg(1)), exit_()}})), 0xFFFFFFFFu);
    // AND64 with -16 keeps the upper half; AND32 clears it.
    EXPECT_EQ(run_raw(cat({ld64(0, 0xFFFFFFFFFFFFFFFF), {insn(0x57, 0, 0, 0, neg(16)), exit_()}})), 0xFFFFFFFFFFFFFFF0u);
    EXPECT_EQ(run_raw(cat({ld64(0, 0xFFFFFFFFFFFFFFFF), {insn(0x54, 0, 0, 0, neg(16)), exit_()}})), 0xFFFFFFF0u);
    // MOV64 of a negative immediate fills 64 bits, MOV32 only 32.
    EXPECT_EQ(run_raw({mov64(0, neg(2)), exit_()}), 0xFFFFFFFFFFFFFFFEu);
    EXPECT_EQ(run_raw({insn(0xB4, 0, 0, 0, neg(2)), exit_()}), 0xFFFFFFFEu);
    // DIV64 by an immediate of -1 divides by 2^64 - 1.
    EXPECT_EQ(run_raw({mov64(0, 5), insn(0x37, 0, 0, 0, neg(1)), exit_()}), 0u);
    // Edge cases of the self-test, in their own words.
    EXPECT_EQ(run_raw({mov64(0, 40), insn(0x07, 0, 0, 0, 2), exit_()}), 42u);
    EXPECT_EQ(ebpf::ticks_used(kd), 3u);
    EXPECT_EQ(run_raw(cat({ld64(0, 0x0000000200000001)}) ), 0u) << "no EXIT";
    EXPECT_EQ(run_raw(cat({{insn(0x18, 0, 0, 0, 1), insn(0, 0, 0, 0, 2)}, {exit_()}})), 0x0000000200000001u);
}

struct JmpCase {
    u64 op;
    u64 a, b;
    bool taken64, taken32;
};

const JmpCase JMP[] = {
    {0x10, 0x100000005, 5, false, true},
    {0x20, 0xFFFFFFFFFFFFFFFF, 1, true, true},
    {0x20, 0x100000000, 1, true, false},
    {0x30, 3, 3, true, true},
    {0x40, 0x100000000, 0x100000000, true, false},
    {0x50, 0x100000005, 5, true, false},
    {0x60, 0xFFFFFFFFFFFFFFFF, 1, false, false},
    {0x60, 0x00000000FFFFFFFF, 1, true, false},
    {0x70, 0x8000000000000000, 0x8000000000000000, true, true},
    {0xa0, 1, 0xFFFFFFFFFFFFFFFF, true, true},
    {0xb0, 2, 1, false, false},
    {0xc0, 0xFFFFFFFFFFFFFFFE, 0, true, true},
    {0xc0, 0x80000000, 0, false, true},
    {0xd0, 0x7FFFFFFF, 0x7FFFFFFF, true, true},
};

TEST_F(Interp, JumpsCompareIn64And32Bits) {
    for (const JmpCase& c : JMP) {
        for (bool wide : {true, false}) {
            u64 op = (wide ? 0x0D : 0x0E) | c.op;
            Prog p = cat({ld64(1, c.a), ld64(2, c.b), {insn(op, 1, 2, 2, 0), mov64(0, 0), exit_(), mov64(0, 1), exit_()}});
            EXPECT_EQ(run_raw(p), (wide ? c.taken64 : c.taken32) ? 1u : 0u) << "op " << c.op << (wide ? " 64" : " 32");
        }
    }
    // The immediate form compares against the sign-extended immediate.
    EXPECT_EQ(run_raw({mov64(1, neg(1)), insn(0x15, 1, 0, 1, neg(1)), exit_(), mov64(0, 7), exit_()}), 7u);
    // JA in the 32-bit class also jumps by off.
    EXPECT_EQ(run_raw({mov64(0, 5), insn(0x06, 0, 0, 1, 0), mov64(0, 99), exit_()}), 5u);
}

TEST_F(Interp, WrongJumpsAndOpcodesEndTheRun) {
    struct Case {
        Prog p;
        u64 error;
    };
    const Case cases[] = {
        {{ja(neg(1)), exit_()}, ebpf::E_BUDGET},                      // a loop meets the budget
        {{mov64(0, 1), ja(5), exit_()}, ebpf::E_PC},                  // beyond the end
        {{ja(neg(3)), exit_()}, ebpf::E_PC},                          // wrapped below 0
        {{mov64(0, 1)}, ebpf::E_PC},                                  // falls off the end
        {{insn(0x18, 0, 0, 0, 1)}, ebpf::E_PC},                       // 64-bit load in the last word
        {{insn(0xB7, 10, 0, 0, 1), exit_()}, ebpf::E_R10},
        {cat({ld64(10, 1), {exit_()}}), ebpf::E_R10},
        {{insn(0x79, 10, 10, neg(8), 0), exit_()}, ebpf::E_R10},
        {{insn(0xD4, 0, 0, 0, 16), exit_()}, ebpf::E_OPCODE},         // END (byte swap)
        {{insn(0xDB, 10, 1, neg(8), 0), exit_()}, ebpf::E_OPCODE},    // atomic add
        {{insn(0x20, 0, 0, 0, 0), exit_()}, ebpf::E_OPCODE},          // LD ABS
        {{insn(0xE5, 0, 0, 0, 0), exit_()}, ebpf::E_OPCODE},          // jump nibble 0xe0
        {{insn(0xB7, 11, 0, 0, 1), exit_()}, ebpf::E_OPCODE},         // no register 11
        {{mov64r(0, 15), exit_()}, ebpf::E_OPCODE},
        {{call(9), exit_()}, ebpf::E_SLOT},
        {{insn(0x79, 0, 1, 0, 0), exit_()}, ebpf::E_BOUNDS},          // empty packet window
    };
    u64 runs = 0;
    for (const Case& c : cases) {
        raw(0, c.p);
        EXPECT_EQ(ebpf::run(kd, 0, 0, 0), 0u);
        EXPECT_EQ(err(), c.error) << "case " << runs;
        EXPECT_EQ(ebpf::reg_get(kd), 0u);
        ++runs;
    }
    EXPECT_EQ(ebpf::ticks_used(kd), 1u);
    EXPECT_EQ(ebpf::runs_made(kd), runs);
    EXPECT_EQ(ebpf::slot_word(kd, 0, ebpf::H_RUNS), runs);
    EXPECT_EQ(ebpf::slot_word(kd, 0, ebpf::H_ABORTS), runs);
    EXPECT_GE(ebpf::total_steps(kd), ebpf::STEP_BUDGET);
}

TEST_F(Interp, EmptyOrBadSlotChangesNoCounter) {
    raw(1, {mov64(0, 3), exit_()});
    EXPECT_EQ(ebpf::run(kd, 1, 0, 0), 3u);
    EXPECT_EQ(ebpf::reg_get(kd), 3u);
    for (u64 slot : {0ull, 4ull, 99ull}) {
        EXPECT_EQ(ebpf::run(kd, slot, 0, 0), 0u);
        EXPECT_EQ(err(), ebpf::E_SLOT);
    }
    EXPECT_EQ(ebpf::runs_made(kd), 1u);
    EXPECT_EQ(ebpf::reg_get(kd), 3u);
    EXPECT_EQ(ebpf::total_steps(kd), 2u);
}

TEST_F(Interp, PacketWindowEdges) {
    u8 frame[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 9, 10, 11, 12, 13, 14, 15, 0xF0};
    u64 f = reinterpret_cast<u64>(frame);
    // Loads are little-endian and zero-extended.
    EXPECT_EQ(run_raw({insn(0x79, 0, 1, 0, 0), exit_()}, f, f + 16), 0x8877665544332211u);
    EXPECT_EQ(run_raw({insn(0x61, 0, 1, 4, 0), exit_()}, f, f + 16), 0x88776655u);
    EXPECT_EQ(run_raw({insn(0x69, 0, 1, 1, 0), exit_()}, f, f + 16), 0x3322u);
    EXPECT_EQ(run_raw({insn(0x71, 0, 1, 15, 0), exit_()}, f, f + 16), 0xF0u);
    EXPECT_EQ(run_raw({insn(0x71, 0, 2, neg(1), 0), exit_()}, f, f + 16), 0xF0u);
    EXPECT_EQ(err(), ebpf::E_NONE);
    for (Prog p : {Prog{insn(0x71, 0, 1, 16, 0), exit_()}, Prog{insn(0x69, 0, 1, 15, 0), exit_()},
                   Prog{insn(0x71, 0, 1, neg(1), 0), exit_()}, Prog{insn(0x79, 0, 1, 9, 0), exit_()}}) {
        EXPECT_EQ(run_raw(p, f, f + 16), 0u);
        EXPECT_EQ(err(), ebpf::E_BOUNDS);
    }
    // The window is the one given at entry, whatever r2 becomes later.
    EXPECT_EQ(run_raw({insn(0x07, 2, 0, 0, 100), insn(0x71, 0, 1, 16, 0), exit_()}, f, f + 16), 0u);
    EXPECT_EQ(err(), ebpf::E_BOUNDS);
    // An empty window admits nothing; an address range that wraps neither.
    EXPECT_EQ(run_raw({insn(0x71, 0, 1, 0, 0), exit_()}, f, f), 0u);
    EXPECT_EQ(err(), ebpf::E_BOUNDS);
    EXPECT_EQ(ebpf::okp(0xFFFFFFFFFFFFFFFC, 8, 0, 0xFFFFFFFFFFFFFFFF, 0), 0u);
    // Stores reach the packet.
    EXPECT_EQ(run_raw({insn(0x6A, 1, 0, 2, 0xBEEF), mov64(0, 0), exit_()}, f, f + 16), 0u);
    EXPECT_EQ(frame[2], 0xEF);
    EXPECT_EQ(frame[3], 0xBE);
}

TEST_F(Interp, StackEdgesAndFreshStack) {
    // STX at r10 - 8 works, at r10 - 4 it would cross the top.
    EXPECT_EQ(run_raw({mov64(1, 77), insn(0x7B, 10, 1, neg(8), 0), insn(0x79, 0, 10, neg(8), 0), exit_()}), 77u);
    EXPECT_EQ(run_raw({mov64(1, 77), insn(0x7B, 10, 1, neg(4), 0), exit_()}), 0u);
    EXPECT_EQ(err(), ebpf::E_BOUNDS);
    EXPECT_EQ(run_raw({insn(0x7A, 10, 0, neg(512), 5), insn(0x79, 0, 10, neg(512), 0), exit_()}), 5u);
    EXPECT_EQ(run_raw({insn(0x72, 10, 0, neg(513), 5), exit_()}), 0u);
    EXPECT_EQ(err(), ebpf::E_BOUNDS);
    // ST stores the sign-extended immediate's low bytes.
    EXPECT_EQ(run_raw({insn(0x62, 10, 0, neg(4), neg(1)), insn(0x79, 0, 10, neg(8), 0), exit_()}), 0xFFFFFFFF00000000u);
    // Each run starts from a zeroed stack.
    raw(0, {insn(0x79, 0, 10, neg(8), 0), insn(0x7A, 10, 0, neg(8), 9), exit_()});
    EXPECT_EQ(ebpf::run(kd, 0, 0, 0), 0u);
    EXPECT_EQ(ebpf::run(kd, 0, 0, 0), 0u);
    EXPECT_EQ(err(), ebpf::E_NONE);
}

TEST_F(Interp, KernelFunctions) {
    kstate::set(kd, layout::TICKS, 12345);
    Prog keep = {mov64(6, 6), mov64(9, 9), mov64(1, 1), mov64(5, 5)};
    // Tick counter; r1-r5 cleared, r6-r9 kept.
    EXPECT_EQ(run_raw(cat({keep, {call(4), exit_()}})), 12345u);
    EXPECT_EQ(run_raw(cat({keep, {call(4), insn(0x0F, 1, 5, 0, 0), insn(0x0F, 6, 9, 0, 0), insn(0x0F, 6, 1, 0, 0),
                                  mov64r(0, 6), exit_()}})),
              15u);
    EXPECT_EQ(run_raw(cat({keep, {call(5), exit_()}})), 0u);
    EXPECT_EQ(ebpf::trace_count(kd), 1u);
    u64 calls = ebpf::calls_made(kd);
    EXPECT_EQ(run_raw({call(9), exit_()}), 0u);
    EXPECT_EQ(err(), ebpf::E_SLOT);
    EXPECT_EQ(ebpf::calls_made(kd), calls + 1);
    // Map functions: update, lookup (an address or 0), delete.
    u64 m = ebpfmap::create(kd, ebpfmap::K_HASH, 4);
    EXPECT_EQ(run_raw({mov64(1, m), mov64(2, 7), mov64(3, 70), call(2), exit_()}), 0u);
    EXPECT_EQ(run_raw({mov64(1, m), mov64(2, 7), call(1), exit_()}), ebpfmap::eat(kd, m, ebpfmap::slot_of(kd, m, 7)) + 16);
    EXPECT_EQ(run_raw({mov64(1, m), mov64(2, 8), call(1), exit_()}), 0u);
    EXPECT_EQ(run_raw({mov64(1, m), mov64(2, 7), call(3), exit_()}), 0u);
    EXPECT_EQ(run_raw({mov64(1, m), mov64(2, 7), call(3), exit_()}), 1u);
    EXPECT_EQ(run_raw({mov64(1, 9), mov64(2, 7), call(1), exit_()}), 0u);
    EXPECT_EQ(ebpfmap::hits(kd), 1u);
    EXPECT_EQ(ebpfmap::misses(kd), 2u);
}

TEST_F(Interp, DecoderHelpers) {
    EXPECT_EQ(ebpf::sext(0x8000, 16), 0xFFFFFFFFFFFF8000u);
    EXPECT_EQ(ebpf::sext(0x7FFF, 16), 0x7FFFu);
    EXPECT_EQ(ebpf::sext(0x1234, 64), 0x1234u);
    EXPECT_EQ(ebpf::sext(0x1, 1), 0xFFFFFFFFFFFFFFFFu);
    u64 w = ebpf::insn(0x61, 3, 7, neg(2), neg(5));
    EXPECT_EQ(ebpf::op_of(w), 0x61u);
    EXPECT_EQ(ebpf::dst_of(w), 3u);
    EXPECT_EQ(ebpf::src_of(w), 7u);
    EXPECT_EQ(ebpf::off_of(w), neg(2));
    EXPECT_EQ(ebpf::imm_of(w), neg(5));
    EXPECT_EQ(ebpf::width(0x61), 4u);
    EXPECT_EQ(ebpf::width(0x69), 2u);
    EXPECT_EQ(ebpf::width(0x71), 1u);
    EXPECT_EQ(ebpf::width(0x79), 8u);
    u64 e = 0;
    EXPECT_EQ(ebpf::alu64(0xd0, 5, 1, &e), 5u);
    EXPECT_EQ(e, ebpf::E_OPCODE);
    e = 0;
    EXPECT_EQ(ebpf::alu32(0xe0, 0x100000005, 1, &e), 5u);
    EXPECT_EQ(e, ebpf::E_OPCODE);
}

}  // namespace
