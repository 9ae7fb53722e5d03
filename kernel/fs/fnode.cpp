/*
 * Walks foreign file-system paths one name per hold of the file-system lock, and keeps a memo in
 * kdata of the last directory a walk reached, tagged by mount slot. lookup_by_names checks the
 * memo on its first round only and records each name it resolves. last_forget clears the memo when
 * it belongs to the given mount.
 */
#include "kernel/fs/fnode.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/block/blk.hpp"
#include "kernel/fs/fat/fat.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/sync/fslock.hpp"

namespace fnode::io {

u64 enter(Kd kd) { return fslock::enter(kd); }

void leave(Kd kd, u64 token) { fslock::leave(kd, token); }

// Any nonzero answer from blk::read_on counts as a successful read.
bool rd(Kd kd, u64 slot, u64 sector, u64 buffer) { return blk::read_on(kd, mnt::dev(kd, slot), sector, buffer) != 0; }

}  // namespace fnode::io

namespace fnode {

namespace {

struct Last {
    u64 tag, key, len, spare;
    char path[layout::FNODE_LAST_PATH];
};
static_assert(sizeof(Last) == 4 * 8 + layout::FNODE_LAST_PATH);

Last& last(Kd kd) { return *reinterpret_cast<Last*>(kd + layout::FNODE_LAST); }

}  // namespace

u64 last_find(Kd kd, u64 slot, const char* path, u64* used) {
    Last& l = last(kd);
    // The tag is slot + 1, so a cleared record matches no mount; a length that fills the whole
    // buffer is refused.
    if (l.tag != slot + 1 || l.key == 0 || l.len == 0 || l.len >= sizeof l.path) return 0;
    for (u64 i = 0; i < l.len; ++i)
        if (path[i] != l.path[i]) return 0;
    // Only a path that names something inside the directory: the caller
    // goes on with the next name.
    u64 next = l.len;
    while (path[next] == '/') ++next;
    // Example: memo "a/b", path "a/b/c" gives next 4 and *used 3. "a/b", "a/b/" and "a/bc" all
    // give 0.
    if (next == l.len || path[next] == 0) return 0;
    *used = l.len;
    return l.key;
}

void last_note(Kd kd, u64 slot, const char* path, u64 len, u64 key) {
    Last& l = last(kd);
    if (key == 0 || len == 0 || len >= sizeof l.path) return;
    // The tag is cleared first and set last, so a half-copied path never matches.
    l.tag = 0;
    for (u64 i = 0; i < len; ++i) l.path[i] = path[i];
    l.path[len] = 0;
    l.len = len;
    l.key = key;
    l.tag = slot + 1;
}

void last_forget(Kd kd, u64 slot) {
    Last& l = last(kd);
    if (l.tag == slot + 1) l = Last{};
}

u64 lookup_by_names(Kd kd, u64 slot, const char* path, u64 root, Find find) {
    u64 cur = root, pos = 0;
    char seg[256];
    for (bool first = true;; first = false) {
        u64 t = enter(kd);
        vfs::tick(kd);
        if (first) {
            u64 kept = last_find(kd, slot, path, &pos);
            if (kept != 0) cur = kept;
        }
        pos = fat::segment(path, pos, seg, sizeof seg);
        u64 r = find(kd, slot, cur, seg);
        // The first pos bytes of path lead to r; an r of 0 is not stored.
        if (seg[0] != 0) last_note(kd, slot, path, pos, r);
        leave(kd, t);
        if (seg[0] == 0 || r == 0) return r;
        cur = r;
        // Interrupts and other tasks get in between two names.
        fs::between_steps(kd);
    }
}

}  // namespace fnode
