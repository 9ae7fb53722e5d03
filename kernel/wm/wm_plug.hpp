// The window-manager plug-in registry: up to 8 ring-3 plug-ins with their
// own event rings of 64, event masks, rights, key chords and bar texts; the
// grants root makes for a uid, the sweep that removes dead and deaf
// plug-ins, and the virtual-desk table.
#pragma once
#include "kernel/lib/types.hpp"

namespace wmplug {

constexpr u64 SLOTS = 8, NONE = 8, RING = 64, GRANTS = 16, NO_GRANT = 16, DESKS = 32;
constexpr u64 NAME_LEN = 16, BAR_MAX = 31;
constexpr u64 RIGHTS_MASK = 0xF1F;
// Without a grant a plug-in may watch windows, focus, desks and tiling, not
// the key chords other plug-ins own.
constexpr u64 DEFAULT_RIGHTS = 0x0F;
constexpr u64 R_WINDOWS = 0x01, R_FOCUS = 0x02, R_DESK = 0x04, R_TILE = 0x08, R_CHORD = 0x10, R_ACT = 0x100,
              R_GIVE_FOCUS = 0x200, R_OWN_CHORD = 0x400, R_BAR = 0x800;
// plugin_slot states
constexpr u64 FREE = 0, REGISTERED = 1, FAREWELL = 2;
// plugin_removal_reason
constexpr u64 WHY_OWN = 0, WHY_GONE = 1, WHY_DEADLINE = 2, WHY_DENIED = 3, WHY_WITHDRAWN = 4;
constexpr u64 EV_FAREWELL = 7;

// plugin_slot, 192 bytes.
struct Slot {
    u64 state, owner, abi, mask, rights, written, read, lost, last_touch, chord, reason, polls, unused_60,
        bar_len;
    u8 name[NAME_LEN];
    u8 bar[32];
    u64 farewell_tick, owner_pid, own_deadline, denials;
};
// plugin_globals
struct Globals {
    u64 ready, plugs, events_in, events_out, kicks, denials, frist, grants, desk_cur, desk_dirty, failbits,
        sweep_busy;
};
struct Grant {
    u8 name[NAME_LEN];
    u64 word, used;
};
struct Desk {
    u64 id, desk;
};

// Field offsets of plugin_slot and plugin_globals, for the word accessors.
namespace f {
constexpr u64 state = 0x00, owner = 0x08, abi = 0x10, mask = 0x18, rights = 0x20, written = 0x28, read = 0x30,
              lost = 0x38, last_touch = 0x40, chord = 0x48, reason = 0x50, polls = 0x58, bar_len = 0x68,
              name = 0x70, bar = 0x80, farewell_tick = 0xA0, owner_pid = 0xA8, own_deadline = 0xB0,
              denials = 0xB8;
}
namespace gf {
constexpr u64 ready = 0x00, plugs = 0x08, events_in = 0x10, events_out = 0x18, kicks = 0x20, denials = 0x28,
              frist = 0x30, grants = 0x38, desk_cur = 0x40, desk_dirty = 0x48, failbits = 0x50,
              sweep_busy = 0x58;
}

Slot& slot(Kd kd, u64 i);
Globals& glob(Kd kd);

u64 sg(Kd kd, u64 off);
void ss(Kd kd, u64 off, u64 v);
u64 pg(Kd kd, u64 slot, u64 off);
void ps(Kd kd, u64 slot, u64 off, u64 v);
u64 pat(Kd kd, u64 slot, u64 off);
u64 evat(Kd kd, u64 slot, u64 n);
u64 gat(Kd kd, u64 i);
u64 dat(Kd kd, u64 i);

u64 owner(Kd kd, u64 slot);
u64 abi_at(Kd kd, u64 slot);
u64 mask_at(Kd kd, u64 slot);
u64 rights_at(Kd kd, u64 slot);
u64 grund_at(Kd kd, u64 slot);
u64 lost_at(Kd kd, u64 slot);
u64 last_at(Kd kd, u64 slot);
u64 key_at(Kd kd, u64 slot);
u64 name_at(Kd kd, u64 slot);
u64 bar_ptr(Kd kd, u64 slot);
u64 plugs(Kd kd);
u64 events_in(Kd kd);
u64 events_out(Kd kd);
u64 kicks(Kd kd);
u64 denials(Kd kd);
u64 frist(Kd kd);
u64 grants(Kd kd);
u64 desk_cur(Kd kd);
void set_rights(Kd kd, u64 slot, u64 rights);
void set_frist(Kd kd, u64 ticks);
bool ready(Kd kd);
void set_ready(Kd kd, u64 on);

void init(Kd kd);
bool valid(Kd kd, u64 slot);
bool zombie(Kd kd, u64 slot);
u64 slot_of(Kd kd, u64 task);
u64 farewell_slot(Kd kd, u64 task);
u64 frist_at(Kd kd, u64 slot);
u64 denys_at(Kd kd, u64 slot);
// The owner as perm::owner_key of the task's effective uid and container;
// owner numbers of 32 and more are the kernel's own (the host's root).
u64 owner_key(Kd kd, u64 slot);
u64 reg(Kd kd, u64 task, u64 abi, u64 name, u64 mask, u64 deadline);
u64 unreg(Kd kd, u64 slot, u64 reason);
u64 subscribe(Kd kd, u64 slot, u64 mask);
void deny(Kd kd, u64 slot);
u64 ev_right(u64 kind);
void notify(Kd kd, u64 kind, u64 a, u64 b, u64 c);
void push_one(Kd kd, u64 slot, u64 kind, u64 a, u64 b, u64 c);
u64 pending(Kd kd, u64 slot);
u64 pop(Kd kd, u64 slot, u64 record);
void touch(Kd kd, u64 slot);
u64 sweep(Kd kd);
bool owner_lebt(Kd kd, u64 slot);
u64 reap(Kd kd, u64 now);
u64 sweep_at(Kd kd, u64 now);
u64 set_key(Kd kd, u64 slot, u64 key, u64 mods);
u64 key_owner(Kd kd, u64 key, u64 mods);
// The chord's owner as the key paths may use it: while the screen is
// locked only a plug-in of the lock owner takes chords.
u64 key_owner_now(Kd kd, u64 key, u64 mods);
u64 bar_set(Kd kd, u64 slot, u64 text, u64 len);
bool bar_same(Kd kd, u64 slot, u64 text, u64 len);
u64 bar_len(Kd kd, u64 slot);
// Grants: a grant names a plug-in name and the host's uid that may register
// under it (the same uid in a container is another owner); only root makes
// them (the caller checks). Lookups take an owner key.
u64 grant_lookup(Kd kd, u64 name, u64 key);
u64 grant(Kd kd, u64 name, u64 uid, u64 word);
u64 desk_set(Kd kd, u64 id, u64 desk);
u64 desk_of(Kd kd, u64 id);
// A destroyed window's desk entry is freed, so the table never fills with the dead.
void desk_drop(Kd kd, u64 id);
u64 desk_go(Kd kd, u64 desk);
bool desk_dirty(Kd kd);
void desk_clear(Kd kd);
// Writes up to n bytes of a name to the serial line, printable ASCII only.
void say_name(u64 addr, u64 n);

// Self-test and boot stage.
u64 selftest(Kd kd);
constexpr u64 selftest_max() { return 15; }
u64 failbits(Kd kd);
void fail(Kd kd, u64 n);
void stage(Kd kd);

}  // namespace wmplug
