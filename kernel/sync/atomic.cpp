#include "kernel/sync/atomic.hpp"

#include "kernel/arch/cpu.hpp"
#include "kernel/arch/machine.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/serial.hpp"

namespace {

constexpr u64 OWNER = 0x00;
constexpr u64 TAKES = 0x08;
constexpr u64 SPINS = 0x10;

// Constant-initialised: no static constructor in the image.
u64 spin_limit = atomic::SPIN_LIMIT;

u64 mask_addr() { return arch::kdata_base() + layout::LOCK_OFF_MASK; }

// The count of spin locks a CPU holds, in its record.
u64 held_addr(u64 cpu) {
    return arch::kdata_base() + layout::CPU_RECORDS + index_in(cpu, layout::CPU_MAX) * layout::CPU_RECORD_SIZE +
           cpu::SPINS_HELD;
}

}  // namespace

namespace atomic {

// The machine layer's compare-exchange only says whether it swapped; the
// old value is recovered by reading first. A value seen different from
// expected is a valid answer at that read; otherwise the swap decides.
u64 cas(u64 addr, u64 expected, u64 desired) {
    for (;;) {
        u64 seen = machine::atomic_load(addr);
        if (seen != expected) return seen;
        if (machine::atomic_cas(addr, expected, desired)) return expected;
    }
}

u64 fetch_add(u64 addr, u64 v) { return machine::atomic_fetch_add(addr, v); }
u64 fetch_sub(u64 addr, u64 v) { return machine::atomic_fetch_add(addr, wrap_neg(v)); }
void pause() { arch::pause(); }
void barrier() { arch::barrier(); }

u64 slot(u64 id) {
    return arch::kdata_base() + layout::LOCK_TABLE +
           index_in(id, layout::LOCK_SLOTS) * layout::LOCK_SLOT_SIZE;
}

void lock_init(u64 id) {
    u64 s = slot(id);
    store(s + OWNER, 0);
    store(s + TAKES, 0);
    store(s + SPINS, 0);
}

void lock_take(u64 id, u64 cpu) {
    if (off(id)) return;
    u64 s = slot(id);
    u64 me = cpu + 1;
    u64 spins = 0;
    while (!machine::atomic_cas(s + OWNER, 0, me)) {
        pause();
        ++spins;
        if (spins > spin_limit) stuck(id);
    }
    // Counted once per take, so the waiting never writes the shared line.
    fetch_add(s + TAKES, 1);
    if (spins != 0) fetch_add(s + SPINS, spins);
    spin_held(cpu, true);
}

bool lock_try(u64 id, u64 cpu) {
    if (off(id)) return true;
    u64 s = slot(id);
    if (!machine::atomic_cas(s + OWNER, 0, cpu + 1)) return false;
    fetch_add(s + TAKES, 1);
    spin_held(cpu, true);
    return true;
}

void lock_give(u64 id) {
    if (off(id)) return;
    u64 owner = load(slot(id) + OWNER);
    store(slot(id) + OWNER, 0);
    if (owner != 0) spin_held(owner - 1, false);
}

void spin_held(u64 cpu, bool more) {
    if (more)
        fetch_add(held_addr(cpu), 1);
    else if (load(held_addr(cpu)) != 0)
        fetch_sub(held_addr(cpu), 1);
}

u64 spins_held(u64 cpu) { return load(held_addr(cpu)); }

u64 lock_owner(u64 id) { return load(slot(id) + OWNER); }
u64 lock_takes(u64 id) { return load(slot(id) + TAKES); }
u64 lock_spins(u64 id) { return load(slot(id) + SPINS); }

u64 lock_total_spins() {
    u64 sum = 0;
    for (u64 i = 0; i < LOCK_COUNT; ++i) sum = wrap_add(sum, lock_spins(i));
    return sum;
}

bool off(u64 id) { return (mask() >> index_in(id, layout::LOCK_SLOTS)) & 1; }
u64 mask() { return load(mask_addr()); }
void set_off(u64 m) { store(mask_addr(), m); }

// Unlocked on purpose: the line lock's holder may be the very CPU that is stuck.
void stuck(u64 id) {
    serial::puts("lock: stuck id=");
    serial::dec(id);
    serial::puts("  owner=");
    serial::dec(lock_owner(id));
    for (u64 i = 0; i < LOCK_COUNT; ++i) {
        serial::puts("  ");
        serial::dec(i);
        serial::puts("=");
        serial::dec(lock_owner(i));
    }
    serial::nl();
    arch::irq_off();
    machine::halt_forever();
}

void set_spin_limit(u64 n) { spin_limit = n; }

}  // namespace atomic
