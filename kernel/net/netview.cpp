/*
 * Keeps a network view for each task (full, allow list, fake or none) in scheduler task fields,
 * and for each socket decides whether it reaches the real stack, is refused, or is answered by an
 * in-kernel fake network. decide() reads the clamped view and, for the allow view, matches the
 * destination against the task's packed allow words; may_set and may_widen check changes against
 * the caller's root status and the target's container floor. Fake sockets are a fixed table of
 * SOCKETS records in kernel state, each with a REPLY_MAX-byte reply buffer. A send records the
 * peer and may build one canned reply (echo, name lookup, HTTP), and the receive calls drain that
 * reply through read_pos. Counters for dropped bytes, opens, denials and replies sit in a small
 * state area that report() prints.
 */
#include "kernel/net/netview.hpp"

#include "kernel/ipc/perm.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/net/inet.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"

namespace netview {

namespace {

// Byte offsets of the counter words and of the fallback mode inside NETVIEW_STATE, 8 bytes apart.
constexpr u64 DROPPED = 0x00, OPENED = 0x08, DENIALS = 0x10, REPLIES = 0x18, FALLBACK = 0x20;
// Bit 0 of an allow word marks the slot in use, so an all-zero word is a free slot.
constexpr u64 USED = 1;

u64 word(Kd kd, u64 off) { return kstate::get(kd, layout::NETVIEW_STATE + off); }
void count(Kd kd, u64 off, u64 n) { kstate::add(kd, layout::NETVIEW_STATE + off, n); }
// Allow entries are consecutive 8-byte task fields starting at net_allow; entry i sits 8*i bytes
// past it.
u64 allow_word(u64 i) { return sched::f::net_allow + 8 * i; }
bool task_ok(u64 task) { return task < sched::SLOTS; }

// Errors go back as negated errno values, the form the i64 socket calls return.
i64 err(u64 e) { return -static_cast<i64>(e); }

}  // namespace

// ---- views and allow lists ----

u64 view_of(Kd kd, u64 task) {
    // A task outside the slot range, or any stored value above NONE, reads as FULL.
    if (!task_ok(task)) return FULL;
    u64 v = sched::tget(kd, task, sched::f::net_view);
    return v <= NONE ? v : FULL;
}

void set_view(Kd kd, u64 task, u64 view) {
    if (task_ok(task) && view <= NONE) sched::tset(kd, task, sched::f::net_view, view);
}

// Views are numbered by how much they withhold (FULL 0 up to NONE 3), so a request counts as
// restrictive when its number is not lower. For example, ALLOW (1) to FAKE (2) gives 1, and FAKE
// to ALLOW gives 0.
u64 restrictive(u64 current, u64 requested) { return current <= requested ? 1 : 0; }

// The container's view, clamped the same way view_of clamps; a task outside the slot range reads
// FULL.
u64 floor_of(Kd kd, u64 task) {
    if (!task_ok(task)) return FULL;
    u64 v = ctr::netview_of(kd, ctr::ctr_of(kd, task));
    return v <= NONE ? v : FULL;
}

// Checks run in order: valid view and slots, then visibility; host root may then set anything.
// Otherwise the view may not be numbered below the container floor. Past that, container root may
// set it, and an ordinary task only on itself and only toward an equal or higher-numbered view.
u64 may_set(Kd kd, u64 caller, u64 target, u64 view) {
    if (view > NONE || !task_ok(caller) || !task_ok(target)) return 0;
    if (!ctr::visible(kd, caller, target)) return 0;
    if (perm::host_root(kd, caller)) return 1;
    // Root inside a container is bounded by the container's view.
    if (view < floor_of(kd, target)) return 0;
    if (perm::is_root(kd, caller)) return 1;
    return caller == target && restrictive(view_of(kd, target), view) ? 1 : 0;
}

// Only host root, or a container root whose target's container floor is FULL, passes.
u64 may_widen(Kd kd, u64 caller, u64 target) {
    if (!task_ok(caller) || !task_ok(target) || !ctr::visible(kd, caller, target)) return 0;
    return perm::host_root(kd, caller) || (perm::is_root(kd, caller) && floor_of(kd, target) == FULL) ? 1 : 0;
}

// Copies the raw view field, not the clamped view_of result, together with every one of the
// ALLOW_WORDS entries.
void inherit(Kd kd, u64 parent, u64 child) {
    if (!task_ok(parent) || !task_ok(child)) return;
    sched::tset(kd, child, sched::f::net_view, sched::tget(kd, parent, sched::f::net_view));
    for (u64 i = 0; i < ALLOW_WORDS; ++i) sched::tset(kd, child, allow_word(i), sched::tget(kd, parent, allow_word(i)));
}

u64 allow_at(Kd kd, u64 task, u64 i) {
    if (!task_ok(task) || i >= ALLOW_WORDS) return 0;
    return sched::tget(kd, task, allow_word(i));
}

// Counts used slots by summing their USED bits.
u64 allow_count(Kd kd, u64 task) {
    u64 n = 0;
    for (u64 i = 0; i < ALLOW_WORDS; ++i) n += allow_at(kd, task, i) & USED;
    return n;
}

void allow_clear(Kd kd, u64 task) {
    if (!task_ok(task)) return;
    for (u64 i = 0; i < ALLOW_WORDS; ++i) sched::tset(kd, task, allow_word(i), 0);
}

u64 allow_add(Kd kd, u64 task, u64 ip, u64 port, u64 prefix) {
    if (!task_ok(task) || prefix > 32 || port > 65535) return 0;
    for (u64 i = 0; i < ALLOW_WORDS; ++i) {
        if ((allow_at(kd, task, i) & USED) != 0) continue;
        sched::tset(kd, task, allow_word(i), (ip & 0xFFFFFFFF) << 32 | port << 16 | prefix << 8 | USED);
        return 1;
    }
    return 0;
}

// Mask for a prefix length: 24 gives 0xFFFFFF00, 0 gives 0 (matches every address), and 32 or more
// gives all ones. The & keeps the shifted value within 32 bits.
u64 mask_of(u64 prefix) {
    if (prefix == 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFF;
    return (0xFFFFFFFFull << (32 - prefix)) & 0xFFFFFFFF;
}

u64 allow_covered(Kd kd, u64 task, u64 ip, u64 port, u64 prefix) {
    if (prefix > 32) return 0;
    for (u64 i = 0; i < ALLOW_WORDS; ++i) {
        u64 e = allow_at(kd, task, i);
        if ((e & USED) == 0) continue;
        u64 ep = e >> 8 & 0xFF, eport = e >> 16 & 0xFFFF, m = mask_of(ep);
        if (ep <= prefix && ((ip & m) == ((e >> 32) & m)) && (eport == 0 || eport == port)) return 1;
    }
    return 0;
}

// Same match as allow_covered without the prefix comparison; an entry with prefix 0 admits every
// address.
u64 allowed(Kd kd, u64 task, u64 ip, u64 port) {
    ip &= 0xFFFFFFFF;
    for (u64 i = 0; i < ALLOW_WORDS; ++i) {
        u64 e = allow_at(kd, task, i);
        if ((e & USED) == 0) continue;
        u64 m = mask_of(e >> 8 & 0xFF), eport = e >> 16 & 0xFFFF;
        if ((ip & m) == ((e >> 32) & m) && (eport == 0 || eport == port)) return 1;
    }
    return 0;
}

// Only NONE counts a denial. ALLOW sends unlisted destinations to the fake network rather than
// refusing them, and FAKE always goes fake.
u64 decide(Kd kd, u64 task, u64 ip, u64 port) {
    switch (view_of(kd, task)) {
        case FULL:
            return USE_REAL;
        case NONE:
            count(kd, DENIALS, 1);
            return REFUSE;
        case ALLOW:
            return allowed(kd, task, ip, port) ? USE_REAL : USE_FAKE;
        default:
            return USE_FAKE;
    }
}

// Mode 0, 1 or 2; a stored value above 2 reads as 0.
u64 fallback(Kd kd) {
    u64 m = word(kd, FALLBACK);
    return m <= 2 ? m : 0;
}

void fallback_set(Kd kd, u64 mode) {
    if (mode <= 2) kstate::set(kd, layout::NETVIEW_STATE + FALLBACK, mode);
}

// Link progress from 0 to 3: no carrier; carrier but no ready stack or no address; address but no
// known gateway; fully up.
u64 link_state(Kd kd) {
    if (!inet::carrier(kd)) return 0;
    if (!inet::ready(kd) || inet::ip(kd) == 0) return 1;
    if (!inet::gw_known(kd)) return 2;
    return 3;
}

// Mode 2 always fakes, mode 1 fakes until link_state reaches 3, and mode 0 never fakes.
u64 fallback_view(Kd kd) {
    u64 m = fallback(kd);
    if (m == 2 || (m == 1 && link_state(kd) != 3)) return FAKE;
    return FULL;
}

u64 faking(Kd kd) { return fallback_view(kd) == FAKE ? 1 : 0; }
u64 marked(Kd kd, u64 task) { return view_of(kd, task) != FULL ? 1 : 0; }
u64 dropped(Kd kd) { return word(kd, DROPPED); }
u64 opened(Kd kd) { return word(kd, OPENED); }
u64 denials(Kd kd) { return word(kd, DENIALS); }
u64 replies(Kd kd) { return word(kd, REPLIES); }

void report(Kd kd) {
    auto line = [](const char* text, u64 v) {
        serial::puts(text);
        serial::dec(v);
        serial::nl();
    };
    line("nv: dropped=", dropped(kd));
    line("nv: opened=", opened(kd));
    line("nv: denied=", denials(kd));
    line("nv: replies=", replies(kd));
    line("nv: wire_o=", inet::card_octets(kd, 0));
    line("nv: fallb=", fallback(kd));
    line("nv: link=", link_state(kd));
    line("nv: fbview=", fallback_view(kd));
}

// ---- the fake network ----

FakeSock& at(Kd kd, u64 sock) {
    // The socket number is taken modulo SOCKETS, so any index lands inside the table. Calls that
    // must reject an out-of-range number check sock < SOCKETS themselves.
    return reinterpret_cast<FakeSock*>(kd + layout::NETVIEW_FAKE)[sock % SOCKETS];
}
// Each socket owns a REPLY_MAX-byte reply buffer at NETVIEW_REPLIES, indexed the same modulo way.
u8* buf(Kd kd, u64 sock) { return reinterpret_cast<u8*>(kd + layout::NETVIEW_REPLIES + (sock % SOCKETS) * REPLY_MAX); }
static_assert(sizeof(FakeSock) == layout::NETVIEW_FAKE_SIZE);

// Zeroing the record clears fake, so is_fake turns false and any unread reply is forgotten.
void reset(Kd kd, u64 sock) {
    if (sock < SOCKETS) at(kd, sock) = FakeSock{};
}
void release(Kd kd, u64 sock) { reset(kd, sock); }

i64 open_fake(Kd kd, u64 sock, u64 kind, u64 ip, u64 port) {
    if (sock >= SOCKETS) return err(errno_::ebadf);
    // Fields in declaration order: fake set to 1, kind, peer address and port, then read_pos,
    // reply_len and request_seen at 0.
    at(kd, sock) = FakeSock{1, kind, ip & 0xFFFFFFFF, port & 0xFFFF, 0, 0, 0};
    count(kd, OPENED, 1);
    return 0;
}

u64 is_fake(Kd kd, u64 sock) { return sock < SOCKETS && at(kd, sock).fake != 0 ? 1 : 0; }

void peer_of(Kd kd, u64 sock, u64* ip, u64* port) {
    *ip = 0;
    *port = 0;
    if (sock >= SOCKETS) return;
    *ip = at(kd, sock).peer_ip;
    *port = at(kd, sock).peer_port;
}

namespace {

// Only the first write on a socket is inspected; later writes are counted as dropped but never
// answered.
void tcp_part(Kd kd, u64 sock, const u8* data, u64 len) {
    FakeSock& f = at(kd, sock);
    if (f.request_seen != 0) return;
    f.request_seen = 1;
    if (looks_http(data, len)) build_http(kd, sock);
}

// Replies are built from the staged bytes only, never past them.
u64 staged(u64 len) { return len < REPLY_MAX ? len : REPLY_MAX; }

// A new reply replaces any unread one, and reading restarts at its first byte.
void replied(Kd kd, u64 sock, u64 len) {
    at(kd, sock).reply_len = len;
    at(kd, sock).read_pos = 0;
    count(kd, REPLIES, 1);
}

}  // namespace

i64 sendto_fake(Kd kd, u64 sock, const u8* data, u64 len, u64 ip, u64 port) {
    if (sock >= SOCKETS) return err(errno_::ebadf);
    // Every byte sent counts as dropped, whether or not a reply is built.
    count(kd, DROPPED, len);
    FakeSock& f = at(kd, sock);
    // A send without an address goes to the peer recorded at connect.
    if (ip != 0 || port != 0) {
        f.peer_ip = ip & 0xFFFFFFFF;
        f.peer_port = port & 0xFFFF;
    }
    // The reply choice for a datagram socket rests on the recorded peer port, so a connected
    // socket that sends without an address still reaches the port-53 branch.
    port = f.peer_port;
    // Echo sockets get the full length, because build_icmp rejects anything over REPLY_MAX itself.
    // TCP and port-53 sends see at most REPLY_MAX bytes through staged.
    if (f.kind == inet::KIND_ECHO)
        build_icmp(kd, sock, data, len);
    else if (f.kind == inet::KIND_TCP)
        tcp_part(kd, sock, data, staged(len));
    else if (port == 53)
        build_dns(kd, sock, data, staged(len));
    // The whole length is reported as sent even when no reply is built.
    return static_cast<i64>(len);
}

i64 send_fake(Kd kd, u64 sock, const u8* data, u64 len) {
    if (sock >= SOCKETS) return err(errno_::ebadf);
    count(kd, DROPPED, len);
    tcp_part(kd, sock, data, staged(len));
    return static_cast<i64>(len);
}

// Stream read: returns 0 once nothing is left, otherwise up to cap bytes from read_pos, advancing
// it so the next call continues from there.
i64 recv_fake(Kd kd, u64 sock, u8* out, u64 cap) {
    if (sock >= SOCKETS) return err(errno_::ebadf);
    FakeSock& f = at(kd, sock);
    if (f.reply_len <= f.read_pos) return 0;
    u64 n = f.reply_len - f.read_pos;
    if (n > cap) n = cap;
    for (u64 i = 0; i < n; ++i) out[i] = buf(kd, sock)[f.read_pos + i];
    f.read_pos += n;
    return static_cast<i64>(n);
}

i64 recvfrom_fake(Kd kd, u64 sock, u8* out, u64 cap, u64* ip, u64* port) {
    *ip = 0;
    *port = 0;
    if (sock >= SOCKETS) return err(errno_::ebadf);
    FakeSock& f = at(kd, sock);
    // TCP sockets read as streams. Datagram sockets return EAGAIN when empty and consume the whole
    // reply in one call, so bytes beyond cap are discarded.
    if (f.kind == inet::KIND_TCP) return recv_fake(kd, sock, out, cap);
    if (f.reply_len <= f.read_pos) return err(errno_::eagain);
    u64 n = f.reply_len - f.read_pos;
    if (n > cap) n = cap;
    for (u64 i = 0; i < n; ++i) out[i] = buf(kd, sock)[f.read_pos + i];
    f.read_pos = f.reply_len;
    *ip = f.peer_ip;
    *port = f.peer_port;
    return static_cast<i64>(n);
}

// Compares the first four bytes, yet at least five must be present.
u64 looks_http(const u8* d, u64 len) {
    if (len < 5) return 0;
    auto is = [d](const char* w) { return d[0] == w[0] && d[1] == w[1] && d[2] == w[2] && d[3] == w[3]; };
    return is("GET ") || is("POST") || is("HEAD") || is("PUT ") ? 1 : 0;
}

// A write at or past REPLY_MAX is dropped and pos stays where it was, so the builders stop at the
// buffer's end; for example, put at 256 returns 256.
u64 put(Kd kd, u64 sock, u64 pos, u64 byte) {
    if (pos >= REPLY_MAX) return pos;
    buf(kd, sock)[pos] = static_cast<u8>(byte & 0xFF);
    return pos + 1;
}

u64 put_text(Kd kd, u64 sock, u64 pos, const char* text) {
    for (; *text != 0; ++text) pos = put(kd, sock, pos, static_cast<u8>(*text));
    return pos;
}

// Appends CR (13) and LF (10) after the text.
u64 put_line(Kd kd, u64 sock, u64 pos, const char* text) {
    pos = put_text(kd, sock, pos, text);
    pos = put(kd, sock, pos, 13);
    return put(kd, sock, pos, 10);
}

// Always the same header-only response; the empty final line closes the header block.
void build_http(Kd kd, u64 sock) {
    u64 p = put_line(kd, sock, 0, "HTTP/1.1 204 No Content");
    p = put_line(kd, sock, p, "Server: vesk-netview");
    p = put_line(kd, sock, p, "Content-Length: 0");
    p = put_line(kd, sock, p, "Connection: close");
    p = put_line(kd, sock, p, "");
    replied(kd, sock, p);
}

// Walks the name's length-prefixed labels from offset 12, just past the fixed header, to the zero
// byte, then requires four more bytes. It returns the question's length counted from 12, or 0 when
// a label exceeds 63 or the name runs past len. For example, labels 3 'w' 'w' 'w' then 0: p goes
// from 12 to 16, finds 0, and the call returns 16 + 1 + 4 - 12 = 9.
u64 question_len(const u8* msg, u64 len) {
    u64 p = 12;
    for (;;) {
        if (p >= len) return 0;
        u64 l = msg[p];
        if (l == 0) break;
        if (l > 63) return 0;
        p += 1 + l;
    }
    if (p + 1 + 4 > len) return 0;
    return p + 1 + 4 - 12;
}

u64 build_dns(Kd kd, u64 sock, const u8* msg, u64 len) {
    // 17 bytes is the 12-byte header plus the shortest question. The reply must also fit a 16-byte
    // answer after the header and question.
    if (len < 17) return 0;
    u64 q = question_len(msg, len);
    if (q == 0 || 12 + q + 16 > REPLY_MAX) return 0;
    // The type is the first two of the question's four trailing bytes. Type 1 gets one answer; any
    // other type gets an answer count of 0 and no record.
    u64 qtype = u64{msg[12 + q - 4]} << 8 | msg[12 + q - 3];
    bool a = qtype == 1;
    // The header copies the query id, keeps some bits of the query's third byte and sets its top
    // bit, and declares one question.
    const u8 head[12] = {msg[0], msg[1], static_cast<u8>((msg[2] & 0x7A) | 0x80), 0x80, 0, 1, 0, a ? u8{1} : u8{0},
                         0, 0, 0, 0};
    u64 p = 0;
    for (u8 b : head) p = put(kd, sock, p, b);
    for (u64 i = 0; i < q; ++i) p = put(kd, sock, p, msg[12 + i]);
    // The answer record is the same fixed bytes for every name asked.
    if (a) {
        const u8 answer[16] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0x3C, 0, 4, 0xC6, 0x33, 0x64, 0x50};
        for (u8 b : answer) p = put(kd, sock, p, b);
    }
    replied(kd, sock, p);
    return 1;
}

// The first byte becomes 0 and the rest is copied unchanged, checksum bytes included, so the reply
// is as long as the request. Requests under 8 bytes or over REPLY_MAX get no reply.
u64 build_icmp(Kd kd, u64 sock, const u8* data, u64 len) {
    if (len < 8 || len > REPLY_MAX) return 0;
    put(kd, sock, 0, 0);
    for (u64 i = 1; i < len; ++i) put(kd, sock, i, data[i]);
    replied(kd, sock, len);
    return 1;
}

}  // namespace netview
