// The eBPF verifier: one forward pass that proves forward-only jumps, an
// EXIT at the end, no read of an unwritten register, no write to r10, and
// memory accesses inside the stack or a proven part of the packet.
#pragma once
#include "kernel/lib/types.hpp"

namespace ebpfver {

// verifier_error
enum : u64 {
    V_OK = 0, V_BACK = 1, V_TARGET = 2, V_NO_EXIT = 3, V_UNINIT = 4, V_R10 = 5, V_MEM = 6,
    V_CALL = 7, V_OPCODE = 8, V_LENGTH = 9, V_STACK = 10, V_MAPVAL = 11,
};
// descriptor_kind
enum : u64 { D_UNINIT = 0, D_SCALAR = 1, D_PKT = 2, D_PKT_END = 3, D_STACK = 4, D_MAPVAL = 5 };
// verifier_state words, offsets for vr(): the last one holds the address of
// the 512 instruction states.
enum : u64 { W_WHY = 0, W_CHECKED = 8, W_FAILED = 16, W_TABLE = 24 };

constexpr u64 REGS = 11;
constexpr u64 STATES = 512;
struct InsnState {
    u32 reg[REGS];
    u32 flags;  // bit 0 reachable, bit 1 instruction start, bits 8-31 proven packet length
};
constexpr u64 TABLE_FRAMES = 6;
static_assert(sizeof(InsnState) * STATES == TABLE_FRAMES * 4096);

// Takes the frames of the instruction states once: 1 when they are there.
u64 prepare(Kd kd);
u64 verify(Kd kd, u64 code, u64 n);
u64 why_line(Kd kd);
u64 checked(Kd kd);
u64 failures(Kd kd);
u64 fail(Kd kd, u64 index, u64 code);
u64 vr(u64 offset);
u64 sat(Kd kd, u64 i);

u32 pack(u64 kind, u64 offset);
u64 kind_of(u64 d);
u64 off_of(u64 d);
u64 rget(InsnState& s, u64 reg);
void rset(InsnState& s, u64 reg, u32 d);
u64 fget(InsnState& s);
void fset(InsnState& s, u64 flags);
bool reachable(InsnState& s);
void mark(InsnState& s);
u64 pkt_bound(InsnState& s);
void set_pkt_bound(InsnState& s, u64 len);
bool is_set(InsnState& s, u64 reg);
bool alu_known(u64 nibble);
bool jmp_cmp(u64 nibble);
u64 mem_width(u64 op);
u64 check_mem(InsnState& s, u64 reg, u64 off, u64 width);
u64 check_call(InsnState& s, u64 id);
void copy_state(InsnState& to, InsnState& from);
void merge(InsnState& into, InsnState& from);
u64 jump_to(Kd kd, u64 i, u64 off, u64 n, InsnState& s, u64 length);

}  // namespace ebpfver
