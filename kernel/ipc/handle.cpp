/*
 * Keeps per-task handle slots, shared objects and request pins in kernel data, all changed under
 * the IPC lock. A handle's low half is slot index + 1 and its high half 31 bits of slot generation
 * XOR task nonce; the slot records the object's index and generation, so a handle goes stale when
 * its slot is dropped, its task's nonce changes or its object is freed and reused. Objects count
 * handle references and in-flight requests apart and are freed only when both are zero, by
 * obj_unref or req_end. req_begin pins an object, req_object checks the pin still matches, req_end
 * releases it.
 */
#include "kernel/ipc/handle.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"

namespace handle {

namespace {

struct Slot {
    u64 generation;
    u64 rights;
    u64 object;  // object generation << 32 | object index + 1; 0 = empty
};
static_assert(sizeof(Slot) == 24);

struct Object {
    u64 kind;
    u64 key;
    u64 refs;
    u64 in_flight;
    u64 generation;
};
static_assert(sizeof(Object) == 40);

// The object field holds the index without the + 1 used in slots. owner keeps its generation after
// req_end, so the next req_begin on this entry continues from it.
struct Request {
    u64 state;
    u64 object;  // object generation << 32 | object index
    u64 handle;
    u64 owner;  // request generation << 32 | owner task slot
};
static_assert(sizeof(Request) == 32);

struct HandleTable {
    Slot s[TASKS][SLOTS];
};
struct ObjectTable {
    Object o[OBJECTS];
};
struct RequestTable {
    Request r[REQUESTS];
};
static_assert(layout::HANDLE_TABLE + sizeof(HandleTable) <= layout::HANDLE_NONCES);
static_assert(layout::OBJECT_TABLE + sizeof(ObjectTable) <= layout::REQUEST_TABLE);
static_assert(layout::REQUEST_TABLE + sizeof(RequestTable) <= layout::CAP_TABLE);
static_assert(layout::HANDLE_COUNTERS + COUNTERS * 8 <= layout::IPC_LOCK);

// Callers check task < TASKS and index < SLOTS / OBJECTS / REQUESTS first.
Slot& hs(Kd kd, u64 task, u64 index) {
    return reinterpret_cast<HandleTable*>(kd + layout::HANDLE_TABLE)->s[task][index];
}
Object& obj(Kd kd, u64 i) { return reinterpret_cast<ObjectTable*>(kd + layout::OBJECT_TABLE)->o[i]; }
Request& req(Kd kd, u64 i) { return reinterpret_cast<RequestTable*>(kd + layout::REQUEST_TABLE)->r[i]; }
u64& nonce(Kd kd, u64 task) { return reinterpret_cast<u64*>(kd + layout::HANDLE_NONCES)[task]; }

void count(Kd kd, Counter c) { kstate::add(kd, layout::HANDLE_COUNTERS + 8 * c, 1); }

// A generation counter of `mask` bits one step on, skipping 0.
u64 next_gen(u64 old, u64 mask) {
    u64 g = ((old & mask) + 1) & mask;
    return g == 0 ? 1 : g;
}

// Why a lookup failed.
enum Reason : u64 { OK = 0, FREED = 1, OBJ_GEN = 2, NONCE = 3, RIGHTS = 4, MALFORMED = 5 };

// Steps of a lookup shared by resolve and resolve_num: the object index in
// *o whenever the value names a slot that refers to an object.
Reason lookup(Kd kd, u64 task, u64 h, u64* o) {
    // Callers check well_formed first, since the slot index comes straight from the low half. *o
    // is set before the object checks so slow can hand back the index a weakened mode accepts.
    u64 ref = hs(kd, task, (h & LOW32) - 1).object;
    u64 n = ref & LOW32;
    if (n == 0 || n > OBJECTS) return MALFORMED;
    *o = n - 1;
    const Object& ob = obj(kd, n - 1);
    if (ob.kind == KIND_FREE) return FREED;
    if (ob.generation != ref >> 32) return OBJ_GEN;
    u64 g = hs(kd, task, (h & LOW32) - 1).generation ^ nonce(kd, task);
    // Only 31 bits are compared, the width make puts into a handle.
    if ((g & GEN_MASK) != ((h >> 32) & GEN_MASK)) return NONCE;
    return OK;
}

bool well_formed(u64 task, u64 h) {
    u64 i = h & LOW32;
    return task < TASKS && i != 0 && i <= SLOTS;
}

// The slow path of a failed lookup: counts it and lets the weakening test
// modes accept what they name. The object index, or NONE.
u64 slow(Kd kd, u64 o, Reason r) {
    // Counting happens only with the handle mode on: a rights failure counts as DENIED, any other
    // as STALE.
    if (kstate::mode_on(kd, mode::handle)) count(kd, r == RIGHTS ? DENIED : STALE);
    if ((r == OBJ_GEN || r == NONCE) && kstate::mode_on(kd, mode::nogen)) return o;
    if (r == RIGHTS && kstate::mode_on(kd, mode::norights)) return o;
    return NONE;
}

// generation is left alone; the next obj_get that takes this entry steps it, so slots still naming
// the old generation fail with OBJ_GEN.
void obj_free(Kd kd, u64 i) {
    Object& ob = obj(kd, i);
    ob.kind = KIND_FREE;
    ob.key = 0;
    ob.refs = 0;
    ob.in_flight = 0;
    count(kd, CLOSED);
}

// Only used once the low half is known to be 1..REQUESTS.
u64 req_index(u64 token) { return (token & LOW32) - 1; }
bool req_gen_matches(const Request& r, u64 token) {
    return ((r.owner >> 32) & GEN_MASK) == ((token >> 32) & GEN_MASK);
}

}  // namespace

// ---- Serialisation ---------------------------------------------------------

Excl::Excl(Kd kd) : WordGuard(kd + layout::IPC_LOCK, cpu::here(kd)) {}

// ---- Values and nonces -----------------------------------------------------

u64 counter(Kd kd, Counter c) { return c < COUNTERS ? kstate::get(kd, layout::HANDLE_COUNTERS + 8 * c) : 0; }

// Spreads the pid with an add, two xor-shifts and a multiply, so nearby pids give very different
// nonces; cap keeps 32 bits of the result, nonce_for here 31.
u64 pid_mix(u64 pid) {
    u64 z = wrap_add<u64>(pid, 0x6A09E667F3BCC909ull);
    z = wrap_mul<u64>(z ^ (z >> 30), 0x94D049BB133111EBull);
    return z ^ (z >> 27);
}

u64 nonce_for(u64 pid) { return pid_mix(pid) & GEN_MASK; }

// The generation is cut to 31 bits, so bit 63 is always 0 and a handle cast to i64, as give
// returns it, is never negative.
u64 make(u64 index, u64 g) { return ((g & GEN_MASK) << 32) | ((index & LOW32) + 1); }

// ---- Handle tables ---------------------------------------------------------

void clear_task(Kd kd, u64 slot, u64 pid) {
    if (slot >= TASKS) return;
    Excl x(kd);
    for (u64 i = 0; i < SLOTS; ++i) {
        Slot& s = hs(kd, slot, i);
        u64 n = s.object & LOW32;
        // Each occupied slot gives up its object reference, which frees the object or defers that
        // to its in-flight requests.
        if (n != 0) obj_unref(kd, n - 1);
        s.generation = 0;
        s.rights = 0;
        s.object = 0;
    }
    // Generations restart from 0 here, so the first handle in each slot again has generation 1;
    // only the new pid's nonce keeps the old occupant's handles from matching.
    nonce(kd, slot) = nonce_for(pid);
}

void clear_task(Kd kd, u64 slot) {
    if (slot >= TASKS) return;
    clear_task(kd, slot, sched::pid_of(kd, slot));
}

// Takes no reference of its own: the caller's reference passes to the slot, which is why give
// takes one first. Recording the object's current generation makes this handle stale once the
// object is freed and reused. Returns 0 for a bad task, a free object or a full table.
u64 insert(Kd kd, u64 slot, u64 object, u64 rights) {
    if (slot >= TASKS || object >= OBJECTS) return 0;
    Excl x(kd);
    if (obj(kd, object).kind == KIND_FREE) return 0;
    for (u64 i = 0; i < SLOTS; ++i) {
        Slot& s = hs(kd, slot, i);
        if (s.object != 0) continue;
        s.generation = next_gen(s.generation, GEN_MASK);
        s.rights = rights & RIGHTS_MASK;
        s.object = (obj(kd, object).generation << 32) | (object + 1);
        return make(i, s.generation ^ nonce(kd, slot));
    }
    return 0;
}

u64 resolve(Kd kd, u64 slot, u64 h) {
    if (!well_formed(slot, h)) return NONE;
    Excl x(kd);
    if (kstate::mode_on(kd, mode::handle)) count(kd, CHECKS);
    u64 o = NONE;
    Reason r = lookup(kd, slot, h, &o);
    if (r == OK) return o;
    // An empty slot returns NONE here without reaching slow, so it is never counted as STALE.
    if (r == MALFORMED) return NONE;
    return slow(kd, o, r);
}

u64 resolve_num(Kd kd, u64 slot, u64 h, u64 want) {
    if (!well_formed(slot, h)) return NONE;
    Excl x(kd);
    u64 o = NONE;
    Reason r = lookup(kd, slot, h, &o);
    if (r == MALFORMED) return NONE;
    if (r != OK) {
        // An accepted generation or nonce failure ends the lookup here,
        // without the rights test.
        u64 a = slow(kd, o, r);
        return a == NONE ? NONE : obj(kd, a).key;
    }
    // Gives the object's key rather than its index, and only after the slot's rights contain all
    // of want.
    if (!rights_contains(hs(kd, slot, (h & LOW32) - 1).rights, want) && slow(kd, o, RIGHTS) == NONE)
        return NONE;
    return obj(kd, o).key;
}

u64 rights_of(Kd kd, u64 slot, u64 h) {
    if (!well_formed(slot, h)) return 0;
    return hs(kd, slot, (h & LOW32) - 1).rights;
}

bool may(Kd kd, u64 slot, u64 h, u64 want) {
    Excl x(kd);
    // Resolving first refuses a stale handle before rights are looked at; norights mode then
    // admits any want.
    if (resolve(kd, slot, h) == NONE) return false;
    if (kstate::mode_on(kd, mode::norights)) return true;
    if (rights_contains(hs(kd, slot, (h & LOW32) - 1).rights, want)) return true;
    count(kd, DENIED);
    return false;
}

bool drop(Kd kd, u64 slot, u64 h) {
    Excl x(kd);
    u64 o = resolve(kd, slot, h);
    if (o == NONE) return false;
    // Only rights and object are cleared; the generation stays, so the next insert into this slot
    // steps it and h stops matching.
    Slot& s = hs(kd, slot, (h & LOW32) - 1);
    s.rights = 0;
    s.object = 0;
    obj_unref(kd, o);
    return true;
}

i64 give(Kd kd, u64 from, u64 to, u64 h, u64 rights) {
    Excl x(kd);
    u64 o = resolve(kd, from, h);
    if (o == NONE) return E_BAD;
    if (to >= TASKS) return E_TARGET;
    u64 have = hs(kd, from, (h & LOW32) - 1).rights;
    if (!rights_contains(have, R_PASS)) {
        count(kd, DENIED);
        return E_RIGHT;
    }
    // Granted rights are have & rights, never more than the sender holds; asking for more is only
    // counted. Example: have R_READ|R_PASS and rights R_READ|R_WRITE give the receiver R_READ.
    if ((rights & RIGHTS_MASK & ~have) != 0) count(kd, ESCALATE);
    // The reference for the new slot is taken before insert and handed back if the target table is
    // full.
    obj_ref(kd, o);
    u64 v = insert(kd, to, o, have & rights);
    if (v == 0) {
        obj_unref(kd, o);
        return E_FULL;
    }
    count(kd, PASSED);
    return static_cast<i64>(v);
}

u64 used(Kd kd, u64 slot) {
    if (slot >= TASKS) return 0;
    u64 n = 0;
    for (u64 i = 0; i < SLOTS; ++i)
        if (hs(kd, slot, i).object != 0) ++n;
    return n;
}

u64 handle_at(Kd kd, u64 slot, u64 index) {
    if (slot >= TASKS || index >= SLOTS) return 0;
    const Slot& s = hs(kd, slot, index);
    return s.object == 0 ? 0 : make(index, s.generation ^ nonce(kd, slot));
}

u64 nonce_of(Kd kd, u64 slot) { return slot < TASKS ? nonce(kd, slot) : 0; }

// ---- Shared objects ----------------------------------------------------------

u64 obj_get(Kd kd, u64 kind, u64 key) {
    if (kind != KIND_FILE && kind != KIND_OTHER) return NONE;
    Excl x(kd);
    for (u64 i = 0; i < OBJECTS; ++i) {
        Object& ob = obj(kd, i);
        // Only an object with refs above 0 is shared; one kept alive only by in-flight requests is
        // passed over, and the same kind and key get a fresh entry.
        if (ob.kind == kind && ob.key == key && ob.refs > 0) {
            ob.refs += 1;
            return i;
        }
    }
    for (u64 i = 0; i < OBJECTS; ++i) {
        Object& ob = obj(kd, i);
        if (ob.kind != KIND_FREE) continue;
        ob.generation = next_gen(ob.generation, LOW32);
        ob.kind = kind;
        ob.key = key;
        ob.refs = 1;
        ob.in_flight = 0;
        count(kd, OPENED);
        return i;
    }
    return NONE;
}

void obj_ref(Kd kd, u64 i) {
    if (i >= OBJECTS) return;
    Excl x(kd);
    obj(kd, i).refs += 1;
}

// True only when this call frees the object. Example: refs 1 and in_flight 2 leave refs 0 and the
// free deferred; the second of two req_end calls then frees it.
bool obj_unref(Kd kd, u64 i) {
    if (i >= OBJECTS) return false;
    Excl x(kd);
    Object& ob = obj(kd, i);
    // Unref of a free object does nothing, and refs never goes below 0.
    if (ob.kind == KIND_FREE) return false;
    if (ob.refs >= 2) {
        ob.refs -= 1;
        return false;
    }
    ob.refs = 0;
    if (ob.in_flight == 0) {
        obj_free(kd, i);
        return true;
    }
    count(kd, DEFERRED);
    return false;
}

bool obj_live(Kd kd, u64 i) { return i < OBJECTS && obj(kd, i).kind != KIND_FREE; }
u64 obj_kind(Kd kd, u64 i) { return i < OBJECTS ? obj(kd, i).kind : 0; }
u64 obj_num(Kd kd, u64 i) { return i < OBJECTS ? obj(kd, i).key : 0; }
u64 obj_refs(Kd kd, u64 i) { return i < OBJECTS ? obj(kd, i).refs : 0; }
u64 obj_flight(Kd kd, u64 i) { return i < OBJECTS ? obj(kd, i).in_flight : 0; }
u64 obj_gen(Kd kd, u64 i) { return i < OBJECTS ? obj(kd, i).generation : 0; }

u64 objects_used(Kd kd) {
    u64 n = 0;
    for (u64 i = 0; i < OBJECTS; ++i)
        if (obj(kd, i).kind != KIND_FREE) ++n;
    return n;
}

// Counts every entry with this kind and key, including ones whose refs are already 0.
u64 inflight_on(Kd kd, u64 kind, u64 key) {
    Excl x(kd);
    u64 n = 0;
    for (u64 i = 0; i < OBJECTS; ++i) {
        const Object& ob = obj(kd, i);
        if (ob.kind == kind && ob.key == key) n += ob.in_flight;
    }
    return n;
}

u64 rights_for_flags(u64 flags) {
    u64 r = R_BASE;
    // The low two bits pick the access: 1 write, 2 read and write, otherwise read; R_BASE is
    // always granted and the R_APPEND bit passes straight through.
    switch (flags & 3) {
        case 1:
            r |= R_WRITE;
            break;
        case 2:
            r |= R_READ | R_WRITE;
            break;
        default:
            r |= R_READ;
            break;  // 0 and 3 both read only
    }
    if (flags & R_APPEND) r |= R_APPEND;
    return r;
}

// ---- Request pinning -----------------------------------------------------------

i64 req_begin(Kd kd, u64 slot, u64 h, u64 want) {
    Excl x(kd);
    u64 o = resolve(kd, slot, h);
    if (o == NONE) return E_BAD;
    if (!rights_contains(hs(kd, slot, (h & LOW32) - 1).rights, want)) {
        count(kd, DENIED);
        return E_RIGHT;
    }
    // Every pin, a submitted request's too, counts against its task's user.
    u64 key = sched::share_key(kd, slot), mine = 0, free = 0, found = REQUESTS;
    for (u64 i = 0; i < REQUESTS; ++i) {
        const Request& r = req(kd, i);
        if (r.state == REQ_FREE) {
            if (found == REQUESTS) found = i;
            ++free;
        } else if (key != sched::NO_SHARE && sched::share_key(kd, r.owner & LOW32) == key) {
            ++mine;
        }
    }
    if (found == REQUESTS || !sched::share_admits(key, mine, free, shares::T::request_pins)) return E_FULL;
    Request& r = req(kd, found);
    // Continuing from the entry's stored generation makes tokens of its earlier requests stop
    // matching.
    u64 g = next_gen(r.owner >> 32, GEN_MASK);
    r.state = REQ_FLIGHT;
    // The pinned index and generation are what req_object compares against; in_flight keeps the
    // object alive after its handles go, until req_end.
    r.object = (obj(kd, o).generation << 32) | o;
    r.handle = h;
    r.owner = (g << 32) | slot;
    if (!kstate::mode_on(kd, mode::noflight)) obj(kd, o).in_flight += 1;
    count(kd, BEGUN);
    return static_cast<i64>((g << 32) | (found + 1));
}

// Takes no lock; callers hold Excl. REQUESTS means no live request carries this token.
u64 req_find(Kd kd, u64 token) {
    u64 low = token & LOW32;
    if (low == 0 || low > REQUESTS) return REQUESTS;
    const Request& r = req(kd, req_index(token));
    if (r.state == REQ_FREE || !req_gen_matches(r, token)) return REQUESTS;
    return req_index(token);
}

u64 req_owner(Kd kd, u64 token) {
    Excl x(kd);
    u64 i = req_find(kd, token);
    return i == REQUESTS ? NO_TASK : req(kd, i).owner & LOW32;
}

u64 req_state(Kd kd, u64 token) {
    u64 low = token & LOW32;
    if (low == 0 || low > REQUESTS) return REQ_FREE;
    const Request& r = req(kd, req_index(token));
    // A token whose generation no longer matches reads as REQ_FREE.
    return req_gen_matches(r, token) ? r.state : REQ_FREE;
}

i64 req_object(Kd kd, u64 token) {
    Excl x(kd);
    u64 i = req_find(kd, token);
    if (i == REQUESTS) return E_BAD;
    Request& r = req(kd, i);
    if (r.state == REQ_CANCELLED) return E_CANCELLED;
    if (r.state != REQ_FLIGHT) return E_STALE;
    // The handle is resolved again as its owner: if it no longer resolves, names another object,
    // or the pinned object was reused under a new generation, the request becomes REQ_STALE for
    // good and later calls return E_STALE.
    u64 now = resolve(kd, r.owner & LOW32, r.handle);
    if (now != NONE && kstate::mode_on(kd, mode::nogen)) return static_cast<i64>(obj(kd, now).key);
    u64 pinned = r.object & LOW32;
    if (now == NONE || now != pinned || obj(kd, pinned).generation != r.object >> 32) {
        r.state = REQ_STALE;
        count(kd, STALE);
        return E_STALE;
    }
    return static_cast<i64>(obj(kd, pinned).key);
}

bool req_cancel(Kd kd, u64 owner, u64 token) {
    Excl x(kd);
    u64 i = req_find(kd, token);
    if (i == REQUESTS) return false;
    Request& r = req(kd, i);
    // Only the owning task can cancel, and only a request still in flight; this only marks it, and
    // req_end frees the entry.
    if ((r.owner & LOW32) != owner || r.state != REQ_FLIGHT) return false;
    r.state = REQ_CANCELLED;
    count(kd, CANCELS);
    return true;
}

// Ends a request in any state. Returns key + 1 when the end frees the object, so a key of 0 is
// told apart from 0 for nothing to settle.
u64 req_end(Kd kd, u64 token) {
    Excl x(kd);
    u64 i = req_find(kd, token);
    if (i == REQUESTS) return 0;
    Request& r = req(kd, i);
    u64 o = r.object & LOW32;
    r.state = REQ_FREE;
    r.handle = 0;
    if (o >= OBJECTS) return 0;
    Object& ob = obj(kd, o);
    if (ob.kind == KIND_FREE) return 0;
    if (ob.in_flight > 0) ob.in_flight -= 1;
    if (ob.in_flight > 0 || ob.refs > 0) return 0;
    u64 key = ob.key;
    obj_free(kd, o);
    return key + 1;
}

void req_end_task(Kd kd, u64 owner, void (*settle)(Kd kd, u64 key), bool (*keep)(Kd kd, u64 token)) {
    if (owner >= TASKS) return;
    for (u64 i = 0; i < REQUESTS; ++i) {
        u64 v = 0;
        {
            Excl x(kd);
            const Request& r = req(kd, i);
            if (r.state == REQ_FREE || (r.owner & LOW32) != owner) continue;
            // The token is rebuilt from the stored generation, so req_end and keep see the request
            // as its holder would name it.
            u64 token = (((r.owner >> 32) & GEN_MASK) << 32) | (i + 1);
            if (keep != nullptr && keep(kd, token)) continue;
            v = req_end(kd, token);
        }
        // Outside the lock: tearing an open file down reaches other tables.
        if (v != 0 && settle != nullptr) settle(kd, v - 1);
    }
}

u64 req_count(Kd kd, u64 owner) {
    if (owner >= TASKS) return 0;
    Excl x(kd);
    u64 n = 0;
    for (u64 i = 0; i < REQUESTS; ++i) {
        const Request& r = req(kd, i);
        if (r.state != REQ_FREE && (r.owner & LOW32) == owner) ++n;
    }
    return n;
}

u64 req_live(Kd kd) {
    u64 n = 0;
    for (u64 i = 0; i < REQUESTS; ++i)
        if (req(kd, i).state == REQ_FLIGHT) ++n;
    return n;
}

}  // namespace handle
