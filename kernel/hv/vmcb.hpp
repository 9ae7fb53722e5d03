// The VMCB: one 4 KiB page per VM at the AMD architectural offsets, its
// accessors and the set-up of a new VM's control block.
#pragma once
#include "kernel/lib/types.hpp"

namespace vmcb {

// Control area.
constexpr u64 CR_INTERCEPTS = 0x000, EXC_INTERCEPTS = 0x008, INTERCEPTS1 = 0x00C, INTERCEPTS2 = 0x010,
              IOPM_BASE = 0x040, MSRPM_BASE = 0x048, ASID = 0x058, TLB_CONTROL = 0x05C, VINTR = 0x060,
              EXITCODE = 0x070, EXITINFO1 = 0x078, EXITINFO2 = 0x080, NP_ENABLE = 0x090, EVENTINJ = 0x0A8,
              N_CR3 = 0x0B0;
// State save area.
constexpr u64 ES = 0x400, CS = 0x410, SS = 0x420, DS = 0x430, FS = 0x440, GS = 0x450, GDTR = 0x460, LDTR = 0x470,
              IDTR = 0x480, TR = 0x490, CPL = 0x4CB, EFER = 0x4D0, CR4 = 0x548, CR3 = 0x550, CR0 = 0x558,
              DR7 = 0x560, DR6 = 0x568, RFLAGS = 0x570, RIP = 0x578, RSP = 0x5D8, RAX = 0x5F8, STAR = 0x600,
              LSTAR = 0x608, CSTAR = 0x610, SFMASK = 0x618, KERNEL_GS_BASE = 0x620, G_PAT = 0x668;
// Within a segment: selector, attributes, limit, base.
constexpr u64 SEG_SEL = 0, SEG_ATTR = 2, SEG_LIMIT = 4, SEG_BASE = 8;

constexpr u64 INTERCEPTS1_VALUE = 0x9904000B, INTERCEPTS2_VALUE = 0x7F, CR_WRITES_VALUE = 0x190000;
constexpr u64 VINTR_MASKING = 0x1000000, G_PAT_VALUE = 0x0007040600070406ull;
constexpr u64 EVENT_VALID = 0x80000000;

// page is the VMCB's physical address.
u64 rd(u64 page, u64 offset);
void wr(u64 page, u64 offset, u64 value);
u64 rd32(u64 page, u64 offset);
void wr32(u64 page, u64 offset, u64 value);
void wr16(u64 page, u64 offset, u64 value);
void wr8(u64 page, u64 offset, u64 value);
void seg(u64 page, u64 offset, u64 selector, u64 attributes, u64 limit, u64 base);
u64 seg_base(u64 page, u64 offset);
u64 seg_sel(u64 page, u64 offset);
void zero_page(u64 page);

}  // namespace vmcb

namespace hv {

void skip(u64 vmcb_page, u64 length);
void vmcb_setup(Kd kd, u64 vm);

}  // namespace hv
