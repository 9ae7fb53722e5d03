// Looking into a guest from outside: its paging mode from three control
// registers, guest-virtual to guest-physical translation over the guest's
// own tables, single byte fetches, and the decoder of the few instructions a
// hypervisor intercepts (hv_decode.cpp). Guest memory is the block of len
// bytes at host address mem, holding guest-physical 0 onwards; nothing here
// reads outside it or writes it.
#pragma once
#include "kernel/lib/types.hpp"

namespace gwalk {

constexpr u64 NO_TRANSLATION = ~u64{0};
constexpr u64 UNREADABLE = 0x100;

// gwalk_mode
constexpr u64 MODE_FLAT = 0, MODE_32 = 1, MODE_PAE = 2, MODE_LONG = 3;

u64 walk_mode(u64 cr0, u64 cr4, u64 efer);
// The little-endian u64 at guest-physical offset, 0 when it does not lie
// wholly inside guest memory.
u64 tab_read(u64 mem, u64 len, u64 offset);
u64 walk(u64 mem, u64 len, u64 cr3, u64 mode, u64 va);
u64 fetch(u64 mem, u64 len, u64 cr3, u64 mode, u64 va);

// insn_record: kind, length, register, control register, rex.
constexpr u64 REC_KIND = 0, REC_LEN = 1, REC_REG = 2, REC_CR = 3, REC_REX = 4, REC_WORDS = 5;
// Instruction kinds.
constexpr u64 K_NONE = 0, K_MOV_TO_CR = 1, K_MOV_FROM_CR = 2, K_WRMSR = 3, K_RDMSR = 4, K_CPUID = 5, K_HLT = 6,
              K_IN = 7, K_OUT = 8;

// rec is the host address of five u64 words the caller owns.
u64 decode(u64 mem, u64 len, u64 cr3, u64 mode, u64 addr, u64 rec);
void dset(u64 rec, u64 field, u64 value);
u64 ins_kind(u64 rec);
u64 ins_len(u64 rec);
u64 ins_reg(u64 rec);
u64 ins_cr(u64 rec);
u64 ins_rex(u64 rec);

}  // namespace gwalk
