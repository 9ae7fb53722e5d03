#include "kernel/ipc/perm.hpp"

#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sched/signal.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/fslock.hpp"

namespace perm {

namespace {

namespace f = sched::f;
constexpr u64 DIR = 2;

// A refusal counts; under "noperm" it is only counted.
bool refuse(Kd kd) {
    count(kd, c::denied);
    return kstate::mode_on(kd, mode::noperm);
}

void say(const char* key, u64 v) {
    serial::puts(key);
    serial::dec(v);
}

}  // namespace

u64 uid_of(Kd kd, u64 slot) { return sched::tget(kd, slot, f::uid); }
u64 gid_of(Kd kd, u64 slot) { return sched::tget(kd, slot, f::gid); }
u64 euid(Kd kd, u64 slot) { return sched::tget(kd, slot, f::euid); }
u64 egid(Kd kd, u64 slot) { return sched::tget(kd, slot, f::egid); }
bool is_root(Kd kd, u64 slot) { return euid(kd, slot) == 0; }
bool host_root(Kd kd, u64 slot) { return euid(kd, slot) == 0 && ctr::ctr_of(kd, slot) == 0; }
Owner owner(Kd kd, u64 slot) { return Owner{uid_of(kd, slot), ctr::ctr_of(kd, slot)}; }
Owner eowner(Kd kd, u64 slot) { return Owner{euid(kd, slot), ctr::ctr_of(kd, slot)}; }
bool same_owner(Kd kd, u64 slot, Owner o) { return same_owner(owner(kd, slot), o); }
u64 umask_of(Kd kd, u64 slot) { return sched::tget(kd, slot, f::umask) & 0xFFF; }
u64 checks(Kd kd) { return kstate::get(kd, layout::PERM_COUNTERS + c::checks); }
u64 denied(Kd kd) { return kstate::get(kd, layout::PERM_COUNTERS + c::denied); }
void count(Kd kd, u64 counter, u64 n) { kstate::add(kd, layout::PERM_COUNTERS + counter, n); }
void walk_count(Kd kd, u64 off, u64 n) { kstate::add(kd, layout::PERM_WALK_STATS + off, n); }
u64 walk_stat(Kd kd, u64 off) {
    if (off > w::nodechk || (off & 7) != 0) return 0;
    return kstate::get(kd, layout::PERM_WALK_STATS + off);
}

bool in_group(Kd kd, u64 slot, u64 node_gid, u64 gid_used) {
    if (gid_used == node_gid) return true;
    if (kstate::mode_on(kd, mode::nogroups) || !sched::groups_has(kd, slot, node_gid)) return false;
    walk_count(kd, w::grphits);
    return true;
}

bool grants(Kd kd, u64 slot, u64 mode, u64 node_uid, u64 node_gid, u64 want, u64 uid_used, u64 gid_used,
            bool is_dir) {
    count(kd, c::checks);
    want &= 7;
    // Root passes everything but running a file nobody may run.
    if (uid_used == 0) return !((want & X) && !is_dir && (mode & 0111) == 0);
    u64 bits;
    if (uid_used == node_uid) bits = (mode >> 6) & 7;
    else if (in_group(kd, slot, node_gid, gid_used)) bits = (mode >> 3) & 7;
    else bits = mode & 7;
    return (want & bits) == want;
}

bool may_attr(Kd kd, u64 slot, u64 mode, u64 node_uid, u64 node_gid, u64 want, u64 uid_used, u64 gid_used,
              bool is_dir) {
    return grants(kd, slot, mode, node_uid, node_gid, want, uid_used, gid_used, is_dir) || refuse(kd);
}

bool may_mode(Kd kd, u64 slot, u64 mode, u64 node_uid, u64 node_gid, u64 want, bool is_dir) {
    return may_attr(kd, slot, mode, node_uid, node_gid, want, euid(kd, slot), egid(kd, slot), is_dir);
}

bool may_ids(Kd kd, u64 slot, u64 node, u64 want, u64 uid_used, u64 gid_used) {
    if (node == 0) {
        count(kd, c::checks);
        return refuse(kd);
    }
    return may_attr(kd, slot, fs::inode_mode(kd, node), fs::inode_uid(kd, node), fs::inode_gid(kd, node), want,
                    uid_used, gid_used, fs::inode_type(kd, node) == DIR);
}

bool may(Kd kd, u64 slot, u64 node, u64 want) { return may_ids(kd, slot, node, want, euid(kd, slot), egid(kd, slot)); }

bool may_real(Kd kd, u64 slot, u64 node, u64 want) {
    return may_ids(kd, slot, node, want, uid_of(kd, slot), gid_of(kd, slot));
}

// Root signals whatever it sees (a container's root sees only its own
// container); anyone else the tasks of its uid in its own container.
bool may_signal(Kd kd, u64 sender, u64 target) {
    count(kd, c::checks);
    Owner me = eowner(kd, sender);
    if (me.uid == 0 || same_owner(me, owner(kd, target)) || same_owner(me, eowner(kd, target))) return true;
    return refuse(kd);
}

namespace {

constexpr u64 KILL_BIT = 1ull << (9 - 1);  // SIGKILL among the pending signals
// A walk's answer when it has to begin again (no errno).
constexpr u64 AGAIN = ~0ull;
// Searches and walks a call does again before it keeps the tree lock to
// its end: changers elsewhere cost it nothing, and a stream of them in its
// own way cannot keep it walking for ever.
constexpr u64 AGAINS = 4;

bool eq(const char* a, u64 n, const char* b) {
    for (u64 i = 0; i < n; ++i)
        if (b[i] != a[i]) return false;
    return b[n] == 0;
}

// The walker's view of one mount: ofs nodes are inodes reached through the
// file system directly, every other kind goes through its operation record.
struct Walker {
    Kd kd;
    u64 slot;
    bool check;
    Found& f;
    u64 m, node;          // where the walk stands
    u64 top;              // length of the walk's root in f.path ("/" or the container root)
    u64 top_m, top_node;  // and its node
    u64 links;
    // A walk with pauses runs inside its caller's locked section (the
    // pauses let it go and take it again), so its reads take none of their own.
    const Between* between = nullptr;
    u64 walking;  // the task that walks (it may move to another CPU, never change)
    // The paths' generation the walk began under: while it stays, the way
    // walked so far leads where it did when the tree lock was let go.
    u64 paths = 0;
    u64* agains = nullptr;  // the call's searches and walks again so far
    u64 uid_used, gid_used;  // the ids it walks as, read once
    // Lookups so far, each step and each directory a way back up re-reads
    // counted: a walk's work is bounded whatever its links hold.
    u64 steps = 0;
    // The directories the walk went down through (their length of f.path
    // and node), so ".." goes back up without walking from the root.
    struct Up {
        u64 len, m, node;
    };
    static constexpr u64 UPS = 32;
    Up up[UPS];
    u64 ups = 0;
    // Written before they are read, so left uncleared: clearing them costs
    // more than a lookup in a cached directory.
    char rest[PATH_BYTES];
    char text[PATH_BYTES];

    fs::Attrs seen;
    u64 attrs_of = 0;

    Walker(Kd k, u64 s, Found& found)
        : kd(k), slot(s), check(true), f(found), m(0), node(0), top(1), top_m(0), top_node(0), links(0),
          walking(sched::current(k)), uid_used(euid(k, s)), gid_used(egid(k, s)) {}

    bool live(u64 s) const { return vfs::ready(kd) && s < mnt::SLOTS && mnt::used(kd, s); }
    bool native(u64 s) const { return !live(s) || mnt::fstype(kd, s) == vfs::K_OFS; }

    // An ofs inode's fields, read once for the type of a component and
    // again for its search right as the walk goes on into it.
    const fs::Attrs& attrs(u64 n) {
        if (n != attrs_of) {
            if (between != nullptr)
                fs::inode_attrs_in(kd, n, seen);
            else
                fs::inode_attrs(kd, n, seen);
            attrs_of = n;
        }
        return seen;
    }

    u64 type(u64 s, u64 n) {
        if (!native(s)) return vfs::v_attr(kd, s, n, vfs::attr::type);
        u64 t = attrs(n).type;
        return t == fs::T_DIR ? vfs::N_DIR : t == fs::T_LINK ? vfs::N_LINK : t == fs::T_FILE ? vfs::N_FILE : vfs::N_NONE;
    }

    // Whether the directory the walk stands in may be searched: the rule's
    // own answer, a refusal counted as a walk denial even where "noperm" or
    // "nowalk" then lets it pass; ENOTDIR when it is no directory. An ofs
    // inode is read once for its type and its three access fields.
    u64 search(u64 s, u64 n) {
        u64 mode = 0, uid = 0, gid = 0;
        if (native(s)) {
            const fs::Attrs& a = attrs(n);
            if (a.type != fs::T_DIR) return errno_::enotdir;
            if (!check) return 0;
            mode = a.mode, uid = a.uid, gid = a.gid;
        } else {
            if (vfs::v_attr(kd, s, n, vfs::attr::type) != vfs::N_DIR) return errno_::enotdir;
            if (!check) return 0;
            mode = vfs::v_attr(kd, s, n, vfs::attr::mode);
            uid = vfs::v_attr(kd, s, n, vfs::attr::uid);
            gid = vfs::v_attr(kd, s, n, vfs::attr::gid);
        }
        if (grants(kd, slot, mode, uid, gid, X, uid_used, gid_used, true)) return 0;
        walk_count(kd, w::walkdeny);
        return !refuse(kd) && !kstate::mode_on(kd, mode::nowalk) ? errno_::eacces : 0;
    }

    // The mount whose point is exactly the path walked so far.
    u64 mounted_here() const {
        if (!vfs::ready(kd)) return mnt::NONE;
        for (u64 s = 1; s < mnt::SLOTS; ++s)
            if (mnt::used(kd, s) && mnt::path_is(kd, s, f.path)) return s;
        return mnt::NONE;
    }

    // The mount covering the path walked so far (longest prefix) and the
    // node the path names on it; for the way back up through "..".
    void place() {
        for (u64 i = 0; f.path[i] != 0; ++i)
            if (f.path[i] == '/') ++steps;
        u64 best = 0, best_len = 0;
        if (vfs::ready(kd))
            for (u64 s = 0; s < mnt::SLOTS; ++s) {
                if (!mnt::used(kd, s)) continue;
                u64 l = mnt::path_eq_prefix(kd, s, f.path);
                if (l != 0 && l >= best_len) {
                    best = s;
                    best_len = l;
                }
            }
        m = best;
        if (!native(m)) {
            node = vfs::node_for(kd, m, f.path);
            return;
        }
        const char* r = live(m) ? vfs::rest_of(kd, m, f.path, "/") : f.path;
        node = r == nullptr ? 0 : fs::path_nofollow(kd, r);
    }

    u64 child(const char* name, u64 n, bool last) {
        if (!native(m)) return vfs::node_for(kd, m, f.path);
        char comp[PATH_BYTES];
        u64 cap = fs::name_len(kd);
        u64 k = n < cap ? n : cap - 1;
        for (u64 i = 0; i < k; ++i) comp[i] = name[i];
        comp[k] = 0;
        if (between == nullptr) return fs::dir_find(kd, node, comp);
        // The last name's search leaves its spot for the act; one an
        // earlier walk left that still holds answers at once.
        if (last) {
            if (fs::spot_holds(kd, node, comp, f.spot)) return f.spot.ino;
            f.spot = fs::Spot{};
        }
        // A large directory's index is made in bounded steps, the state
        // lock let go between them at the walk's pauses.
        for (u64 k = 0; k < fs::INDEX_STEPS_MAX && fs::dir_index_step(kd, node, k == 0); ++k)
            if (step() == GONE) return 0;
        // What lies past the index is searched in bounded steps too; where
        // the directory changed while the tree lock was let go, from its
        // start again.
        u64 at = 0, gen = 0;
        for (bool first = true;; first = false) {
            u64 ino = last ? fs::spot_step(kd, node, comp, f.spot) : fs::dir_find_step(kd, node, comp, &at);
            if (ino != fs::FIND_MORE) return ino;
            // Read in the first step's section: what that step saw.
            if (first) gen = fs::names_gen(kd, node);
            u64 was = step();
            if (was == GONE) return 0;
            if (was == KEPT || fs::names_gen(kd, node) == gen) continue;
            at = 0;
            f.spot = fs::Spot{};
            gen = fs::names_gen(kd, node);
            ++*agains;
        }
    }

    // The caller's pause before a step. KEPT when the tree lock stayed
    // held, LEFT when it was let go and the way walked so far still leads
    // where it did, GONE when it may not: the walk begins again.
    static constexpr u64 KEPT = 0, LEFT = 1, GONE = 2;
    u64 step() {
        if (between == nullptr) {
            fslock::pause(kd);
            return KEPT;
        }
        if (!between->step(between->ctx, *agains < AGAINS)) return KEPT;
        // An inode read before may be another file's now.
        attrs_of = 0;
        if (fs::paths_gen(kd) == paths) return LEFT;
        f.err = AGAIN;
        ++*agains;
        return GONE;
    }

    // The link's text into `text`; its length, 0 when it cannot be read.
    u64 link_text(u64 s, u64 n) {
        u64 len = 0;
        if (native(s)) {
            len = fs::readlink_at(kd, n, reinterpret_cast<u64>(text), PATH_BYTES);
        } else {
            u64 size = vfs::v_attr(kd, s, n, vfs::attr::size);
            if (size == 0 || size > fs::LINK_BYTES) return 0;
            len = vfs::v_read(kd, s, n, 0, reinterpret_cast<u64>(text), size);
            if (len != size) return 0;
        }
        if (len >= PATH_BYTES) return 0;
        text[len] = 0;
        return len;
    }

    bool append(const char* name, u64 n) {
        u64 need = f.len + (f.len == 1 ? 0 : 1) + n;
        if (need + 1 > PATH_BYTES) return false;
        if (f.len != 1) f.path[f.len++] = '/';
        for (u64 i = 0; i < n; ++i) f.path[f.len++] = name[i];
        f.path[f.len] = 0;
        return true;
    }

    void pop() {
        u64 l = f.len;
        while (l > top && f.path[l - 1] != '/') --l;
        if (l > top) --l;  // the "/" before the name
        if (l == 0) l = 1;
        if (l < top) l = top;
        f.len = l;
        f.path[l] = 0;
    }

    u64 fail(u64 e) {
        f.err = e;
        return e;
    }

    u64 start_at_root() {
        f.path[0] = '/';
        f.path[1] = 0;
        f.len = 1;
        top = 1;
        if (vfs::ready(kd) && mnt::used(kd, 0)) {
            m = 0;
            node = native(0) ? fs::root(kd) : mnt::root(kd, 0);
        } else {
            m = 0;
            node = fs::ready(kd) ? fs::root(kd) : 0;
        }
        return node == 0 ? fail(errno_::enoent) : 0;
    }

    // Back up to the directory at f.len: the one the walk went down
    // through when it is remembered, else found from the path.
    void back_up() {
        while (ups != 0 && up[ups - 1].len > f.len) --ups;
        if (ups != 0 && up[ups - 1].len == f.len) {
            --ups;
            m = up[ups].m;
            node = up[ups].node;
            return;
        }
        ups = 0;
        place();
    }

    void went_down(u64 len) {
        if (ups == UPS) {
            for (u64 i = 1; i < UPS; ++i) up[i - 1] = up[i];
            --ups;
        }
        up[ups++] = Up{len, m, node};
    }

    // Walks `rest` from where the walk stands.
    u64 run(bool follow_last) {
        u64 pos = 0;
        bool want_dir = false;
        f.dot_last = true;
        f.dir_mount = m;
        f.dir = 0;
        for (;;) {
            while (rest[pos] == '/') ++pos;
            if (rest[pos] == 0) break;
            // Other calls' steps may go in between two of this walk's.
            if (step() == GONE) return AGAIN;
            if (++steps > MAX_STEPS) return fail(errno_::eloop);
            // A task being killed stops walking: nobody sees the answer.
            if (signal_::pending(kd, walking) & KILL_BIT) return fail(errno_::eintr);
            u64 s = pos;
            while (rest[pos] != 0 && rest[pos] != '/') ++pos;
            u64 n = pos - s, after = pos;
            while (rest[after] == '/') ++after;
            bool more = rest[after] != 0, slash = after != pos;
            if (u64 e = search(m, node); e != 0) return fail(e);
            f.dir_mount = m;
            f.dir = node;
            const char* name = rest + s;
            if (eq(name, n, ".")) {
                f.dot_last = true;
                continue;
            }
            if (eq(name, n, "..")) {
                f.dot_last = true;
                if (f.len > top) {
                    pop();
                    if (f.len == top) {
                        ups = 0;
                        m = top_m;
                        node = top_node;
                    } else {
                        back_up();
                        if (node == 0) return fail(errno_::enoent);
                        if (steps > MAX_STEPS) return fail(errno_::eloop);
                    }
                }
                continue;
            }
            f.dot_last = false;
            want_dir = slash && !more;
            u64 back = f.len;
            if (!append(name, n)) return fail(errno_::enametoolong);
            u64 cm = m, c = 0;
            u64 over = mounted_here();
            if (over != mnt::NONE) {
                cm = over;
                c = native(over) ? fs::root(kd) : mnt::root(kd, over);
            } else {
                c = child(name, n, !more);
                if (f.err == AGAIN) return AGAIN;
            }
            if (c == 0) {
                if (more) return fail(errno_::enoent);
                // The last name does not exist: the caller may make it.
                f.mount = m;
                f.node = 0;
                return 0;
            }
            if (type(cm, c) == vfs::N_LINK && (more || slash || follow_last)) {
                if (++links > MAX_LINKS) return fail(errno_::eloop);
                if (!more) f.via_link = true;
                u64 tl = link_text(cm, c);
                if (tl == 0) return fail(errno_::enoent);
                // The target, then what followed the link.
                u64 k = tl;
                if (rest[after] != 0 || slash) {
                    if (k + 1 >= PATH_BYTES) return fail(errno_::enametoolong);
                    text[k++] = '/';
                    for (u64 i = after; rest[i] != 0; ++i) {
                        if (k + 1 >= PATH_BYTES) return fail(errno_::enametoolong);
                        text[k++] = rest[i];
                    }
                }
                text[k] = 0;
                for (u64 i = 0; i <= k; ++i) rest[i] = text[i];
                pos = 0;
                f.len = back;
                f.path[back] = 0;
                if (rest[0] == '/') {
                    f.len = top;
                    f.path[top] = 0;
                    ups = 0;
                    m = top_m;
                    node = top_node;
                }
                continue;
            }
            went_down(back);
            m = cm;
            node = c;
        }
        f.mount = m;
        f.node = node;
        if (want_dir && type(m, node) != vfs::N_DIR) return fail(errno_::enotdir);
        f.has_attrs = native(m) && node != 0 && node == attrs_of;
        if (f.has_attrs) f.attrs = seen;
        if (f.dot_last) {
            f.dir_mount = m;
            f.dir = node;
        }
        return 0;
    }
};

}  // namespace

void (*found_seam)(Kd kd) = nullptr;

namespace {

u64 lookup_once(Kd kd, u64 slot, const char* path, bool follow_last, Found& out, const Between* between,
                u64* agains) {
    out.err = 0;
    out.via_link = false;
    out.mount = out.dir_mount = 0;
    out.node = out.dir = 0;
    out.dot_last = false;
    out.has_attrs = false;
    Walker wk(kd, slot, out);
    wk.between = between;
    wk.agains = agains;
    if (between != nullptr) wk.paths = fs::paths_gen(kd);
    if (wk.start_at_root() != 0) return out.err;
    u64 n = 0;
    while (path[n] != 0) {
        if (n + 1 >= PATH_BYTES) return wk.fail(errno_::enametoolong);
        ++n;
    }
    u64 skip = 0;
    if (ctr::jail_needed(kd, slot)) {
        // The container's root is the walk's root: reached as the host
        // sees it, with no check of its own; nothing above it is reachable.
        skip = ctr::inside(kd, slot, reinterpret_cast<u64>(path), n);
        if (skip == 0) return wk.fail(errno_::eacces);
        for (u64 i = 0; i < skip; ++i) wk.rest[i] = path[i];
        wk.rest[skip] = 0;
        wk.check = false;
        if (wk.run(true) != 0 || out.node == 0 || wk.type(wk.m, wk.node) != vfs::N_DIR) {
            out.err = out.err != 0 ? out.err : errno_::enoent;
            return out.err;
        }
        wk.check = true;
        out.via_link = false;
        wk.top = out.len;
        wk.links = 0;
        wk.ups = 0;
    }
    wk.top_m = wk.m;
    wk.top_node = wk.node;
    for (u64 i = skip; i <= n; ++i) wk.rest[i - skip] = path[i];
    u64 e = wk.run(follow_last);
    if (e == AGAIN) return e;
    if (found_seam != nullptr) found_seam(kd);
    return e;
}

}  // namespace

u64 lookup(Kd kd, u64 slot, const char* path, bool follow_last, Found& out, const Between* between) {
    walk_count(kd, w::walks);
    // Each walk again follows a time its caller made way for a changer,
    // which it does only AGAINS times once something changed.
    u64 agains = 0;
    for (;;) {
        u64 e = lookup_once(kd, slot, path, follow_last, out, between, &agains);
        if (e != AGAIN) return e;
    }
}

bool on_ofs(Kd kd, u64 mount) {
    return !vfs::ready(kd) || mount >= mnt::SLOTS || !mnt::used(kd, mount) || mnt::fstype(kd, mount) == vfs::K_OFS;
}

u64 node_attr(Kd kd, u64 mount, u64 node, u64 which) {
    if (node == 0) return 0;
    if (!on_ofs(kd, mount)) return vfs::v_attr(kd, mount, node, which);
    switch (which) {
        case vfs::attr::type: {
            u64 t = fs::inode_type(kd, node);
            return t == fs::T_DIR ? vfs::N_DIR : t == fs::T_LINK ? vfs::N_LINK : t == fs::T_FILE ? vfs::N_FILE : vfs::N_NONE;
        }
        case vfs::attr::mode: return fs::inode_mode(kd, node);
        case vfs::attr::uid: return fs::inode_uid(kd, node);
        case vfs::attr::gid: return fs::inode_gid(kd, node);
        case vfs::attr::size: return fs::inode_size(kd, node);
        default: return 0;
    }
}

u64 settle(Kd kd, u64 slot, char* path, bool follow_last) {
    Found f;
    u64 e = lookup(kd, slot, path, follow_last, f);
    if (e != 0) return e;
    for (u64 i = 0; i <= f.len; ++i) path[i] = f.path[i];
    return 0;
}

bool walk(Kd kd, u64 slot, char* path, bool follow_last) {
    Found f;
    u64 e = lookup(kd, slot, path, follow_last, f);
    if (e != errno_::eacces) return true;
    return kstate::mode_on(kd, mode::noperm);
}

bool may_unname(Kd kd, u64 slot, u64 dir_mode, u64 dir_uid, u64 entry_uid) {
    if ((dir_mode & 01000) == 0) return true;
    u64 e = euid(kd, slot);
    if (e == 0 || e == dir_uid || e == entry_uid) return true;
    count(kd, c::denied);
    return kstate::mode_on(kd, mode::noperm);
}

u64 chmod_mode(Kd kd, u64 slot, u64 mode, u64 node_gid) {
    mode &= 07777;
    if (ctr::ctr_of(kd, slot) != 0) return mode & ~SETID;
    bool in_group = egid(kd, slot) == node_gid || sched::groups_has(kd, slot, node_gid);
    if (!is_root(kd, slot) && !in_group) mode &= ~u64(02000);
    return mode;
}

u64 create_mode(Kd kd, u64 slot, u64 mode) { return chmod_mode(kd, slot, mode, egid(kd, slot)) & ~umask_of(kd, slot); }

bool on_create(Kd kd, u64 slot, u64 node, u64 mode) {
    return fs::set_meta(kd, node, create_mode(kd, slot, mode), euid(kd, slot), egid(kd, slot));
}

bool may_link(Kd kd, u64 slot, u64 node) {
    if (host_root(kd, slot) || fs::inode_type(kd, node) != fs::T_FILE) return true;
    u64 e = euid(kd, slot);
    if (e != 0 && e == fs::inode_uid(kd, node)) return true;
    if ((fs::inode_mode(kd, node) & SETID) == 0) return may(kd, slot, node, R | W);
    count(kd, c::denied);
    return kstate::mode_on(kd, mode::noperm);
}

bool lose_setid(Kd kd, u64 slot, u64 node) {
    if (host_root(kd, slot)) return true;
    fs::Guard g(kd);
    u64 m = fs::inode_mode(kd, node);
    return (m & SETID) == 0 || fs::set_mode(kd, node, m & ~SETID);
}

bool apply_exec(Kd kd, u64 slot, u64 node) {
    if (kstate::mode_on(kd, mode::nosuid) || node == 0) return false;
    u64 m = fs::inode_mode(kd, node);
    if (m & 0x800) {
        u64 u = fs::inode_uid(kd, node);
        sched::tset(kd, slot, f::euid, u);
        sched::tset(kd, slot, f::suid, u);
        count(kd, c::suidexec);
    }
    if (m & 0x400) {
        u64 g = fs::inode_gid(kd, node);
        sched::tset(kd, slot, f::egid, g);
        sched::tset(kd, slot, f::sgid, g);
    }
    return (m & 0xC00) != 0;
}

void report(Kd kd) {
    u64 p = layout::PERM_COUNTERS;
    say("k13: ofsver=", fs::version(kd));
    say(" checks=", kstate::get(kd, p + c::checks));
    say(" denied=", kstate::get(kd, p + c::denied));
    say(" setids=", kstate::get(kd, p + c::setids));
    say(" chmods=", kstate::get(kd, p + c::chmods));
    say(" chowns=", kstate::get(kd, p + c::chowns));
    say(" suidexec=", kstate::get(kd, p + c::suidexec));
    say(" orphans=", kstate::get(kd, p + c::orphans));
    say(" zombies=", sched::zombies(kd, sched::KIND_PROCESS));
    say(" init=", elf::init_started(kd));
    serial::nl();
    mu_report(kd);
}

void mu_report(Kd kd) {
    say("mu: walks=", walk_stat(kd, w::walks));
    say(" walkdeny=", walk_stat(kd, w::walkdeny));
    say(" grphits=", walk_stat(kd, w::grphits));
    say(" suppset=", walk_stat(kd, w::suppset));
    say(" nodechk=", walk_stat(kd, w::nodechk));
    serial::nl();
}

}  // namespace perm
