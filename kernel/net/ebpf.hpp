// eBPF programs and their interpreter: four fixed slots, each with a code
// area of 512 instructions in the Linux encoding and a private 512-byte stack.
#pragma once
#include "kernel/lib/types.hpp"

namespace ebpf {

constexpr u64 SLOTS = 4;
constexpr u64 MAX_INSNS = 512;
constexpr u64 STACK_BYTES = 512;
constexpr u64 STEP_BUDGET = 4096;
constexpr u64 FRAME_BYTES = 2048;

// ebpf_run_error
enum : u64 { E_NONE = 0, E_BUDGET = 1, E_BOUNDS = 2, E_SLOT = 4, E_OPCODE = 5, E_R10 = 6, E_PC = 7 };

// ebpf_run_record: field offsets for eb().
enum : u64 { R_RUNS = 0, R_CALLS = 8, R_LAST_ERR = 16, R_STEPS = 24, R_TRACES = 32, R_TOTAL = 40, R_RESULT = 48 };
// Slot header words, offsets inside hat(slot).
enum : u64 { H_LOADED = 0, H_COUNT = 8, H_KIND = 16, H_RUNS = 24, H_ABORTS = 32 };

struct RunRecord {
    u64 runs, calls, last_err, last_steps, traces, total_steps, last_result;
};
struct SlotHeader {
    u64 loaded, count, kind, runs, aborts;
};
struct Area {
    RunRecord rec;
    SlotHeader hdr[SLOTS];
    u64 pad[5];
    u64 code[SLOTS][MAX_INSNS];
    u8 stack[SLOTS][STACK_BYTES];
    u8 frame[FRAME_BYTES];
};
Area& area(Kd kd);

void init(Kd kd);
u64 eb(u64 offset);
u64 hat(u64 slot);
u64 prog_slots();
u64 prog_at(Kd kd, u64 slot);
u64 stack_at(Kd kd, u64 slot);
u64 frame_at(Kd kd);

u64 insn_get(u64 code, u64 i);
void insn_put(u64 code, u64 i, u64 insn);
u64 op_of(u64 insn);
u64 dst_of(u64 insn);
u64 src_of(u64 insn);
u64 off_of(u64 insn);
u64 imm_of(u64 insn);
u64 sext(u64 v, u64 bits);
u64 width(u64 op);
u64 sar(u64 v, u64 n);
bool slt(u64 a, u64 b);
bool sle(u64 a, u64 b);

u64 okp(u64 addr, u64 n, u64 pkt_start, u64 pkt_end, u64 stack);
u64 load_n(u64 addr, u64 width);
void store_n(u64 addr, u64 width, u64 value);
u64 alu64(u64 op, u64 a, u64 b, u64* err);
u64 alu32(u64 op, u64 a, u64 b, u64* err);
bool jmp_known(u64 op);
bool jmp_take(u64 op, u64 a, u64 b);
u64 do_call(Kd kd, u64 id, u64 a1, u64 a2, u64 a3, u64* err);
u64 run(Kd kd, u64 slot, u64 r1, u64 r2);

u64 runs_made(Kd kd);
u64 calls_made(Kd kd);
u64 last_err(Kd kd);
u64 err_of(Kd kd);
u64 ticks_used(Kd kd);
u64 trace_count(Kd kd);
u64 total_steps(Kd kd);
u64 reg_get(Kd kd);
u64 slot_word(Kd kd, u64 slot, u64 field);

// Builds one instruction word: opcode | dst << 8 | src << 12 | off << 16 | imm << 32.
constexpr u64 insn(u64 op, u64 dst, u64 src, u64 off, u64 imm) {
    return (op & 0xFF) | (dst & 0xF) << 8 | (src & 0xF) << 12 | (off & 0xFFFF) << 16 | (imm & 0xFFFFFFFF) << 32;
}

}  // namespace ebpf
