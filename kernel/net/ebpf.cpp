/*
 * Interprets eBPF programs kept in one fixed Area in kernel state: four code slots, each with its
 * own stack, a shared frame buffer and a run record of counters. run checks that the slot is
 * loaded and sets up a Machine with r1/r2 as the packet window and r10 at the slot's stack top. It
 * then calls step once per instruction until EXIT, an error or the step budget. step decodes
 * fields with the *_of helpers, computes through alu64/alu32, checks each load and store with okp
 * and sends calls to do_call, which reaches the maps.
 */
#include "kernel/net/ebpf.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/ebpfmap.hpp"

namespace ebpf {

// The R_ and H_ offsets used with eb() and hat() assume these sizes: seven record words and five
// words per slot header.
static_assert(sizeof(RunRecord) == 7 * 8 && sizeof(SlotHeader) == 5 * 8);
// 56 bytes of record, 4 x 40 bytes of headers and 5 pad words make 256, so code begins at 0x100.
static_assert(__builtin_offsetof(Area, code) == 0x100);
static_assert(sizeof(Area) == layout::EBPF_PROG_SIZE);

namespace {

// The class is the opcode's low three bits.
constexpr u64 CLS_LD = 0, CLS_LDX = 1, CLS_ST = 2, CLS_STX = 3, CLS_ALU = 4, CLS_JMP = 5, CLS_JMP32 = 6, CLS_ALU64 = 7;
// LDX, ST and STX require these mode bits under mask 0xE0; any other mode is rejected.
constexpr u64 MODE_MEM = 0x60;
constexpr u64 OP_LD64 = 0x18;
constexpr u64 J_JA = 0x00, J_CALL = 0x80, J_EXIT = 0x90;
constexpr u64 LOW32 = 0xFFFFFFFF;
// Registers r0 to r10; step never writes r10, which holds the stack top.
constexpr u64 REGS = 11;

// off is an R_ byte offset; it indexes Area from its start because rec is its first member.
void count(Kd kd, u64 off) { kstate::add(kd, layout::EBPF_PROG + off, 1); }

}  // namespace

Area& area(Kd kd) { return *reinterpret_cast<Area*>(kd + layout::EBPF_PROG); }

void init(Kd kd) { __builtin_memset(&area(kd), 0, sizeof(Area)); }

u64 eb(u64 offset) { return layout::EBPF_PROG + offset; }
// Returns a kstate offset, not a pointer: hat(1) is EBPF_PROG + 56 + 40.
u64 hat(u64 slot) { return layout::EBPF_PROG + sizeof(RunRecord) + index_in(slot, SLOTS) * sizeof(SlotHeader); }
u64 prog_slots() { return SLOTS; }
u64 prog_at(Kd kd, u64 slot) { return reinterpret_cast<u64>(&area(kd).code[index_in(slot, SLOTS)][0]); }
u64 stack_at(Kd kd, u64 slot) { return reinterpret_cast<u64>(&area(kd).stack[index_in(slot, SLOTS)][0]); }
u64 frame_at(Kd kd) { return reinterpret_cast<u64>(&area(kd).frame[0]); }

// Each instruction is one u64 word at byte offset i * 8 from the code address prog_at returns.
u64 insn_get(u64 code, u64 i) { return kstate::get(code, i * 8); }
void insn_put(u64 code, u64 i, u64 insn) { kstate::set(code, i * 8, insn); }
u64 op_of(u64 insn) { return insn & 0xFF; }
u64 dst_of(u64 insn) { return insn >> 8 & 0xF; }
u64 src_of(u64 insn) { return insn >> 12 & 0xF; }
// off is bits 16-31 and imm bits 32-63, both sign-extended, so an off field of 0xFFFF means -1.
u64 off_of(u64 insn) { return sext(insn >> 16 & 0xFFFF, 16); }
u64 imm_of(u64 insn) { return sext(insn >> 32, 32); }

// sext(0xFFFF, 16): sign is 0x8000 and low is 0xFFFF; the sign bit is set, so the result is all
// ones. A bits of 0 or 64 and up returns v unchanged.
u64 sext(u64 v, u64 bits) {
    if (bits == 0 || bits >= 64) return v;
    u64 sign = u64(1) << (bits - 1);
    u64 low = v & ((sign << 1) - 1);
    return (low & sign) != 0 ? (low | ~((sign << 1) - 1)) : low;
}

// Width comes from the size bits 0x18: 0x71 gives 0x10, one byte; 0x79 and 0x7B give 0x18, eight
// bytes.
u64 width(u64 op) {
    switch (op & 0x18) {
        case 0x00: return 4;
        case 0x08: return 2;
        case 0x10: return 1;
        default: return 8;
    }
}

// The shift count is taken mod 64; when the top bit is set the vacated bits fill with ones, so
// sar(-16, 2) is -4.
u64 sar(u64 v, u64 n) {
    n &= 63;
    if (n == 0) return v;
    u64 shifted = v >> n;
    return (v >> 63) != 0 ? shifted | ~(~u64(0) >> n) : shifted;
}

bool slt(u64 a, u64 b) { return static_cast<i64>(a) < static_cast<i64>(b); }
bool sle(u64 a, u64 b) { return static_cast<i64>(a) <= static_cast<i64>(b); }

// Returns 1 only when [addr, addr + n) lies wholly in the packet window or in the 512-byte stack;
// an overflowing addr + n returns 0. The packet window counts only when pkt_start < pkt_end, so a
// run with r1 = r2 = 0 can reach only the stack. Example: r10 - 8 with width 8 spans stack + 504
// to stack + 512 and passes.
u64 okp(u64 addr, u64 n, u64 pkt_start, u64 pkt_end, u64 stack) {
    u64 end;
    if (!add_ok(addr, n, &end)) return 0;
    if (pkt_start < pkt_end && pkt_start <= addr && end <= pkt_end) return 1;
    if (stack <= addr && end <= stack + STACK_BYTES) return 1;
    return 0;
}

// memcpy places no alignment demand on addr; the value is zero-extended.
u64 load_n(u64 addr, u64 w) {
    switch (w) {
        case 1: { u8 v; __builtin_memcpy(&v, reinterpret_cast<const void*>(addr), 1); return v; }
        case 2: { u16 v; __builtin_memcpy(&v, reinterpret_cast<const void*>(addr), 2); return v; }
        case 4: { u32 v; __builtin_memcpy(&v, reinterpret_cast<const void*>(addr), 4); return v; }
        default: { u64 v; __builtin_memcpy(&v, reinterpret_cast<const void*>(addr), 8); return v; }
    }
}

void store_n(u64 addr, u64 w, u64 value) {
    switch (w) {
        case 1: { u8 v = trunc<u8>(value); __builtin_memcpy(reinterpret_cast<void*>(addr), &v, 1); return; }
        case 2: { u16 v = trunc<u16>(value); __builtin_memcpy(reinterpret_cast<void*>(addr), &v, 2); return; }
        case 4: { u32 v = trunc<u32>(value); __builtin_memcpy(reinterpret_cast<void*>(addr), &v, 4); return; }
        default: __builtin_memcpy(reinterpret_cast<void*>(addr), &value, 8); return;
    }
}

// op is opcode & 0xF0. Division and modulo by zero give 0, shifts use b mod 64, and 0xb0 (move)
// returns b. An unknown op sets E_OPCODE, and step then leaves the register unchanged.
u64 alu64(u64 op, u64 a, u64 b, u64* err) {
    switch (op) {
        case 0x00: return wrap_add(a, b);
        case 0x10: return wrap_sub(a, b);
        case 0x20: return wrap_mul(a, b);
        case 0x30: return b == 0 ? 0 : a / b;
        case 0x40: return a | b;
        case 0x50: return a & b;
        case 0x60: return a << (b & 63);
        case 0x70: return a >> (b & 63);
        case 0x80: return wrap_neg(a);
        case 0x90: return b == 0 ? 0 : a % b;
        case 0xa0: return a ^ b;
        case 0xb0: return b;
        case 0xc0: return sar(a, b);
        default: *err = E_OPCODE; return a;
    }
}

// Works on the low halves and zero-extends every result, so 5 - 7 gives 0xFFFFFFFE. Division by
// zero gives 0 but modulo by zero keeps x; shifts use b mod 32, and 0xc0 sign-extends x first, so
// bit 31 fills the vacated bits.
u64 alu32(u64 op, u64 a, u64 b, u64* err) {
    u64 x = a & LOW32, y = b & LOW32;
    switch (op) {
        case 0x00: return wrap_add(x, y) & LOW32;
        case 0x10: return wrap_sub(x, y) & LOW32;
        case 0x20: return wrap_mul(x, y) & LOW32;
        case 0x30: return y == 0 ? 0 : x / y;
        case 0x40: return x | y;
        case 0x50: return x & y;
        case 0x60: return (x << (b & 31)) & LOW32;
        case 0x70: return x >> (b & 31);
        case 0x80: return wrap_neg(x) & LOW32;
        case 0x90: return y == 0 ? x : x % y;
        case 0xa0: return x ^ y;
        case 0xb0: return y;
        case 0xc0: return sar(sext(x, 32), b & 31) & LOW32;
        default: *err = E_OPCODE; return x;
    }
}

bool jmp_known(u64 op) { return (op >= 0x10 && op <= 0x70) || (op >= 0xa0 && op <= 0xd0); }

// 0x60 and 0x70 are signed a > b and a >= b, written with the operands swapped: a = -1, b = 1
// under 0x60 is slt(1, -1), false.
bool jmp_take(u64 op, u64 a, u64 b) {
    switch (op) {
        case 0x10: return a == b;
        case 0x20: return a > b;
        case 0x30: return a >= b;
        case 0x40: return (a & b) != 0;
        case 0x50: return a != b;
        case 0x60: return slt(b, a);
        case 0x70: return sle(b, a);
        case 0xa0: return a < b;
        case 0xb0: return a <= b;
        case 0xc0: return slt(a, b);
        case 0xd0: return sle(a, b);
        default: return false;
    }
}

// Every call adds to R_CALLS, known or not. Ids 1-3 pass r1-r3 to the map functions, 4 returns the
// TICKS word and 5 only counts a trace; any other id sets E_SLOT.
u64 do_call(Kd kd, u64 id, u64 a1, u64 a2, u64 a3, u64* err) {
    count(kd, R_CALLS);
    switch (id) {
        case 1: return ebpfmap::lookup(kd, a1, a2);
        case 2: return ebpfmap::update(kd, a1, a2, a3);
        case 3: return ebpfmap::delete_(kd, a1, a2);
        case 4: return kstate::get(kd, layout::TICKS);
        case 5: count(kd, R_TRACES); return 0;
        default: *err = E_SLOT; return 0;
    }
}

namespace {

// One run's machine: registers and the two windows fixed at entry.
struct Machine {
    // The windows are copied in once at entry, so bounds checks do not follow later changes to r1,
    // r2 or r10.
    u64 r[REGS];
    u64 pkt_start, pkt_end, stack;
};

// Executes instruction pc; returns the next pc, sets err, or sets done at EXIT.
u64 step(Kd kd, Machine& m, u64 code, u64 n, u64 pc, u64* err, bool* done) {
    u64 insn = insn_get(code, pc);
    u64 op = op_of(insn), dst = dst_of(insn), src = src_of(insn);
    u64 off = off_of(insn), imm = imm_of(insn);
    // On an error next is still returned, but run stops before using it.
    u64 next = pc + 1;
    // Register fields 11-15 name no register; such code is never accepted.
    if (dst >= REGS || src >= REGS) {
        *err = E_OPCODE;
        return next;
    }
    u64 cls = op & 7;
    switch (cls) {
        case CLS_ALU:
        case CLS_ALU64: {
            // Bit 0x08 selects the source register; otherwise the sign-extended imm is used.
            u64 b = (op & 8) != 0 ? m.r[src] : imm;
            if (dst == 10) { *err = E_R10; return next; }
            u64 v = cls == CLS_ALU64 ? alu64(op & 0xF0, m.r[dst], b, err) : alu32(op & 0xF0, m.r[dst], b, err);
            if (*err == E_NONE) m.r[dst] = v;
            return next;
        }
        case CLS_LDX: {
            // Whatever the wrapped sum is, only addresses okp accepts are read. The bounds check
            // precedes the mode check, so an address and a mode that are both bad report E_BOUNDS.
            u64 addr = wrap_add(m.r[src], off), w = width(op);
            if (okp(addr, w, m.pkt_start, m.pkt_end, m.stack) == 0) { *err = E_BOUNDS; return next; }
            if ((op & 0xE0) != MODE_MEM) { *err = E_OPCODE; return next; }
            if (dst == 10) { *err = E_R10; return next; }
            m.r[dst] = load_n(addr, w);
            return next;
        }
        case CLS_ST:
        case CLS_STX: {
            // The base address comes from dst, which is only read, so dst = 10 is allowed here. ST
            // stores imm and STX stores the src register.
            u64 addr = wrap_add(m.r[dst], off), w = width(op);
            if (okp(addr, w, m.pkt_start, m.pkt_end, m.stack) == 0) { *err = E_BOUNDS; return next; }
            if ((op & 0xE0) != MODE_MEM) { *err = E_OPCODE; return next; }
            store_n(addr, w, cls == CLS_STX ? m.r[src] : imm);
            return next;
        }
        case CLS_LD: {
            if (op != OP_LD64) { *err = E_OPCODE; return next; }
            if (pc + 1 >= n) { *err = E_PC; return next; }
            if (dst == 10) { *err = E_R10; return next; }
            u64 high = insn_get(code, pc + 1) >> 32;
            // The low half comes from this imm and the high half from the next word's imm:
            // 0x55667788 and 0x11223344 give 0x1122334455667788. pc + 2 skips the second word.
            m.r[dst] = (imm & LOW32) | high << 32;
            return pc + 2;
        }
        case CLS_JMP:
        case CLS_JMP32:
        default: {
            u64 j = op & 0xF0;
            // JA goes to pc + 1 + off, so off = -1 targets itself.
            if (j == J_JA) return wrap_add(next, off);
            if (j == J_CALL) {
                u64 v = do_call(kd, imm, m.r[1], m.r[2], m.r[3], err);
                if (*err != E_NONE) return next;
                m.r[0] = v;
                // r0 gets the result and r1-r5 are cleared, so argument registers do not survive a
                // call.
                for (u64 i = 1; i <= 5; ++i) m.r[i] = 0;
                return next;
            }
            if (j == J_EXIT) { *done = true; return next; }
            if (!jmp_known(j)) { *err = E_OPCODE; return next; }
            u64 a = m.r[dst], b = (op & 8) != 0 ? m.r[src] : imm;
            // JMP32 compares low halves only: the signed ops 0x60, 0x70, 0xc0 and 0xd0 sign-extend
            // them, and all others mask them.
            if (cls == CLS_JMP32) {
                bool sign = j == 0x60 || j == 0x70 || j == 0xc0 || j == 0xd0;
                a = sign ? sext(a, 32) : a & LOW32;
                b = sign ? sext(b, 32) : b & LOW32;
            }
            return jmp_take(j, a, b) ? wrap_add(next, off) : next;
        }
    }
}

}  // namespace

// Returns r0 after a clean EXIT and 0 after any error; last_err tells a result of 0 apart from an
// error.
u64 run(Kd kd, u64 slot, u64 r1, u64 r2) {
    Area& ar = area(kd);
    // A bad or unloaded slot sets only last_err and changes no counter.
    if (slot >= SLOTS || ar.hdr[slot].loaded == 0) {
        ar.rec.last_err = E_SLOT;
        return 0;
    }
    u64 n = ar.hdr[slot].count;
    if (n > MAX_INSNS) n = MAX_INSNS;
    // The stack is zeroed for each run, so nothing carries over between runs.
    __builtin_memset(ar.stack[slot], 0, STACK_BYTES);
    Machine m{};
    m.r[1] = r1;
    m.r[2] = r2;
    m.stack = stack_at(kd, slot);
    m.r[10] = m.stack + STACK_BYTES;
    m.pkt_start = r1;
    m.pkt_end = r2;
    u64 code = prog_at(kd, slot);
    u64 err = E_NONE, pc = 0, steps = 0;
    bool done = false;
    while (!done && err == E_NONE) {
        // The budget is checked before pc, so 4096 steps without EXIT end in E_BUDGET; running
        // past the last instruction gives E_PC.
        if (steps >= STEP_BUDGET) { err = E_BUDGET; break; }
        if (pc >= n) { err = E_PC; break; }
        ++steps;
        pc = step(kd, m, code, n, pc, &err, &done);
    }
    ar.rec.last_err = err;
    ar.rec.last_steps = steps;
    kstate::add(kd, eb(R_TOTAL), steps);
    count(kd, R_RUNS);
    kstate::add(kd, hat(slot) + H_RUNS, 1);
    // Total steps, runs and the slot's run count grow on every run that reaches here; an error
    // also adds to the slot's aborts.
    if (err != E_NONE) {
        kstate::add(kd, hat(slot) + H_ABORTS, 1);
        ar.rec.last_result = 0;
        return 0;
    }
    ar.rec.last_result = m.r[0];
    return m.r[0];
}

u64 runs_made(Kd kd) { return area(kd).rec.runs; }
u64 calls_made(Kd kd) { return area(kd).rec.calls; }
u64 last_err(Kd kd) { return area(kd).rec.last_err; }
u64 err_of(Kd kd) { return area(kd).rec.last_err; }
u64 ticks_used(Kd kd) { return area(kd).rec.last_steps; }
u64 trace_count(Kd kd) { return area(kd).rec.traces; }
u64 total_steps(Kd kd) { return area(kd).rec.total_steps; }
u64 reg_get(Kd kd) { return area(kd).rec.last_result; }
u64 slot_word(Kd kd, u64 slot, u64 field) { return kstate::get(kd, hat(slot) + field); }

}  // namespace ebpf
