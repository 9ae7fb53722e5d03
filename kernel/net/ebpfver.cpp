/*
 * Checks an eBPF program in one forward pass over a table of per-instruction abstract states. Each
 * state packs one descriptor per register, with a kind in the top four bits and a signed 28-bit
 * offset, plus flags for reachability, instruction start and the proven packet length. verify
 * first marks where instructions start, with 0x18 taking two slots, and seeds instruction 0 with
 * r1 as the packet, r2 as the packet end and r10 as the stack. It then walks forward, examining
 * each reachable instruction and copying or merging its state into the fall-through successor and,
 * through jump_to, into any jump target. Because jump_to refuses targets at or before the jump,
 * every predecessor of an instruction is merged before the pass reaches it. prepare installs the
 * table once; fail records the failing index and counts the failure.
 */
#include "kernel/net/ebpfver.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/net/ebpf.hpp"
#include "kernel/sync/atomic.hpp"

namespace ebpfver {

namespace {

// F_LOW covers the reachable and start bits, so rewriting the packet bound in bits 8-31 keeps
// them.
constexpr u64 F_REACHABLE = 1, F_START = 2, F_LOW = 0xFF;
constexpr u64 OFF_MASK = 0x0FFFFFFF;
// No packet offset at or beyond 4096 is ever proven readable, and no bound at or past it is
// learned from a comparison.
constexpr u64 PKT_LIMIT = 4096;
// Loads and stores are accepted only when their mode bits (op & 0xE0) equal this value.
constexpr u64 MODE_MEM = 0x60;

// The table's address is the word prepare stored at W_TABLE; it is only valid after prepare
// returned 1.
InsnState* states(Kd kd) { return reinterpret_cast<InsnState*>(kstate::get(kd, vr(W_TABLE))); }

// A 0xb0 move may leave dst unset beforehand, because it overwrites it. A 64-bit register move
// copies the source's descriptor. A 64-bit add or subtract of an immediate on a packet or stack
// pointer keeps the kind and moves the offset: r1 (packet, 0) plus 14 becomes (packet, 14). Every
// other result, including every 32-bit one, is a scalar.
u64 examine_alu(InsnState& s, u64 op, u64 dst, u64 src, u64 imm) {
    u64 nib = op & 0xF0;
    bool x = (op & 8) != 0, wide = (op & 7) == 7;
    if (!alu_known(nib)) return V_OPCODE;
    if (dst == 10) return V_R10;
    if (x && !is_set(s, src)) return V_UNINIT;
    if (nib != 0xb0 && !is_set(s, dst)) return V_UNINIT;
    u32 d = pack(D_SCALAR, 0);
    u64 k = kind_of(rget(s, dst));
    if (nib == 0xb0) {
        if (wide && x) d = trunc<u32>(rget(s, src));
    } else if (wide && !x && (nib == 0x00 || nib == 0x10) && (k == D_PKT || k == D_STACK)) {
        u64 o = off_of(rget(s, dst));
        d = pack(k, nib == 0x00 ? wrap_add(o, imm) : wrap_sub(o, imm));
    }
    rset(s, dst, d);
    return V_OK;
}

// Exit ends the path and needs r0 set. A call checks its argument registers, makes r0 a map value
// for helper 1 and a scalar otherwise, and leaves r1-r5 unset. Ja ends the path after passing the
// state to its target. A conditional jump hands the current packet bound to its target. A
// packet-pointer-versus-packet-end test with 0x20 or 0x30 raises the fall-through bound instead:
// after r3 = r1 + 34 and "if r3 > r2 goto", the fall-through proves 34 bytes.
u64 examine_jmp(Kd kd, u64 i, u64 n, InsnState& s, u64 insn, bool* cont) {
    u64 op = ebpf::op_of(insn), dst = ebpf::dst_of(insn), src = ebpf::src_of(insn);
    u64 off = ebpf::off_of(insn), imm = ebpf::imm_of(insn);
    u64 nib = op & 0xF0;
    if (nib == 0x90) {
        *cont = false;
        return is_set(s, 0) ? V_OK : V_UNINIT;
    }
    if (nib == 0x80) {
        u64 e = check_call(s, imm & 0xFFFFFFFF);
        if (e != V_OK) return e;
        rset(s, 0, pack((imm & 0xFFFFFFFF) == 1 ? D_MAPVAL : D_SCALAR, 0));
        for (u64 r = 1; r <= 5; ++r) rset(s, r, pack(D_UNINIT, 0));
        return V_OK;
    }
    if (nib == 0x00) {
        *cont = false;
        return jump_to(kd, i, off, n, s, 0);
    }
    if (!jmp_cmp(nib)) return V_OPCODE;
    if (!is_set(s, dst)) return V_UNINIT;
    bool x = (op & 8) != 0;
    if (x && !is_set(s, src)) return V_UNINIT;
    u64 fall = pkt_bound(s);
    if (x && kind_of(rget(s, dst)) == D_PKT && kind_of(rget(s, src)) == D_PKT_END && (nib == 0x20 || nib == 0x30)) {
        u64 o = off_of(rget(s, dst));
        if (o < PKT_LIMIT && o > fall) fall = o;
    }
    // The target gets the bound from before the comparison; only the fall-through state, written
    // back into s afterwards, carries the raised one.
    u64 e = jump_to(kd, i, off, n, s, pkt_bound(s));
    if (e != V_OK) return e;
    set_pkt_bound(s, fall);
    return V_OK;
}

}  // namespace

// Returns 1 when the table exists and 0 when its frames cannot be had. When two CPUs race, the
// compare-and-swap keeps the first run installed and the loser frees its own, so the table is
// never replaced once set.
u64 prepare(Kd kd) {
    u64 word = kd + vr(W_TABLE);
    if (atomic::load(word) != 0) return 1;
    u64 t = mem::frame_run(kd, TABLE_FRAMES);
    if (t == 0) return 0;
    if (atomic::cas(word, 0, t) != 0) mem::frame_free_run(kd, t, TABLE_FRAMES);
    return 1;
}

u64 vr(u64 offset) { return layout::EBPF_VER + offset; }
u64 why_line(Kd kd) { return kstate::get(kd, vr(W_WHY)); }
u64 checked(Kd kd) { return kstate::get(kd, vr(W_CHECKED)); }
u64 failures(Kd kd) { return kstate::get(kd, vr(W_FAILED)); }

// Records the failing instruction index for why_line and bumps the failure count, then passes the
// error code through so callers can return it directly.
u64 fail(Kd kd, u64 index, u64 code) {
    kstate::set(kd, vr(W_WHY), index);
    kstate::add(kd, vr(W_FAILED), 1);
    return code;
}

u64 sat(Kd kd, u64 i) { return reinterpret_cast<u64>(&states(kd)[index_in(i, STATES)]); }

// The kind goes in bits 28-31 and the offset in the low 28 bits: pack(D_PKT, 14) is 0x2000000E.
// off_of sign-extends the 28 bits, so negative stack offsets survive the round trip.
u32 pack(u64 kind, u64 offset) { return trunc<u32>((kind & 0xF) << 28 | (offset & OFF_MASK)); }
u64 kind_of(u64 d) { return d >> 28 & 0xF; }
u64 off_of(u64 d) { return ebpf::sext(d & OFF_MASK, 28); }
u64 rget(InsnState& s, u64 reg) { return s.reg[index_in(reg, REGS)]; }
void rset(InsnState& s, u64 reg, u32 d) { s.reg[index_in(reg, REGS)] = d; }
u64 fget(InsnState& s) { return s.flags; }
void fset(InsnState& s, u64 flags) { s.flags = trunc<u32>(flags); }
bool reachable(InsnState& s) { return (s.flags & F_REACHABLE) != 0; }
void mark(InsnState& s) { s.flags |= F_REACHABLE; }
u64 pkt_bound(InsnState& s) { return s.flags >> 8; }
// The bound is cut to 24 bits and written above the low flag byte, which is kept unchanged.
void set_pkt_bound(InsnState& s, u64 len) { fset(s, (s.flags & F_LOW) | (len & 0xFFFFFF) << 8); }
bool is_set(InsnState& s, u64 reg) { return kind_of(rget(s, reg)) != D_UNINIT; }
bool alu_known(u64 nibble) { return nibble <= 0xc0; }
bool jmp_cmp(u64 nibble) { return ebpf::jmp_known(nibble); }
u64 mem_width(u64 op) { return ebpf::width(op); }

// at is the pointer's offset plus the instruction's offset. A stack access must fit wholly in
// bytes 0-511. A packet access needs a nonzero proven bound, a start below 4096, and at + width
// within the bound: with bound 34, a 2-byte read at 12 passes and one at 33 fails. Map values are
// always refused, and every other kind fails as V_MEM.
u64 check_mem(InsnState& s, u64 reg, u64 off, u64 width) {
    u64 d = rget(s, reg);
    i64 at = static_cast<i64>(off_of(d)) + static_cast<i64>(off);
    switch (kind_of(d)) {
        case D_STACK:
            if (at < 0 || at > 511 || at + static_cast<i64>(width) > 512) return V_STACK;
            return V_OK;
        case D_PKT: {
            u64 len = pkt_bound(s);
            if (len == 0 || at < 0 || at >= static_cast<i64>(PKT_LIMIT)) return V_MEM;
            if (static_cast<u64>(at) + width > len) return V_MEM;
            return V_OK;
        }
        case D_MAPVAL: return V_MAPVAL;
        default: return V_MEM;
    }
}

// Helpers 1-5 are accepted. Helper 2 needs r1-r3 set, helpers 1 and 3 need r1-r2, and helpers 4
// and 5 need none.
u64 check_call(InsnState& s, u64 id) {
    if (id == 0 || id > 5) return V_CALL;
    u64 args = id == 2 ? 3 : id <= 3 ? 2 : 0;
    for (u64 r = 1; r <= args; ++r)
        if (!is_set(s, r)) return V_UNINIT;
    return V_OK;
}

// The target keeps its own start bit but takes the source's registers, bound and reachable bit,
// and is marked reachable in any case.
void copy_state(InsnState& to, InsnState& from) {
    for (u64 r = 0; r < REGS; ++r) to.reg[r] = from.reg[r];
    to.flags = trunc<u32>((from.flags & ~F_START) | (to.flags & F_START) | F_REACHABLE);
}

// Registers that differ lose their pointer kind: they become unset if either side is unset,
// otherwise a scalar. Two packet pointers at different offsets therefore cannot be dereferenced
// after the join. The bound becomes the smaller of the two, since only that much is proven on both
// paths.
void merge(InsnState& into, InsnState& from) {
    for (u64 r = 0; r < REGS; ++r) {
        u64 a = into.reg[r], b = from.reg[r];
        if (a == b) continue;
        into.reg[r] = kind_of(a) == D_UNINIT || kind_of(b) == D_UNINIT ? pack(D_UNINIT, 0) : pack(D_SCALAR, 0);
    }
    u64 len = pkt_bound(into) < pkt_bound(from) ? pkt_bound(into) : pkt_bound(from);
    fset(into, ((into.flags | from.flags) & F_LOW) | len << 8);
}

// The target is i + 1 + off: a jump at 5 with off 3 lands on 9. Targets at or before i, past the
// end, or on the second slot of a 0x18 are refused. The first arrival copies the state, and later
// ones merge into it, each with the given bound.
u64 jump_to(Kd kd, u64 i, u64 off, u64 n, InsnState& s, u64 length) {
    u64 t = wrap_add(wrap_add(i, u64(1)), off);
    if (t <= i) return V_BACK;
    if (t >= n) return V_TARGET;
    InsnState& target = *reinterpret_cast<InsnState*>(sat(kd, t));
    if ((target.flags & F_START) == 0) return V_TARGET;
    if (!reachable(target)) {
        copy_state(target, s);
        set_pkt_bound(target, length);
    } else {
        InsnState with = s;
        set_pkt_bound(with, length);
        merge(target, with);
    }
    return V_OK;
}

// Accepts 1 to STATES instructions. why_line is reset to 0 on every call and holds the failing
// index after a failure. Instructions never reached are skipped and never examined.
u64 verify(Kd kd, u64 code, u64 n) {
    kstate::add(kd, vr(W_CHECKED), 1);
    kstate::set(kd, vr(W_WHY), 0);
    if (n == 0 || n > STATES) return fail(kd, 0, V_LENGTH);
    // Without the 24 KiB of states nothing can be proven.
    if (prepare(kd) == 0) return fail(kd, 0, V_LENGTH);
    InsnState* st = states(kd);
    for (u64 i = 0; i < n; ++i) st[i] = InsnState{};
    for (u64 i = 0; i < n;) {
        st[i].flags |= F_START;
        if (ebpf::op_of(ebpf::insn_get(code, i)) == 0x18) {
            if (i + 1 >= n) return fail(kd, i, V_LENGTH);
            i += 2;
        } else {
            i += 1;
        }
    }
    // The last slot must be an exit, because a path running off the end is refused below.
    if (ebpf::op_of(ebpf::insn_get(code, n - 1)) != 0x95) return fail(kd, n - 1, V_NO_EXIT);
    rset(st[0], 1, pack(D_PKT, 0));
    rset(st[0], 2, pack(D_PKT_END, 0));
    rset(st[0], 10, pack(D_STACK, ebpf::STACK_BYTES));
    mark(st[0]);
    for (u64 i = 0; i < n;) {
        InsnState& s = st[i];
        if (!reachable(s)) {
            ++i;
            continue;
        }
        u64 insn = ebpf::insn_get(code, i);
        u64 op = ebpf::op_of(insn), dst = ebpf::dst_of(insn), src = ebpf::src_of(insn);
        // Registers above r10 do not exist in the state, so such an operand is refused before any
        // lookup.
        if (dst > 10 || src > 10) return fail(kd, i, V_OPCODE);
        u64 off = ebpf::off_of(insn), imm = ebpf::imm_of(insn);
        u64 step = 1, e = V_OK;
        bool cont = true;
        switch (op & 7) {
            case 4:
            case 7: e = examine_alu(s, op, dst, src, imm); break;
            // A load reads through src and leaves dst a scalar, whatever it read.
            case 1:
                if ((op & 0xE0) != MODE_MEM) e = V_OPCODE;
                else if (dst == 10) e = V_R10;
                else if (!is_set(s, src)) e = V_UNINIT;
                else e = check_mem(s, src, off, mem_width(op));
                if (e == V_OK) rset(s, dst, pack(D_SCALAR, 0));
                break;
            // A store addresses through dst; the register form (class 3) also needs src set.
            case 2:
            case 3:
                if ((op & 0xE0) != MODE_MEM) e = V_OPCODE;
                else if (!is_set(s, dst)) e = V_UNINIT;
                else if ((op & 7) == 3 && !is_set(s, src)) e = V_UNINIT;
                else e = check_mem(s, dst, off, mem_width(op));
                break;
            // Only the two-slot 64-bit immediate load is allowed in class 0; its dst becomes a
            // scalar and the pass steps over both slots.
            case 0:
                if (op != 0x18) e = V_OPCODE;
                else if (dst == 10) e = V_R10;
                else if (i + 1 >= n) e = V_LENGTH;
                else rset(s, dst, pack(D_SCALAR, 0));
                step = 2;
                break;
            default: e = examine_jmp(kd, i, n, s, insn, &cont); break;
        }
        if (e != V_OK) return fail(kd, i, e);
        if (cont) {
            // A path that would fall past the last instruction has no exit and is refused.
            if (i + step >= n) return fail(kd, i, V_NO_EXIT);
            InsnState& next = st[i + step];
            if (!reachable(next)) copy_state(next, s);
            else merge(next, s);
        }
        i += step;
    }
    return V_OK;
}

}  // namespace ebpfver
