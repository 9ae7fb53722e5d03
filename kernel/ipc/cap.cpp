/*
 * Keeps a 32-by-16 table of capability entries in kernel data, one row per task slot, and turns
 * entries into values that name them. insert fills the first empty entry, steps its generation and
 * returns a value sealed with the row's nonce. find opens a value back into an entry index, and
 * close empties the entry but keeps its generation, so the next insert there makes the old value
 * stale. clear_task wipes a row and derives a new nonce from the occupant's pid; init registers
 * that wipe for when a process is reaped.
 */
#include "kernel/ipc/cap.hpp"

#include "kernel/ipc/handle.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"

namespace cap {

namespace {

// An entry is empty when kind is 0; close leaves generation as it is, so the generation keeps
// stepping across reuse of the entry.
struct Slot {
    u64 generation;
    u64 kind;
    u64 rights;
    u64 object;
};
static_assert(sizeof(Slot) == 32);

struct Table {
    Slot s[TASKS][SLOTS];
};
static_assert(layout::CAP_TABLE + sizeof(Table) <= layout::IPC_REGION_END);

// Callers check slot < TASKS and index < SLOTS first.
Slot& cs(Kd kd, u64 slot, u64 index) {
    return reinterpret_cast<Table*>(kd + layout::CAP_TABLE)->s[slot][index];
}
u64& nonce(Kd kd, u64 slot) { return reinterpret_cast<u64*>(kd + layout::CAP_NONCES)[slot]; }

}  // namespace

u64 nonce_for(u64 pid) { return handle::pid_mix(pid) & LOW32; }

void clear_task(Kd kd, u64 slot, u64 pid) {
    if (slot >= TASKS) return;
    handle::Excl x(kd);
    for (u64 i = 0; i < SLOTS; ++i) cs(kd, slot, i) = Slot{0, 0, 0, 0};
    nonce(kd, slot) = nonce_for(pid);
}

void clear_task(Kd kd, u64 slot) {
    if (slot >= TASKS) return;
    clear_task(kd, slot, sched::pid_of(kd, slot));
}

namespace {

// A reaped process holds no capabilities: an entry left behind would keep its
// object for ever. Until then its table stays readable, like its exit status.
void release_task(Kd kd, u64 slot, u64) { clear_task(kd, slot); }

}  // namespace

void init(Kd kd) { release::add(kd, release::O_REAPED, release_task); }

u64 insert(Kd kd, u64 slot, u64 kind, u64 rights, u64 object) {
    if (slot >= TASKS || kind == 0 || kind > KIND_MAX) return 0;
    handle::Excl x(kd);
    for (u64 i = 0; i < SLOTS; ++i) {
        Slot& s = cs(kd, slot, i);
        if (s.kind != 0) continue;
        // The generation steps modulo 2^32 and skips 0, so 0xFFFFFFFF becomes 1.
        u64 g = ((s.generation & LOW32) + 1) & LOW32;
        s.generation = g == 0 ? 1 : g;
        s.kind = kind;
        s.rights = rights & RIGHTS_MASK;
        s.object = object;
        return handle_make(i, s.generation ^ nonce(kd, slot));
    }
    return 0;
}

u64 find(Kd kd, u64 slot, u64 v) {
    if (slot >= TASKS) return NONE;
    u64 low = v & LOW32;
    // The low half is index + 1: a low half of 3 reaches entry 2, while 0 and anything above 16
    // give NONE.
    if (low == 0 || low - 1 >= SLOTS) return NONE;
    handle::Excl x(kd);
    const Slot& s = cs(kd, slot, low - 1);
    if (s.kind == 0) return NONE;
    // The high half must equal generation XOR nonce, so a value from before a close and reinsert,
    // or from a row whose nonce changed with a new pid, fails here.
    if (((s.generation ^ nonce(kd, slot)) & LOW32) != v >> 32) return NONE;
    return low - 1;
}

u64 kind_at(Kd kd, u64 slot, u64 index) {
    return slot < TASKS && index < SLOTS ? cs(kd, slot, index).kind : 0;
}
u64 rights_at(Kd kd, u64 slot, u64 index) {
    return slot < TASKS && index < SLOTS ? cs(kd, slot, index).rights : 0;
}
u64 object_at(Kd kd, u64 slot, u64 index) {
    return slot < TASKS && index < SLOTS ? cs(kd, slot, index).object : 0;
}

u64 handle_at(Kd kd, u64 slot, u64 index) {
    if (slot >= TASKS || index >= SLOTS) return 0;
    const Slot& s = cs(kd, slot, index);
    return s.kind == 0 ? 0 : handle_make(index, s.generation ^ nonce(kd, slot));
}

bool close(Kd kd, u64 slot, u64 v) {
    handle::Excl x(kd);
    u64 i = find(kd, slot, v);
    if (i == NONE) return false;
    Slot& s = cs(kd, slot, i);
    s.kind = 0;
    s.rights = 0;
    s.object = 0;
    return true;
}

u64 used(Kd kd, u64 slot) {
    if (slot >= TASKS) return 0;
    u64 n = 0;
    for (u64 i = 0; i < SLOTS; ++i)
        if (cs(kd, slot, i).kind != 0) ++n;
    return n;
}

u64 nonce_of(Kd kd, u64 slot) { return slot < TASKS ? nonce(kd, slot) : 0; }

}  // namespace cap
