#include "kernel/ipc/perm.hpp"

#include "kernel/fs/fs.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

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

bool may_attr(Kd kd, u64 slot, u64 mode, u64 node_uid, u64 node_gid, u64 want, u64 uid_used, u64 gid_used,
              bool is_dir) {
    count(kd, c::checks);
    want &= 7;
    if (uid_used == 0) {
        // Root passes everything but running a file nobody may run.
        if ((want & X) && !is_dir && (mode & 0111) == 0) return refuse(kd);
        return true;
    }
    u64 bits;
    if (uid_used == node_uid) bits = (mode >> 6) & 7;
    else if (in_group(kd, slot, node_gid, gid_used)) bits = (mode >> 3) & 7;
    else bits = mode & 7;
    if ((want & bits) == want) return true;
    return refuse(kd);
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

bool may_signal(Kd kd, u64 sender, u64 target) {
    count(kd, c::checks);
    u64 e = euid(kd, sender);
    if (e == 0 || e == uid_of(kd, target) || e == euid(kd, target)) return true;
    return refuse(kd);
}

namespace {

struct WalkState {
    u64 slot;
    bool refused;
};

// Directories reached through a link are searched too, though no cut of
// the path names them.
bool linked_dir_ok(Kd kd, u64 dir, bool via_link, void* ctx) {
    auto* st = static_cast<WalkState*>(ctx);
    if (!via_link || may(kd, st->slot, dir, X)) return true;
    st->refused = true;
    return false;
}

}  // namespace

bool walk(Kd kd, u64 slot, char* path, bool follow_last) {
    walk_count(kd, w::walks);
    WalkState st{slot, false};
    bool ok = true;
    for (u64 i = 0; path[i] != 0 && ok; ++i) {
        if (path[i] != '/') continue;
        // Cut only where a real component follows (or at the very start: the root).
        if (i != 0 && (path[i + 1] == '/' || path[i + 1] == 0)) continue;
        path[i] = 0;
        u64 node = i == 0 ? fs::path(kd, "/") : fs::resolve_seen(kd, path, true, linked_dir_ok, &st);
        path[i] = '/';
        if (st.refused) ok = false;
        if (node == 0 || !ok) break;  // the caller's own lookup reports the missing part
        if (fs::inode_type(kd, node) != DIR) break;
        ok = may(kd, slot, node, X);
    }
    // A last link the caller follows leads through directories of its own.
    if (ok && follow_last) {
        fs::resolve_seen(kd, path, true, linked_dir_ok, &st);
        ok = !st.refused;
    }
    if (ok) return true;
    walk_count(kd, w::walkdeny);
    return kstate::mode_on(kd, mode::nowalk) || kstate::mode_on(kd, mode::noperm);
}

bool on_create(Kd kd, u64 slot, u64 node, u64 mode) {
    return fs::set_meta(kd, node, mode & ~umask_of(kd, slot) & 0xFFF, euid(kd, slot), egid(kd, slot));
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
    say(" init=", kstate::get(kd, p + c::init));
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
