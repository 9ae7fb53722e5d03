#include "kernel/fs/unixsock.hpp"
#include "kernel/lib/errno.hpp"

#include "kernel/arch/arch.hpp"
#include "kernel/arch/cpu.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/ipc/handle.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/release.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/sync/atomic.hpp"
#include "kernel/sync/fslock.hpp"
#include "kernel/sys/sys.hpp"
#include "kernel/time/time.hpp"

namespace unixsock {

namespace {

constexpr u64 PAGE = 4096;
constexpr u64 RING_AT = 64;
// Socket record words.
constexpr u64 USED = 0, TYPE = 1, STATE = 2, PEER = 3, RINGPG = 4, RPOS = 5, WPOS = 6, NAME = 7, CRED_PID = 8,
              CRED_UID = 9, CRED_GID = 10, CRED_CTR = 11, SOCK_WORDS = 16;
// Name entry: used, socket, length, then the name bytes (a 128-byte entry
// holds all 108); behind them the container the name lives in and the uid
// that bound it.
constexpr u64 NAME_BYTES = 160, NAME_TEXT = 24, NAME_CTR = 136, NAME_UID = 144;
static_assert(NAME_TEXT + NAME_LEN_MAX <= NAME_CTR && NAME_UID + 8 <= NAME_BYTES);
// memfd record words.
constexpr u64 M_USED = 0, M_REFS = 1, M_PAGES = 2, M_SIZE = 3, M_SEALS = 4, SHM_WORDS = 5;
// Counter words.
constexpr u64 C_SOCKS = 0, C_SHMS = 1, C_BYTES = 2, C_FDS = 3;

u64 sk(Kd kd, u64 s) { return kd + layout::UNIX_SOCKETS + index_in(s, SOCKETS) * SOCK_WORDS * 8; }
u64 nm(Kd kd, u64 i) { return kd + layout::UNIX_NAMES + index_in(i, NAMES) * NAME_BYTES; }
u64 sm(Kd kd, u64 m) { return kd + layout::MEMFD_TABLE + index_in(m, SHMS) * SHM_WORDS * 8; }
u64 leaf_word(Kd kd, u64 m, u64 l) {
    return kd + layout::MEMFD_LEAVES + (index_in(m, SHMS) * SHM_LEAVES + index_in(l, SHM_LEAVES)) * 8;
}
// The word holding page i's frame; 0 when its leaf is missing.
u64 pg(Kd kd, u64 m, u64 i) {
    u64 leaf = kstate::get(leaf_word(kd, m, index_in(i, SHM_PAGES) / SHM_LEAF_PAGES), 0);
    return leaf == 0 ? 0 : leaf + (i % SHM_LEAF_PAGES) * 8;
}
u64 page_at(Kd kd, u64 m, u64 i) {
    u64 w = pg(kd, m, i);
    return w == 0 ? 0 : kstate::get(w, 0);
}
// What backs object m: the file's key and the open-file entry held (plus
// one, 0 for none), the share key it counts against (plus one) and the task
// changing its size (SizeHold's word).
constexpr u64 B_KIND = 0, B_MNT = 1, B_NODE = 2, B_OF = 3, B_KEY = 6, B_SIZER = 7, BACKING_WORDS = 8;
u64 bk(Kd kd, u64 m, u64 w) { return kd + layout::MEMFD_BACKING + (index_in(m, SHMS) * BACKING_WORDS + w) * 8; }
u64 bg(Kd kd, u64 m, u64 w) { return kstate::get(bk(kd, m, w), 0); }
void bs(Kd kd, u64 m, u64 w, u64 v) { kstate::set(bk(kd, m, w), 0, v); }
u64 sg(Kd kd, u64 s, u64 w) { return kstate::get(sk(kd, s), 8 * w); }
void ss(Kd kd, u64 s, u64 w, u64 v) { kstate::set(sk(kd, s), 8 * w, v); }
u64 mg(Kd kd, u64 m, u64 w) { return kstate::get(sm(kd, m), 8 * w); }
void ms(Kd kd, u64 m, u64 w, u64 v) { kstate::set(sm(kd, m), 8 * w, v); }
u64 mr(Kd kd, u64 m) { return kd + layout::MEMFD_MAPREFS + index_in(m, SHMS) * 8; }
u64 ctr(Kd kd) { return kd + layout::UNIX_COUNTERS; }
// The share key charged for descriptor i of s's queue, plus one; 0 for nobody.
u64 charge_at(Kd kd, u64 s, u64 i) {
    return kd + layout::LIMIT_UNIX_CHARGE + (index_in(s, SOCKETS) * FD_QUEUE + index_in(i, FD_QUEUE)) * 8;
}
void charges_clear(Kd kd, u64 s) {
    for (u64 i = 0; i < FD_QUEUE; ++i) kstate::set(charge_at(kd, s, i), 0, 0);
}
constexpr u64 GC_RUNNING = 0, GC_RUNS = 8, GC_FREED = 16;
u64 gc(Kd kd) { return kd + layout::LIMIT_UNIX_GC; }
void count_up(Kd kd, u64 w, u64 n) { kstate::add(ctr(kd), 8 * w, n); }
void count_down(Kd kd, u64 w) {
    u64 v = kstate::get(ctr(kd), 8 * w);
    if (v > 0) kstate::set(ctr(kd), 8 * w, v - 1);
}

bool used(Kd kd, u64 s) { return s < SOCKETS && sg(kd, s, USED) == 1; }
// Sockets and memory objects are counted and claimed under this lock, so two
// claims never both take the last entry a share allows.
u64 claim_lock(Kd kd) { return kd + layout::SHARE_CLAIM_LOCK; }
// The share key a socket counts against, plus one (0: the host's root).
u64 sock_key_at(Kd kd, u64 s) { return kd + layout::SHARE_SOCK_KEYS + 8 * index_in(s, SOCKETS); }
u64 ring(Kd kd, u64 s) { return sg(kd, s, RINGPG); }

u64 waiting_in(u64 r, u64 w) { return w >= r ? w - r : RING - r + w; }

// The ring is its user's work: a user's stops at the frame reserve, the
// host root's sockets go on into it.
bool ensure_ring(Kd kd, u64 s) {
    if (ring(kd, s) != 0) return true;
    mem::For who = kstate::get(sock_key_at(kd, s), 0) == 0 ? mem::For::root : mem::For::user;
    u64 p = mem::frame_alloc_for(kd, who);
    if (p == 0) return false;
    for (u64 i = 0; i < RING_AT; i += 8) kstate::set(p, i, 0);
    ss(kd, s, RINGPG, p);
    ss(kd, s, RPOS, 0);
    ss(kd, s, WPOS, 0);
    return true;
}

// Each container has its own names: the same text in two is two names.
bool name_eq(Kd kd, u64 i, u64 name, u64 len, u64 ctr) {
    u64 e = nm(kd, i);
    if (kstate::get(e, 0) != 1 || kstate::get(e, 16) != len || kstate::get(e, NAME_CTR) != ctr) return false;
    for (u64 k = 0; k < len; ++k)
        if (kstate::get8(e + NAME_TEXT + k) != kstate::get8(name + k)) return false;
    return true;
}

// Takes s out of listener l's pending queue, wherever it stands.
void unqueue(Kd kd, u64 l, u64 s) {
    u64 head = sg(kd, l, RPOS);
    if (head == s) {
        ss(kd, l, RPOS, sg(kd, s, PEER));
        ss(kd, s, PEER, NO_SOCKET);
        return;
    }
    for (u64 c = head, steps = 0; c < SOCKETS && steps < SOCKETS; c = sg(kd, c, PEER), ++steps) {
        if (sg(kd, c, PEER) == s) {
            ss(kd, c, PEER, sg(kd, s, PEER));
            ss(kd, s, PEER, NO_SOCKET);
            return;
        }
    }
}

// The listener whose queue holds s, NO_SOCKET when s waits in none.
u64 queued_at(Kd kd, u64 s) {
    for (u64 l = 0; l < SOCKETS; ++l) {
        if (!used(kd, l) || sg(kd, l, STATE) != S_LISTENING) continue;
        for (u64 c = sg(kd, l, RPOS), steps = 0; c < SOCKETS && steps < SOCKETS; c = sg(kd, c, PEER), ++steps)
            if (c == s) return l;
    }
    return NO_SOCKET;
}

// Every socket waiting at listener l goes back to a plain new socket.
void drop_queue(Kd kd, u64 l) {
    u64 c = sg(kd, l, RPOS);
    for (u64 steps = 0; c < SOCKETS && steps < SOCKETS; ++steps) {
        u64 next = sg(kd, c, PEER);
        ss(kd, c, PEER, NO_SOCKET);
        c = next;
    }
    ss(kd, l, RPOS, NO_SOCKET);
}

// Socket s's own address entry, or the one of its peer's: the length word,
// then the name bytes.
u64 ad(Kd kd, u64 s, bool peer) {
    return kd + layout::UNIX_ADDRS + (index_in(s, SOCKETS) * 2 + (peer ? 1 : 0)) * layout::UNIX_ADDR_BYTES;
}
static_assert(8 + NAME_LEN_MAX <= layout::UNIX_ADDR_BYTES);

void keep_addr(Kd kd, u64 s, bool peer, u64 from, u64 len) {
    u64 e = ad(kd, s, peer);
    kstate::set(e, 0, len);
    for (u64 k = 0; k < len; ++k) kstate::set8(e + 8 + k, kstate::get8(from + k));
}

// Copies s's own address into slot `peer` of socket d.
void pass_addr(Kd kd, u64 s, u64 d, bool peer) {
    u64 e = ad(kd, s, false);
    keep_addr(kd, d, peer, e + 8, kstate::get(e, 0));
}

void clear_sock(Kd kd, u64 s) {
    kstate::set(ad(kd, s, false), 0, 0);
    kstate::set(ad(kd, s, true), 0, 0);
    for (u64 w = 0; w < SOCK_WORDS; ++w) ss(kd, s, w, 0);
    ss(kd, s, PEER, NO_SOCKET);
    ss(kd, s, NAME, NO_NAME);
}

}  // namespace

u64 queue_of(Kd kd, u64 s) { return s < SOCKETS ? queued_at(kd, s) : NO_SOCKET; }

namespace {

// Memory files only an ended space still mapped go with it, and their charge.
void release_space(Kd kd, u64, u64) { shm_reclaim(kd); }

}  // namespace

void init(Kd kd) {
    reset_all(kd);
    release::add(kd, release::O_AFTER_SPACE, release_space);
}

void reset_all(Kd kd) {
    for (u64 s = 0; s < SOCKETS; ++s) clear_sock(kd, s);
    for (u64 i = 0; i < NAMES; ++i) {
        kstate::set(nm(kd, i), 0, 0);
        kstate::set(nm(kd, i), 8, NO_SOCKET);
        kstate::set(nm(kd, i), 16, 0);
    }
    for (u64 m = 0; m < SHMS; ++m) {
        for (u64 w = 0; w < SHM_WORDS; ++w) ms(kd, m, w, 0);
        kstate::set(mr(kd, m), 0, 0);
        for (u64 l = 0; l < SHM_LEAVES; ++l) kstate::set(leaf_word(kd, m, l), 0, 0);
        for (u64 w = 0; w < BACKING_WORDS; ++w) bs(kd, m, w, 0);
    }
    for (u64 w = 0; w < 4; ++w) kstate::set(ctr(kd), 8 * w, 0);
    for (u64 s = 0; s < SOCKETS; ++s) charges_clear(kd, s);
    for (u64 w = 0; w < 3; ++w) kstate::set(gc(kd), 8 * w, 0);
}

u64 sock_new(Kd kd, u64 type, u64 key) {
    WordGuard g(claim_lock(kd), cpu::here(kd));
    u64 found = NO_SOCKET, mine = 0, free = 0;
    for (u64 s = 0; s < SOCKETS; ++s) {
        if (sg(kd, s, USED) == 0) {
            if (found == NO_SOCKET) found = s;
            ++free;
        } else if (kstate::get(sock_key_at(kd, s), 0) == wrap_add<u64>(key, 1)) {
            ++mine;
        }
    }
    if (found == NO_SOCKET || !sched::share_admits(key, mine, free, shares::T::unix_sockets)) return NO_SOCKET;
    clear_sock(kd, found);
    kstate::set(sock_key_at(kd, found), 0, wrap_add<u64>(key, 1));
    ss(kd, found, USED, 1);
    ss(kd, found, TYPE, type);
    ss(kd, found, STATE, S_NEW);
    count_up(kd, C_SOCKS, 1);
    return found;
}

void sock_free(Kd kd, u64 s) {
    if (!used(kd, s)) return;
    u64 state = sg(kd, s, STATE);
    // A queue must never keep a freed index, nor a waiting socket's link be
    // taken for a peer.
    if (state == S_LISTENING) drop_queue(kd, s);
    if (state == S_NEW) {
        u64 l = queued_at(kd, s);
        if (l < SOCKETS) unqueue(kd, l, s);
        ss(kd, s, PEER, NO_SOCKET);
    }
    u64 page = ring(kd, s);
    if (page != 0) {
        u64 n = kstate::get(page, 0);
        ss(kd, s, RINGPG, 0);
        charges_clear(kd, s);
        for (u64 i = 0; i < n && i < FD_QUEUE; ++i) {
            u64 of = kstate::get(page, 8 + 8 * i);
            if (of < file::NONE) file::open_unref(kd, of);
        }
        mem::frame_free(kd, page);
    }
    u64 name = sg(kd, s, NAME);
    if (name < NAMES) {
        kstate::set(nm(kd, name), 0, 0);
        kstate::set(nm(kd, name), 8, NO_SOCKET);
        kstate::set(nm(kd, name), 16, 0);
    }
    u64 q = sg(kd, s, PEER);
    if (q < SOCKETS && used(kd, q) && sg(kd, q, PEER) == s) {
        ss(kd, q, PEER, NO_SOCKET);
        ss(kd, q, STATE, S_PEER_CLOSED);
    }
    clear_sock(kd, s);
    count_down(kd, C_SOCKS);
}

u64 bind_path(Kd kd, u64 s, u64 name, u64 len, u64 ctr, u64 uid) {
    if (!used(kd, s) || len == 0 || len > NAME_LEN_MAX) return errno_::einval;
    // One name per socket: a second bind is refused.
    if (sg(kd, s, NAME) < NAMES) return errno_::einval;
    for (u64 i = 0; i < NAMES; ++i)
        if (name_eq(kd, i, name, len, ctr)) return errno_::eaddrinuse;
    // A name counts against the key its socket counts against.
    u64 key1 = kstate::get(sock_key_at(kd, s), 0), mine = 0, free = 0;
    for (u64 i = 0; i < NAMES; ++i) {
        if (kstate::get(nm(kd, i), 0) == 0) {
            ++free;
            continue;
        }
        u64 holder = kstate::get(nm(kd, i), 8);
        if (holder < SOCKETS && kstate::get(sock_key_at(kd, holder), 0) == key1) ++mine;
    }
    if (!sched::share_admits(wrap_sub<u64>(key1, 1), mine, free, shares::T::unix_names)) return errno_::enospc;
    for (u64 i = 0; i < NAMES; ++i) {
        u64 e = nm(kd, i);
        if (kstate::get(e, 0) != 0) continue;
        kstate::set(e, 0, 1);
        kstate::set(e, 8, s);
        kstate::set(e, 16, len);
        kstate::set(e, NAME_CTR, ctr);
        kstate::set(e, NAME_UID, uid);
        for (u64 k = 0; k < len; ++k) kstate::set8(e + NAME_TEXT + k, kstate::get8(name + k));
        ss(kd, s, NAME, i);
        keep_addr(kd, s, false, name, len);
        return 0;
    }
    return errno_::enospc;
}

u64 find_bound(Kd kd, u64 name, u64 len, u64 ctr) {
    for (u64 i = 0; i < NAMES; ++i) {
        if (!name_eq(kd, i, name, len, ctr)) continue;
        u64 s = kstate::get(nm(kd, i), 8);
        return used(kd, s) ? s : NO_SOCKET;
    }
    return NO_SOCKET;
}

u64 find_listener(Kd kd, u64 name, u64 len, u64 ctr) {
    u64 s = find_bound(kd, name, len, ctr);
    return s < SOCKETS && sg(kd, s, STATE) == S_LISTENING ? s : NO_SOCKET;
}

u64 name_owner(Kd kd, u64 s) {
    u64 i = used(kd, s) ? sg(kd, s, NAME) : NO_NAME;
    return i < NAMES ? kstate::get(nm(kd, i), NAME_UID) : ~0ull;
}

u64 name_ctr(Kd kd, u64 s) {
    u64 i = used(kd, s) ? sg(kd, s, NAME) : NO_NAME;
    return i < NAMES ? kstate::get(nm(kd, i), NAME_CTR) : ~0ull;
}

u64 sock_name(Kd kd, u64 s, bool peer, u64 out) {
    if (!used(kd, s)) return 0;
    u64 e = ad(kd, s, peer), len = kstate::get(e, 0);
    for (u64 k = 0; k < len; ++k) kstate::set8(out + k, kstate::get8(e + 8 + k));
    return len;
}

u64 listen_on(Kd kd, u64 s) {
    if (!used(kd, s)) return errno_::ebadf;
    if (sg(kd, s, NAME) >= NAMES) return errno_::einval;
    u64 state = sg(kd, s, STATE);
    if (state == S_LISTENING) drop_queue(kd, s);
    else if (state != S_NEW) return errno_::einval;
    ss(kd, s, RPOS, NO_SOCKET);
    ss(kd, s, STATE, S_LISTENING);
    return 0;
}

u64 connect_to(Kd kd, u64 s, u64 l) {
    if (s >= SOCKETS || l >= SOCKETS || !used(kd, s)) return errno_::einval;
    if (!used(kd, l) || sg(kd, l, STATE) != S_LISTENING) return errno_::econnrefused;
    // Never twice in a queue, nor queued while connected or listening.
    if (sg(kd, s, STATE) != S_NEW) return errno_::einval;
    if (queued_at(kd, s) < SOCKETS) return 0;
    u64 head = sg(kd, l, RPOS);
    if (head >= SOCKETS) {
        ss(kd, l, RPOS, s);
    } else {
        u64 c = head;
        for (u64 steps = 0; sg(kd, c, PEER) < SOCKETS && steps < SOCKETS; ++steps) c = sg(kd, c, PEER);
        ss(kd, c, PEER, s);
    }
    ss(kd, s, PEER, NO_SOCKET);
    return 0;
}

bool pending(Kd kd, u64 l) {
    return used(kd, l) && sg(kd, l, STATE) == S_LISTENING && sg(kd, l, RPOS) < SOCKETS;
}

u64 accept_from(Kd kd, u64 l) {
    if (!pending(kd, l)) return NO_SOCKET;
    u64 c = sg(kd, l, RPOS);
    ss(kd, l, RPOS, sg(kd, c, PEER));
    auto put_back = [&]() {
        ss(kd, c, PEER, sg(kd, l, RPOS));
        ss(kd, l, RPOS, c);
    };
    u64 n = sock_new(kd, 1, wrap_sub<u64>(kstate::get(sock_key_at(kd, l), 0), 1));
    if (n >= SOCKETS) {
        put_back();
        return NO_SOCKET;
    }
    if (!ensure_ring(kd, n) || !ensure_ring(kd, c)) {
        sock_free(kd, n);
        put_back();
        return NO_SOCKET;
    }
    const u64 both[2] = {n, c};
    for (u64 s : both) {
        ss(kd, s, RPOS, 0);
        ss(kd, s, WPOS, 0);
        ss(kd, s, STATE, S_CONNECTED);
    }
    ss(kd, n, PEER, c);
    ss(kd, c, PEER, n);
    // The server side shows the listener's name; each side keeps the
    // other's address after it left.
    pass_addr(kd, l, n, false);
    pass_addr(kd, n, c, true);
    pass_addr(kd, c, n, true);
    return n;
}

u64 waiting(Kd kd, u64 s) {
    if (s >= SOCKETS || ring(kd, s) == 0) return 0;
    return waiting_in(sg(kd, s, RPOS), sg(kd, s, WPOS));
}

u64 room(Kd kd, u64 s) {
    if (s >= SOCKETS || ring(kd, s) == 0) return 0;
    u64 w = waiting(kd, s);
    return w >= RING - 1 ? 0 : RING - 1 - w;
}

bool peer_gone(Kd kd, u64 s) { return s >= SOCKETS || sg(kd, s, PEER) >= SOCKETS || sg(kd, s, STATE) != S_CONNECTED; }

u64 send_bytes(Kd kd, u64 s, u64 data, u64 n) {
    if (s >= SOCKETS) return errno_::ebadf;
    if (peer_gone(kd, s)) return errno_::epipe;
    u64 p = sg(kd, s, PEER), page = ring(kd, p);
    if (page == 0) return errno_::epipe;
    u64 k = n < room(kd, p) ? n : room(kd, p), w = sg(kd, p, WPOS);
    for (u64 i = 0; i < k; ++i) {
        kstate::set8(page + RING_AT + w, kstate::get8(data + i));
        w = w + 1 == RING ? 0 : w + 1;
    }
    ss(kd, p, WPOS, w);
    count_up(kd, C_BYTES, k);
    return k;
}

u64 recv_bytes(Kd kd, u64 s, u64 buf, u64 n) {
    if (s >= SOCKETS) return errno_::ebadf;
    u64 page = ring(kd, s);
    if (page == 0) return 0;
    u64 have = waiting(kd, s), k = n < have ? n : have, r = sg(kd, s, RPOS);
    for (u64 i = 0; i < k; ++i) {
        kstate::set8(buf + i, kstate::get8(page + RING_AT + r));
        r = r + 1 == RING ? 0 : r + 1;
    }
    ss(kd, s, RPOS, r);
    return k;
}

u64 shutdown_sock(Kd kd, u64 s) {
    if (s >= SOCKETS) return errno_::ebadf;
    u64 q = sg(kd, s, PEER);
    if (q < SOCKETS && sg(kd, s, STATE) == S_CONNECTED) {
        ss(kd, q, STATE, S_PEER_CLOSED);
        ss(kd, q, PEER, NO_SOCKET);
    }
    ss(kd, s, PEER, NO_SOCKET);
    ss(kd, s, STATE, S_PEER_CLOSED);
    return 0;
}

u64 push_fd(Kd kd, u64 s, u64 of, u64 key) {
    if (s >= SOCKETS) return errno_::ebadf;
    if (peer_gone(kd, s)) return errno_::epipe;
    u64 p = sg(kd, s, PEER), page = ring(kd, p);
    if (page == 0) return errno_::epipe;
    // The count, the reference and the queue change as one step for the
    // collector, which looks at all three.
    file::Guard g(kd);
    u64 n = kstate::get(page, 0);
    if (n >= FD_QUEUE) return errno_::eagain;
    if (!sched::share_admits(key, inflight_of(kd, key), FD_QUEUE - n, shares::T::unix_in_flight)) return TOO_MANY_REFS;
    file::open_ref(kd, of);
    kstate::set(page, 8 + 8 * n, of);
    kstate::set(charge_at(kd, p, n), 0, key != sched::NO_SHARE ? key + 1 : 0);
    kstate::set(page, 0, n + 1);
    count_up(kd, C_FDS, 1);
    return 0;
}

u64 inflight_of(Kd kd, u64 key) {
    if (key == sched::NO_SHARE) return 0;
    u64 n = 0;
    for (u64 s = 0; s < SOCKETS; ++s) {
        u64 waiting = fd_waiting(kd, s);
        for (u64 i = 0; i < waiting && i < FD_QUEUE; ++i) n += kstate::get(charge_at(kd, s, i), 0) == key + 1 ? 1 : 0;
    }
    return n;
}

u64 fd_waiting(Kd kd, u64 s) {
    if (s >= SOCKETS || ring(kd, s) == 0) return 0;
    return kstate::get(ring(kd, s), 0);
}

u64 pop_fd(Kd kd, u64 s) {
    file::Guard g(kd);
    u64 n = fd_waiting(kd, s);
    if (n == 0) return file::NONE;
    u64 page = ring(kd, s), first = kstate::get(page, 8);
    for (u64 i = 1; i < n && i < FD_QUEUE; ++i) {
        kstate::set(page, 8 * i, kstate::get(page, 8 + 8 * i));
        kstate::set(charge_at(kd, s, i - 1), 0, kstate::get(charge_at(kd, s, i), 0));
    }
    kstate::set(charge_at(kd, s, n - 1 < FD_QUEUE ? n - 1 : FD_QUEUE - 1), 0, 0);
    kstate::set(page, 0, n - 1);
    return first;
}

namespace {

// The open-file entry of socket s; file::NONE when it has none (yet).
u64 entry_of(Kd kd, u64 s) {
    for (u64 of = file::FIRST_DYNAMIC; of < file::ENTRIES; ++of)
        if (file::open_kind(kd, of) == file::K_UNIX && file::open_ino(kd, of) == s) return of;
    return file::NONE;
}

}  // namespace

u64 collect(Kd kd) {
    file::Guard g(kd);
    // Entries it frees come back here through their teardown: one pass
    // finds everything unreachable at its start.
    if (kstate::get(gc(kd), GC_RUNNING) != 0) return 0;
    kstate::set(gc(kd), GC_RUNNING, 1);
    kstate::add(gc(kd), GC_RUNS, 1);
    // References each entry has from the queues.
    u8 queued[file::ENTRIES] = {};
    for (u64 s = 0; s < SOCKETS; ++s) {
        if (!used(kd, s)) continue;
        u64 page = ring(kd, s);
        for (u64 i = 0; i < fd_waiting(kd, s) && i < FD_QUEUE; ++i) {
            u64 of = kstate::get(page, 8 + 8 * i);
            if (of < file::ENTRIES) queued[of] = static_cast<u8>(queued[of] + 1);
        }
    }
    // A socket's entry that only queues hold may be garbage; any other
    // socket is reached from outside, and so is whatever waits in it.
    bool maybe[file::ENTRIES] = {}, reached[file::ENTRIES] = {};
    bool any = false;
    for (u64 of = file::FIRST_DYNAMIC; of < file::ENTRIES; ++of) {
        if (file::open_kind(kd, of) != file::K_UNIX || queued[of] == 0) continue;
        if (file::open_refs(kd, of) != queued[of]) continue;
        if (handle::inflight_on(kd, handle::KIND_FILE, of) != 0) continue;
        maybe[of] = true;
        any = true;
    }
    u64 freed = 0;
    if (any) {
        u8 work[SOCKETS] = {};
        u64 top = 0;
        for (u64 s = 0; s < SOCKETS; ++s) {
            if (!used(kd, s) || fd_waiting(kd, s) == 0) continue;
            u64 of = entry_of(kd, s);
            if (of >= file::ENTRIES || !maybe[of]) work[top++] = static_cast<u8>(s);
        }
        while (top > 0) {
            u64 s = work[--top], page = ring(kd, s);
            for (u64 i = 0; i < fd_waiting(kd, s) && i < FD_QUEUE; ++i) {
                u64 of = kstate::get(page, 8 + 8 * i);
                if (of >= file::ENTRIES || !maybe[of] || reached[of]) continue;
                reached[of] = true;
                u64 t = file::open_ino(kd, of);
                if (t < SOCKETS && top < SOCKETS) work[top++] = static_cast<u8>(t);
            }
        }
        // Every reference of an unreached entry lies in the queue of an
        // unreached socket: emptying those queues first, then dropping what
        // they held, frees each such socket through its entry's teardown.
        u8 drop[SOCKETS * FD_QUEUE] = {};
        u64 n = 0;
        for (u64 of = file::FIRST_DYNAMIC; of < file::ENTRIES; ++of) {
            if (!maybe[of] || reached[of]) continue;
            ++freed;
            u64 s = file::open_ino(kd, of);
            if (!used(kd, s) || ring(kd, s) == 0) continue;
            u64 page = ring(kd, s);
            for (u64 i = 0; i < fd_waiting(kd, s) && i < FD_QUEUE; ++i) {
                u64 of2 = kstate::get(page, 8 + 8 * i);
                if (of2 < file::ENTRIES && n < SOCKETS * FD_QUEUE) drop[n++] = static_cast<u8>(of2);
            }
            kstate::set(page, 0, 0);
            charges_clear(kd, s);
        }
        for (u64 i = 0; i < n; ++i)
            if (drop[i] < file::ENTRIES) file::open_unref(kd, drop[i]);
        kstate::add(gc(kd), GC_FREED, freed);
    }
    kstate::set(gc(kd), GC_RUNNING, 0);
    return freed;
}

u64 collect_runs(Kd kd) { return kstate::get(gc(kd), GC_RUNS); }
u64 collected(Kd kd) { return kstate::get(gc(kd), GC_FREED); }

u64 sock_used(Kd kd, u64 s) { return s < SOCKETS ? sg(kd, s, USED) : 0; }
u64 sock_kind(Kd kd, u64 s) { return s < SOCKETS ? sg(kd, s, TYPE) : 0; }
u64 sock_state(Kd kd, u64 s) { return s < SOCKETS ? sg(kd, s, STATE) : 0; }
void sock_set_state(Kd kd, u64 s, u64 v) {
    if (s < SOCKETS) ss(kd, s, STATE, v);
}
u64 sock_peer(Kd kd, u64 s) { return s < SOCKETS ? sg(kd, s, PEER) : NO_SOCKET; }
void set_cred(Kd kd, u64 s, u64 pid, u64 uid, u64 gid, u64 ctr) {
    if (s >= SOCKETS) return;
    ss(kd, s, CRED_PID, pid);
    ss(kd, s, CRED_UID, uid);
    ss(kd, s, CRED_GID, gid);
    ss(kd, s, CRED_CTR, ctr);
}
u64 peer_pid(Kd kd, u64 s) { return s < SOCKETS ? sg(kd, s, CRED_PID) : 0; }
u64 peer_uid(Kd kd, u64 s) { return s < SOCKETS ? sg(kd, s, CRED_UID) : 0; }
u64 peer_gid(Kd kd, u64 s) { return s < SOCKETS ? sg(kd, s, CRED_GID) : 0; }
u64 peer_ctr(Kd kd, u64 s) { return s < SOCKETS ? sg(kd, s, CRED_CTR) : 0; }

u64 socks_live(Kd kd) { return kstate::get(ctr(kd), 8 * C_SOCKS); }
u64 shms_live(Kd kd) { return kstate::get(ctr(kd), 8 * C_SHMS); }
u64 bytes_moved(Kd kd) { return kstate::get(ctr(kd), 8 * C_BYTES); }
u64 fds_moved(Kd kd) { return kstate::get(ctr(kd), 8 * C_FDS); }

// ---- memfd objects ----

u64 shm_new(Kd kd, u64 ctr, u64 key) {
    // Objects only mappings of ended processes held are given back first.
    shm_reclaim(kd);
    // The key is kept plus one, so the host root's (NO_SHARE) reads 0.
    WordGuard g(claim_lock(kd), cpu::here(kd));
    if (key != sched::NO_SHARE) {
        u64 mine = 0, free = 0;
        for (u64 m = 0; m < SHMS; ++m) {
            if (mg(kd, m, M_USED) == 0) ++free;
            else if (bg(kd, m, B_KEY) == key + 1) ++mine;
        }
        if (!sched::share_admits(key, mine, free, shares::T::memory_objects)) return NO_SHM;
    }
    for (u64 m = 0; m < SHMS; ++m) {
        if (mg(kd, m, M_USED) != 0) continue;
        for (u64 w = 0; w < SHM_WORDS; ++w) ms(kd, m, w, 0);
        for (u64 w = 0; w < BACKING_WORDS; ++w) bs(kd, m, w, 0);
        bs(kd, m, B_KEY, wrap_add<u64>(key, 1));
        kstate::set(mr(kd, m), 0, 0);
        kstate::set(kd + layout::DEV_MEMFD_CTR + 8 * m, 0, ctr);
        ms(kd, m, M_USED, 1);
        ms(kd, m, M_REFS, 1);
        count_up(kd, C_SHMS, 1);
        return m;
    }
    return NO_SHM;
}

u64 shm_used(Kd kd, u64 m) { return m < SHMS ? mg(kd, m, M_USED) : 0; }
u64 shm_ctr(Kd kd, u64 m) { return m < SHMS ? kstate::get(kd + layout::DEV_MEMFD_CTR + 8 * m, 0) : 0; }
u64 shm_pages(Kd kd, u64 m) { return m < SHMS ? mg(kd, m, M_PAGES) : 0; }
u64 shm_size(Kd kd, u64 m) { return m < SHMS ? mg(kd, m, M_SIZE) : 0; }
void shm_set_size(Kd kd, u64 m, u64 bytes) {
    if (m < SHMS) ms(kd, m, M_SIZE, bytes);
}
u64 shm_seals(Kd kd, u64 m) { return m < SHMS ? mg(kd, m, M_SEALS) : 0; }

u64 shm_add_seals(Kd kd, u64 m, u64 bits) {
    if (shm_used(kd, m) == 0) return errno_::ebadf;
    // There is no write path to hold back: refused rather than stored and ignored.
    if ((bits & SEAL_WRITE) != 0) return errno_::einval;
    ms(kd, m, M_SEALS, mg(kd, m, M_SEALS) | bits);
    return 0;
}

u64 shm_refs(Kd kd, u64 m) { return m < SHMS ? mg(kd, m, M_REFS) : 0; }

namespace {

// M_USED of an object claimed for freeing: no new holder reaches it.
constexpr u64 LIVE = 1, GOING = 2;

// Claims m for freeing when nothing holds it any more: no descriptor, no
// call that is mapping it and no map in any space. Whoever claims frees.
bool claim_unheld(Kd kd, u64 m) {
    WordGuard g(claim_lock(kd), cpu::here(kd));
    if (mg(kd, m, M_USED) != LIVE || mg(kd, m, M_REFS) != 0 || kstate::get(mr(kd, m), 0) != 0) return false;
    ms(kd, m, M_USED, GOING);
    return true;
}

}  // namespace

bool shm_ref(Kd kd, u64 m) {
    if (m >= SHMS) return false;
    WordGuard g(claim_lock(kd), cpu::here(kd));
    if (mg(kd, m, M_USED) != LIVE) return false;
    ms(kd, m, M_REFS, mg(kd, m, M_REFS) + 1);
    return true;
}

void shm_unref(Kd kd, u64 m) {
    if (shm_used(kd, m) == 0) return;
    {
        WordGuard g(claim_lock(kd), cpu::here(kd));
        if (mg(kd, m, M_REFS) != 0) ms(kd, m, M_REFS, mg(kd, m, M_REFS) - 1);
    }
    // The last holder gone, and no map left: the object goes.
    if (claim_unheld(kd, m)) shm_free(kd, m);
}

u64 shm_mapped_step(Kd kd, u64 m, bool up) {
    if (m >= SHMS) return ~0ull;
    u64 w = mr(kd, m);
    if (up) return kstate::add(w, 0, 1);
    // Never below 0: an entry marked by no map that counted is no map.
    for (;;) {
        u64 old = machine::atomic_load(w);
        if (old == 0) return ~0ull;
        if (machine::atomic_cas(w, old, old - 1)) return old - 1;
    }
}

u64 shm_mapped(Kd kd, u64 m) { return m < SHMS ? machine::atomic_load(mr(kd, m)) : 0; }

namespace {

// The objects among `want` whose pages the task's tables map, by the mark
// each such entry carries.
u64 mapped_by(Kd kd, u64 slot, u64 want) {
    constexpr u64 TABLE_SPAN = 0x200000, ENTRIES = 512;
    WordGuard g(kd + layout::SPACE_LOCK, cpu::here(kd));
    u64 found = 0;
    for (u64 t = 0; t < proc::WINDOW_TABLES && (want & ~found) != 0; ++t) {
        u64 pt = proc::pt_for(kd, slot, proc::WINDOW_LOW + t * TABLE_SPAN, false);
        if (pt == 0) continue;
        for (u64 j = 0; j < ENTRIES; ++j) {
            u64 m = proc::object_of(proc::read_entry(pt, j));
            if (m < SHMS) found |= want & (1ull << m);
        }
    }
    return found;
}

}  // namespace

u64 shm_key(Kd kd, u64 m) {
    return shm_used(kd, m) != 0 ? wrap_sub<u64>(bg(kd, m, B_KEY), 1) : sched::NO_SHARE;
}

u64 shm_pages_held(Kd kd, u64 slot) {
    u64 want = 0, held = 0, pages = 0;
    for (u64 m = 0; m < SHMS; ++m)
        if (shm_used(kd, m) != 0) want |= 1ull << m;
    if (want == 0 || slot >= sched::SLOTS) return 0;
    for (u64 fd = 0; fd < file::FDS; ++fd) {
        u64 of = file::fd_of(kd, slot, fd);
        if (file::open_kind(kd, of) == file::K_MEMFD && file::open_ino(kd, of) < SHMS)
            held |= want & (1ull << file::open_ino(kd, of));
    }
    held |= mapped_by(kd, slot, want & ~held);
    for (u64 m = 0; m < SHMS; ++m)
        if ((held >> m & 1) != 0) pages += shm_pages(kd, m);
    return pages;
}

namespace {

// Gives back the object's pages from index `keep` on, and their charge,
// and the leaves no page is left in.
void drop_pages_from(Kd kd, u64 m, u64 keep) {
    for (u64 i = keep; i < mg(kd, m, M_PAGES) && i < SHM_PAGES; ++i) {
        u64 w = pg(kd, m, i), f = w == 0 ? 0 : kstate::get(w, 0);
        if (f != 0) {
            mem::frame_free(kd, f);
            ctr::mem_uncharge(kd, shm_ctr(kd, m), 1);
        }
        if (w != 0) kstate::set(w, 0, 0);
    }
    if (mg(kd, m, M_PAGES) > keep) ms(kd, m, M_PAGES, keep);
    for (u64 l = (keep + SHM_LEAF_PAGES - 1) / SHM_LEAF_PAGES; l < SHM_LEAVES; ++l) {
        u64 leaf = kstate::get(leaf_word(kd, m, l), 0);
        if (leaf != 0) mem::frame_free(kd, leaf);
        kstate::set(leaf_word(kd, m, l), 0, 0);
    }
}

// Whose work the object's frames are: the key it is counted against.
mem::For frames_of(Kd kd, u64 m) { return bg(kd, m, B_KEY) == 0 ? mem::For::root : mem::For::user; }

// The word for page i, its leaf made when missing; 0 when no frame is left.
u64 pg_made(Kd kd, u64 m, u64 i) {
    u64 lw = leaf_word(kd, m, i / SHM_LEAF_PAGES);
    if (kstate::get(lw, 0) == 0) {
        u64 leaf = mem::frame_alloc_for(kd, frames_of(kd, m));
        if (leaf == 0) return 0;
        for (u64 o = 0; o < PAGE; o += 8) kstate::set(leaf, o, 0);
        kstate::set(lw, 0, leaf);
    }
    return pg(kd, m, i);
}

// One change of an object's size at a time: a growth and a cut go in steps
// that let other tasks run (a growth gets and clears a frame a page, a cut
// zeroes up to the whole object), so another change of the same object (a
// second ftruncate, a map that grows it) waits for the one in progress
// rather than meet a half-cleared tail. The word names the holder
// (pid << 8 | slot + 1); one that has ended no longer counts, and a task
// that holds it already takes it once. What cannot sleep (no task yet, a
// spin lock held) takes nothing and changes the object as it is.
constexpr u64 SIZER_SLOT = 0xFF;

u64 sizer_of(Kd kd, u64 w) {
    if ((w & SIZER_SLOT) == 0) return sched::NONE;
    u64 s = (w & SIZER_SLOT) - 1;
    if (s >= sched::SLOTS || sched::pid_of(kd, s) != w >> 8) return sched::NONE;
    u64 st = sched::tget(kd, s, sched::f::state);
    return st == sched::FREE || st == sched::ZOMBIE ? sched::NONE : s;
}

class SizeHold {
   public:
    SizeHold(Kd kd, u64 m) : kd_(kd), m_(m) {
        u64 me = sched::current(kd);
        if (me >= sched::SLOTS || !fslock::can_sleep(kd) || fslock::mine(kd)) return;
        for (;;) {
            {
                WordGuard g(claim_lock(kd), cpu::here(kd));
                u64 h = sizer_of(kd, bg(kd, m, B_SIZER));
                if (h == me) return;
                if (h == sched::NONE) {
                    bs(kd, m, B_SIZER, sched::pid_of(kd, me) << 8 | (me + 1));
                    held_ = true;
                    return;
                }
            }
            // The holder goes on with interrupts on: the waiter sleeps a
            // tick at a time.
            sched::sleep_ticks(kd, 1);
        }
    }
    ~SizeHold() {
        if (!held_) return;
        WordGuard g(claim_lock(kd_), cpu::here(kd_));
        bs(kd_, m_, B_SIZER, 0);
    }
    SizeHold(const SizeHold&) = delete;
    SizeHold& operator=(const SizeHold&) = delete;

   private:
    Kd kd_;
    u64 m_;
    bool held_ = false;
};

// Grows m to n pages, a page at a time, giving way between pages; the
// caller holds its SizeHold.
u64 grow_held(Kd kd, u64 m, u64 n, u64* since) {
    if (n > SHM_PAGES) return errno_::enospc;
    u64 before = mg(kd, m, M_PAGES), c = shm_ctr(kd, m);
    while (mg(kd, m, M_PAGES) < n) {
        u64 p = mg(kd, m, M_PAGES);
        // The creator's container pays for the object's frames, whoever maps
        // them, and they are its creator's at the frame reserve too.
        bool charged = ctr::mem_charge(kd, c, 1);
        u64 w = charged ? pg_made(kd, m, p) : 0;
        u64 f = w != 0 ? mem::frame_alloc_user(kd, frames_of(kd, m)) : 0;
        if (f == 0) {
            if (charged) ctr::mem_uncharge(kd, c, 1);
            // A refused growth leaves the object as it was.
            drop_pages_from(kd, m, before);
            return errno_::enomem;
        }
        arch::fill_words(mem::kva(f, PAGE), 0, PAGE / 8);
        kstate::set(w, 0, f);
        ms(kd, m, M_PAGES, p + 1);
        proc::give_way(kd, since);
    }
    return 0;
}

// Zeroes bytes [from, to) of m's pages, a page at a time, giving way
// between pages; the caller holds its SizeHold.
void zero_held(Kd kd, u64 m, u64 from, u64 to, u64* since) {
    for (u64 b = from; b < to;) {
        u64 i = b / PAGE, end = (i + 1) * PAGE < to ? (i + 1) * PAGE : to, f = page_at(kd, m, i);
        if (f != 0) {
            u64 at = mem::kva(f, PAGE) + b % PAGE, n = end - b;
            for (; n != 0 && at % 8 != 0; --n) kstate::set8(at++, 0);
            arch::fill_words(at, 0, n / 8);
            at += n / 8 * 8;
            for (n %= 8; n != 0; --n) kstate::set8(at++, 0);
        }
        b = end;
        proc::give_way(kd, since);
    }
}

}  // namespace

u64 shm_sizer(Kd kd, u64 m) { return m < SHMS ? sizer_of(kd, bg(kd, m, B_SIZER)) : sched::NONE; }

u64 shm_reclaim(Kd kd) {
    u64 freed = 0;
    for (u64 m = 0; m < SHMS; ++m) {
        if (!claim_unheld(kd, m)) continue;
        shm_free(kd, m);
        ++freed;
    }
    return freed;
}

void shm_free(Kd kd, u64 m) {
    if (shm_used(kd, m) == 0) return;
    u64 held = bg(kd, m, B_OF);
    drop_pages_from(kd, m, 0);
    for (u64 w = 0; w < SHM_WORDS; ++w) ms(kd, m, w, 0);
    for (u64 w = 0; w < BACKING_WORDS; ++w) bs(kd, m, w, 0);
    kstate::set(mr(kd, m), 0, 0);
    count_down(kd, C_SHMS);
    // Last, with the object gone: closing may end an unlinked file.
    if (held != 0) file::open_unref(kd, held - 1);
}

u64 shm_grow(Kd kd, u64 m, u64 n) {
    if (shm_used(kd, m) == 0) return errno_::ebadf;
    SizeHold hold(kd, m);
    u64 since = time_::tsc();
    return grow_held(kd, m, n, &since);
}

void shm_shrink(Kd kd, u64 m, u64 n) {
    if (shm_used(kd, m) == 0) return;
    SizeHold hold(kd, m);
    drop_pages_from(kd, m, n);
}

u64 shm_frame(Kd kd, u64 m, u64 i) {
    if (m >= SHMS || i >= SHM_PAGES || i >= shm_pages(kd, m)) return 0;
    return page_at(kd, m, i);
}

u64 shm_fill(Kd kd, u64 m, u64 n, u64 (*read)(void* ctx, u64 page, u64 to), void* ctx) {
    if (shm_used(kd, m) == 0) return errno_::neg(errno_::ebadf);
    SizeHold hold(kd, m);
    u64 have = shm_pages(kd, m), since = time_::tsc();
    if (n <= have) return 0;
    if (grow_held(kd, m, n, &since) != 0) return errno_::neg(errno_::enomem);
    for (u64 i = have; i < n; ++i) {
        u64 got = read(ctx, i, mem::kva(page_at(kd, m, i), PAGE));
        if (!errno_::is_error(got)) continue;
        drop_pages_from(kd, m, have);
        return got;
    }
    return 0;
}

u64 shm_truncate(Kd kd, u64 m, u64 bytes) {
    if (shm_used(kd, m) == 0) return errno_::ebadf;
    u64 pages = (bytes + PAGE - 1) / PAGE;
    if (pages > SHM_PAGES) return errno_::enospc;
    SizeHold hold(kd, m);
    u64 since = time_::tsc();
    if (u64 r = grow_held(kd, m, pages, &since)) return r;
    if (bytes < shm_size(kd, m)) zero_held(kd, m, bytes, shm_pages(kd, m) * PAGE, &since);
    shm_set_size(kd, m, bytes);
    return 0;
}

u64 shm_find_file(Kd kd, u64 kind, u64 mnt, u64 node) {
    for (u64 m = 0; m < SHMS; ++m) {
        // One claimed for freeing is no longer the file's.
        if (mg(kd, m, M_USED) != LIVE || bg(kd, m, B_OF) == 0) continue;
        if (bg(kd, m, B_KIND) == kind && bg(kd, m, B_MNT) == mnt && bg(kd, m, B_NODE) == node) return m;
    }
    return NO_SHM;
}

void shm_bind_file(Kd kd, u64 m, u64 of) {
    if (shm_used(kd, m) == 0 || bg(kd, m, B_OF) != 0 || of >= file::NONE) return;
    file::open_ref(kd, of);
    bs(kd, m, B_KIND, file::open_kind(kd, of));
    bs(kd, m, B_MNT, file::open_mnt(kd, of));
    bs(kd, m, B_NODE, file::open_ino(kd, of));
    bs(kd, m, B_OF, of + 1);
}

}  // namespace unixsock
