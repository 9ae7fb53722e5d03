// The plug-in registry: slots, rings, rights and grants, the sweep, chords,
// bar texts and the virtual-desk table. Callers hold the window manager's
// input lock (wm::InputLock) or run where nothing else can enter.
#include "kernel/wm/wm_plug.hpp"

#include "kernel/desk/session.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"
#include "kernel/sched/shares.hpp"

namespace wmplug {

namespace {
constexpr u64 BASE = layout::WM_PLUGIN_REGISTRY;
// Offsets within the 16 KiB region: slots at 0, globals at 0x600, grants at 0x800, desks at 0xA00
// and rings from 0x1000. The static_asserts below check that each table ends before the next
// begins.
constexpr u64 SLOTS_AT = BASE, GLOBALS_AT = BASE + 0x600, GRANTS_AT = BASE + 0x800, DESKS_AT = BASE + 0xA00,
              RINGS_AT = BASE + 0x1000, REGION_BYTES = 0x4000, EVENT_BYTES = 16;
// A plug-in's own deadline is capped at 200. The eighth denial unregisters the plug-in.
constexpr u64 OWN_DEADLINE_MAX = 200, DENIALS_MAX = 7;
static_assert(shares::size_of(shares::T::plugins) == SLOTS);

static_assert(sizeof(Slot) == 0xC0);
static_assert(__builtin_offsetof(Slot, bar_len) == f::bar_len && __builtin_offsetof(Slot, name) == f::name);
static_assert(__builtin_offsetof(Slot, bar) == f::bar && __builtin_offsetof(Slot, denials) == f::denials);
static_assert(__builtin_offsetof(Slot, farewell_tick) == f::farewell_tick);
static_assert(__builtin_offsetof(Globals, sweep_busy) == gf::sweep_busy);
static_assert(__builtin_offsetof(Globals, failbits) == gf::failbits);
static_assert(sizeof(Grant) == 32 && sizeof(Desk) == 16);
static_assert(SLOTS_AT + SLOTS * sizeof(Slot) <= GLOBALS_AT && GLOBALS_AT + sizeof(Globals) <= GRANTS_AT);
static_assert(GRANTS_AT + GRANTS * sizeof(Grant) <= DESKS_AT && DESKS_AT + DESKS * sizeof(Desk) <= RINGS_AT);
static_assert(RINGS_AT + SLOTS * RING * EVENT_BYTES <= BASE + REGION_BYTES);

// The current time is word 0 of the state block. Deadlines and touch times are compared against
// it.
u64 now(Kd kd) { return kstate::get(kd, 0); }
u64* grant_uid(Kd kd, u64 i) { return reinterpret_cast<u64*>(kd + layout::PLUG_GRANT_UIDS + 8 * i); }
// The kernel's own registrations count as the host's root.
constexpr u64 KERNEL_KEY = perm::owner_key(perm::Owner{0, 0});
u64* owner_key_word(Kd kd, u64 i) { return reinterpret_cast<u64*>(kd + layout::PLUG_OWNER_UIDS + 8 * i); }
Grant& grant_rec(Kd kd, u64 i) { return *reinterpret_cast<Grant*>(gat(kd, i)); }
Desk& desk_rec(Kd kd, u64 i) { return *reinterpret_cast<Desk*>(dat(kd, i)); }

// Compares all NAME_LEN bytes and does not stop at a NUL.
bool same16(const u8* a, u64 b) {
    for (u64 i = 0; i < NAME_LEN; ++i)
        if (a[i] != kstate::get8(b + i)) return false;
    return true;
}

// Only the state, owner, pid, ring counters and owner key are reset. reg rewrites the other fields
// when it reuses the slot.
void free_slot(Kd kd, u64 i) {
    Slot& p = slot(kd, i);
    p.state = FREE;
    p.owner = p.owner_pid = p.written = p.read = 0;
    *owner_key_word(kd, i) = 0;
}

void say_name8(const Slot& p) { say_name(reinterpret_cast<u64>(p.name), 8); }
}  // namespace

Slot& slot(Kd kd, u64 i) { return *reinterpret_cast<Slot*>(kd + SLOTS_AT + i * sizeof(Slot)); }
Globals& glob(Kd kd) { return *reinterpret_cast<Globals*>(kd + GLOBALS_AT); }

u64 sg(Kd kd, u64 off) { return kstate::get(kd + GLOBALS_AT, off); }
void ss(Kd kd, u64 off, u64 v) { kstate::set(kd + GLOBALS_AT, off, v); }
// Out-of-range slots read as 0 and ignore writes.
u64 pg(Kd kd, u64 s, u64 off) { return s < SLOTS ? kstate::get(pat(kd, s, 0), off) : 0; }
void ps(Kd kd, u64 s, u64 off, u64 v) {
    if (s < SLOTS) kstate::set(pat(kd, s, 0), off, v);
}
u64 pat(Kd kd, u64 s, u64 off) { return kd + SLOTS_AT + s * sizeof(Slot) + off; }
// Ring position n is taken modulo RING, so written and read count up without bound and only their
// difference is the fill level.
u64 evat(Kd kd, u64 s, u64 n) { return kd + RINGS_AT + s * RING * EVENT_BYTES + (n % RING) * EVENT_BYTES; }
u64 gat(Kd kd, u64 i) { return kd + GRANTS_AT + i * sizeof(Grant); }
u64 dat(Kd kd, u64 i) { return kd + DESKS_AT + i * sizeof(Desk); }

u64 owner(Kd kd, u64 s) { return pg(kd, s, f::owner); }
u64 abi_at(Kd kd, u64 s) { return pg(kd, s, f::abi); }
u64 mask_at(Kd kd, u64 s) { return pg(kd, s, f::mask); }
u64 rights_at(Kd kd, u64 s) { return pg(kd, s, f::rights); }
u64 grund_at(Kd kd, u64 s) { return pg(kd, s, f::reason); }
u64 lost_at(Kd kd, u64 s) { return pg(kd, s, f::lost); }
u64 last_at(Kd kd, u64 s) { return pg(kd, s, f::last_touch); }
u64 key_at(Kd kd, u64 s) { return pg(kd, s, f::chord); }
u64 name_at(Kd kd, u64 s) { return s < SLOTS ? pat(kd, s, f::name) : 0; }
u64 bar_ptr(Kd kd, u64 s) { return s < SLOTS ? pat(kd, s, f::bar) : 0; }
u64 plugs(Kd kd) { return glob(kd).plugs; }
u64 events_in(Kd kd) { return glob(kd).events_in; }
u64 events_out(Kd kd) { return glob(kd).events_out; }
u64 kicks(Kd kd) { return glob(kd).kicks; }
u64 denials(Kd kd) { return glob(kd).denials; }
u64 frist(Kd kd) { return glob(kd).frist; }
u64 grants(Kd kd) { return glob(kd).grants; }
u64 desk_cur(Kd kd) { return glob(kd).desk_cur; }
void set_rights(Kd kd, u64 s, u64 rights) { ps(kd, s, f::rights, rights & RIGHTS_MASK); }
void set_frist(Kd kd, u64 ticks) {
    // A value of 0 keeps the current global deadline.
    if (ticks != 0) glob(kd).frist = ticks;
}
bool ready(Kd kd) { return glob(kd).ready == 1; }
void set_ready(Kd kd, u64 on) { glob(kd).ready = on != 0 ? 1 : 0; }

void init(Kd kd) {
    u64* w = reinterpret_cast<u64*>(kd + BASE);
    for (u64 i = 0; i < REGION_BYTES / 8; ++i) w[i] = 0;
    // Grant keys and owner keys live outside the zeroed region, so they are cleared separately.
    for (u64 i = 0; i < GRANTS; ++i) *grant_uid(kd, i) = 0;
    for (u64 i = 0; i < SLOTS; ++i) *owner_key_word(kd, i) = 0;
    glob(kd).frist = 50;
    glob(kd).ready = 1;
}

bool valid(Kd kd, u64 s) { return s < SLOTS && slot(kd, s).state == REGISTERED; }
bool zombie(Kd kd, u64 s) { return s < SLOTS && slot(kd, s).state == FAREWELL; }

u64 slot_of(Kd kd, u64 task) {
    for (u64 s = 0; s < SLOTS; ++s)
        if (valid(kd, s) && slot(kd, s).owner == task) return s;
    return NONE;
}

u64 farewell_slot(Kd kd, u64 task) {
    for (u64 s = 0; s < SLOTS; ++s)
        if (zombie(kd, s) && slot(kd, s).owner == task) return s;
    return NONE;
}

u64 frist_at(Kd kd, u64 s) {
    u64 own = pg(kd, s, f::own_deadline);
    return own != 0 ? own : glob(kd).frist;
}

u64 denys_at(Kd kd, u64 s) { return pg(kd, s, f::denials); }
u64 owner_key(Kd kd, u64 s) { return s < SLOTS ? *owner_key_word(kd, s) : 0; }

void say_name(u64 addr, u64 n) { serial::user_text(addr, n); }

namespace {
// One user (sched::share_key) never takes the last slots from the seat
// owner, who like the host's root has no share.
bool share_left(Kd kd, u64 task) {
    // Tasks outside the scheduler's range, and the seat owner, are admitted without a share check.
    if (task >= sched::SLOTS || session::seat_owner(kd, task)) return true;
    u64 key = sched::share_key(kd, task), mine = 0, used = 0;
    for (u64 s = 0; s < SLOTS; ++s) {
        if (slot(kd, s).state == FREE) continue;
        ++used;
        if (key != sched::NO_SHARE && sched::share_key(kd, slot(kd, s).owner) == key) ++mine;
    }
    return sched::share_admits(key, mine, SLOTS - used, shares::T::plugins);
}
}  // namespace

u64 reg(Kd kd, u64 task, u64 abi, u64 name, u64 mask, u64 deadline) {
    // Each task may hold only one registration, and abi must be 1.
    if (!ready(kd) || abi != 1 || slot_of(kd, task) != NONE) return NONE;
    u64 s = 0;
    while (s < SLOTS && slot(kd, s).state != FREE) ++s;
    if (s == SLOTS || !share_left(kd, task)) return NONE;
    Slot& p = slot(kd, s);
    p.state = REGISTERED;
    p.owner = task;
    p.abi = abi;
    p.written = p.read = p.lost = p.polls = p.reason = p.chord = p.bar_len = 0;
    p.farewell_tick = p.denials = 0;
    // The own deadline uses the low 16 bits, capped at 200. 0 means frist_at falls back to the
    // global deadline.
    p.own_deadline = deadline & 0xFFFF;
    if (p.own_deadline > OWN_DEADLINE_MAX) p.own_deadline = OWN_DEADLINE_MAX;
    p.last_touch = now(kd);
    p.owner_pid = task < sched::SLOTS ? sched::pid_of(kd, task) : 0;
    *owner_key_word(kd, s) = task < sched::SLOTS ? perm::owner_key(perm::eowner(kd, task)) : KERNEL_KEY;
    for (u64 i = 0; i < NAME_LEN; ++i) p.name[i] = name == 0 ? 0 : static_cast<u8>(kstate::get8(name + i));
    p.name[NAME_LEN - 1] = 0;
    // A grant for this name and owner key replaces the default rights. Its deadline field (bits
    // 32-47), when nonzero, replaces the requested deadline and is not capped at 200.
    u64 gi = grant_lookup(kd, reinterpret_cast<u64>(p.name), *owner_key_word(kd, s));
    if (gi != NO_GRANT) {
        u64 word = grant_rec(kd, gi).word;
        p.rights = word & RIGHTS_MASK;
        u64 d = (word >> 32) & 0xFFFF;
        if (d != 0) p.own_deadline = d;
    } else {
        p.rights = DEFAULT_RIGHTS;
    }
    p.mask = mask;
    glob(kd).plugs += 1;
    serial::puts("wmplug: reg ");
    say_name8(p);
    serial::puts(" platz="), serial::dec(s);
    serial::puts(" rechte="), serial::hex(p.rights);
    serial::puts(" frist="), serial::dec(frist_at(kd, s));
    serial::nl();
    return s;
}

u64 unreg(Kd kd, u64 s, u64 reason) {
    if (!valid(kd, s)) return 0;
    // The farewell event is pushed while the slot is still REGISTERED. Since push_one and pop
    // check only that the slot is in range and not FREE, the plug-in can still read the event
    // afterwards.
    push_one(kd, s, EV_FAREWELL, reason, 0, 0);
    Slot& p = slot(kd, s);
    serial::puts("wmplug: unreg ");
    say_name8(p);
    serial::puts(" grund="), serial::dec(reason);
    serial::puts(" holte="), serial::dec(p.polls);
    serial::puts(" verlor="), serial::dec(p.lost);
    serial::nl();
    p.state = FAREWELL;
    p.farewell_tick = now(kd);
    // With its mask cleared the slot gets no more news, and clearing its chord frees the key for
    // others.
    p.mask = p.rights = p.chord = p.bar_len = 0;
    p.reason = reason;
    Globals& g = glob(kd);
    if (g.plugs != 0) g.plugs -= 1;
    // kicks counts only removals that are neither on the plug-in's own request nor a withdrawal.
    if (reason != WHY_OWN && reason != WHY_WITHDRAWN) g.kicks += 1;
    return 1;
}

u64 subscribe(Kd kd, u64 s, u64 mask) {
    if (!valid(kd, s)) return 0;
    slot(kd, s).mask = mask;
    return 1;
}

void deny(Kd kd, u64 s) {
    glob(kd).denials += 1;
    if (!valid(kd, s)) return;
    Slot& p = slot(kd, s);
    p.reason = WHY_DENIED;
    p.denials += 1;
    if (p.denials > DENIALS_MAX) unreg(kd, s, WHY_DENIED);
}

// 0 means no right is needed for the kind.
u64 ev_right(u64 kind) {
    switch (kind) {
        case 1:
        case 2: return R_WINDOWS;
        case 3: return R_FOCUS;
        case 4: return R_DESK;
        case 5: return R_TILE;
        case 6: return R_CHORD;
        default: return 0;
    }
}

namespace {
// Window news (made, gone, focused): a plug-in that does not speak for the
// seat hears only of its own user's windows. Desk and tile news describe the
// seat's whole screen: they reach only the plug-ins that speak for it. The
// kernel's own registrations (owners no task has) hear everything.
bool hears_of(Kd kd, u64 s, u64 kind, u64 id) {
    // Kinds outside 1 to 5 are not filtered by owner.
    if (kind < 1 || kind > 5) return true;
    u64 owner = slot(kd, s).owner;
    if (owner >= sched::SLOTS || session::seat_owner(kd, owner)) return true;
    // Desk and tile news (kinds 4 and 5) stop here for plug-ins that do not speak for the seat.
    if (kind >= 4) return false;
    u64 w = wm::by_id(kd, id);
    if (w == wm::NONE) return false;
    u64 creator = wm::win_owner(kd, w);
    // The window's creator must be a task whose owner key equals the plug-in's key. A window with
    // creator 0 is heard only by seat and kernel plug-ins.
    return creator != 0 && creator < sched::SLOTS && perm::owner_key(perm::eowner(kd, creator)) == *owner_key_word(kd, s);
}
}  // namespace

void notify(Kd kd, u64 kind, u64 a, u64 b, u64 c) {
    if (!ready(kd)) return;
    u64 right = ev_right(kind);
    for (u64 s = 0; s < SLOTS; ++s) {
        const Slot& p = slot(kd, s);
        // Bit kind % 64 of the mask subscribes, so kind 65 would share bit 1 with kind 1.
        if (p.state != REGISTERED || (p.mask >> (kind % 64) & 1) == 0) continue;
        if (right != 0 && (p.rights & right) == 0) continue;
        if (!hears_of(kd, s, kind, a)) continue;
        push_one(kd, s, kind, a, b, c);
    }
}

void push_one(Kd kd, u64 s, u64 kind, u64 a, u64 b, u64 c) {
    if (s >= SLOTS) return;
    Slot& p = slot(kd, s);
    // When the ring is full the oldest event is dropped and counted in lost, so a slow reader sees
    // the newest RING events.
    if (p.written - p.read > RING - 1) {
        p.read += 1;
        p.lost += 1;
    }
    u64* e = reinterpret_cast<u64*>(evat(kd, s, p.written));
    e[0] = kind;
    // a, b and c keep 16 bits each: a in bits 32-47, b in 16-31, c in 0-15. For example, a=0x12345
    // is stored as 0x2345.
    e[1] = (a & 0xFFFF) << 32 | (b & 0xFFFF) << 16 | (c & 0xFFFF);
    p.written += 1;
    glob(kd).events_in += 1;
}

u64 pending(Kd kd, u64 s) {
    if (s >= SLOTS || slot(kd, s).state == FREE) return 0;
    return slot(kd, s).written - slot(kd, s).read;
}

void touch(Kd kd, u64 s) {
    if (!valid(kd, s)) return;
    slot(kd, s).last_touch = now(kd);
    slot(kd, s).polls += 1;
}

u64 pop(Kd kd, u64 s, u64 record) {
    if (s >= SLOTS || slot(kd, s).state == FREE) return 0;
    // Polling counts as a touch even when the ring is empty, which restarts the deadline. touch
    // skips farewell slots.
    touch(kd, s);
    Slot& p = slot(kd, s);
    if (p.read == p.written) return 0;
    const u64* e = reinterpret_cast<const u64*>(evat(kd, s, p.read));
    u64* out = reinterpret_cast<u64*>(record);
    out[0] = e[0];
    out[1] = e[1];
    p.read += 1;
    glob(kd).events_out += 1;
    return 1;
}

bool owner_lebt(Kd kd, u64 s) {
    if (s >= SLOTS) return false;
    u64 t = slot(kd, s).owner;
    if (t >= sched::SLOTS) return false;
    u64 st = sched::tget(kd, t, sched::f::state);
    // Comparing pids catches a task slot that a new process has reused.
    if (st == sched::FREE || st == sched::ZOMBIE) return false;
    return sched::pid_of(kd, t) == slot(kd, s).owner_pid;
}

u64 reap(Kd kd, u64 t) {
    if (!ready(kd)) return 0;
    u64 n = 0;
    for (u64 s = 0; s < SLOTS; ++s) {
        Slot& p = slot(kd, s);
        u64 d = frist_at(kd, s);
        // A registered slot whose owner is gone is unregistered and freed in one pass.
        if (p.state == REGISTERED && !owner_lebt(kd, s)) {
            serial::puts("wmplug: tot platz="), serial::dec(s);
            serial::puts(" pid="), serial::dec(p.owner_pid);
            serial::nl();
            unreg(kd, s, WHY_GONE);
            free_slot(kd, s);
            ++n;
        } else if (p.state == FAREWELL && (p.written == p.read || t > p.farewell_tick + d)) {
            free_slot(kd, s);
        }
    }
    return n;
}

u64 sweep_at(Kd kd, u64 t) {
    if (!ready(kd)) return 0;
    u64 n = 0;
    for (u64 s = 0; s < SLOTS; ++s) {
        const Slot& p = slot(kd, s);
        // Only plug-ins with unread events can miss the deadline; an idle plug-in with an empty
        // ring is never swept.
        if (p.state != REGISTERED || p.written == p.read) continue;
        // Example: last_touch 1000 and deadline 50 mean a plug-in with events pending is
        // unregistered from tick 1051 on.
        if (t > p.last_touch + frist_at(kd, s)) n += unreg(kd, s, WHY_DEADLINE);
    }
    return n;
}

u64 sweep(Kd kd) {
    Globals& g = glob(kd);
    // Guards against entering the sweep again while it is running.
    if (g.sweep_busy != 0) return 0;
    g.sweep_busy = 1;
    u64 t = now(kd);
    u64 n = reap(kd, t);
    n += sweep_at(kd, t);
    g.sweep_busy = 0;
    return n;
}

u64 set_key(Kd kd, u64 s, u64 key, u64 mods) {
    if (!valid(kd, s)) return 0;
    if ((slot(kd, s).rights & R_OWN_CHORD) == 0) {
        deny(kd, s);
        return 0;
    }
    // Modifiers go in the high half and the key in the low 32 bits.
    u64 v = mods << 32 | (key & 0xFFFFFFFF);
    for (u64 o = 0; o < SLOTS; ++o)
        if (o != s && valid(kd, o) && slot(kd, o).chord == v) return 0;
    slot(kd, s).chord = v;
    return 1;
}

u64 key_owner(Kd kd, u64 key, u64 mods) {
    u64 v = mods << 32 | (key & 0xFFFFFFFF);
    for (u64 s = 0; s < SLOTS; ++s)
        if (valid(kd, s) && slot(kd, s).chord == v) return s;
    return NONE;
}

u64 key_owner_now(Kd kd, u64 key, u64 mods) {
    u64 s = key_owner(kd, key, mods);
    // While wm::sperre_an holds, the plug-in keeps its chord only if its owner is alive and its
    // pid equals wm::sperrer. A sperrer of 0 blocks every chord.
    if (s == NONE || !wm::sperre_an(kd)) return s;
    u64 locker = wm::sperrer(kd);
    return locker != 0 && owner_lebt(kd, s) && slot(kd, s).owner_pid == locker ? s : NONE;
}

u64 bar_set(Kd kd, u64 s, u64 text, u64 len) {
    if (!valid(kd, s)) return 0;
    Slot& p = slot(kd, s);
    if ((p.rights & R_BAR) == 0) {
        deny(kd, s);
        return 0;
    }
    if (len > BAR_MAX) len = BAR_MAX;
    for (u64 i = 0; i < len; ++i) p.bar[i] = static_cast<u8>(kstate::get8(text + i));
    p.bar[len] = 0;
    p.bar_len = len;
    return 1;
}

bool bar_same(Kd kd, u64 s, u64 text, u64 len) {
    if (!valid(kd, s)) return false;
    const Slot& p = slot(kd, s);
    if (len > BAR_MAX) len = BAR_MAX;
    // The length is truncated the same way as in bar_set, so a longer text whose first BAR_MAX
    // bytes match counts as the same.
    if (p.bar_len != len) return false;
    for (u64 i = 0; i < len; ++i)
        if (p.bar[i] != kstate::get8(text + i)) return false;
    return true;
}

u64 bar_len(Kd kd, u64 s) { return valid(kd, s) ? slot(kd, s).bar_len : 0; }

u64 grant_lookup(Kd kd, u64 name, u64 key) {
    for (u64 i = 0; i < GRANTS; ++i) {
        const Grant& gr = grant_rec(kd, i);
        if (gr.used != 0 && *grant_uid(kd, i) == key && same16(gr.name, name)) return i;
    }
    return NO_GRANT;
}

u64 grant(Kd kd, u64 name, u64 uid, u64 word) {
    // Grants are keyed by the uid with the second owner field 0.
    u64 key = perm::owner_key(perm::Owner{uid, 0});
    u64 i = grant_lookup(kd, name, key);
    if (i == NO_GRANT) {
        i = 0;
        while (i < GRANTS && grant_rec(kd, i).used != 0) ++i;
        if (i == GRANTS) return 0;
        Grant& gr = grant_rec(kd, i);
        for (u64 k = 0; k < NAME_LEN; ++k) gr.name[k] = static_cast<u8>(kstate::get8(name + k));
        gr.used = 1;
        gr.word = 0;
        *grant_uid(kd, i) = key;
        glob(kd).grants += 1;
    }
    Grant& gr = grant_rec(kd, i);
    u64 d = (word >> 32) & 0xFFFF;
    // A word whose deadline field is 0 keeps the grant's previous deadline.
    if (d == 0) d = (gr.word >> 32) & 0xFFFF;
    gr.word = (word & RIGHTS_MASK) | d << 32;
    // The new rights take effect at once for every registered plug-in whose name and owner key
    // lead to this grant.
    for (u64 s = 0; s < SLOTS; ++s) {
        if (!valid(kd, s)) continue;
        if (grant_lookup(kd, reinterpret_cast<u64>(slot(kd, s).name), *owner_key_word(kd, s)) != i) continue;
        slot(kd, s).rights = word & RIGHTS_MASK;
        if (d != 0) slot(kd, s).own_deadline = d;
    }
    return 1;
}

u64 desk_set(Kd kd, u64 id, u64 desk) {
    u64 i = 0;
    while (i < DESKS && desk_rec(kd, i).id != id) ++i;
    if (i == DESKS) {
        i = 0;
        while (i < DESKS && desk_rec(kd, i).id != 0) ++i;
        if (i == DESKS) return 0;
        desk_rec(kd, i).id = id;
    }
    desk_rec(kd, i).desk = desk;
    glob(kd).desk_dirty = 1;
    return 1;
}

void desk_drop(Kd kd, u64 id) {
    if (id == 0) return;
    for (u64 i = 0; i < DESKS; ++i)
        if (desk_rec(kd, i).id == id) desk_rec(kd, i).id = desk_rec(kd, i).desk = 0;
}

u64 desk_of(Kd kd, u64 id) {
    for (u64 i = 0; i < DESKS; ++i)
        if (desk_rec(kd, i).id == id) return desk_rec(kd, i).desk;
    return 0;
}

u64 desk_go(Kd kd, u64 desk) {
    Globals& g = glob(kd);
    // Switching to the current desk sends no news and returns 0.
    if (g.desk_cur == desk) return 0;
    g.desk_cur = desk;
    g.desk_dirty = 1;
    // Kind 4 reaches only plug-ins that hold R_DESK and speak for the seat.
    notify(kd, 4, desk, 0, 0);
    return 1;
}

bool desk_dirty(Kd kd) { return glob(kd).desk_dirty != 0; }
void desk_clear(Kd kd) { glob(kd).desk_dirty = 0; }

u64 failbits(Kd kd) { return glob(kd).failbits; }
// Sets bit n % 64.
void fail(Kd kd, u64 n) { glob(kd).failbits |= u64{1} << (n % 64); }

}  // namespace wmplug
