#include "kernel/mm/tlb.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/atomic.hpp"

namespace tlb {

namespace {

constexpr u64 FIXED_ASSERT = 0x4000;

u64 gen_word(Kd kd) { return kd + layout::TLB_GEN; }
u64 seen_word(Kd kd, u64 c) { return kd + layout::TLB_SEEN + 8 * c; }

// Records that this CPU flushed after request `g` was made; the record only
// grows, also when the interrupt lands inside a waiting loop's own flush.
void mark_seen(Kd kd, u64 c, u64 g) {
    u64 w = seen_word(kd, c);
    for (;;) {
        u64 old = atomic::load(w);
        if (old >= g || atomic::cas(w, old, g) == old) return;
    }
}

void serve(Kd kd) {
    u64 c = cpu::here(kd);
    if (c >= layout::TLB_CPUS) return;
    u64 g = atomic::load(gen_word(kd));
    arch::tlb_flush_all();
    mark_seen(kd, c, g);
}

}  // namespace

void on_ipi(Kd kd) { serve(kd); }

void shoot(Kd kd) {
    arch::tlb_flush_all();
    if (cpu::online_count(kd) <= 1 || !apic::active(kd)) return;
    u64 me = cpu::here(kd);
    u64 g = atomic::fetch_add(gen_word(kd), 1) + 1;
    kstate::add(kd, layout::TLB_ROUNDS, 1);
    if (me < layout::TLB_CPUS) mark_seen(kd, me, g);
    u64 n = cpu::count(kd);
    if (n > layout::TLB_CPUS) n = layout::TLB_CPUS;
    for (u64 i = 0; i < n; ++i) {
        if (i == me || !cpu::online(kd, i)) continue;
        u64 flags = arch::irq_save();
        apic::ipi(kd, cpu::apic_id(kd, i), FIXED_ASSERT | VECTOR);
        arch::irq_restore(flags);
    }
    for (u64 i = 0; i < n; ++i) {
        if (i == me || !cpu::online(kd, i)) continue;
        u64 rounds = 0;
        while (atomic::load(seen_word(kd, i)) < g) {
            // Another CPU may be shooting at this one while it waits with
            // interrupts off: answer it here, or both would wait for ever.
            serve(kd);
            atomic::pause();
            if (++rounds >= ANSWER_ROUNDS) {
                // Said once: a CPU that never answers has its interrupts
                // off for good, and runs no user code either.
                if (kstate::add(kd, layout::TLB_LATE, 1) == 1) {
                    u64 held = serial::line_at(me);
                    serial::puts("tlb: late cpu=");
                    serial::dec(i);
                    serial::nl();
                    serial::line_clear(held);
                }
                break;
            }
        }
    }
}

u64 rounds(Kd kd) { return kstate::get(kd, layout::TLB_ROUNDS); }
u64 late(Kd kd) { return kstate::get(kd, layout::TLB_LATE); }

}  // namespace tlb
