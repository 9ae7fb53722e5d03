/*
 * Keeps the mount table in kernel state at layout::MOUNT_TABLE as SLOTS fixed-size slots, each
 * f::WORDS words followed by a PATH_BYTES path field. get and set reach a word by index; they
 * ignore a slot or field out of range, and get then returns 0. A slot moves from FREE to LIVE
 * through alloc, and from LIVE back to FREE either at once (free, or drop with no open files) or
 * by way of GONE until open_dec sees the last close. Each of alloc, free and drop rewrites the
 * count word, and set_path stores a normalised path together with its depth.
 */
#include "kernel/fs/mnt.hpp"

#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"

namespace mnt {

namespace {

// Counts only LIVE slots, since used() is true for LIVE alone, so a gone slot drops out of count()
// as soon as drop marks it.
void recount(Kd kd) {
    u64 n = 0;
    for (u64 s = 0; s < SLOTS; ++s)
        if (used(kd, s)) ++n;
    kstate::set(kd, layout::MOUNT_USED_COUNT, n);
}

// Clears the whole slot, words and path alike; a zero used word is FREE, so zeroing is also how a
// slot is released.
void zero(Kd kd, u64 slot) {
    u8* p = reinterpret_cast<u8*>(at(kd, slot));
    for (u64 i = 0; i < layout::MOUNT_SLOT_SIZE; ++i) p[i] = 0;
}

char* path_field(Kd kd, u64 slot) { return reinterpret_cast<char*>(at(kd, slot) + f::WORDS * 8); }

}  // namespace

static_assert(f::WORDS * 8 + PATH_BYTES == layout::MOUNT_SLOT_SIZE);

// Performs no bounds check of its own; get, set and open_inc check slot < SLOTS before they reach
// this address.
u64 at(Kd kd, u64 slot) { return kd + layout::MOUNT_TABLE + slot * layout::MOUNT_SLOT_SIZE; }

void init(Kd kd) {
    for (u64 s = 0; s < SLOTS; ++s) zero(kd, s);
    kstate::set(kd, layout::MOUNT_USED_COUNT, 0);
}

// Only the root asks for slot 0. Any other mount takes the lowest FREE slot from 1 upward and has
// it zeroed, so no field of an earlier mount survives. Returns NONE (8) when nothing fits, and the
// count is rewritten either way.
u64 alloc(Kd kd, bool root) {
    u64 got = NONE;
    if (root) {
        if (get(kd, 0, f::used) == FREE) got = 0;
    } else {
        // A gone slot stays taken: its open files still name it.
        for (u64 s = 1; s < SLOTS && got == NONE; ++s)
            if (get(kd, s, f::used) == FREE) got = s;
        if (got != NONE) zero(kd, got);
    }
    if (got != NONE) set(kd, got, f::used, LIVE);
    recount(kd);
    return got;
}

// The slot bound is checked here because zero and recount take the slot as given.
void free(Kd kd, u64 slot) {
    if (slot >= SLOTS) return;
    zero(kd, slot);
    recount(kd);
}

bool used(Kd kd, u64 slot) { return get(kd, slot, f::used) == LIVE; }
bool gone(Kd kd, u64 slot) { return get(kd, slot, f::used) == GONE; }

void drop(Kd kd, u64 slot) {
    // The root file system is never a removable medium.
    if (slot == 0 || slot >= SLOTS || get(kd, slot, f::used) == FREE) return;
    // With no open file, nothing refers to the slot any longer, so it is released at once rather
    // than marked gone.
    if (opens(kd, slot) == 0) {
        free(kd, slot);
        return;
    }
    set(kd, slot, f::used, GONE);
    // An empty path makes path_eq_prefix return 0 and path_is fail, so no lookup can reach a gone
    // slot, while its other words stay for the files still open on it.
    char* p = path_field(kd, slot);
    for (u64 i = 0; i < PATH_BYTES; ++i) p[i] = 0;
    set(kd, slot, f::depth, 0);
    recount(kd);
}
u64 count(Kd kd) { return kstate::get(kd, layout::MOUNT_USED_COUNT); }

u64 get(Kd kd, u64 slot, u64 field) {
    if (slot >= SLOTS || field >= f::WORDS) return 0;
    return kstate::get(at(kd, slot), field * 8);
}
void set(Kd kd, u64 slot, u64 field, u64 value) {
    if (slot >= SLOTS || field >= f::WORDS) return;
    kstate::set(at(kd, slot), field * 8, value);
}

u64 fstype(Kd kd, u64 slot) { return get(kd, slot, f::kind); }
u64 dev(Kd kd, u64 slot) { return get(kd, slot, f::dev); }
u64 first(Kd kd, u64 slot) { return get(kd, slot, f::first); }
u64 blocks(Kd kd, u64 slot) { return get(kd, slot, f::blocks); }
u64 flags(Kd kd, u64 slot) { return get(kd, slot, f::flags); }
u64 root(Kd kd, u64 slot) { return get(kd, slot, f::root); }
u64 opens(Kd kd, u64 slot) { return get(kd, slot, f::opens); }
u64 depth(Kd kd, u64 slot) { return get(kd, slot, f::depth); }
u64 describe(Kd kd, u64 slot) { return fstype(kd, slot); }
void set_root(Kd kd, u64 slot, u64 node) { set(kd, slot, f::root, node); }
void open_inc(Kd kd, u64 slot) {
    if (slot < SLOTS) kstate::add(at(kd, slot), f::opens * 8, 1);
}
// n <= 1 means this was the last close, or the count was already 0. Example: a gone slot with
// opens 1 drops to 0 and is freed here; a live slot only has its count lowered.
void open_dec(Kd kd, u64 slot) {
    u64 n = opens(kd, slot);
    if (n != 0) set(kd, slot, f::opens, n - 1);
    if (n <= 1 && gone(kd, slot)) free(kd, slot);
}

const char* path_at(Kd kd, u64 slot) { return path_field(kd, slot); }

u64 path_len(Kd kd, u64 slot) {
    if (slot >= SLOTS) return 0;
    const char* p = path_field(kd, slot);
    u64 n = 0;
    while (n < PATH_BYTES && p[n] != 0) ++n;
    return n;
}

// The field is cleared first, so a refused path leaves the slot with an empty path. Runs of '/'
// collapse and trailing '/' is dropped. Depth counts the '/' before the last character. Example:
// "//mnt//usb/" is stored as "/mnt/usb" with depth 2, and "/" stays "/" with depth 0.
bool set_path(Kd kd, u64 slot, const char* path) {
    if (slot >= SLOTS) return false;
    char* out = path_field(kd, slot);
    for (u64 i = 0; i < PATH_BYTES; ++i) out[i] = 0;
    if (path[0] != '/') return false;
    u64 n = 0;
    for (u64 i = 0; path[i] != 0; ++i) {
        // Refuses a 32nd character, so the stored path never exceeds 31 bytes and the field always
        // keeps a NUL.
        if (n == PATH_BYTES - 1) return false;
        if (path[i] == '/' && n > 0 && out[n - 1] == '/') continue;
        out[n++] = path[i];
    }
    while (n >= 2 && out[n - 1] == '/') out[--n] = 0;
    u64 depth = 0;
    for (u64 i = 0; i + 1 < n; ++i)
        if (out[i] == '/') ++depth;
    set(kd, slot, f::depth, depth);
    return true;
}

// Example: a mount at "/mnt" gives 4 for "/mnt" or "/mnt/a" and 0 for "/mntx", because the
// character after the prefix must end the path or begin a new component.
u64 path_eq_prefix(Kd kd, u64 slot, const char* path) {
    u64 n = path_len(kd, slot);
    if (n == 0) return 0;
    if (n == 1) return path[0] == '/' ? 1 : 0;
    const char* m = path_field(kd, slot);
    for (u64 i = 0; i < n; ++i)
        if (path[i] != m[i]) return 0;  // a NUL in path stops here too
    return path[n] == 0 || path[n] == '/' ? n : 0;
}

// Requires an exact match of the whole path, and only a live slot can match.
bool path_is(Kd kd, u64 slot, const char* path) {
    if (!used(kd, slot)) return false;
    u64 n = path_len(kd, slot);
    const char* m = path_field(kd, slot);
    for (u64 i = 0; i < n; ++i)
        if (path[i] != m[i]) return false;
    return path[n] == 0;
}

// Takes the text after the last '/', truncated to max-1 bytes and always NUL-terminated. Example:
// "/mnt/usb" gives "usb", and "/" gives the empty name.
u64 name_of(Kd kd, u64 slot, char* buf, u64 max) {
    if (max == 0) return 0;
    u64 n = path_len(kd, slot);
    const char* m = path_field(kd, slot);
    u64 start = 0;
    for (u64 i = 0; i < n; ++i)
        if (m[i] == '/') start = i + 1;
    u64 k = 0;
    for (u64 i = start; i < n && k + 1 < max; ++i) buf[k++] = m[i];
    buf[k] = 0;
    return k;
}

}  // namespace mnt
