/*
 * Decodes the guest instruction at a linear address into a record of words. decode clears every
 * word, skips at most five legacy prefixes (and REX bytes in long mode), and then recognises HLT,
 * IN, OUT, WRMSR, RDMSR, CPUID and the register forms of MOV to or from a control register. It
 * stores the kind, length, last REX byte, CR number and register number. It returns 0 for anything
 * else or for an unreadable byte. The ins_* readers read those words back at index times 8.
 */
#include "kernel/hv/hv_walk.hpp"

#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"

namespace gwalk {

namespace {

// A sixth prefix byte makes decode return 0.
constexpr u64 MAX_PREFIXES = 5;

bool legacy_prefix(u64 b) {
    switch (b) {
        case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
        case 0x2E: case 0x36: case 0x3E: case 0x26: case 0x64: case 0x65: return true;
        default: return false;
    }
}

u64 done(u64 rec, u64 kind, u64 length) {
    dset(rec, REC_KIND, kind);
    dset(rec, REC_LEN, length);
    return length;
}

}  // namespace

// The linear address wraps like the processor's does; every byte is
// translated on its own, so an instruction may straddle a page boundary.
u64 decode(u64 mem, u64 len, u64 cr3, u64 mode, u64 addr, u64 rec) {
    for (u64 f = 0; f < REC_WORDS; ++f) dset(rec, f, 0);
    bool longmode = mode == MODE_LONG;
    u64 rex = 0, i = 0, op = 0;
    for (;;) {
        op = fetch(mem, len, cr3, mode, wrap_add(addr, i));
        if (op == UNREADABLE) return 0;
        // Outside long mode, bytes 0x40–0x4F are not prefixes and reach the opcode switch, which
        // refuses them. When several REX bytes appear, only the last one is kept.
        bool is_rex = longmode && (op & 0xF0) == 0x40;
        if (!legacy_prefix(op) && !is_rex) break;
        if (i == MAX_PREFIXES) return 0;
        if (is_rex) rex = op;
        ++i;
    }
    dset(rec, REC_REX, rex);
    switch (op) {
        case 0xF4: return done(rec, K_HLT, i + 1);
        case 0xEC: case 0xED: return done(rec, K_IN, i + 1);
        case 0xEE: case 0xEF: return done(rec, K_OUT, i + 1);
        // The immediate port byte adds one to the length. For example, 0x66 0xE5 gives i=1 and a
        // length of 3.
        case 0xE4: case 0xE5: return done(rec, K_IN, i + 2);
        case 0xE6: case 0xE7: return done(rec, K_OUT, i + 2);
        case 0x0F: break;
        default: return 0;
    }
    u64 op2 = fetch(mem, len, cr3, mode, wrap_add(addr, i + 1));
    switch (op2) {
        case 0x30: return done(rec, K_WRMSR, i + 2);
        case 0x32: return done(rec, K_RDMSR, i + 2);
        case 0xA2: return done(rec, K_CPUID, i + 2);
        case 0x20: case 0x22: break;
        default: return 0;  // also UNREADABLE
    }
    u64 modrm = fetch(mem, len, cr3, mode, wrap_add(addr, i + 2));
    // Only mod=3, the register form, is accepted. Memory operands return 0.
    if (modrm == UNREADABLE || (modrm >> 6) != 3) return 0;
    // REX.R (bit 2) extends the CR number and REX.B (bit 0) extends the register. For example, 44
    // 0F 22 C0 gives CR 8, register 0 and length 4.
    dset(rec, REC_CR, ((modrm >> 3) & 7) + ((rex & 4) ? 8 : 0));
    dset(rec, REC_REG, (modrm & 7) + ((rex & 1) ? 8 : 0));
    return done(rec, op2 == 0x22 ? K_MOV_TO_CR : K_MOV_FROM_CR, i + 3);
}

// A field index of REC_WORDS or more is dropped without writing.
void dset(u64 rec, u64 field, u64 value) {
    if (field < REC_WORDS) kstate::set(rec, field * 8, value);
}
u64 ins_kind(u64 rec) { return kstate::get(rec, REC_KIND * 8); }
u64 ins_len(u64 rec) { return kstate::get(rec, REC_LEN * 8); }
u64 ins_reg(u64 rec) { return kstate::get(rec, REC_REG * 8); }
u64 ins_cr(u64 rec) { return kstate::get(rec, REC_CR * 8); }
u64 ins_rex(u64 rec) { return kstate::get(rec, REC_REX * 8); }

}  // namespace gwalk
