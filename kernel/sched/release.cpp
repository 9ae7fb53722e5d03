#include "kernel/sched/release.hpp"

#include "kernel/arch/machine.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace release {

namespace {

constexpr u64 ENTRY = 16;

u64 fn_at(Kd kd, u64 i) { return kstate::get(kd, layout::EXEC_HOOKS + i * ENTRY); }
u64 order_at(Kd kd, u64 i) { return kstate::get(kd, layout::EXEC_HOOKS + i * ENTRY + 8); }
void put(Kd kd, u64 i, u64 fn, u64 order) {
    kstate::set(kd, layout::EXEC_HOOKS + i * ENTRY, fn);
    kstate::set(kd, layout::EXEC_HOOKS + i * ENTRY + 8, order);
}

// Bits of a slot's end word: its end released, its reaping claimed.
constexpr u64 ENDED = 1, REAPING = 2;
u64 end_word(Kd kd, u64 slot) { return kd + layout::EXEC_ENDED + slot * 8; }

// Sets bit in the slot's end word; false when it was set already.
bool mark_once(Kd kd, u64 slot, u64 bit) {
    u64 a = end_word(kd, slot);
    for (;;) {
        u64 old = machine::atomic_load(a);
        if ((old & bit) != 0) return false;
        if (machine::atomic_cas(a, old, old | bit)) return true;
    }
}

}  // namespace

bool add(Kd kd, u64 order, Hook h) {
    if (h == nullptr) return false;
    u64 fn = reinterpret_cast<u64>(h), n = hooks(kd);
    for (u64 i = 0; i < n; ++i)
        if (fn_at(kd, i) == fn) return true;
    if (n >= HOOKS) return false;
    // Kept sorted by order; equal orders run in the order they came.
    u64 at = n;
    while (at > 0 && order_at(kd, at - 1) > order) {
        put(kd, at, fn_at(kd, at - 1), order_at(kd, at - 1));
        --at;
    }
    put(kd, at, fn, order);
    kstate::set(kd, layout::EXEC_HOOK_COUNT, n + 1);
    return true;
}

u64 hooks(Kd kd) {
    u64 n = kstate::get(kd, layout::EXEC_HOOK_COUNT);
    return n < HOOKS ? n : HOOKS;
}

void run(Kd kd, u64 slot, u64 why) {
    if (slot >= TASKS) return;
    bool reap = (why & REAP) != 0;
    if ((why & END) != 0 && !mark_once(kd, slot, ENDED)) return;
    if (!reap) kstate::add(kd, layout::EXEC_RUNS + ((why & EXEC) != 0 ? 8 : 0), 1);
    for (u64 i = 0; i < hooks(kd); ++i)
        if ((order_at(kd, i) >= O_REAPED) == reap) reinterpret_cast<Hook>(fn_at(kd, i))(kd, slot, why);
}

namespace {
ClaimPause claim_pause = nullptr;
}  // namespace

void set_claim_pause(ClaimPause p) { claim_pause = p; }

bool claim_reap(Kd kd, u64 slot) {
    if (slot >= TASKS) return false;
    if (claim_pause != nullptr) claim_pause(kd, slot);
    return mark_once(kd, slot, REAPING);
}

void reap_done(Kd kd, u64 slot) {
    if (slot >= TASKS) return;
    u64 a = end_word(kd, slot);
    for (;;) {
        u64 old = machine::atomic_load(a);
        if (machine::atomic_cas(a, old, old & ~REAPING)) return;
    }
}

u64 ends(Kd kd) { return kstate::get(kd, layout::EXEC_RUNS); }
u64 execs(Kd kd) { return kstate::get(kd, layout::EXEC_RUNS + 8); }

u64 image(Kd kd, u64 slot) {
    return slot < TASKS ? machine::atomic_load(kd + layout::EXEC_IMAGE_GEN + slot * 8) : 0;
}

u64 fresh(Kd kd, u64 slot) {
    if (slot >= TASKS) return 0;
    // fetch_add gives the old value: generations start at 1.
    u64 g = machine::atomic_fetch_add(kd + layout::EXEC_GEN_NEXT, 1) + 1;
    // A locked exchange: a worker that enters a request after this reads
    // the new generation, one that entered before is seen inside.
    machine::atomic_swap(kd + layout::EXEC_IMAGE_GEN + slot * 8, g);
    // A reaper's claim is its own to let go: cleared here, a late reaper's
    // reap_done could clear the claim of the new occupant's reaper.
    u64 a = end_word(kd, slot);
    for (;;) {
        u64 old = machine::atomic_load(a);
        if (machine::atomic_cas(a, old, old & REAPING)) return g;
    }
}

u64 acting(Kd kd, u64 self) {
    if (self >= TASKS) return self;
    u64 a = machine::atomic_load(kd + layout::EXEC_ACTS_FOR + self * 8);
    return a != 0 && a - 1 < TASKS ? a - 1 : self;
}

ActAs::ActAs(Kd kd, u64 self, u64 owner) : kd_(kd), self_(self) {
    if (self_ < TASKS) machine::atomic_store(kd_ + layout::EXEC_ACTS_FOR + self_ * 8, owner < TASKS ? owner + 1 : 0);
}

ActAs::~ActAs() {
    if (self_ < TASKS) machine::atomic_store(kd_ + layout::EXEC_ACTS_FOR + self_ * 8, 0);
}

}  // namespace release
